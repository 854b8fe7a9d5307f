// Video encoding pipeline: encoder choice and probing, encode sessions.
#pragma once

#include <optional>
#include <string>

namespace video {

  // Key of the current encoder settings (encoder, codec modes, AMD options)
  // under which probe results are cached; an adapter override replaces the
  // configured adapter in the key.
  std::string make_probe_cache_key(const std::optional<std::string> &adapter_override = std::nullopt);

  struct probe_cache_lookup_t {
    bool success = false;  // a successful probe is cached for the key
    bool failure = false;  // a failed probe is cached for the key
  };

  probe_cache_lookup_t lookup_probe_cache(const std::string &key);

  // Chooses and validates a working encoder for the current settings; 0 on
  // success, non-zero when none works.
  int probe_encoders();

}  // namespace video
