// wlroots capture display: one output of a wlroots compositor, copied frame
// by frame through the screen-copy protocol into buffers the host allocates.
// The VRAM variant hands the DMA-BUF on; the RAM variant reads it back
// through EGL/OpenGL, or copies frames the compositor wrote into shared
// memory where no DMA-BUF can be had.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/linux/capture/display.h"
#include "platform/linux/capture/screencopy_frame.h"
#include "platform/linux/capture/wayland.h"
#include "platform/linux/graphics/egl.h"

struct wl_output;

namespace wl {

  class wlr_t: public platf::display_t {
  public:
    wlr_t() = default;
    ~wlr_t() override;

    // Connects to WAYLAND_DISPLAY and selects the output `display_name`
    // names (exact name, else an index); 0 or -1 (logged).
    int init(platf::mem_type_e mem_type, const std::string &display_name, const video::config_t &config);

    platf::capture_status_e capture(const platf::image_push_cb_t &push_captured_image_cb, const platf::image_pull_cb_t &pull_free_image_cb, bool *cursor) override;

    int dummy_img(platf::img_t *) override { return 0; }

    frame_capture_t &frames() { return frame_; }

    wl_display *connection() const { return connection_.get(); }

    // The compositor announced wl_shm.
    bool offers_shm() const { return registry_.shm != nullptr; }

    std::chrono::nanoseconds frame_interval() const { return frame_interval_; }

  protected:
    enum class delivered_e {
      next,  // go on with the next frame
      stop,  // the push callback asked to end capture
    };

    // Hands the current frame on; a status other than ok ends capture.
    virtual platf::capture_status_e deliver(const platf::image_push_cb_t &push, const platf::image_pull_cb_t &pull, delivered_e &delivered) = 0;

  private:
    enum class wait_e { finished, timed_out, lost };

    wait_e wait_for_frame(std::chrono::steady_clock::time_point deadline);

    std::chrono::nanoseconds frame_interval_ {16'666'666};
    display_handle_t connection_;
    registry_state_t registry_;  // released before the connection
    frame_capture_t frame_;  // released before the registry
    wl_output *output_ = nullptr;  // of the selected monitor; not owned
  };

  // Hands each frame on as a DMA-BUF descriptor image, for VAAPI and CUDA.
  class wlr_vram_t final: public wlr_t {
  public:
    std::shared_ptr<platf::img_t> alloc_img() override;
    std::unique_ptr<platf::avcodec_encode_device_t> make_avcodec_encode_device(platf::pix_fmt_e pix_fmt) override;

  protected:
    platf::capture_status_e deliver(const platf::image_push_cb_t &push, const platf::image_pull_cb_t &pull, delivered_e &delivered) override;

  private:
    std::uint64_t sequence_ = 0;
  };

  // Reads each frame back into system memory through EGL/OpenGL; frames
  // in shared memory are copied as they are.
  class wlr_ram_t final: public wlr_t {
  public:
    std::shared_ptr<platf::img_t> alloc_img() override;
    std::unique_ptr<platf::avcodec_encode_device_t> make_avcodec_encode_device(platf::pix_fmt_e pix_fmt) override;

    // Opens the EGL display on the Wayland connection and a GL context on
    // it, left current on no thread (capture makes it current on its own);
    // false after an error line.
    bool make_egl();

  protected:
    platf::capture_status_e deliver(const platf::image_push_cb_t &push, const platf::image_pull_cb_t &pull, delivered_e &delivered) override;

  private:
    platf::capture_status_e deliver_shm(const platf::image_push_cb_t &push, const platf::image_pull_cb_t &pull, delivered_e &delivered);

    egl::display_t egl_display_;
    std::optional<egl::ctx_t> ctx_;  // released before the display
    std::thread::id current_on_;  // the thread the context was last made current on
  };

  // A system-memory BGRA picture of the display's size.
  struct img_t: platf::img_t {
    std::unique_ptr<std::uint8_t[]> pixels;  // what `data` points at
  };

  // The factory's wlroots constructor: the display for `name`, or empty
  // (logged).
  std::shared_ptr<platf::display_t> make_display(platf::mem_type_e mem_type, const std::string &name, const video::config_t &config);

  // Which record `display_name` selects among `count`: the exact name,
  // else an index written in decimal digits (at most 32 bits) within range,
  // else the first.
  std::size_t select_monitor(const std::string &display_name, const std::vector<std::string> &names);

}  // namespace wl
