// A display that captures no screen and produces timed black frames: the
// encoder-only probe source of native NVENC and the capture of sessions
// that ask for a black picture instead of a real output.
#pragma once

#include <chrono>

#include "platform/linux/capture/test_pattern_display.h"

namespace cuda {

  // The wait between two synthetic frames: one frame interval, but at least
  // 1 ms, so a very high rate does not spin the capture thread.
  std::chrono::nanoseconds synthetic_frame_sleep(int framerate);

  // For CUDA encoders its images are blank DMA-BUF descriptors (sequence 0)
  // that the GL-CUDA devices turn into black without an import; for every
  // other encoder they are black system-memory pictures.
  class synthetic_cuda_display_t: public platf::test_pattern_display_t {
  public:
    synthetic_cuda_display_t(int width, int height, int framerate, bool hdr, platf::mem_type_e mem_type = platf::mem_type_e::system);

    // Without produce_frames: `error` at once. Otherwise one image per
    // frame interval until the pull or push callback says stop (`ok`).
    platf::capture_status_e capture(const platf::image_push_cb_t &push_captured_image_cb, const platf::image_pull_cb_t &pull_free_image_cb, bool *cursor) override;

    std::shared_ptr<platf::img_t> alloc_img() override;

    int dummy_img(platf::img_t *img) override;

    bool is_hdr() override { return hdr_; }

    // With HDR: BT.2020 primaries, D65, 1000 nits mastering; otherwise a
    // zeroed record and false.
    bool get_hdr_metadata(platf::hdr_metadata_t &metadata) override;

    // CUDA encoders get the GL-CUDA interop device; others the plain one.
    std::unique_ptr<platf::avcodec_encode_device_t> make_avcodec_encode_device(platf::pix_fmt_e pix_fmt) override;

    std::unique_ptr<platf::nvenc_encode_device_t> make_nvenc_encode_device(platf::pix_fmt_e pix_fmt) override;

    bool produce_frames = true;

  private:
    int framerate_;
    bool hdr_;
  };

}  // namespace cuda
