// A display that captures no screen: it hands out system-memory BGRX images
// filled with a fixed pattern at the stream's frame rate. Tests, probing and
// a host without a desktop drive the same encode paths with it.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/linux/capture/display.h"

namespace platf {

  class test_pattern_display_t: public display_t {
  public:
    // Colour of every pixel, as 0x00RRGGBB.
    test_pattern_display_t(int width, int height, int framerate, std::uint32_t rgb = 0x00FFFFFF);

    capture_status_e capture(const image_push_cb_t &push_captured_image_cb, const image_pull_cb_t &pull_free_image_cb, bool *cursor) override;

    std::shared_ptr<img_t> alloc_img() override;

    int dummy_img(img_t *img) override;

    // A plain device: its images are converted on the CPU by the session.
    std::unique_ptr<avcodec_encode_device_t> make_avcodec_encode_device(pix_fmt_e pix_fmt) override;

    // Pixels of an image this display allocated.
    void fill(img_t &img) const;

  private:
    std::chrono::nanoseconds frame_interval_;
    std::uint32_t rgb_;
  };

}  // namespace platf
