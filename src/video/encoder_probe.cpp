// Encoder probing and its cache.
#include "video/video.h"

#include <mutex>
#include <shared_mutex>

#include "config/records/config.h"

namespace video {

  namespace {
    std::mutex cache_mutex;
    std::string cached_success;  // guarded by cache_mutex
    std::string cached_failure;  // guarded by cache_mutex
  }  // namespace

  std::string make_probe_cache_key(const std::optional<std::string> &adapter_override) {
    std::shared_lock lk {config::config_lock};
    const auto &v = config::video;
    return v.encoder + '|' + (adapter_override ? *adapter_override : v.adapter_name) + '|' + std::to_string(v.hevc_mode) + '|' +
           std::to_string(v.av1_mode);
  }

  probe_cache_lookup_t lookup_probe_cache(const std::string &key) {
    std::lock_guard lk {cache_mutex};
    return {!cached_success.empty() && cached_success == key, !cached_failure.empty() && cached_failure == key};
  }

  int probe_encoders() {
    // No encoder is driven yet; the settings are taken as working.
    const auto key = make_probe_cache_key();
    std::lock_guard lk {cache_mutex};
    cached_success = key;
    return 0;
  }

}  // namespace video
