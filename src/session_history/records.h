// The records that travel between the stream, the history database and the
// web console: a session's description, its samples and events, and the rows
// read back. Field names are the database's column names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace session_history {

  // The fixed description of one recorded session (a `sessions` row at its
  // start, and the registry entry while it streams).
  struct registered_session_t {
    std::string uuid;
    std::string protocol;  // "rtsp"; "webrtc" for a browser preview
    std::string client_name;
    std::string device_name;
    std::string app_name;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t target_fps = 0;
    std::int32_t encoder_bitrate_kbps = 0;
    std::int32_t requested_bitrate_kbps = 0;
    std::string codec;
    bool hdr = false;
    bool yuv444 = false;
    std::int32_t audio_channels = 0;
    std::string server_version;
    std::string host_cpu_model;
    std::string host_gpu_model;
    std::string stream_gpu_model;
  };

  // One live row of the web console's list of sessions being recorded: the
  // registry's description joined with the live counters of the stream or
  // preview session and the sampler's rates.
  struct active_session_t {
    std::string uuid;
    std::string protocol;  // "rtsp" or "webrtc"
    std::string client_name;
    std::string device_name;
    std::string app_name;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t target_fps = 0;
    std::int32_t encoder_bitrate_kbps = 0;
    std::int32_t requested_bitrate_kbps = 0;
    std::string codec;
    bool hdr = false;
    bool yuv444 = false;
    std::string stream_gpu_model;
    double uptime_seconds = 0;
    double actual_fps = 0;
    double actual_bitrate_kbps = 0;
    double encode_latency_ms = 0;
    double frame_interval_jitter_ms = 0;
    std::uint64_t frames_sent = 0;
    std::uint64_t bytes_sent = 0;
    std::int64_t client_reported_losses = 0;
    std::uint32_t idr_requests = 0;
  };

  // One sample of a session: cumulative counters at `timestamp_unix`, the
  // rates the sampler derived and the host's load (-1: not available).
  struct session_sample_t {
    std::string session_uuid;
    double timestamp_unix = 0;  // seconds since 1970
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
    double actual_fps = 0;
    double actual_bitrate_kbps = 0;
    double frame_interval_jitter_ms = 0;
    double host_cpu_percent = -1;
    double host_gpu_percent = -1;
    double host_gpu_encoder_percent = -1;
    double host_ram_percent = -1;
    double host_vram_percent = -1;
    double host_cpu_temp_c = -1;
    double host_gpu_temp_c = -1;
    double host_net_rx_bps = -1;
    double host_net_tx_bps = -1;
  };

  struct session_event_t {
    std::string session_uuid;
    double timestamp_unix = 0;  // seconds since 1970, system clock
    std::string event_type;
    std::string payload;
  };

  // One `sessions` row as read back; missing or NULL columns read as the
  // defaults the row reader gives.
  struct session_summary_t {
    std::string uuid;
    std::string protocol;
    std::string client_name;
    std::string device_name;
    std::string app_name;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t target_fps = 0;
    std::int32_t encoder_bitrate_kbps = 0;
    std::int32_t requested_bitrate_kbps = 0;
    std::string codec;
    bool hdr = false;
    bool yuv444 = false;
    std::int32_t audio_channels = 0;
    double start_time_unix = 0;
    double end_time_unix = 0;  // 0 while the session runs
    double duration_seconds = 0;
    std::string verdict = "unknown";
    std::string server_version;
    std::string host_cpu_model;
    std::string host_gpu_model;
    std::string stream_gpu_model;
  };

  // One session with its samples and events, oldest first; without a full
  // load only the newest 1800 samples and 500 events.
  struct session_detail_t {
    session_summary_t session;
    std::int64_t total_samples = 0;
    std::int64_t total_events = 0;
    bool samples_truncated = false;
    bool events_truncated = false;
    std::vector<session_sample_t> samples;
    std::vector<session_event_t> events;
  };

}  // namespace session_history
