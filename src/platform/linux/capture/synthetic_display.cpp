// The synthetic black display.
#include "platform/linux/capture/synthetic_display.h"

#include <algorithm>

#include "foundation/logging.h"

namespace cuda {

  std::chrono::nanoseconds synthetic_frame_sleep(int framerate) {
    return std::max(std::chrono::nanoseconds {std::chrono::seconds {1}} / std::max(framerate, 1), std::chrono::nanoseconds {std::chrono::milliseconds {1}});
  }

  synthetic_cuda_display_t::synthetic_cuda_display_t(int w, int h, int framerate, bool hdr):
      // The base paces by rate: the rate of the (at least 1 ms) sleep.
      test_pattern_display_t {w, h, int(std::chrono::nanoseconds {std::chrono::seconds {1}} / synthetic_frame_sleep(framerate)), 0x000000},
      hdr_ {hdr} {
    logical_width = w;
    logical_height = h;
    sleep_target = std::chrono::steady_clock::now();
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

  std::unique_ptr<platf::nvenc_encode_device_t> synthetic_cuda_display_t::make_nvenc_encode_device(platf::pix_fmt_e) {
    QM_LOG(error) << "NvEnc: no GL/CUDA interop encode device is available on this host";
    return nullptr;
  }

}  // namespace cuda
