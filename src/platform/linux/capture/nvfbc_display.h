// The NvFBC capture display: the whole X screen or one XRandR output grabbed
// straight into CUDA arrays for the CUDA encode device.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/linux/capture/display.h"
#include "platform/linux/graphics/nvfbc.h"

namespace cuda::nvfbc {

  class display_t: public platf::display_t {
  public:
    ~display_t() override;

    platf::capture_status_e capture(const platf::image_push_cb_t &push_captured_image_cb, const platf::image_pull_cb_t &pull_free_image_cb, bool *cursor) override;
    std::shared_ptr<platf::img_t> alloc_img() override;
    int dummy_img(platf::img_t *img) override;
    std::unique_ptr<platf::avcodec_encode_device_t> make_avcodec_encode_device(platf::pix_fmt_e pix_fmt) override;

    std::chrono::nanoseconds delay {};
    bool cursor_visible = false;
    handle_t handle;
    api::capture_session_params_t capture_params {};

  private:
    // Restarts the session with the given cursor state; false on failure.
    bool restart_session(bool cursor);
  };

  // The display for `display_name` ("" for the whole screen, else the
  // decimal index of an output); empty on failure.
  std::shared_ptr<platf::display_t> make_display(const std::string &display_name, const video::config_t &config);

}  // namespace cuda::nvfbc
