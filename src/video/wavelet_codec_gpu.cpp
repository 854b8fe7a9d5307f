// The GPU context of the wavelet codec. Until the GPU encode is built in,
// creating one reports the codec unavailable.
#include "video/wavelet_codec.h"

namespace sablewave::linux_gpu {

  struct core_t::impl_t {};

  core_t::core_t(std::unique_ptr<impl_t> impl): impl_ {std::move(impl)} {}

  core_t::~core_t() = default;

  std::unique_ptr<core_t> core_t::create(const encoder_config_t &, std::string &error) {
    error = "the wavelet codec is not built into this host";
    return nullptr;
  }

  bool core_t::encode_frame(const frame_t &, std::uint64_t, std::uint64_t, std::vector<std::uint8_t> &, std::vector<packet_t> &, std::string &error) {
    error = "no valid capture image";
    return false;
  }

}  // namespace sablewave::linux_gpu
