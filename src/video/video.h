// Video encoding pipeline: encoder choice and probing, the encoder
// catalogue, encode devices and sessions, and the per-session capture and
// encode loops.
//
//   video/encoders.h        the encoder catalogue and codec capability words
//   video/color.h           colour description, frame-rate fractions, touch port,
//                           the encode device for a display
//   video/encode_session.h  sessions, opening one, the encode step, bounded teardown
//   video/packets.h         encoded packets and the HDR record
//   video/probe.h           probing one encoder and its test encode
//   video/capture.h         capture thread, image pool, display selection,
//                           encode loops and the session capture cycle
//   video/shared_capture.h  one capture shared by the sessions that need no
//                           capture of their own
//   video/nvenc/            the native NVENC encoder
//   video/bitstream/        H.264/HEVC parameter-set reading and writing
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/linux/capture/stream_format.h"

namespace safe {
  class mail_raw_t;
}

namespace video {

  struct encoder_t;

  // Published probe state. Written only by probe_encoders under probe_mutex;
  // read anywhere without it, one atomic value at a time.
  extern std::atomic<encoder_t *> chosen_encoder;  // null until a probe succeeds
  extern std::atomic<int> active_hevc_mode;  // 0 automatic, 1 off, 2 8-bit, 3 10-bit
  extern std::atomic<int> active_av1_mode;
  extern std::atomic<int> sablewave_probe_state;  // 0 not probed, 1 unavailable, 2 available
  extern std::atomic<bool> active_ref_frame_invalidation;
  extern std::array<std::atomic<bool>, 3> active_yuv444;  // H.264, HEVC, AV1
  extern std::mutex probe_mutex;

  // What a probe depends on besides the settings: the capture output and the
  // adapter it ran on.
  struct probe_context_t {
    std::string output_name;
    std::string adapter_identity;
    std::string identity_source;
  };

  probe_context_t make_probe_context();

  struct probe_cache_key_t {
    std::string key;  // the settings that influence probing
    std::string adapter_identity;
    std::string identity_source;  // reported only, not compared

    bool operator==(const probe_cache_key_t &other) const { return key == other.key && adapter_identity == other.adapter_identity; }
  };

  probe_cache_key_t make_probe_cache_key(const std::optional<probe_context_t> &context = std::nullopt);

  // What the host can encode, as advertised to clients. A codec mode of 2
  // means 8-bit support, 3 10-bit (HDR) support as well; the all-zero record
  // means nothing is known.
  struct probe_capabilities_t {
    int hevc_mode = 0;
    int av1_mode = 0;
    int sablewave_mode = 0;
    bool yuv444_h264 = false;
    bool yuv444_hevc = false;
    bool yuv444_av1 = false;

    bool operator==(const probe_capabilities_t &) const = default;
  };

  using encoder_capabilities_t = probe_capabilities_t;

  // Codec support behind a cached success, compared with the configured modes.
  struct probe_summary_t {
    bool any_dynamic_range = false;
    bool hevc_passed = false;
    bool hevc_dynamic_range = false;
    bool av1_passed = false;
    bool av1_dynamic_range = false;
  };

  struct probe_cache_lookup_t {
    bool attempt_matches = false;  // the most recent run was for this key
    bool success_matches = false;  // a success is cached for this key
    probe_capabilities_t record;  // the cached record when success_matches
  };

  void record_probe_attempt(const probe_cache_key_t &key);
  void record_probe_result(const probe_cache_key_t &key, bool success, const probe_summary_t &summary, const probe_capabilities_t &record);
  probe_cache_lookup_t lookup_probe_cache(const probe_cache_key_t &key);
  // The summary of the cached success for `key`, if any.
  std::optional<probe_summary_t> cached_success_summary(const probe_cache_key_t &key);
  bool last_probe_failed();
  // Whether the last probe run failed because it found nothing to capture:
  // no display of an X server, Wayland compositor or portal could be opened.
  bool nothing_to_capture();
  // Consecutive failures recorded for the last failed key (0 when none).
  int probe_failure_count();
  // Forgets everything cached, once a probe left running has ended (tests).
  void reset_probe_cache();
  // Returns once a probe an advertisement left running has ended (a server's
  // stop in tests: the probe must not run on into what comes next).
  void wait_for_background_probe();
  // The host's stop: a running probe ends at its next step (before the next
  // encoder or test format, not after every one was tried) and is joined;
  // later probes end at once. reset_probe_cache undoes it (tests).
  void stop_background_probe();

  // Chooses and validates a working encoder for the current settings and
  // publishes it; 0 on success (or a matching cached success), -1 otherwise.
  int probe_encoders();

  // probe_encoders on the background probe's thread, unless one runs there
  // already, and the result once it ends within `limit`: empty while it
  // still runs (a portal's dialog may wait for its user). A run that fails
  // after it started here with `startup` logs the start-up failure line.
  std::optional<int> probe_encoders_within(std::chrono::milliseconds limit, bool startup = false);
  // The same wait on the probe probe_encoders_within started last, without
  // starting another (-1 when none ever ran).
  std::optional<int> wait_for_probe_within(std::chrono::milliseconds limit);

  // The capability record for advertisement. With `allow_probe` a missing
  // success probes first (a configuration that already failed at most once
  // every 10 seconds), waiting for the probe at most half a second: a longer
  // one finishes in the background for later requests. Without it nothing
  // is probed. `success`, when given,
  // tells whether the record comes from a success for the current settings.
  probe_capabilities_t ensure_encoder_capabilities(bool allow_probe, bool *success = nullptr);

  // The whole video life of one stream session: captures, encodes and posts
  // packets on the process-wide "video_packets" queue until the session's
  // "shutdown" is raised or capture ends; raises "shutdown" itself on the
  // way out. `config` is the session's own copy (bitrate changes are written
  // back); `channel_data` tags every packet.
  void capture_async(std::shared_ptr<safe::mail_raw_t> mail, config_t &config, void *channel_data);

}  // namespace video
