// The test-pattern display.
#include "platform/linux/capture/test_pattern_display.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace platf {

  namespace {
    struct memory_img_t: img_t {
      std::vector<std::uint8_t> buffer;
    };
  }  // namespace

  test_pattern_display_t::test_pattern_display_t(int w, int h, int framerate, std::uint32_t rgb):
      frame_interval_ {std::chrono::nanoseconds {std::chrono::seconds {1}} / std::max(framerate, 1)},
      rgb_ {rgb} {
    width = w;
    height = h;
    env_width = w;
    env_height = h;
    mem_type = mem_type_e::system;
  }

  std::shared_ptr<img_t> test_pattern_display_t::alloc_img() {
    auto img = std::make_shared<memory_img_t>();
    img->width = width;
    img->height = height;
    img->pixel_pitch = 4;
    img->row_pitch = width * 4;
    img->buffer.resize(static_cast<std::size_t>(img->row_pitch) * static_cast<std::size_t>(std::max(height, 0)));
    img->data = img->buffer.data();
    return img;
  }

  void test_pattern_display_t::fill(img_t &img) const {
    for (int y = 0; y < img.height; ++y) {
      auto *row = img.data + static_cast<std::size_t>(y) * img.row_pitch;
      for (int x = 0; x < img.width; ++x) {
        row[x * 4 + 0] = static_cast<std::uint8_t>(rgb_);
        row[x * 4 + 1] = static_cast<std::uint8_t>(rgb_ >> 8);
        row[x * 4 + 2] = static_cast<std::uint8_t>(rgb_ >> 16);
        row[x * 4 + 3] = 0;
      }
    }
  }

  int test_pattern_display_t::dummy_img(img_t *img) {
    if (!img || !img->data) {
      return -1;
    }
    fill(*img);
    return 0;
  }

  capture_status_e test_pattern_display_t::capture(const image_push_cb_t &push_captured_image_cb, const image_pull_cb_t &pull_free_image_cb, bool *) {
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (next > now) {
        std::this_thread::sleep_until(next);
        const auto overshoot = std::chrono::steady_clock::now() - next;
        sleep_overshoot_stats.collect_and_log(std::chrono::duration<double, std::milli>(overshoot).count());
      }
      next += frame_interval_;
      if (next < std::chrono::steady_clock::now()) {
        next = std::chrono::steady_clock::now() + frame_interval_;
      }
      std::shared_ptr<img_t> img;
      if (!pull_free_image_cb(img)) {
        return capture_status_e::interrupted;
      }
      if (!img || !img->data) {
        return capture_status_e::error;
      }
      fill(*img);
      img->frame_timestamp = std::chrono::steady_clock::now();
      img->capture_timestamp = img->frame_timestamp;
      if (!push_captured_image_cb(std::move(img), true)) {
        return capture_status_e::ok;
      }
    }
  }

  std::unique_ptr<avcodec_encode_device_t> test_pattern_display_t::make_avcodec_encode_device(pix_fmt_e) {
    return std::make_unique<avcodec_encode_device_t>();
  }

}  // namespace platf
