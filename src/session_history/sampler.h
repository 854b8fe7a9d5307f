// The producer side of the history: the registry of sessions being recorded,
// their start and end, and the sampler thread that every 2 seconds turns the
// live counters of each session and the host's load into a sample and events.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/host_stats_sample.h"
#include "session_history/records.h"

namespace session_history {

  // What the sampler reads; the layers above install the readers at start-up
  // (the stream sessions, browser previews and host statistics sit above this
  // module).
  struct stream_reading_t {
    std::string uuid;
    std::uint64_t frames_sent = 0;
    std::uint64_t packets_sent_video = 0;
    std::uint64_t bytes_sent = 0;
    std::uint32_t idr_requests = 0;
    std::uint32_t ref_invalidations = 0;
    std::int64_t client_reported_losses = 0;
    double encode_latency_ms = 0;
    std::uint64_t last_frame_index = 0;
  };

  struct preview_reading_t {
    std::string id;
    std::uint64_t video_packets = 0;
    std::uint64_t audio_frames_dropped = 0;
    std::uint64_t video_frames_dropped = 0;
    std::uint64_t video_bytes_total = 0;
    std::uint64_t audio_bytes_total = 0;
    std::int64_t last_video_frame_index = -1;  // negative before the first frame
    bool has_video_frame = false;
    std::chrono::steady_clock::time_point last_video_frame_time;
  };

  struct host_description_t {
    std::string cpu_model;
    std::string gpu_model;
  };

  // Unset readers give no sessions, readings that are not available and an
  // empty description.
  struct sampler_sources_t {
    std::function<std::vector<stream_reading_t>()> stream_sessions;
    std::function<std::vector<preview_reading_t>()> preview_sessions;
    std::function<platf::host_stats_sample_t()> host_readings;
    std::function<host_description_t()> host_description;
  };
  void set_sampler_sources(sampler_sources_t sources);

  // Registers a starting session and queues its row and its "stream_started"
  // event; nothing at all while history is off.
  void begin_session(const registered_session_t &session);

  // Unregisters a session (also one never registered) and, while history is
  // on, queues its "stream_ended" event, its end and a prune.
  void end_session(const std::string &uuid);

  // Queues one event; false when refused. Logs nothing.
  bool record_event(const session_event_t &event);

  // A copy of the registry, keyed by uuid.
  std::unordered_map<std::string, registered_session_t> snapshot_registry();
  bool is_active_session(const std::string &uuid);

  // The sampler's latest rates of a session.
  struct sampler_stats_t {
    double actual_fps = 0;
    double actual_bitrate_kbps = 0;
    double frame_interval_jitter_ms = 0;
  };
  std::optional<sampler_stats_t> sampler_stats_for(const std::string &uuid);

  // The sampler thread; once (a second start while it runs does nothing).
  // Callers hold lifecycle_mutex.
  void start_sampler();
  // Joins the thread and empties the sampler states and the registry.
  void stop_sampler();

  // The console's spelling of a codec name: "h264"/"h.264" give "H.264",
  // "h265"/"hevc" give "HEVC", "av1" gives "AV1"; others are kept.
  std::string codec_display_name(const std::string &name);

  namespace sampler {

    constexpr std::chrono::seconds period {2};

    struct session_state_t {
      double last_time_unix = 0;
      std::uint64_t last_frames_sent = 0;
      std::uint64_t last_bytes_sent = 0;
      std::int64_t last_losses = 0;
      std::int32_t interval_count = 0;
      double interval_mean_ms = 0;
      double interval_m2 = 0;
      double actual_fps = 0;
      double actual_bitrate_kbps = 0;
      double frame_interval_jitter_ms = 0;
      bool first_drop_seen = false;
      bool stalled = false;
      std::int32_t stall_count = 0;
      // The steady-clock time of that pass: rates and jitter measure the
      // interval on it, so a step of the system clock cannot spoil them.
      double last_steady_seconds = 0;
    };

    struct session_counters_t {
      std::string session_uuid;
      std::int64_t bytes_sent_total = 0;
      std::int64_t packets_sent_video = 0;
      std::int64_t frames_sent = 0;
      std::int64_t last_frame_index = 0;
      std::int64_t video_dropped = 0;
      std::int64_t audio_dropped = 0;
      std::int64_t client_reported_losses = 0;
      std::int32_t idr_requests = 0;
      std::int32_t ref_invalidations = 0;
      double encode_latency_ms = 0;
    };

    struct pending_event_t {
      std::string event_type;
      std::string payload;
    };

    session_counters_t counters_of(const stream_reading_t &reading);
    session_counters_t counters_of(const preview_reading_t &reading, std::chrono::steady_clock::time_point now);

    // min(100, used × 100 / total), -1 when the total is 0.
    double percent_of(std::uint64_t used, std::uint64_t total);

    // Classifies one session's counters against its state, queues the events
    // found and its sample; nothing for a session that is not registered
    // (any more). `time_unix` stamps them; `steady_seconds` (any
    // steady origin) measures the interval since the previous pass.
    void classify_events(const session_counters_t &counters, const platf::host_stats_sample_t &host, double time_unix, double steady_seconds);

    // One pass over every registered session.
    void sample_once();

    // The thread body.
    void run();

  }  // namespace sampler

}  // namespace session_history
