// JSON forms of the live status, statistics, history and preview answers.
#include "confighttp/status_json.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "confighttp/webrtc_stream.h"
#include "session_history/sampler.h"
#include "stream/session.h"

namespace confighttp {

  namespace {
    using nlohmann::json;

    // A host host_reading_json that was not available is stored negative.
    double host_reading_json(double value) {
      return value < 0 ? -1.0 : round_to(value, 1);
    }

    template<class T>
    json optional_member(const std::optional<T> &value) {
      return value ? json(*value) : json(nullptr);
    }

    json frame_age_ms(const std::optional<webrtc_stream::clock::time_point> &at, webrtc_stream::clock::time_point now) {
      if (!at) {
        return nullptr;
      }
      return std::chrono::duration_cast<std::chrono::nanoseconds>(now - *at).count() / 1000000;
    }
  }  // namespace

  double round_to(double x, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::round(x * scale) / scale;
  }

  json host_stats_to_json(const std::optional<platf::host_stats_sample_t> &sample) {
    const platf::host_stats_sample_t none;
    const auto &s = sample ? *sample : none;
    const auto percent = [](std::uint64_t used, std::uint64_t total) {
      return total != 0 ? static_cast<double>(used) * 100.0 / static_cast<double>(total) : 0.0;
    };
    // A driver can report more used video memory than there is.
    const std::uint64_t vram_used = s.vram_total_bytes != 0 && s.vram_total_bytes < s.vram_used_bytes ? s.vram_total_bytes : s.vram_used_bytes;
    return json {
      {"cpu_percent", static_cast<double>(s.cpu_percent)},
      {"cpu_temp_c", static_cast<double>(s.cpu_temp_c)},
      {"ram_used_bytes", s.ram_used_bytes},
      {"ram_total_bytes", s.ram_total_bytes},
      {"ram_percent", percent(s.ram_used_bytes, s.ram_total_bytes)},
      {"gpu_percent", static_cast<double>(s.gpu_percent)},
      {"gpu_encoder_percent", static_cast<double>(s.gpu_encoder_percent)},
      {"gpu_temp_c", static_cast<double>(s.gpu_temp_c)},
      {"vram_used_bytes", vram_used},
      {"vram_total_bytes", s.vram_total_bytes},
      {"vram_percent", percent(vram_used, s.vram_total_bytes)},
      {"net_rx_bps", s.net_rx_bps},
      {"net_tx_bps", s.net_tx_bps},
    };
  }

  json rtsp_session_to_json(const stream::session_info_t &info) {
    return json {
      {"uuid", info.uuid},
      {"device_name", info.client_name},
      {"width", info.width},
      {"height", info.height},
      {"fps", info.fps},
      {"encoder_bitrate_kbps", info.bitrate},
      {"requested_bitrate_kbps", info.requested_bitrate},
      {"video_format", info.video_format},
      {"codec", session_history::codec_display_name(stream::video_format_name(info.video_format))},
      {"hdr", info.hdr},
      {"yuv444", info.yuv444},
      {"audio_channels", info.audio_channels},
      {"stream_gpu_model", info.stream_gpu_model},
      {"state", info.state},
      {"frames_sent", info.frames_sent},
      {"packets_sent", info.shards_sent},
      {"bytes_sent", info.bytes_sent},
      {"idr_requests", info.idr_requests},
      {"invalidate_ref_count", info.ref_invalidation_requests},
      {"client_reported_losses", info.reported_lost_frames},
      {"encode_latency_ms", round_to(info.host_latency_ms, 1)},
      {"last_frame_index", static_cast<std::int64_t>(info.last_frame_index)},
      {"uptime_seconds", round_to(info.uptime_seconds, 1)},
    };
  }

  json active_session_to_json(const session_history::active_session_t &r) {
    return json {
      {"uuid", r.uuid},
      {"protocol", r.protocol},
      {"client_name", r.client_name},
      {"device_name", r.device_name},
      {"app_name", r.app_name},
      {"width", r.width},
      {"height", r.height},
      {"target_fps", r.target_fps},
      {"encoder_bitrate_kbps", r.encoder_bitrate_kbps},
      {"requested_bitrate_kbps", r.requested_bitrate_kbps},
      {"codec", r.codec},
      {"hdr", r.hdr},
      {"yuv444", r.yuv444},
      {"stream_gpu_model", r.stream_gpu_model},
      {"uptime_seconds", round_to(r.uptime_seconds, 1)},
      {"actual_fps", round_to(r.actual_fps, 1)},
      {"actual_bitrate_kbps", round_to(r.actual_bitrate_kbps, 1)},
      {"encode_latency_ms", round_to(r.encode_latency_ms, 1)},
      {"frame_interval_jitter_ms", round_to(r.frame_interval_jitter_ms, 2)},
      {"frames_sent", r.frames_sent},
      {"bytes_sent", r.bytes_sent},
      {"client_reported_losses", r.client_reported_losses},
      {"idr_requests", r.idr_requests},
    };
  }

  json session_summary_to_json(const session_history::session_summary_t &s) {
    return json {
      {"uuid", s.uuid},
      {"protocol", s.protocol},
      {"client_name", s.client_name},
      {"device_name", s.device_name},
      {"app_name", s.app_name},
      {"width", s.width},
      {"height", s.height},
      {"target_fps", s.target_fps},
      {"encoder_bitrate_kbps", s.encoder_bitrate_kbps},
      {"requested_bitrate_kbps", s.requested_bitrate_kbps},
      {"codec", s.codec},
      {"hdr", s.hdr},
      {"yuv444", s.yuv444},
      {"audio_channels", s.audio_channels},
      {"start_time_unix", s.start_time_unix},
      {"end_time_unix", s.end_time_unix},
      {"duration_seconds", round_to(s.duration_seconds, 1)},
      {"verdict", s.verdict},
      {"server_version", s.server_version},
      {"host_cpu_model", s.host_cpu_model},
      {"host_gpu_model", s.host_gpu_model},
      {"stream_gpu_model", s.stream_gpu_model},
    };
  }

  json writer_status_to_json(const session_history::writer_status_t &s) {
    return json {
      {"available", s.available},
      {"degraded", s.degraded},
      {"dropped_samples", s.dropped_samples},
      {"failed_writes", s.failed_writes},
      {"pending_control_commands", s.pending_control_commands},
      {"pending_priority_commands", s.pending_priority_commands},
      {"pending_regular_commands", s.pending_regular_commands},
      {"pending_samples", s.pending_samples},
    };
  }

  json session_sample_to_json(const session_history::session_sample_t &s) {
    const auto unsigned_of = [](std::int64_t v) {
      return static_cast<std::uint64_t>(v);
    };
    return json {
      {"session_uuid", s.session_uuid},
      {"timestamp_unix", s.timestamp_unix},
      {"bytes_sent_total", unsigned_of(s.bytes_sent_total)},
      {"packets_sent_video", unsigned_of(s.packets_sent_video)},
      {"frames_sent", unsigned_of(s.frames_sent)},
      {"last_frame_index", s.last_frame_index},
      {"video_dropped", unsigned_of(s.video_dropped)},
      {"audio_dropped", unsigned_of(s.audio_dropped)},
      {"client_reported_losses", s.client_reported_losses},
      {"idr_requests", static_cast<std::uint32_t>(s.idr_requests)},
      {"ref_invalidations", static_cast<std::uint32_t>(s.ref_invalidations)},
      {"encode_latency_ms", round_to(s.encode_latency_ms, 1)},
      {"actual_fps", round_to(s.actual_fps, 1)},
      {"actual_bitrate_kbps", round_to(s.actual_bitrate_kbps, 1)},
      {"frame_interval_jitter_ms", round_to(s.frame_interval_jitter_ms, 2)},
      {"host_cpu_percent", host_reading_json(s.host_cpu_percent)},
      {"host_gpu_percent", host_reading_json(s.host_gpu_percent)},
      {"host_gpu_encoder_percent", host_reading_json(s.host_gpu_encoder_percent)},
      {"host_ram_percent", host_reading_json(s.host_ram_percent)},
      {"host_vram_percent", host_reading_json(s.host_vram_percent)},
      {"host_cpu_temp_c", host_reading_json(s.host_cpu_temp_c)},
      {"host_gpu_temp_c", host_reading_json(s.host_gpu_temp_c)},
      {"host_net_rx_bps", s.host_net_rx_bps < 0 ? -1.0 : s.host_net_rx_bps},
      {"host_net_tx_bps", s.host_net_tx_bps < 0 ? -1.0 : s.host_net_tx_bps},
    };
  }

  json session_event_to_json(const session_history::session_event_t &e) {
    return json {
      {"session_uuid", e.session_uuid},
      {"timestamp_unix", e.timestamp_unix},
      {"event_type", e.event_type},
      {"payload", e.payload},
    };
  }

  json webrtc_session_to_json(const webrtc_stream::SessionState &s, webrtc_stream::clock::time_point now) {
    return json {
      {"id", s.id},
      {"audio", s.audio},
      {"video", s.video},
      {"encoded", s.encoded},
      {"audio_packets", s.audio_packets},
      {"video_packets", s.video_packets},
      {"audio_dropped", s.audio_dropped},
      {"video_dropped", s.video_dropped},
      {"audio_queue_frames", s.audio_queue_frames},
      {"video_queue_frames", s.video_queue_frames},
      {"video_inflight_frames", s.video_inflight_frames},
      {"has_remote_offer", s.has_remote_offer},
      {"has_local_answer", s.has_local_answer},
      {"ice_candidates", s.ice_candidates},
      {"width", optional_member(s.width)},
      {"height", optional_member(s.height)},
      {"fps", optional_member(s.fps)},
      {"bitrate_kbps", optional_member(s.bitrate_kbps)},
      {"requested_bitrate_kbps", optional_member(s.bitrate_kbps)},
      {"encoder_bitrate_kbps", optional_member(s.bitrate_kbps)},
      {"codec", s.codec ? json(session_history::codec_display_name(*s.codec)) : json(nullptr)},
      {"hdr", optional_member(s.hdr)},
      {"yuv444", s.yuv444.value_or(false)},
      {"stream_gpu_model", optional_member(s.stream_gpu_model)},
      {"audio_channels", optional_member(s.audio_channels)},
      {"audio_codec", optional_member(s.audio_codec)},
      {"profile", optional_member(s.profile)},
      {"video_pacing_mode", optional_member(s.video_pacing_mode)},
      {"video_pacing_slack_ms", optional_member(s.video_pacing_slack_ms)},
      {"video_max_frame_age_ms", optional_member(s.video_max_frame_age_ms)},
      {"last_audio_bytes", s.last_audio_bytes},
      {"last_video_bytes", s.last_video_bytes},
      {"video_bytes_total", s.video_bytes_total},
      {"audio_bytes_total", s.audio_bytes_total},
      {"bytes_sent", s.video_bytes_total + s.audio_bytes_total},
      {"last_video_idr", s.last_video_idr},
      {"last_video_frame_index", s.last_video_frame_index},
      {"last_audio_age_ms", frame_age_ms(s.last_audio_at, now)},
      {"last_video_age_ms", frame_age_ms(s.last_video_at, now)},
    };
  }

  std::optional<std::int32_t> parse_int32(std::string_view text) {
    const std::string copy {text};
    const char *begin = copy.c_str();
    char *end = nullptr;
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    if (end == begin || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
      return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
  }

  std::int32_t history_limit(const std::string *text) {
    const auto value = text ? parse_int32(*text) : std::nullopt;
    return std::clamp<std::int32_t>(value.value_or(25), 1, 100);
  }

  std::int32_t history_offset(const std::string *text) {
    const auto value = text ? parse_int32(*text) : std::nullopt;
    return std::max<std::int32_t>(value.value_or(0), 0);
  }

  bool history_full(const std::string *text) {
    return text && (*text == "1" || *text == "true" || *text == "yes");
  }

  std::optional<std::uint64_t> parse_since(const std::string &text) {
    const char *begin = text.c_str();
    char *end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(begin, &end, 10);
    if (end == begin || errno == ERANGE) {
      return std::nullopt;
    }
    return static_cast<std::uint64_t>(value);
  }

}  // namespace confighttp
