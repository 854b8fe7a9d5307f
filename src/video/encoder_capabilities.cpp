// The encoder capabilities advertised to clients.
#include "video/video.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "config/records/config.h"
#include "foundation/logging.h"

namespace video {

  namespace {
    std::mutex reprobe_mutex;
    // Guarded by reprobe_mutex; empty until the first probe.
    std::optional<std::chrono::steady_clock::time_point> last_probe;

    constexpr auto reprobe_interval = std::chrono::seconds {10};
  }  // namespace

  encoder_capabilities_t ensure_encoder_capabilities(bool allow_reprobe, bool *out) {
    if (out) {
      *out = false;
    }
    if (allow_reprobe) {
      const auto key = make_probe_cache_key();
      const auto cached = lookup_probe_cache(key);
      if (!cached.success) {
        std::lock_guard lk {reprobe_mutex};
        const auto now = std::chrono::steady_clock::now();
        if (!last_probe || now - *last_probe >= reprobe_interval) {
          const bool first = !cached.failure;
          QM_LOG(info) << (first ? "Encoder capabilities are unprobed for the current adapter identity; probing encoders now." :
                                   "Encoder capabilities lack a successful probe for the current adapter identity; re-probing before advertisement.");
          last_probe = now;
          if (probe_encoders() != 0) {
            QM_LOG(warning) << (first ? "Encoder probe failed before HTTP capability advertisement; reporting current encoder capabilities." :
                                        "Encoder re-probe failed before HTTP capability advertisement; reporting current encoder capabilities.");
          } else if (out) {
            *out = true;
          }
        }
      }
    }
    // H.264 always goes through the software encoder. No encoder tells its
    // own HEVC/AV1 and 4:4:4 support yet, so the configured codec modes are
    // what is advertised (0, automatic, advertises nothing) and 4:4:4 is
    // never offered; the wavelet codec follows its option.
    encoder_capabilities_t caps;
    std::shared_lock lk {config::config_lock};
    caps.hevc_mode = config::video.hevc_mode;
    caps.av1_mode = config::video.av1_mode;
    caps.sablewave_mode = config::video.sablewave ? 2 : 1;
    return caps;
  }

}  // namespace video
