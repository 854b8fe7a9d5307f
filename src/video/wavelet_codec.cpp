// The wavelet codec's entry points while the codec is not part of the host.
#include "video/wavelet_codec.h"

#include <algorithm>
#include <mutex>

#include "foundation/logging.h"
#include "platform/linux/services.h"

namespace sablewave::host {

  namespace {
    std::mutex factory_mutex;
    encoder_factory_t factory;  // guarded by factory_mutex
  }  // namespace

  encoder_config_t make_encoder_config(const video_format_t &format) {
    encoder_config_t c;
    c.format = format;
    c.ten_bit = format.bit_depth > 8;
    c.render_node = platf::render_device_path();
    return c;
  }

  std::uint64_t update_frame_budget(int bitrate_kbps, double interval_s, std::uint64_t cap) {
    const double bytes = std::max(bitrate_kbps, 0) * 125.0 * std::max(interval_s, 0.0);
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(bytes), cap);
  }

  void set_encoder_factory(encoder_factory_t f) {
    std::lock_guard lk {factory_mutex};
    factory = std::move(f);
  }

  std::unique_ptr<encoder_t> make_encoder(const encoder_params_t &params) {
    encoder_factory_t f;
    {
      std::lock_guard lk {factory_mutex};
      f = factory;
    }
    if (!f) {
      QM_LOG(error) << "SableWave: the wavelet codec is not built into this host";
      return nullptr;
    }
    return f(params);
  }

}  // namespace sablewave::host

namespace sablewave::linux_gpu {

  std::unique_ptr<core_t> core_t::create(const host::encoder_config_t &, std::string &error) {
    error = "the wavelet codec is not built into this host";
    return nullptr;
  }

}  // namespace sablewave::linux_gpu
