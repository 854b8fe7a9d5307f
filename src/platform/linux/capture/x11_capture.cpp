// X11 capture displays: the MIT-SHM display over xcb and its XGetImage
// fallback, both into system memory.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "foundation/logging.h"
#include "foundation/task_pool.h"
#include "platform/linux/capture/cuda.h"
#include "platform/linux/capture/detail/x11_libs.h"
#include "platform/linux/capture/frame_pacing.h"
#include "platform/linux/capture/vaapi.h"
#include "platform/linux/capture/x11_deadline.h"
#include "platform/linux/capture/x11.h"

namespace platf {

  namespace {
    std::atomic<bool> shm_disabled {false};

    // Frames are handed on as 32-bit BGRX; anything else would be misread by
    // the cursor blend and the converter.
    constexpr int required_bpp = 32;

    // Owns one XImage; destroyed through the image's own function.
    struct x11_img_t: img_t {
      XImage *ximage = nullptr;

      void reset(XImage *next) {
        if (ximage) {
          XDestroyImage(ximage);
        }
        ximage = next;
      }

      ~x11_img_t() override { reset(nullptr); }
    };

    // The xcb connection that carries the MIT-SHM requests, shared by the
    // display and its images: an image that outlives its display still
    // detaches its segment over a live connection.
    struct xcb_link_t {
      xcb_connection_t *connection = nullptr;

      xcb_link_t() = default;
      xcb_link_t(const xcb_link_t &) = delete;
      xcb_link_t &operator=(const xcb_link_t &) = delete;

      ~xcb_link_t() {
        if (connection) {
          x11_libs::xcb::disconnect(connection);
        }
      }
    };

    // A SysV segment mapped here and attached to the X server.
    struct shm_segment_t {
      std::shared_ptr<xcb_link_t> link;
      xcb_shm_seg_t id = 0;  // 0: not attached to the server
      void *mapping = reinterpret_cast<void *>(-1);

      shm_segment_t() = default;
      shm_segment_t(const shm_segment_t &) = delete;
      shm_segment_t &operator=(const shm_segment_t &) = delete;

      ~shm_segment_t() {
        if (id && link) {
          // Sent at once: a pool that shrinks while capture waits must give
          // the server's memory back too.
          x11_libs::xcb::shm_detach(link->connection, id);
          x11_libs::xcb::flush(link->connection);
        }
        if (mapping != reinterpret_cast<void *>(-1)) {
          shmdt(mapping);
        }
      }
    };

    // Private to this user and removed as soon as the server holds it, so
    // nothing outlives the two attachments, not even after a crash. Null
    // after one error line.
    std::unique_ptr<shm_segment_t> make_segment(const std::shared_ptr<xcb_link_t> &link, std::size_t bytes) {
      const int shm_id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
      if (shm_id == -1) {
        QM_LOG(error) << "shmget failed";
        return nullptr;
      }
      auto segment = std::make_unique<shm_segment_t>();
      segment->mapping = shmat(shm_id, nullptr, 0);
      if (segment->mapping == reinterpret_cast<void *>(-1)) {
        QM_LOG(error) << "shmat failed";
        shmctl(shm_id, IPC_RMID, nullptr);
        return nullptr;
      }
      const xcb_shm_seg_t id = x11_libs::xcb::generate_id(link->connection);
      auto cookie = x11_libs::xcb::shm_attach_checked(link->connection, id, static_cast<std::uint32_t>(shm_id), 0);
      if (xcb_generic_error_t *err = x11_libs::xcb::request_check(link->connection, cookie)) {
        QM_LOG(error) << "xcb_shm_attach failed (X error " << static_cast<int>(err->error_code) << ')';
        std::free(err);
        shmctl(shm_id, IPC_RMID, nullptr);
        return nullptr;
      }
      shmctl(shm_id, IPC_RMID, nullptr);
      segment->link = link;
      segment->id = id;
      return segment;
    }

    // The server writes a frame straight into the image's own segment; an
    // image without one (its segment could not be made) holds heap pixels
    // that the display copies in from its own segment.
    struct shm_img_t: img_t {
      std::unique_ptr<shm_segment_t> segment;
      std::vector<std::uint8_t> buffer;
    };

    struct cursor_free_t {
      void operator()(XFixesCursorImage *cursor) const { x11_libs::x11::Free(cursor); }
    };

    using cursor_ptr_t = std::unique_ptr<XFixesCursorImage, cursor_free_t>;

    // The cursor's picture and position; null after an error line (none
    // when the server went away: that has its own line).
    cursor_ptr_t fetch_cursor(Display *display, const std::atomic<bool> &lost) {
      cursor_ptr_t cursor {x11_libs::fix::GetCursorImage(display)};
      if (!cursor && !lost) {
        QM_LOG(error) << "Couldn't get cursor from XFixesGetCursorImage";
      }
      return cursor;
    }

    void draw_cursor(const XFixesCursorImage &cursor, img_t &img, int offset_x, int offset_y) {
      x11::blend_cursor({cursor.pixels, cursor.width, cursor.height, cursor.x, cursor.y, cursor.xhot, cursor.yhot}, img, offset_x, offset_y);
    }

    const char *display_env() {
      const char *name = std::getenv("DISPLAY");
      return name ? name : "";
    }

    // The XGetImage display, and the base of the shared-memory one. Every
    // call that waits for the server holds a wait of deadline_: a stopped
    // server costs a stream's end at most its bound, never the host.
    class x11_attr_t: public display_t {
    public:
      explicit x11_attr_t(mem_type_e type) {
        // Thread support is enabled before the first connection is opened.
        x11_libs::x11::InitThreads();
        xdisplay_ = x11_libs::open_display(&lost_);
        if (xdisplay_) {
          deadline_.add_connection(ConnectionNumber(xdisplay_));
        }
        mem_type = type;
      }

      ~x11_attr_t() override {
        if (xdisplay_) {
          // XCloseDisplay waits for the server's answer to a round trip.
          const x11_deadline_t::wait_t waiting {deadline_};
          x11_libs::x11::CloseDisplay(xdisplay_);
        }
      }

      int select_display(const std::string &name, const video::config_t &config) {
        if (!xdisplay_) {
          // The open logged why.
          return -1;
        }
        const auto index = parse_x11_display_index(name);
        if (!index) {
          QM_LOG(error) << "Invalid X11 display name [" << name << "]; expected an output number";
          return -1;
        }
        const int depth = DefaultDepth(xdisplay_, DefaultScreen(xdisplay_));
        if (depth != 24 && depth != 32) {
          QM_LOG(error) << "X11 screen depth " << depth << " is not supported; only 32-bit pixels can be captured";
          return -1;
        }
        frame_interval_ = std::chrono::nanoseconds {1'000'000'000LL / std::max(config.framerate, 1)};
        const x11_deadline_t::wait_t waiting {deadline_};
        root_ = DefaultRootWindow(xdisplay_);
        XWindowAttributes attr {};
        if (!x11_libs::x11::GetWindowAttributes(xdisplay_, root_, &attr)) {
          return -1;
        }
        root_width_ = attr.width;
        root_height_ = attr.height;

        if (*index < 0) {
          width = env_width = attr.width;
          height = env_height = attr.height;
          return 0;
        }

        const int n = *index;
        QM_LOG(info) << "Configuring selected display (" << n << ") to stream";
        XRRScreenResources *resources = x11_libs::rr::GetScreenResources(xdisplay_, root_);
        if (!resources) {
          QM_LOG(error) << "Could not stream display number [" << n << "], there are only [" << 0 << "] displays.";
          return -1;
        }
        int count = 0;
        XRROutputInfo *selected = nullptr;
        for (int i = 0; i < resources->noutput; ++i) {
          XRROutputInfo *info = x11_libs::rr::GetOutputInfo(xdisplay_, resources, resources->outputs[i]);
          if (!info) {
            continue;
          }
          if (count == n) {
            selected = info;
            ++count;
            break;
          }
          x11_libs::rr::FreeOutputInfo(info);
          ++count;
        }
        if (!selected) {
          QM_LOG(error) << "Could not stream display number [" << n << "], there are only [" << count << "] displays.";
          x11_libs::rr::FreeScreenResources(resources);
          return -1;
        }
        if (selected->crtc) {
          XRRCrtcInfo *crtc = x11_libs::rr::GetCrtcInfo(xdisplay_, resources, selected->crtc);
          QM_LOG(info) << "Streaming display: " << selected->name << " with res " << crtc->width << 'x' << crtc->height << " offset by " << crtc->x << 'x' << crtc->y;
          width = static_cast<std::int32_t>(crtc->width);
          height = static_cast<std::int32_t>(crtc->height);
          offset_x = crtc->x;
          offset_y = crtc->y;
          x11_libs::rr::FreeCrtcInfo(crtc);
        } else {
          QM_LOG(warning) << "Couldn't get requested display info, defaulting to recording entire virtual desktop";
          width = attr.width;
          height = attr.height;
        }
        x11_libs::rr::FreeOutputInfo(selected);
        x11_libs::rr::FreeScreenResources(resources);
        env_width = attr.width;
        env_height = attr.height;
        return 0;
      }

      capture_status_e capture(const image_push_cb_t &push, const image_pull_cb_t &pull, bool *cursor) override {
        frame_pacer_t pacer {frame_interval_};
        pacer.start(*this);
        for (;;) {
          pacer.wait(*this);
          XWindowAttributes attr {};
          if (!attributes(attr)) {
            // The server went away or stopped answering: a new display is
            // made once it is back.
            return capture_status_e::reinit;
          }
          if (attr.width != env_width || attr.height != env_height) {
            QM_LOG(warning) << "X dimensions changed in non-SHM mode, request reinit";
            return capture_status_e::reinit;
          }
          std::shared_ptr<img_t> img;
          if (!pull(img)) {
            return capture_status_e::interrupted;
          }
          const auto status = snapshot(*img, cursor && *cursor);
          if (status != capture_status_e::ok) {
            return status;
          }
          if (!push(std::move(img), true)) {
            return capture_status_e::ok;
          }
        }
      }

      std::shared_ptr<img_t> alloc_img() override { return std::make_shared<x11_img_t>(); }

      int dummy_img(img_t *img) override {
        if (!img) {
          return -1;
        }
        XWindowAttributes attr {};
        if (!attributes(attr)) {
          return -1;
        }
        if (attr.width != env_width || attr.height != env_height) {
          QM_LOG(warning) << "X dimensions changed in non-SHM mode, request reinit";
          return 0;
        }
        return snapshot(*img, true) == capture_status_e::ok ? 0 : -1;
      }

      std::unique_ptr<avcodec_encode_device_t> make_avcodec_encode_device(pix_fmt_e) override {
        if (mem_type == mem_type_e::cuda) {
          return cuda::make_avcodec_encode_device(width, height, false);
        }
        if (mem_type == mem_type_e::vaapi) {
          return va::make_render_device_encode_device(width, height, false);
        }
        return std::make_unique<avcodec_encode_device_t>();
      }

    protected:
      // The root's attributes, bounded; false when the server is lost or
      // did not answer in time.
      bool attributes(XWindowAttributes &attr) {
        const x11_deadline_t::wait_t waiting {deadline_};
        return x11_libs::x11::GetWindowAttributes(xdisplay_, root_, &attr) && !deadline_.expired();
      }

      // One XGetImage into `img`; the image is left as it was when the read
      // fails or the server hands out anything but 32-bit pixels.
      capture_status_e snapshot(img_t &img, bool with_cursor) {
        auto *target = dynamic_cast<x11_img_t *>(&img);
        if (!target) {
          return capture_status_e::error;
        }
        const x11_deadline_t::wait_t waiting {deadline_};
        XImage *ximage = x11_libs::x11::GetImage(xdisplay_, root_, offset_x, offset_y, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes, ZPixmap);
        if (!ximage) {
          // The screen changed between the size check and the read.
          return capture_status_e::reinit;
        }
        if (ximage->bits_per_pixel != required_bpp || ximage->bytes_per_line < ximage->width * 4) {
          QM_LOG(error) << "X server delivered " << ximage->bits_per_pixel << "-bit pixels; only 32-bit ZPixmap images can be captured";
          XDestroyImage(ximage);
          return capture_status_e::error;
        }
        target->frame_timestamp = std::chrono::steady_clock::now();
        target->data = reinterpret_cast<std::uint8_t *>(ximage->data);
        target->width = ximage->width;
        target->height = ximage->height;
        target->pixel_pitch = ximage->bits_per_pixel / 8;
        target->row_pitch = ximage->bytes_per_line;
        target->reset(ximage);
        if (with_cursor && !lost_) {
          if (auto pointer = fetch_cursor(xdisplay_, lost_)) {
            draw_cursor(*pointer, img, offset_x, offset_y);
          }
        }
        return capture_status_e::ok;
      }

      std::chrono::nanoseconds frame_interval_ {16'666'666};
      // Before the connections it shuts down, so it is there while they close.
      x11_deadline_t deadline_ {x11_reply_bound, display_env()};
      // Set by Xlib's I/O error path when the server connection breaks;
      // declared before the connections that point at it.
      std::atomic<bool> lost_ {false};
      Display *xdisplay_ = nullptr;
      Window root_ = 0;
      // Root size as last read (the shared-memory display refreshes it on
      // the task pool while capture compares it).
      std::atomic<int> root_width_ {0};
      std::atomic<int> root_height_ {0};
    };

    // Shared by the display and its refresh task, so the task never touches a
    // display that is being destroyed.
    struct refresh_state_t {
      std::mutex mutex;
      bool alive = true;  // guarded by mutex
      task_pool_util::task_id_t task_id = nullptr;  // guarded by mutex
    };

    class shm_attr_t: public x11_attr_t {
    public:
      explicit shm_attr_t(mem_type_e type): x11_attr_t {type} {}

      ~shm_attr_t() override {
        // The refresh task's own wait bounds the lock; the detach's flush and
        // the cursor connection's close are bounded here.
        const x11_deadline_t::wait_t waiting {deadline_};
        {
          std::lock_guard lk {refresh_->mutex};
          refresh_->alive = false;
          if (refresh_->task_id) {
            process_task_pool.cancel(refresh_->task_id);
          }
        }
        // The connection goes with the last image that still holds a segment.
        segment_.reset();
        link_.reset();
        if (cursor_display_) {
          x11_libs::x11::CloseDisplay(cursor_display_);
        }
      }

      void start_refresh() {
        std::lock_guard lk {refresh_->mutex};
        schedule_locked(refresh_, xdisplay_, root_, &root_width_, &root_height_, &deadline_);
      }

      // False when the shared-memory path cannot be used (logged where it
      // has a message); the caller falls back to XGetImage.
      bool init_shm() {
        cursor_display_ = x11_libs::open_display(&lost_);
        if (cursor_display_) {
          deadline_.add_connection(ConnectionNumber(cursor_display_));
        }
        link_ = std::make_shared<xcb_link_t>();
        link_->connection = x11_libs::xcb::connect(nullptr, nullptr);
        if (!link_->connection || x11_libs::xcb::connection_has_error(link_->connection)) {
          return false;
        }
        deadline_.add_connection(x11_libs::xcb::get_file_descriptor(link_->connection));
        const x11_deadline_t::wait_t waiting {deadline_};
        const auto *ext = x11_libs::xcb::get_extension_data(link_->connection, x11_libs::xcb::shm_id);
        if (!ext || !ext->present) {
          QM_LOG(error) << "Missing SHM extension";
          return false;
        }
        screen_ = x11_libs::xcb::setup_roots_iterator(x11_libs::xcb::get_setup(link_->connection)).data;
        frame_bytes_ = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
        // Proves the server can attach our segments; frames go through it
        // only for images that could not get a segment of their own. Its
        // pages stay unallocated until then.
        segment_ = make_segment(link_, frame_bytes_);
        return segment_ != nullptr && !deadline_.expired();
      }

      capture_status_e capture(const image_push_cb_t &push, const image_pull_cb_t &pull, bool *cursor) override {
        frame_pacer_t pacer {frame_interval_};
        pacer.start(*this);
        for (;;) {
          pacer.wait(*this);
          if (lost_ || deadline_.expired()) {
            return capture_status_e::reinit;
          }
          if (root_width_.load() != env_width || root_height_.load() != env_height) {
            QM_LOG(warning) << "X dimensions changed in SHM mode, request reinit";
            return capture_status_e::reinit;
          }
          std::shared_ptr<img_t> img;
          if (!pull(img)) {
            return capture_status_e::interrupted;
          }
          // The pool hands out only images no consumer holds, so the server
          // may write into one while the stream reads the others.
          auto *own = dynamic_cast<shm_img_t *>(img.get());
          const shm_segment_t &target = own && own->segment ? *own->segment : *segment_;
          // Only the server's part: handing the frame on may wait for the
          // stream as long as it likes.
          std::optional<x11_deadline_t::wait_t> waiting;
          waiting.emplace(deadline_);
          auto cookie = x11_libs::xcb::shm_get_image_unchecked(link_->connection, screen_->root, static_cast<std::int16_t>(offset_x), static_cast<std::int16_t>(offset_y), static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, target.id, 0);
          const auto frame_time = std::chrono::steady_clock::now();
          cursor_ptr_t pointer;
          if (cursor && *cursor && cursor_display_ && !lost_) {
            // Asked while the server copies the frame: one wait covers both.
            x11_libs::xcb::flush(link_->connection);
            pointer = fetch_cursor(cursor_display_, lost_);
          }
          xcb_shm_get_image_reply_t *reply = x11_libs::xcb::shm_get_image_reply(link_->connection, cookie, nullptr);
          waiting.reset();
          if (!reply) {
            if (lost_ || deadline_.expired() || x11_libs::xcb::connection_has_error(link_->connection)) {
              // The server went away: a new display is made once it is back.
              x11_libs::note_server_lost(DisplayString(xdisplay_));
            } else {
              QM_LOG(error) << "Could not get image reply";
            }
            return capture_status_e::reinit;
          }
          const auto size = reply->size;
          std::free(reply);
          if (size != frame_bytes_) {
            // A 16- or 24-bit server fills the segment with other pixel sizes.
            QM_LOG(error) << "X server delivered " << size << " bytes for a " << width << 'x' << height << " frame; only 32-bit ZPixmap images can be captured";
            return capture_status_e::error;
          }
          if (&target == segment_.get()) {
            std::memcpy(img->data, segment_->mapping, frame_bytes_);
          }
          img->frame_timestamp = frame_time;
          if (pointer) {
            draw_cursor(*pointer, *img, offset_x, offset_y);
          }
          if (!push(std::move(img), true)) {
            return capture_status_e::ok;
          }
        }
      }

      std::shared_ptr<img_t> alloc_img() override {
        auto img = std::make_shared<shm_img_t>();
        img->width = width;
        img->height = height;
        img->pixel_pitch = 4;
        img->row_pitch = width * 4;
        if (own_segments_.load()) {
          {
            const x11_deadline_t::wait_t waiting {deadline_};
            img->segment = make_segment(link_, frame_bytes_);
          }
          // Tried once per display: the copy through the display's segment
          // works as well, only slower.
          if (!img->segment) {
            own_segments_ = false;
          }
        }
        if (img->segment) {
          img->data = static_cast<std::uint8_t *>(img->segment->mapping);
        } else {
          img->buffer.resize(frame_bytes_);
          img->data = img->buffer.data();
        }
        return img;
      }

      int dummy_img(img_t *) override { return 0; }

    private:
      // Re-reads the root size every 2 seconds on the process task pool.
      // The display's destructor waits for a run under way, so `deadline`
      // is there while it runs.
      static void schedule_locked(const std::shared_ptr<refresh_state_t> &state, Display *display, Window root, std::atomic<int> *w, std::atomic<int> *h, x11_deadline_t *deadline) {
        // Called with state->mutex held.
        state->task_id = process_task_pool.pushDelayed(
                                            [state, display, root, w, h, deadline] {
                                              std::lock_guard lk {state->mutex};
                                              if (!state->alive) {
                                                return;
                                              }
                                              XWindowAttributes attr {};
                                              const x11_deadline_t::wait_t waiting {*deadline};
                                              if (!x11_libs::x11::GetWindowAttributes(display, root, &attr) || deadline->expired()) {
                                                // A lost server: capture notices it and the display goes.
                                                state->task_id = nullptr;
                                                return;
                                              }
                                              w->store(attr.width);
                                              h->store(attr.height);
                                              schedule_locked(state, display, root, w, h, deadline);
                                            },
                                            std::chrono::seconds {2})
                           .task_id;
      }

      std::shared_ptr<refresh_state_t> refresh_ = std::make_shared<refresh_state_t>();
      Display *cursor_display_ = nullptr;
      std::shared_ptr<xcb_link_t> link_;
      xcb_screen_t *screen_ = nullptr;
      std::unique_ptr<shm_segment_t> segment_;
      std::size_t frame_bytes_ = 0;
      // Cleared by the first image that could not get a segment; images are
      // made on the capture thread and on the encode side.
      std::atomic<bool> own_segments_ {true};
    };

    bool mem_type_usable(mem_type_e t) {
      return t == mem_type_e::system || t == mem_type_e::vaapi || t == mem_type_e::cuda;
    }
  }  // namespace

  void x11_disable_shm_for_test(bool disable) {
    shm_disabled.store(disable);
  }

  std::optional<int> parse_x11_display_index(const std::string &name) {
    if (name.empty() || name == "-1") {
      return -1;
    }
    int value = 0;
    const auto *end = name.data() + name.size();
    const auto [ptr, ec] = std::from_chars(name.data(), end, value);
    if (ec != std::errc {} || ptr != end || value < 0 || name.front() == '+' || name.front() == '-') {
      return std::nullopt;
    }
    return value;
  }

  std::shared_ptr<display_t> x11_make_display(mem_type_e mem_type, const std::string &display_name, const video::config_t &config) {
    if (!mem_type_usable(mem_type)) {
      QM_LOG(error) << "Could not initialize x11 display with the given hw device type";
      return nullptr;
    }
    if (x11_libs::load_xcb_shm() || x11_libs::load_xcb() || x11_libs::load_x11() || x11_libs::load_xrandr() || x11_libs::load_xfixes()) {
      QM_LOG(error) << "Couldn't init x11 libraries";
      return nullptr;
    }

    if (!shm_disabled.load()) {
      auto shm = std::make_shared<shm_attr_t>(mem_type);
      if (shm->select_display(display_name, config) != 0) {
        return nullptr;
      }
      if (shm->init_shm()) {
        shm->start_refresh();
        return shm;
      }
    }

    auto plain = std::make_shared<x11_attr_t>(mem_type);
    if (plain->select_display(display_name, config) != 0) {
      return nullptr;
    }
    return plain;
  }

}  // namespace platf
