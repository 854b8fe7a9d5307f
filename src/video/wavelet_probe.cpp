// The wavelet codec's availability check.
#include "video/wavelet_probe.h"

#include <chrono>
#include <string>

#include "foundation/logging.h"
#include "platform/linux/capture_backends.h"
#include "video/wavelet_codec.h"

namespace video {

  bool probe_wavelet_codec() {
    const auto start = std::chrono::steady_clock::now();
    std::string reason;
    bool ok = false;
    if (platf::has_capture_backend(platf::capture_backend_e::nvfbc)) {
      reason = "CUDA-only NvFBC capture is not supported by SableWave; use KMS or DMA-BUF capture";
    } else {
      // 128x128 4:2:0, 8-bit, Rec. 709, limited range; every byte mid-grey.
      const auto config = sablewave::host::make_encoder_config({128, 128, false, 1, false, 8});
      if (auto core = sablewave::linux_gpu::core_t::create(config, reason)) {
        std::vector<std::uint8_t> pixels(65536, 128);
        sablewave::linux_gpu::frame_t frame;
        frame.pixels = pixels.data();
        frame.width = 128;
        frame.height = 128;
        frame.row_pitch = 512;
        std::vector<std::uint8_t> bytes;
        std::vector<sablewave::linux_gpu::packet_t> packets;
        ok = core->encode_frame(frame, 65536, 0xFFFFFFFFu, bytes, packets, reason);
        // Destroying the context waits for its device to go idle.
        core.reset();
      }
    }
    if (ok) {
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      QM_LOG(info) << "Found SableWave encoder [Vulkan] (probe took " << ms << " ms)";
    } else {
      QM_LOG(info) << "SableWave is unavailable: " << reason;
    }
    return ok;
  }

}  // namespace video
