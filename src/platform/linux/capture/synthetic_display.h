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

  class synthetic_cuda_display_t: public platf::test_pattern_display_t {
  public:
    synthetic_cuda_display_t(int width, int height, int framerate, bool hdr);

    bool is_hdr() override { return hdr_; }

    // With HDR: BT.2020 primaries, D65, 1000 nits mastering; otherwise a
    // zeroed record and false.
    bool get_hdr_metadata(platf::hdr_metadata_t &metadata) override;

    // The GL/CUDA interop device that feeds native NVENC is not part of this
    // host yet: none is made (one error line).
    std::unique_ptr<platf::nvenc_encode_device_t> make_nvenc_encode_device(platf::pix_fmt_e pix_fmt) override;

  private:
    bool hdr_;
  };

}  // namespace cuda
