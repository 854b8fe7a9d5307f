// wlroots capture display: init, output selection, the paced screen-copy
// loop and the two ways of handing a frame on.
#include "platform/linux/capture/wlr_display.h"

#include <poll.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>

#include "foundation/logging.h"
#include "platform/linux/capture/dmabuf_image.h"
#include "platform/linux/capture/frame_pacing.h"
#include "platform/linux/capture/gl_cuda.h"
#include "platform/linux/capture/vaapi.h"
#include "platform/linux/capture/vulkan_device.h"
#include "platform/linux/graphics/dmabuf_import.h"
#include "platform/linux/graphics/egl.h"
#include "platform/linux/graphics/gl.h"

namespace wl {

  namespace {
    using namespace std::chrono_literals;

    // No stream is larger; also keeps width × height × 4 within 32 bits.
    constexpr std::int32_t max_output_side = 16384;

    void log_lost(wl_display *display) {
      QM_LOG(error) << "[wayland] Lost the connection to the compositor: " << std::strerror(wl_display_get_error(display));
    }
  }  // namespace

  std::size_t select_monitor(const std::string &display_name, const std::vector<std::string> &names) {
    if (display_name.empty()) {
      return 0;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == display_name) {
        return i;
      }
    }
    // Only a plain decimal index; anything else keeps the first output.
    if (!std::all_of(display_name.begin(), display_name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return 0;
    }
    std::uint32_t index = 0;
    const auto [end, ec] = std::from_chars(display_name.data(), display_name.data() + display_name.size(), index);
    if (ec != std::errc {} || end != display_name.data() + display_name.size() || index >= names.size()) {
      return 0;
    }
    return index;
  }

  wlr_t::~wlr_t() = default;

  int wlr_t::init(platf::mem_type_e type, const std::string &display_name, const video::config_t &config) {
    if (config.framerate_x100 > 0) {
      const auto [num, den] = video::framerate_to_rational(config.framerate_x100);
      frame_interval_ = std::chrono::nanoseconds {std::int64_t {den} * 1'000'000'000 / num};
      QM_LOG(info) << "[wlgrab] Requested frame rate [" << num << '/' << den << ", approx. " << static_cast<double>(num) / den << " fps]";
    } else {
      frame_interval_ = std::chrono::nanoseconds {1'000'000'000 / std::max(config.framerate, 1)};
      QM_LOG(info) << "[wlgrab] Requested frame rate [" << config.framerate << "fps]";
    }
    mem_type = type;

    if (connect_display(connection_) != 0) {
      return -1;
    }
    registry_.listen(connection_.get());
    if (!bounded_roundtrip(connection_.get(), "wlgrab", connection_.name())) {
      return -1;
    }
    if (!(registry_.found & registry_state_t::found_xdg_output)) {
      QM_LOG(error) << "[wlgrab] Missing Wayland wire for xdg_output";
      return -1;
    }
    if (!(registry_.found & registry_state_t::found_screencopy)) {
      QM_LOG(error) << "[wlgrab] Missing Wayland wire for wlr-export-dmabuf";
      return -1;
    }
    registry_.listen_to_monitors();
    if (!bounded_roundtrip(connection_.get(), "wlgrab", connection_.name())) {
      return -1;
    }
    if (registry_.monitors.empty()) {
      QM_LOG(error) << "[wlgrab] The compositor announces no outputs";
      return -1;
    }

    std::vector<std::string> names;
    for (const auto &m : registry_.monitors) {
      names.push_back(m->name);
    }
    const auto &monitor = *registry_.monitors[select_monitor(display_name, names)];
    const auto &v = monitor.viewport;
    if (v.width <= 0 || v.height <= 0 || v.width > max_output_side || v.height > max_output_side) {
      QM_LOG(error) << "[wlgrab] Monitor [" << monitor.description << "] has no usable mode: " << v.width << 'x' << v.height;
      return -1;
    }
    output_ = monitor.output;
    offset_x = v.offset_x;
    offset_y = v.offset_y;
    width = v.width;
    height = v.height;
    logical_width = v.logical_width;
    logical_height = v.logical_height;
    env_width = wl::env_width.load();
    env_height = wl::env_height.load();
    std::int64_t desktop_w = 0;
    std::int64_t desktop_h = 0;
    for (const auto &m : registry_.monitors) {
      desktop_w = std::max(desktop_w, std::int64_t {m->viewport.logical_width} + m->viewport.offset_x);
      desktop_h = std::max(desktop_h, std::int64_t {m->viewport.logical_height} + m->viewport.offset_y);
    }
    env_logical_width = static_cast<std::int32_t>(std::clamp<std::int64_t>(desktop_w, 0, INT32_MAX));
    env_logical_height = static_cast<std::int32_t>(std::clamp<std::int64_t>(desktop_h, 0, INT32_MAX));

    QM_LOG(info) << "[wlgrab] Selected monitor [" << monitor.description << "] for streaming";
    QM_LOG(debug) << "[wlgrab] Offset: " << offset_x << 'x' << offset_y;
    QM_LOG(debug) << "[wlgrab] Resolution: " << width << 'x' << height;
    QM_LOG(debug) << "[wlgrab] Logical Resolution: " << logical_width << 'x' << logical_height;
    QM_LOG(debug) << "[wlgrab] Desktop Resolution: " << env_width << 'x' << env_height;
    QM_LOG(debug) << "[wlgrab] Logical Desktop Resolution: " << env_logical_width << 'x' << env_logical_height;
    return 0;
  }

  wlr_t::wait_e wlr_t::wait_for_frame(std::chrono::steady_clock::time_point deadline) {
    auto *display = connection_.get();
    const int fd = wl_display_get_fd(display);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) {
        return wait_e::timed_out;
      }
      if (wl_display_prepare_read(display) == 0) {
        if (wl_display_flush(display) < 0 && errno != EAGAIN) {
          wl_display_cancel_read(display);
          log_lost(display);
          return wait_e::lost;
        }
        pollfd p {fd, POLLIN, 0};
        const int polled = poll(&p, 1, static_cast<int>(left.count()));
        if (polled == 1 && (p.revents & POLLIN)) {
          if (wl_display_read_events(display) < 0) {
            log_lost(display);
            return wait_e::lost;
          }
        } else {
          wl_display_cancel_read(display);
          if (polled == 1) {  // hung up or failed without anything to read
            log_lost(display);
            return wait_e::lost;
          }
          return wait_e::timed_out;
        }
      }
      if (wl_display_dispatch_pending(display) < 0) {
        log_lost(display);
        return wait_e::lost;
      }
      if (frame_.status() != frame_status_e::waiting) {
        return wait_e::finished;
      }
    }
  }

  platf::capture_status_e wlr_t::capture(const platf::image_push_cb_t &push, const platf::image_pull_cb_t &pull, bool *cursor) {
    platf::frame_pacer_t pacer {frame_interval_};
    // The compositor answers a copy at its next render, up to a frame after
    // the request: the request goes out that long before the slot, so a
    // moving desktop's copy is ready at its slot and a still one's is not
    // taken a frame early.
    platf::copy_lead_t lead {frame_interval_};
    pacer.start(*this);
    for (;;) {
      pacer.wait(*this, lead.lead());
      const bool with_cursor = cursor && *cursor;
      const auto requested = std::chrono::steady_clock::now();
      const auto deadline = requested + 1s;
      frame_.request(registry_.screencopy_manager, output_, with_cursor, registry_.linux_dmabuf, registry_.shm);
      const auto waited = wait_for_frame(deadline);
      if (waited == wait_e::finished) {
        lead.note(std::chrono::steady_clock::now() - requested);
      }
      switch (waited) {
        case wait_e::lost:
          // A rebuilt display reconnects, or tells that the compositor is gone.
          return platf::capture_status_e::reinit;
        case wait_e::timed_out:
          if (!push(std::shared_ptr<platf::img_t> {}, false)) {
            return platf::capture_status_e::ok;
          }
          continue;
        case wait_e::finished:
          break;
      }
      const auto &current = frame_.current();
      if (frame_.status() == frame_status_e::failed || current.sd.width != width || current.sd.height != height) {
        return platf::capture_status_e::reinit;
      }
      delivered_e delivered = delivered_e::next;
      if (const auto status = deliver(push, pull, delivered); status != platf::capture_status_e::ok) {
        return status;
      }
      if (delivered == delivered_e::stop) {
        return platf::capture_status_e::ok;
      }
    }
  }

  std::shared_ptr<platf::img_t> wlr_vram_t::alloc_img() {
    auto img = std::make_shared<egl::img_descriptor_t>();
    img->width = width;
    img->height = height;
    return img;
  }

  std::unique_ptr<platf::avcodec_encode_device_t> wlr_vram_t::make_avcodec_encode_device(platf::pix_fmt_e) {
    if (mem_type == platf::mem_type_e::vaapi) {
      return va::make_render_device_encode_device(width, height, true);
    }
    // A screencopy frame holds its output alone: the whole frame is the
    // source, wherever the output sits on the desktop (offset_x/offset_y
    // only place the touch area).
    if (mem_type == platf::mem_type_e::cuda) {
      return cuda::make_gl_cuda_encode_device(width, height, 0, 0);
    }
    if (mem_type == platf::mem_type_e::vulkan) {
      return vk::make_avcodec_encode_device(width, height, 0, 0);
    }
    return std::make_unique<platf::avcodec_encode_device_t>();
  }

  platf::capture_status_e wlr_vram_t::deliver(const platf::image_push_cb_t &push, const platf::image_pull_cb_t &pull, delivered_e &delivered) {
    std::shared_ptr<platf::img_t> img;
    if (!pull(img)) {
      return platf::capture_status_e::interrupted;
    }
    auto *descriptor = dynamic_cast<egl::img_descriptor_t *>(img.get());
    if (!descriptor) {
      QM_LOG(error) << "[wlgrab] The image pool handed out an image this display did not allocate";
      return platf::capture_status_e::error;
    }
    egl::close_planes(descriptor->sd);
    descriptor->sequence = ++sequence_;
    auto &current = frames().current();
    descriptor->sd = current.sd;
    descriptor->frame_timestamp = current.presentation_time;
    descriptor->y_invert = frames().y_invert();
    current.sd.fds = {-1, -1, -1, -1};  // the image owns them now
    delivered = push(std::move(img), true) ? delivered_e::next : delivered_e::stop;
    return platf::capture_status_e::ok;
  }

  std::shared_ptr<platf::img_t> wlr_ram_t::alloc_img() {
    auto img = std::make_shared<wl::img_t>();
    img->width = width;
    img->height = height;
    img->pixel_pitch = 4;
    img->row_pitch = width * 4;
    img->pixels = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(width * height * 4));
    img->data = img->pixels.get();
    return img;
  }

  std::unique_ptr<platf::avcodec_encode_device_t> wlr_ram_t::make_avcodec_encode_device(platf::pix_fmt_e) {
    if (mem_type == platf::mem_type_e::vaapi) {
      return va::make_render_device_encode_device(width, height, false);
    }
    if (mem_type == platf::mem_type_e::cuda) {
      return cuda::make_avcodec_encode_device(width, height, false);
    }
    return std::make_unique<platf::avcodec_encode_device_t>();
  }

  bool wlr_ram_t::make_egl() {
    egl_display_ = egl::make_display(connection(), egl::platform_e::wayland);
    if (!egl_display_) {
      return false;
    }
    ctx_ = egl::make_context(egl_display_.get());
    if (!ctx_) {
      egl_display_ = {};
      return false;
    }
    // A context is current on one thread at a time: the capture thread takes
    // it over on its first frame.
    egl::fn.MakeCurrent(egl_display_.get(), nullptr, nullptr, nullptr);
    return true;
  }

  platf::capture_status_e wlr_ram_t::deliver_shm(const platf::image_push_cb_t &push, const platf::image_pull_cb_t &pull, delivered_e &delivered) {
    std::shared_ptr<platf::img_t> img;
    if (!pull(img)) {
      return platf::capture_status_e::interrupted;
    }
    const auto &current = frames().current();
    if (!img || !img->data || img->width != width || img->height != height ||
        !copy_shm_frame(current.shm, frames().y_invert(), width, height, img->data, static_cast<std::size_t>(img->row_pitch))) {
      QM_LOG(error) << "[wlgrab] Couldn't copy a shared-memory frame into the capture image";
      return platf::capture_status_e::error;
    }
    img->frame_timestamp = current.presentation_time;
    delivered = push(std::move(img), true) ? delivered_e::next : delivered_e::stop;
    return platf::capture_status_e::ok;
  }

  platf::capture_status_e wlr_ram_t::deliver(const platf::image_push_cb_t &push, const platf::image_pull_cb_t &pull, delivered_e &delivered) {
    if (frames().current().shm.data) {
      return deliver_shm(push, pull, delivered);
    }
    if (current_on_ != std::this_thread::get_id()) {
      if (!ctx_ || !egl::fn.MakeCurrent(egl_display_.get(), nullptr, nullptr, ctx_->context)) {
        QM_LOG(error) << "[wlgrab] Couldn't make the EGL context current: [" << egl::error_code() << ']';
        return platf::capture_status_e::error;
      }
      current_on_ = std::this_thread::get_id();
    }
    auto &current = frames().current();
    auto rgb = egl::import_rgb_dmabuf(egl_display_.get(), current.sd);
    if (!rgb) {
      return platf::capture_status_e::reinit;
    }
    std::shared_ptr<platf::img_t> img;
    if (!pull(img)) {
      return platf::capture_status_e::interrupted;
    }
    const auto &g = gl::ctx();
    g.BindTexture(gl::k::texture_2d, rgb->tex[0]);
    gl::GLint texture_width = 0;
    gl::GLint texture_height = 0;
    g.GetTexLevelParameteriv(gl::k::texture_2d, 0, gl::k::texture_width, &texture_width);
    g.GetTexLevelParameteriv(gl::k::texture_2d, 0, gl::k::texture_height, &texture_height);
    QM_LOG(debug) << "[wlgrab] width and height: w " << texture_width << " h " << texture_height;
    g.GetTextureSubImage(rgb->tex[0], 0, 0, 0, 0, width, height, 1, gl::k::bgra, gl::k::unsigned_byte, img->height * img->row_pitch, img->data);
    g.BindTexture(gl::k::texture_2d, 0);
    img->frame_timestamp = current.presentation_time;
    rgb->release();
    delivered = push(std::move(img), true) ? delivered_e::next : delivered_e::stop;
    return platf::capture_status_e::ok;
  }

  std::shared_ptr<platf::display_t> make_display(platf::mem_type_e mem_type, const std::string &name, const video::config_t &config) {
    if (mem_type == platf::mem_type_e::vaapi || mem_type == platf::mem_type_e::cuda) {
      auto display = std::make_shared<wlr_vram_t>();
      if (display->init(mem_type, name, config) != 0) {
        return nullptr;
      }
      return display;
    }
    auto display = std::make_shared<wlr_ram_t>();
    // Frames are read on the CPU: shared memory serves where a DMA-BUF
    // cannot be had; the DMA-BUF stays first.
    display->frames().accept_shm(true);
    if (display->init(platf::mem_type_e::system, name, config) != 0) {
      return nullptr;
    }
    if (!display->make_egl()) {
      if (!display->offers_shm()) {
        return nullptr;
      }
      // No DMA-BUF import here (no GPU): the compositor copies into shared memory.
      QM_LOG(info) << "[wlgrab] Capturing through shared memory";
      display->frames().shm_only();
    }
    return display;
  }

}  // namespace wl
