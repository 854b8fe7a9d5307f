// NvFBC display initialisation and its capture loop into CUDA arrays.
#include "platform/linux/capture/nvfbc_display.h"

#include <cstdlib>
#include <optional>

#include "foundation/logging.h"
#include "platform/linux/capture/cuda.h"
#include "platform/linux/capture/frame_pacing.h"

namespace cuda::nvfbc {

  namespace {
    // A display name read as a number: an optional '-' and the digits that
    // follow, nothing else checked.
    long output_number(const std::string &name) {
      return std::strtol(name.c_str(), nullptr, 10);
    }

    enum class grab_e {
      new_frame,
      no_new_frame,
      reinit,
      error,
    };
  }  // namespace

  display_t::~display_t() {
    handle.reset();
  }

  std::shared_ptr<platf::display_t> make_display(const std::string &display_name, const video::config_t &config) {
    const int framerate = std::max(config.framerate, 1);
    auto display = std::make_shared<display_t>();
    display->mem_type = platf::mem_type_e::cuda;
    display->delay = std::chrono::nanoseconds {1'000'000'000 / framerate};

    auto handle = handle_t::make();
    if (!handle) {
      return nullptr;
    }
    display->handle = std::move(*handle);
    std::optional<api::status_params_t> status;
    {
      ctx_t ctx {display->handle};
      status = display->handle.status();
    }
    if (!status) {
      display->handle.reset();
      return nullptr;
    }

    auto &p = display->capture_params;
    p = {};
    p.version = api::capture_session_version;
    p.capture_type = 1;
    p.disable_auto_modeset_recovery = 1;
    p.sampling_rate_ms = std::uint32_t(1000 / framerate);

    const auto whole_screen = [&] {
      p.tracking_type = 2;
      display->width = std::int32_t(status->screen_size.w);
      display->height = std::int32_t(status->screen_size.h);
      display->offset_x = 0;
      display->offset_y = 0;
    };
    const auto outputs = std::min<std::uint32_t>(status->output_count, 5);
    if (display_name.empty()) {
      whole_screen();
    } else if (!status->xrandr_available) {
      QM_LOG(warning) << "XrandR not available, streaming entire virtual desktop";
      whole_screen();
    } else {
      const long number = output_number(display_name);
      if (number >= 0 && number < long(outputs)) {
        const auto &output = status->outputs[number];
        p.tracking_type = 1;
        p.output_id = output.id;
        display->width = std::int32_t(output.tracked_box.w);
        display->height = std::int32_t(output.tracked_box.h);
        display->offset_x = std::int32_t(output.tracked_box.x);
        display->offset_y = std::int32_t(output.tracked_box.y);
      } else {
        QM_LOG(warning) << "Can't stream monitor [" << number << "], it needs to be between [0] and [" << long(outputs) - 1 << "], defaulting to virtual desktop";
        whole_screen();
      }
    }
    display->env_width = std::int32_t(status->screen_size.w);
    display->env_height = std::int32_t(status->screen_size.h);
    return display;
  }

  bool display_t::restart_session(bool cursor) {
    if (handle.stop() != 0) {
      return false;
    }
    capture_params.with_cursor = cursor;
    capture_params.push_model = !cursor;
    capture_params.allow_direct_capture = !cursor;
    cursor_visible = cursor;
    return handle.capture(capture_params) == 0;
  }

  platf::capture_status_e display_t::capture(const platf::image_push_cb_t &push_captured_image_cb, const platf::image_pull_cb_t &pull_free_image_cb, bool *cursor) {
    using platf::capture_status_e;
    const auto *f = functions();
    if (!f) {
      return capture_status_e::error;
    }
    platf::frame_pacer_t pacer {delay};
    pacer.start(*this);
    {
      std::shared_ptr<platf::img_t> first;
      if (!pull_free_image_cb(first)) {
        return capture_status_e::interrupted;
      }
    }

    const auto grab = [&](std::uint32_t timeout_ms, std::uint64_t &buffer) {
      api::frame_grab_info_t info {};
      api::to_cuda_grab_params_t params {};
      params.version = api::to_cuda_grab_version;
      params.flags = 1;  // do not wait for a new frame
      params.cuda_device_buffer = &buffer;
      params.grab_info = &info;
      params.timeout_ms = timeout_ms;
      const auto status = f->to_cuda_grab_frame(handle.session, &params);
      if (status == api::must_recreate) {
        return std::pair {grab_e::reinit, info};
      }
      if (status != 0) {
        QM_LOG(error) << "Couldn't capture nvFramebuffer: " << handle.last_error();
        return std::pair {grab_e::error, info};
      }
      return std::pair {info.is_new_frame ? grab_e::new_frame : grab_e::no_new_frame, info};
    };

    // The status a failed grab ends the capture with.
    const auto ending = [](grab_e result) -> std::optional<capture_status_e> {
      if (result == grab_e::reinit) {
        return capture_status_e::reinit;
      }
      if (result == grab_e::error) {
        return capture_status_e::error;
      }
      return std::nullopt;
    };

    const auto run = [&]() -> capture_status_e {
      // The first round starts a session whatever the cursor says.
      cursor_visible = !*cursor;
      while (true) {
        pacer.wait(*this);

        if (*cursor != cursor_visible) {
          if (!restart_session(*cursor)) {
            return capture_status_e::error;
          }
          if (capture_params.allow_direct_capture) {
            bool direct = false;
            for (int attempt = 0; attempt < 3 && !direct; ++attempt) {
              std::uint64_t buffer = 0;
              const auto [result, info] = grab(0, buffer);
              if (auto end = ending(result)) {
                return *end;
              }
              direct = result == grab_e::new_frame;
              if (!direct) {
                QM_LOG(debug) << "Direct capture failed attempt [" << attempt << ']';
              }
            }
            if (!direct) {
              QM_LOG(debug) << "Direct capture failed, trying the extra copy method";
              capture_params.with_cursor = 0;
              capture_params.push_model = 0;
              capture_params.allow_direct_capture = 0;
              if (handle.stop() != 0 || handle.capture(capture_params) != 0) {
                return capture_status_e::error;
              }
            }
          }
        }

        std::uint64_t buffer = 0;
        const auto [result, info] = grab(150, buffer);
        if (auto end = ending(result)) {
          return *end;
        }
        // A frame of another size than the display's (a mode change) would be
        // read past its end: the display must be made again first.
        if (std::int32_t(info.width) != width || std::int32_t(info.height) != height) {
          QM_LOG(info) << "NvFBC frame size changed to " << info.width << 'x' << info.height << "; reinitializing";
          return capture_status_e::reinit;
        }

        std::shared_ptr<platf::img_t> img;
        if (!pull_free_image_cb(img)) {
          return capture_status_e::interrupted;
        }
        auto *image = dynamic_cast<img_t *>(img.get());
        if (!image || image->tex.copy(reinterpret_cast<const std::uint8_t *>(buffer), image->height, image->row_pitch) != 0) {
          return capture_status_e::error;
        }
        if (!push_captured_image_cb(std::move(img), true)) {
          return capture_status_e::ok;
        }
      }
    };

    capture_status_e status;
    {
      ctx_t ctx {handle};
      status = run();
    }
    handle.reset();
    return status;
  }

  std::shared_ptr<platf::img_t> display_t::alloc_img() {
    auto tex = tex_t::make(height, width * 4);
    if (!tex) {
      return nullptr;
    }
    auto img = std::make_shared<img_t>();
    img->width = width;
    img->height = height;
    img->pixel_pitch = 4;
    img->row_pitch = width * 4;
    img->tex = std::move(*tex);
    return img;
  }

  int display_t::dummy_img(platf::img_t *) {
    return 0;
  }

  std::unique_ptr<platf::avcodec_encode_device_t> display_t::make_avcodec_encode_device(platf::pix_fmt_e) {
    return cuda::make_avcodec_encode_device(width, height, true);
  }

}  // namespace cuda::nvfbc
