// The synthetic black display.
#include "platform/linux/capture/synthetic_display.h"

#include <algorithm>
#include <thread>

#include "foundation/logging.h"
#include "platform/linux/capture/dmabuf_image.h"
#include "platform/linux/capture/gl_cuda.h"

namespace cuda {

  std::chrono::nanoseconds synthetic_frame_sleep(int framerate) {
    return std::max(std::chrono::nanoseconds {std::chrono::seconds {1}} / std::max(framerate, 1), std::chrono::nanoseconds {std::chrono::milliseconds {1}});
  }

  synthetic_cuda_display_t::synthetic_cuda_display_t(int w, int h, int framerate, bool hdr, platf::mem_type_e type):
      test_pattern_display_t {std::max(w, 1), std::max(h, 1), std::max(framerate, 1), 0x000000},
      framerate_ {std::max(framerate, 1)},
      hdr_ {hdr} {
    logical_width = width;
    logical_height = height;
    mem_type = type;
    sleep_target = std::chrono::steady_clock::now();
  }

  platf::capture_status_e synthetic_cuda_display_t::capture(const platf::image_push_cb_t &push_captured_image_cb, const platf::image_pull_cb_t &pull_free_image_cb, bool *) {
    if (!produce_frames) {
      return platf::capture_status_e::error;
    }
    const auto sleep = synthetic_frame_sleep(framerate_);
    for (;;) {
      std::shared_ptr<platf::img_t> img;
      if (!pull_free_image_cb(img) || !img) {
        return platf::capture_status_e::ok;
      }
      if (img->data && !dynamic_cast<egl::img_descriptor_t *>(img.get())) {
        fill(*img);
      }
      const auto now = std::chrono::steady_clock::now();
      img->frame_timestamp = now;
      img->capture_timestamp = now;
      if (!push_captured_image_cb(std::move(img), true)) {
        return platf::capture_status_e::ok;
      }
      // sleep_for resumes after a signal until the whole interval passed.
      std::this_thread::sleep_for(sleep);
    }
  }

  std::shared_ptr<platf::img_t> synthetic_cuda_display_t::alloc_img() {
    if (mem_type != platf::mem_type_e::cuda) {
      return test_pattern_display_t::alloc_img();
    }
    auto img = std::make_shared<egl::img_descriptor_t>();
    img->width = width;
    img->height = height;
    img->pixel_pitch = 4;
    img->row_pitch = width * 4;
    img->sequence = 0;  // blank: no import
    return img;
  }

  int synthetic_cuda_display_t::dummy_img(platf::img_t *img) {
    if (img && dynamic_cast<egl::img_descriptor_t *>(img)) {
      return 0;  // already blank
    }
    return test_pattern_display_t::dummy_img(img);
  }

  bool synthetic_cuda_display_t::get_hdr_metadata(platf::hdr_metadata_t &metadata) {
    metadata = {};
    if (!hdr_) {
      return false;
    }
    metadata.display_primaries = {{{35400, 14600}, {8500, 39850}, {6550, 2300}}};
    metadata.white_point = {15635, 16450};
    metadata.max_display_luminance = 1000;
    metadata.min_display_luminance = 1;
    metadata.max_content_light_level = 1000;
    metadata.max_frame_average_light_level = 250;
    metadata.max_full_frame_luminance = 400;
    return true;
  }

  std::unique_ptr<platf::avcodec_encode_device_t> synthetic_cuda_display_t::make_avcodec_encode_device(platf::pix_fmt_e pix_fmt) {
    if (mem_type != platf::mem_type_e::cuda) {
      return test_pattern_display_t::make_avcodec_encode_device(pix_fmt);
    }
    return make_gl_cuda_encode_device(width, height, 0, 0);
  }

  std::unique_ptr<platf::nvenc_encode_device_t> synthetic_cuda_display_t::make_nvenc_encode_device(platf::pix_fmt_e pix_fmt) {
    return make_gl_cuda_nvenc_device(width, height, 0, 0, pix_fmt);
  }

}  // namespace cuda
