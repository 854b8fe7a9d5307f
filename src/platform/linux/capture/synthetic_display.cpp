// The synthetic black display.
#include "platform/linux/capture/synthetic_display.h"

#include <algorithm>

#include "foundation/logging.h"

namespace cuda {

  synthetic_cuda_display_t::synthetic_cuda_display_t(int w, int h, int framerate, bool hdr):
      test_pattern_display_t {w, h, std::max(framerate, 1), 0x000000},
      hdr_ {hdr} {
    logical_width = w;
    logical_height = h;
    sleep_target = std::chrono::steady_clock::now();
  }

  std::unique_ptr<platf::nvenc_encode_device_t> synthetic_cuda_display_t::make_nvenc_encode_device(platf::pix_fmt_e) {
    QM_LOG(error) << "NvEnc: no GL/CUDA interop encode device is available on this host";
    return nullptr;
  }

}  // namespace cuda
