// The live status endpoints: the streaming summary, the host statistics, the
// stream sessions and the sessions the history records right now.
#include <cstdint>

#include "confighttp/app_launch_endpoints.h"
#include "confighttp/auth.h"
#include "confighttp/handlers.h"
#include "confighttp/status_json.h"
#include "confighttp/webrtc_stream.h"
#include "integration/host_stats.h"
#include "proc/proc.h"
#include "rtsp/rtsp.h"
#include "session_history/sampler.h"
#include "stream/session.h"
#include "video/video.h"

namespace confighttp {

  namespace {
    std::string status_app_name() {
      std::lock_guard lock {proc::proc_mutex};
      return proc::proc.running_app_name;
    }

    void add_history_sampler_rates(session_history::active_session_t &row) {
      if (const auto rates = session_history::sampler_stats_for(row.uuid)) {
        row.actual_fps = rates->actual_fps;
        row.actual_bitrate_kbps = rates->actual_bitrate_kbps;
        row.frame_interval_jitter_ms = rates->frame_interval_jitter_ms;
      }
    }
  }  // namespace

  std::vector<session_history::active_session_t> active_history_rows(
    std::unordered_map<std::string, session_history::registered_session_t> registry, const std::vector<stream::session_info_t> &streams,
    const std::vector<webrtc_stream::SessionState> &previews) {
    std::vector<session_history::active_session_t> rows;
    for (const auto &info : streams) {
      const auto it = registry.find(info.uuid);
      if (it == registry.end()) {
        continue;
      }
      const auto &known = it->second;
      session_history::active_session_t row;
      row.uuid = info.uuid;
      row.protocol = "rtsp";
      row.client_name = known.client_name;
      row.app_name = known.app_name;
      row.device_name = info.client_name;
      row.width = info.width;
      row.height = info.height;
      row.target_fps = info.fps;
      row.encoder_bitrate_kbps = info.bitrate;
      row.requested_bitrate_kbps = info.requested_bitrate != 0 ? info.requested_bitrate : info.bitrate;
      row.codec = !known.codec.empty() ? known.codec : stream::video_format_name(info.video_format);
      row.hdr = info.hdr;
      row.yuv444 = info.yuv444;
      row.stream_gpu_model = info.stream_gpu_model;
      row.uptime_seconds = info.uptime_seconds;
      row.encode_latency_ms = info.host_latency_ms;
      row.frames_sent = info.frames_sent;
      row.bytes_sent = info.bytes_sent;
      row.client_reported_losses = info.reported_lost_frames;
      row.idr_requests = info.idr_requests;
      add_history_sampler_rates(row);
      rows.push_back(std::move(row));
      // A preview of the same id is not listed a second time.
      registry.erase(it);
    }
    for (const auto &preview : previews) {
      const auto it = registry.find(preview.id);
      if (it == registry.end()) {
        continue;
      }
      const auto &known = it->second;
      session_history::active_session_t row;
      row.uuid = preview.id;
      row.protocol = "webrtc";
      row.client_name = preview.client_name.value_or("");
      row.app_name = known.app_name;
      row.width = preview.width.value_or(0);
      row.height = preview.height.value_or(0);
      row.target_fps = preview.fps.value_or(0);
      row.encoder_bitrate_kbps = row.requested_bitrate_kbps = preview.bitrate_kbps.value_or(0);
      row.codec = !known.codec.empty() ? known.codec : preview.codec ? session_history::codec_display_name(*preview.codec) : "";
      row.hdr = preview.hdr.value_or(false);
      row.yuv444 = preview.yuv444.value_or(false);
      row.stream_gpu_model = known.stream_gpu_model;
      row.frames_sent = preview.last_video_frame_index < 0 ? 0 : static_cast<std::uint64_t>(preview.last_video_frame_index);
      row.bytes_sent = preview.video_bytes_total + preview.audio_bytes_total;
      row.client_reported_losses = static_cast<std::int64_t>(preview.video_dropped);
      add_history_sampler_rates(row);
      rows.push_back(std::move(row));
    }
    return rows;
  }

  void GetSessionStatus(response_ptr response, request_ptr request) {
    if (!require_auth(response, request)) {
      return;
    }
    log_request(request);
    // Reaps the sessions already stopping; runs on the console's task pool
    // because that joins them.
    rtsp_stream::stop_sessions(false, false);
    const auto sessions = static_cast<std::int32_t>(static_cast<std::uint32_t>(rtsp_stream::session_count()) +
                                                    static_cast<std::uint32_t>(webrtc_stream::active_session_count.load()));
    const bool app_running = proc::proc.running() > 0;
    send_json(response, nlohmann::json {
                          {"activeSessions", sessions},
                          {"appRunning", app_running},
                          {"appName", app_running ? status_app_name() : std::string {}},
                          {"paused", app_running && sessions == 0},
                          // A launch under way: "appRunning" may be true already (its
                          // entry is set before its prepare commands run).
                          {"starting", launch_starting_json()},
                          {"lastEncoderProbeFailed", video::last_probe_failed()},
                          {"status", true},
                        });
  }

  void GetHostStats(response_ptr response, request_ptr request) {
    if (!require_auth(response, request)) {
      return;
    }
    log_request(request);
    // Waits up to 2 s for a fresh sample: runs on the console's task pool.
    send_json(response, host_stats_to_json(host_stats::fresh_snapshot()));
  }

  void ListRtspSessions(response_ptr response, request_ptr request) {
    if (!require_auth(response, request)) {
      return;
    }
    auto list = nlohmann::json::array();
    for (const auto &info : stream::session::collect_session_infos()) {
      list.push_back(rtsp_session_to_json(info));
    }
    send_json(response, nlohmann::json {{"sessions", std::move(list)}});
  }

  void ListActiveHistorySessions(response_ptr response, request_ptr request) {
    if (!require_auth(response, request)) {
      return;
    }
    auto registry = session_history::snapshot_registry();
    const auto streams = stream::session::collect_session_infos();
    const auto previews = webrtc_stream::list_sessions();
    auto list = nlohmann::json::array();
    for (const auto &row : active_history_rows(std::move(registry), streams, previews)) {
      list.push_back(active_session_to_json(row));
    }
    send_json(response, nlohmann::json {{"sessions", std::move(list)}});
  }

}  // namespace confighttp
