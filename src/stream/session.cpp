// Stream session record: construction, stop, snapshot, the session counters,
// the stream-activity test and the last launch identifier.
#include "stream/session.h"

#include <algorithm>

#include "config/session_activity.h"
#include "session/stream_lifecycle.h"
#include "stream/video_broadcast.h"

namespace stream {

  std::atomic<int> running_sessions {0};
  std::atomic<int> app_stream_sessions {0};
  std::atomic<bool> rtsp_streaming_active {false};
  std::atomic<bool> launch_noted {false};
  std::atomic<bool> stream_started {false};
  std::atomic<bool> started_during_preview {false};

  const char *video_format_name(int video_format) {
    switch (video_format) {
      case 0:
        return "H.264";
      case 1:
        return "HEVC";
      case 2:
        return "AV1";
      case 3:
        return "SableWave";
      default:
        return "Unknown";
    }
  }

  namespace {
    std::mutex launch_id_mutex;
    std::optional<launch_id_t> launch_id;  // guarded by launch_id_mutex

    std::mutex hooks_mutex;
    session::session_list_source_t list_source;  // guarded by hooks_mutex
    std::function<void(const std::shared_ptr<input::input_t> &)> input_reset;  // guarded by hooks_mutex
  }  // namespace

  void note_last_launch_id(std::optional<launch_id_t> id) {
    launch_noted = true;
    if (!id || std::all_of(id->begin(), id->end(), [](std::uint8_t b) { return b == 0; })) {
      return;
    }
    std::lock_guard lock {launch_id_mutex};
    launch_id = *id;
  }

  std::optional<launch_id_t> last_launch_id() {
    std::lock_guard lock {launch_id_mutex};
    return launch_id;
  }

  void clear_last_launch_id() {
    std::lock_guard lock {launch_id_mutex};
    launch_id.reset();
  }

  session_t::session_t():
      mail {std::make_shared<safe::mail_raw_t>()},
      created_at {std::chrono::steady_clock::now()} {
    video.idr_events = mail->event<bool>("idr");
    video.invalidate_ref_frames_events = mail->event<std::pair<std::int64_t, std::int64_t>>("invalidate_ref_frames");
    video.dynamic_bitrate_events = mail->event<int>("dynamic_bitrate");
    shutdown_event = mail->event<bool>(mail::shutdown);
    control.feedback_queue = mail->queue<platf::gamepad_feedback_msg_t>(mail::gamepad_feedback);
  }

  // Both threads must have been joined by the session's join; a joinable
  // thread here ends the program, as for any std::thread. Packets still
  // queued for the video sender point at this session and go with it.
  session_t::~session_t() {
    detail::forget_video_session(this);
  }

  namespace session {

    const char *state_name(int state) {
      switch (state) {
        case static_cast<int>(state_e::STOPPED):
          return "stopped";
        case static_cast<int>(state_e::STOPPING):
          return "stopping";
        case static_cast<int>(state_e::STARTING):
          return "starting";
        case static_cast<int>(state_e::RUNNING):
          return "running";
        default:
          return "unknown";
      }
    }

    bool stop(session_t &session, const std::function<void()> &before_shutdown) {
      int expected = static_cast<int>(state_e::RUNNING);
      if (!session.state.compare_exchange_strong(expected, static_cast<int>(state_e::STOPPING))) {
        return false;
      }
      if (before_shutdown) {
        before_shutdown();
      }
      std::function<void(const std::shared_ptr<input::input_t> &)> reset;
      {
        std::lock_guard lk {hooks_mutex};
        reset = input_reset;
      }
      if (reset && session.input) {
        reset(session.input);
      }
      if (session.shutdown_event) {
        session.shutdown_event->raise(true);
      }
      std::lock_guard waits {session.ping_waits_mutex};
      for (auto &wait : session.ping_waits) {
        if (auto queue = wait.lock()) {
          queue->stop();
        }
      }
      return true;
    }

    void set_session_list_source(session_list_source_t source) {
      std::lock_guard lk {hooks_mutex};
      std::swap(list_source, source);
    }

    void reset_input(session_t &session) {
      std::function<void(const std::shared_ptr<input::input_t> &)> reset;
      {
        std::lock_guard lk {hooks_mutex};
        reset = input_reset;
      }
      if (reset && session.input) {
        reset(session.input);
      }
    }

    void set_input_reset(std::function<void(const std::shared_ptr<input::input_t> &)> reset) {
      std::lock_guard lk {hooks_mutex};
      std::swap(input_reset, reset);
    }

    session_info_t session_info(session_t &s, std::chrono::steady_clock::time_point now) {
      session_info_t info;
      {
        std::lock_guard lk {s.info_mutex};
        info.uuid = s.uuid;
        info.client_name = s.client_display_name.empty() ? s.client_name : s.client_display_name;
        info.stream_gpu_model = s.stream_gpu_model;
      }
      const auto &video = s.config.video;
      info.width = video.width;
      info.height = video.height;
      info.fps = s.fps;
      info.bitrate = video.bitrate;
      info.requested_bitrate = video.client_bitrate_kbps != 0 ? video.client_bitrate_kbps : video.bitrate;
      info.video_format = video.video_format;
      info.dynamic_range = video.dynamic_range;
      info.hdr = video.dynamic_range != 0 && !video.sdr_10bit && !video.hdr_suppressed;
      info.yuv444 = video.chroma_sampling_type != 0;
      info.audio_channels = s.audio_muted ? 0 : s.config.audio.channels;
      info.state = state_name(s.state.load());
      info.frames_sent = s.frames_sent.load();
      info.shards_sent = s.shards_sent.load();
      info.bytes_sent = s.bytes_sent.load();
      info.idr_requests = s.idr_requests.load();
      info.ref_invalidation_requests = s.ref_invalidation_requests.load();
      info.reported_lost_frames = s.reported_lost_frames.load();
      info.host_latency_ms = s.host_latency_tenths_ms.load() / 10.0;
      info.last_frame_index = s.last_frame_index.load();
      info.uptime_seconds = std::chrono::duration<double>(now - s.created_at).count();
      return info;
    }

    std::vector<session_info_t> collect_session_infos() {
      const auto now = std::chrono::steady_clock::now();
      session_list_source_t source;
      {
        std::lock_guard lk {hooks_mutex};
        source = list_source;
      }
      std::vector<session_info_t> infos;
      if (!source) {
        return infos;
      }
      for (const auto &session : source()) {
        if (session) {
          infos.push_back(session_info(*session, now));
        }
      }
      return infos;
    }

  }  // namespace session

  bool has_stream_activity(const activity_allowance_t &allowance) {
    const auto rtsp_teardowns = ::nvhttp::rtsp_teardowns_in_progress.load();
    const auto probes = installed_activity_probes();
    const auto holds = [](bool (*probe)()) {
      return probe && probe();
    };
    // Counters compared with what the caller accounts for; a negative
    // count (a probe's own fault) reads as none.
    const auto above = [](std::int64_t live, std::uint32_t allowed) {
      return live > static_cast<std::int64_t>(allowed);
    };
    if (holds(probes.pending_launches) ||
        (probes.startups_in_flight && above(probes.startups_in_flight(), allowance.launches)) || holds(probes.rtsp_sessions)) {
      return true;
    }
    if (rtsp_teardowns > allowance.rtsp_teardowns || above(running_sessions.load(), allowance.sessions)) {
      return true;
    }
    if (holds(probes.preview_sessions) || holds(probes.preview_capture)) {
      return true;
    }
    // The preview only reports whether teardowns run, not how many; one the
    // caller accounts for is taken to be the one running.
    return allowance.preview_teardowns == 0 && holds(probes.preview_teardowns);
  }

}  // namespace stream
