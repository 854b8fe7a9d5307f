// X11 capture displays: the MIT-SHM display over xcb and its XGetImage
// fallback, both into system memory.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "foundation/logging.h"
#include "foundation/task_pool.h"
#include "platform/linux/capture/detail/x11_libs.h"
#include "platform/linux/capture/frame_pacing.h"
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

    struct shm_img_t: img_t {
      std::vector<std::uint8_t> buffer;
    };

    void draw_cursor(Display *display, img_t &img, int offset_x, int offset_y) {
      XFixesCursorImage *cursor = x11_libs::fix::GetCursorImage(display);
      if (!cursor) {
        QM_LOG(error) << "Couldn't get cursor from XFixesGetCursorImage";
        return;
      }
      x11::blend_cursor({cursor->pixels, cursor->width, cursor->height, cursor->x, cursor->y, cursor->xhot, cursor->yhot}, img, offset_x, offset_y);
      x11_libs::x11::Free(cursor);
    }

    // The XGetImage display, and the base of the shared-memory one.
    class x11_attr_t: public display_t {
    public:
      explicit x11_attr_t(mem_type_e type) {
        // Thread support is enabled before the first connection is opened.
        x11_libs::x11::InitThreads();
        xdisplay_ = x11_libs::x11::OpenDisplay(nullptr);
        mem_type = type;
      }

      ~x11_attr_t() override {
        if (xdisplay_) {
          x11_libs::x11::CloseDisplay(xdisplay_);
        }
      }

      int select_display(const std::string &name, const video::config_t &config) {
        if (!xdisplay_) {
          QM_LOG(error) << "Could not open X11 display";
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
        root_ = DefaultRootWindow(xdisplay_);
        XWindowAttributes attr {};
        x11_libs::x11::GetWindowAttributes(xdisplay_, root_, &attr);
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
          x11_libs::x11::GetWindowAttributes(xdisplay_, root_, &attr);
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
        x11_libs::x11::GetWindowAttributes(xdisplay_, root_, &attr);
        if (attr.width != env_width || attr.height != env_height) {
          QM_LOG(warning) << "X dimensions changed in non-SHM mode, request reinit";
          return 0;
        }
        return snapshot(*img, true) == capture_status_e::ok ? 0 : -1;
      }

      std::unique_ptr<avcodec_encode_device_t> make_avcodec_encode_device(pix_fmt_e) override {
        // Only CPU conversion is built on this host: a VAAPI or CUDA upload
        // device is left to the GPU import layer.
        if (mem_type != mem_type_e::system) {
          QM_LOG(error) << "No " << (mem_type == mem_type_e::vaapi ? "VAAPI" : "CUDA") << " encode device can take X11 frames on this host";
          return nullptr;
        }
        return std::make_unique<avcodec_encode_device_t>();
      }

    protected:
      // One XGetImage into `img`; the image is left as it was when the read
      // fails or the server hands out anything but 32-bit pixels.
      capture_status_e snapshot(img_t &img, bool with_cursor) {
        auto *target = dynamic_cast<x11_img_t *>(&img);
        if (!target) {
          return capture_status_e::error;
        }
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
        if (with_cursor) {
          draw_cursor(xdisplay_, img, offset_x, offset_y);
        }
        return capture_status_e::ok;
      }

      std::chrono::nanoseconds frame_interval_ {16'666'666};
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
        {
          std::lock_guard lk {refresh_->mutex};
          refresh_->alive = false;
          if (refresh_->task_id) {
            process_task_pool.cancel(refresh_->task_id);
          }
        }
        if (mapping_ != reinterpret_cast<void *>(-1)) {
          shmdt(mapping_);
        }
        if (shm_id_ != -1) {
          shmctl(shm_id_, IPC_RMID, nullptr);
        }
        if (xcb_) {
          x11_libs::xcb::disconnect(xcb_);
        }
        if (cursor_display_) {
          x11_libs::x11::CloseDisplay(cursor_display_);
        }
      }

      void start_refresh() {
        std::lock_guard lk {refresh_->mutex};
        schedule_locked(refresh_, xdisplay_, root_, &root_width_, &root_height_);
      }

      // False when the shared-memory path cannot be used (logged where it
      // has a message); the caller falls back to XGetImage.
      bool init_shm() {
        cursor_display_ = x11_libs::x11::OpenDisplay(nullptr);
        xcb_ = x11_libs::xcb::connect(nullptr, nullptr);
        if (!xcb_ || x11_libs::xcb::connection_has_error(xcb_)) {
          return false;
        }
        const auto *ext = x11_libs::xcb::get_extension_data(xcb_, x11_libs::xcb::shm_id);
        if (!ext || !ext->present) {
          QM_LOG(error) << "Missing SHM extension";
          return false;
        }
        screen_ = x11_libs::xcb::setup_roots_iterator(x11_libs::xcb::get_setup(xcb_)).data;
        segment_ = x11_libs::xcb::generate_id(xcb_);
        frame_bytes_ = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;

        // Private to this user; removed as soon as the server holds it, so
        // nothing outlives the two attachments, not even after a crash.
        shm_id_ = shmget(IPC_PRIVATE, frame_bytes_, IPC_CREAT | 0600);
        if (shm_id_ == -1) {
          QM_LOG(error) << "shmget failed";
          return false;
        }
        mapping_ = shmat(shm_id_, nullptr, 0);
        if (mapping_ == reinterpret_cast<void *>(-1)) {
          QM_LOG(error) << "shmat failed";
          return false;
        }
        auto cookie = x11_libs::xcb::shm_attach_checked(xcb_, segment_, static_cast<std::uint32_t>(shm_id_), 0);
        if (xcb_generic_error_t *err = x11_libs::xcb::request_check(xcb_, cookie)) {
          QM_LOG(error) << "xcb_shm_attach failed (X error " << static_cast<int>(err->error_code) << ')';
          std::free(err);
          return false;
        }
        shmctl(shm_id_, IPC_RMID, nullptr);
        shm_id_ = -1;
        return true;
      }

      capture_status_e capture(const image_push_cb_t &push, const image_pull_cb_t &pull, bool *cursor) override {
        frame_pacer_t pacer {frame_interval_};
        pacer.start(*this);
        for (;;) {
          pacer.wait(*this);
          if (root_width_.load() != env_width || root_height_.load() != env_height) {
            QM_LOG(warning) << "X dimensions changed in SHM mode, request reinit";
            return capture_status_e::reinit;
          }
          auto cookie = x11_libs::xcb::shm_get_image_unchecked(xcb_, screen_->root, static_cast<std::int16_t>(offset_x), static_cast<std::int16_t>(offset_y), static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP, segment_, 0);
          const auto frame_time = std::chrono::steady_clock::now();
          xcb_shm_get_image_reply_t *reply = x11_libs::xcb::shm_get_image_reply(xcb_, cookie, nullptr);
          if (!reply) {
            QM_LOG(error) << "Could not get image reply";
            return capture_status_e::reinit;
          }
          if (reply->size != frame_bytes_) {
            // A 16- or 24-bit server fills the segment with other pixel sizes.
            QM_LOG(error) << "X server delivered " << reply->size << " bytes for a " << width << 'x' << height << " frame; only 32-bit ZPixmap images can be captured";
            std::free(reply);
            return capture_status_e::error;
          }
          std::shared_ptr<img_t> img;
          if (!pull(img)) {
            std::free(reply);
            return capture_status_e::interrupted;
          }
          std::memcpy(img->data, mapping_, frame_bytes_);
          img->frame_timestamp = frame_time;
          if (cursor && *cursor && cursor_display_) {
            draw_cursor(cursor_display_, *img, offset_x, offset_y);
          }
          std::free(reply);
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
        img->buffer.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
        img->data = img->buffer.data();
        return img;
      }

      int dummy_img(img_t *) override { return 0; }

    private:
      // Re-reads the root size every 2 seconds on the process task pool.
      static void schedule_locked(const std::shared_ptr<refresh_state_t> &state, Display *display, Window root, std::atomic<int> *w, std::atomic<int> *h) {
        // Called with state->mutex held.
        state->task_id = process_task_pool.pushDelayed(
                                            [state, display, root, w, h] {
                                              std::lock_guard lk {state->mutex};
                                              if (!state->alive) {
                                                return;
                                              }
                                              XWindowAttributes attr {};
                                              x11_libs::x11::GetWindowAttributes(display, root, &attr);
                                              w->store(attr.width);
                                              h->store(attr.height);
                                              schedule_locked(state, display, root, w, h);
                                            },
                                            std::chrono::seconds {2})
                           .task_id;
      }

      std::shared_ptr<refresh_state_t> refresh_ = std::make_shared<refresh_state_t>();
      Display *cursor_display_ = nullptr;
      xcb_connection_t *xcb_ = nullptr;
      xcb_screen_t *screen_ = nullptr;
      xcb_shm_seg_t segment_ = 0;
      int shm_id_ = -1;
      void *mapping_ = reinterpret_cast<void *>(-1);
      std::size_t frame_bytes_ = 0;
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
