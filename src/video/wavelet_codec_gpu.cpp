// The GPU context of the wavelet codec. Until the GPU encode is built in,
// creating one reports the codec unavailable; the checks a frame must pass
// before any GPU work are in place.
#include "video/wavelet_codec.h"

namespace sablewave::linux_gpu {

  struct core_t::impl_t {};

  core_t::core_t(std::unique_ptr<impl_t> impl): impl_ {std::move(impl)} {}

  core_t::~core_t() = default;

  std::uint64_t frame_size_for(const frame_t &frame, std::uint64_t budget, std::string &error) {
    const std::uint64_t size = std::min<std::uint64_t>(budget, 0xFFFFFFFFu) & ~std::uint64_t {3};
    if (size == 0 || frame.width < 1 || frame.height < 1) {
      error = "invalid frame dimensions or budget";
      return 0;
    }
    if (!frame.dmabuf) {
      // A memory frame is uploaded with a row length of pitch / 4 pixels: a
      // pitch that is not a whole number of pixels would shear the picture.
      if (!frame.pixels || frame.row_pitch < 4 * frame.width || frame.row_pitch % 4 != 0) {
        error = "no valid capture image";
        return 0;
      }
    }
    return size;
  }

  std::unique_ptr<core_t> core_t::create(const encoder_config_t &, std::string &error) {
    error = "the wavelet codec is not built into this host";
    return nullptr;
  }

  bool core_t::encode_frame(const frame_t &frame, std::uint64_t budget, std::uint64_t, std::vector<std::uint8_t> &, std::vector<packet_t> &, std::string &error) {
    if (frame_size_for(frame, budget, error) == 0) {
      return false;
    }
    error = "wavelet encode failed";
    return false;
  }

}  // namespace sablewave::linux_gpu
