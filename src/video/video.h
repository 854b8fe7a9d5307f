// Video encoding pipeline: encoder choice and probing, the encoder
// catalogue, encode devices and sessions.
//
//   video/encoders.h        the encoder catalogue and codec capability words
//   video/color.h           colour description, frame-rate fractions, touch port,
//                           the encode device for a display
//   video/encode_session.h  sessions, opening one, the encode step, bounded teardown
//   video/packets.h         encoded packets and the HDR record
//   video/nvenc/            the native NVENC encoder
//   video/bitstream/        H.264/HEVC parameter-set reading and writing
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

  // What the host can encode, as advertised to clients. A codec mode of 2
  // or more means 8-bit support, 3 or more 10-bit (HDR) support as well.
  struct encoder_capabilities_t {
    int hevc_mode = 0;
    int av1_mode = 0;
    int sablewave_mode = 0;
    bool yuv444_h264 = false;
    bool yuv444_hevc = false;
    bool yuv444_av1 = false;
  };

  // The current capability record. With `allow_reprobe`, when no successful
  // probe is cached for the current settings, the encoders are probed first
  // (at most once every 10 seconds); `out`, when given, tells whether the
  // probe ran and worked.
  encoder_capabilities_t ensure_encoder_capabilities(bool allow_reprobe, bool *out = nullptr);

}  // namespace video
