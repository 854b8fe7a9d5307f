// Session start and join: bringing a stream session up, taking it down in
// order under a watchdog, and the counters and services both ends touch.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <shared_mutex>
#include <stop_token>
#include <string_view>
#include <thread>

#include "config/hot_reload.h"
#include "config/records/config.h"
#include "config/runtime_overrides.h"
#include "config/session_activity.h"
#include "foundation/allocator.h"
#include "foundation/logging.h"
#include "input/input.h"
#include "integration/host_stats.h"
#include "integration/tray.h"
#include "integration/update.h"
#include "platform/linux/display/private_display.h"
#include "platform/linux/display/topology_coordinator.h"
#include "proc/frame_generation.h"
#include "proc/proc.h"
#include "session/remote_ownership.h"
#include "session/stream_lifecycle.h"
#include "session_history/session_history.h"
#include "stream/broadcast.h"
#include "stream/commands.h"
#include "stream/enet/enet.h"
#include "stream/session.h"

#include <boost/asio/ip/address.hpp>

#include "platform/linux/capture_backends.h"

namespace stream::session {

  namespace {
    // Ends the process when a join does not finish in time: a session that
    // cannot come down would hold the lifecycle gate for good.
    class join_deadline_t {
    public:
      explicit join_deadline_t(const std::atomic<const char *> &stage): stage_ {stage} {
        thread_ = std::jthread {[this](std::stop_token) {
          watch();
        }};
      }

      ~join_deadline_t() {
        {
          std::lock_guard lock {mutex_};
          if (status_ == armed) {
            status_ = disarmed;
          }
        }
        cv_.notify_all();
        thread_.request_stop();
      }

    private:
      static constexpr int armed = 0;
      static constexpr int disarmed = 1;
      static constexpr int fired = 2;

      void watch() {
        std::unique_lock lock {mutex_};
        const auto deadline = std::chrono::steady_clock::now() + join_deadline;
        while (status_ == armed) {
          if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && status_ == armed) {
            status_ = fired;
            lock.unlock();
            QM_LOG(fatal) << "Hang detected! Session failed to terminate in 10 seconds. Stuck waiting for: " << stage_.load();
            std::raise(SIGTRAP);
            std::abort();
          }
        }
      }

      const std::atomic<const char *> &stage_;
      std::mutex mutex_;
      std::condition_variable cv_;
      int status_ = armed;  // guarded by mutex_
      std::jthread thread_;  // last: stopped and joined first
    };

    std::string running_app_name() {
      std::lock_guard lock {proc::proc_mutex};
      return proc::proc.running_app_name;
    }

    // The history's record of a starting session, as the live snapshot
    // describes it.
    void begin_history(session_t &session) {
      bool enabled;
      {
        std::lock_guard lock {session_history::settings_mutex};
        enabled = session_history::settings.enabled;
      }
      session_history::registered_session_t record;
      {
        std::lock_guard lock {session.info_mutex};
        session.client_display_name = session.client_name;
        record.uuid = session.uuid;
        record.client_name = record.device_name = session.client_display_name;
        record.stream_gpu_model = session.stream_gpu_model;
      }
      if (!enabled || !session_history::is_enabled()) {
        return;
      }
      const auto info = session_info(session, std::chrono::steady_clock::now());
      record.protocol = "rtsp";
      record.app_name = running_app_name();
      record.width = info.width;
      record.height = info.height;
      record.target_fps = info.fps;
      record.encoder_bitrate_kbps = info.bitrate;
      record.requested_bitrate_kbps = info.requested_bitrate;
      record.codec = session_history::codec_display_name(video_format_name(info.video_format));
      record.hdr = info.hdr;
      record.yuv444 = info.yuv444;
      record.audio_channels = info.audio_channels;
      record.server_version = "2.0.0";
      const auto host = host_stats::service().host_description();
      if (record.host_cpu_model.empty()) {
        record.host_cpu_model = host.cpu_model;
      }
      if (record.host_gpu_model.empty()) {
        record.host_gpu_model = host.gpu_model;
      }
      session_history::begin_session(record);
    }

    void count_streaming(bool more) {
      auto &stats = host_stats::service();
      std::lock_guard lock {stats.activity_mutex};
      if (more) {
        ++stats.streaming_sessions;
      } else if (stats.streaming_sessions > 0) {
        --stats.streaming_sessions;
      }
      host_stats::on_activity_changed();
    }

    void release_ownership(session_t &session) {
      std::string client_id;
      {
        std::lock_guard lock {session.info_mutex};
        client_id = session.client_id;
      }
      if (client_id.empty()) {
        return;
      }
      const auto owner = static_cast<std::uint64_t>(session.owner_generation);
      if (session.kind == 2) {
        bool on_end, on_disconnect;
        {
          std::shared_lock lock {config::config_lock};
          on_end = config::video.remote_monitor_disconnect_on_stream_end;
          on_disconnect = config::video.remote_monitor_disconnect_on_client_disconnect;
        }
        const bool disconnected = session.client_disconnected.load();
        const char *reason = nullptr;
        if (on_end) {
          reason = disconnected ? "Remote Monitor client disconnected" : "Remote Monitor stream ended";
        } else if (on_disconnect && disconnected) {
          reason = "Remote Monitor client disconnected";
        }
        if (reason != nullptr) {
          nvhttp::release_remote_monitor(client_id, owner, reason);
          nvhttp::remote_ownership_release(client_id, 2, owner);
        }
      } else if (session.kind == 1) {
        nvhttp::remote_ownership_release(client_id, 1, owner);
        restore_configuration_after_remote_input();
      }
    }
  }  // namespace

  stream_policy_t stream_policy_for(const session_t &session, bool wayland) {
    const auto &fg = session.config.frame_generation;
    std::string capture;
    int auto_framegen;
    bool wayland_compatibility;
    {
      std::shared_lock lock {config::config_lock};
      capture = config::video.capture;
      auto_framegen = config::frame_limiter.frame_limiter_auto_virtual_framegen;
      wayland_compatibility = config::video.dd.wayland_hdr_compatibility;
    }

    proc::frame_generation_inputs_t in;
    in.frame_rate = session.fps;
    in.fallback_rate_millihz = session.fps_millihz;
    in.rate_millihz = session.override_fps_millihz;
    in.forced_switch = fg.flags[2];
    in.lossless_switch = fg.flags[3];
    std::string provider = fg.provider;
    std::transform(provider.begin(), provider.end(), provider.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (fg.flags[3] && provider == "lossless-scaling") {
      if (fg.lossless_rtss_limit && *fg.lossless_rtss_limit > 0) {
        in.limit_override = *fg.lossless_rtss_limit;
      } else if (fg.lossless_target_fps && *fg.lossless_target_fps > 0) {
        if (const auto half = std::lround(*fg.lossless_target_fps / 2.0); half > 0) {
          in.limit_override = static_cast<std::int32_t>(half);
        }
      }
    }
    in.provider = fg.provider;
    in.frame_generation_requested = session.virtual_screen;
    in.capture_method = capture;
    in.capture_default_switch = false;
    // 0 on (smooth), 1 off, 2 fixed 2x, 3 fixed 1000 Hz.
    in.auto_switch = auto_framegen != 1;
    in.multiplier = auto_framegen == 0 ? 4 : auto_framegen == 2 ? 2 : 1;
    in.fixed_target_millihz = auto_framegen == 3 || (auto_framegen == 0 && session.config.video.vrr_low_latency) ? 1000000 : 0;

    stream_policy_t out;
    out.policy = proc::resolve_frame_generation_policy(in);
    const auto &video = session.config.video;
    out.color_mode = video.dynamic_range == 0 || video.hdr_suppressed ? 0 : video.sdr_10bit ? 1 : 2;
    if (wayland_compatibility) {
      out.wayland_hdr = wayland && out.color_mode == 2;
      if (!out.wayland_hdr) {
        QM_LOG(debug) << (out.color_mode == 1       ? "Wayland HDR compatibility skipped: 10-bit SDR preferred."
                          : video.hdr_suppressed ? "Wayland HDR compatibility skipped: HDR disabled by the final session/display policy."
                          : wayland              ? "Wayland HDR compatibility skipped: session resolved to SDR."
                                                 : "Wayland HDR compatibility skipped: the active session is not Wayland.");
      }
    }
    return out;
  }

  int start(session_t &session, const std::string &addr_string) {
    session.input = input::alloc(session.mail);
    session.broadcast_ref = broadcast_holder.ref();
    if (!session.broadcast_ref) {
      return -1;
    }
    auto &ctx = *session.broadcast_ref;
    session.control.expected_peer_address = addr_string;
    {
      std::lock_guard lock {ctx.control_server.host_mutex};
      session.control.initial_received_packets = ctx.control_server.host != nullptr ? ctx.control_server.host->totalReceivedPackets : 0;
    }
    QM_LOG(debug) << "Expecting incoming session connections from " << addr_string;

    // Throws for text that is no address; nothing is listed yet.
    const auto address = boost::asio::ip::make_address(addr_string);
    session.video.peer = {address, 0};
    if (!session.audio_muted) {
      session.audio.peer = {address, 0};
    }
    std::int64_t ping_timeout;
    {
      std::shared_lock lock {config::config_lock};
      ping_timeout = config::stream.ping_timeout;
    }
    session.ping_timeout = std::chrono::steady_clock::now() + std::chrono::milliseconds {ping_timeout};

    {
      std::lock_guard lock {ctx.control_server.sessions_mutex};
      // A context whose control thread has just ended would never serve
      // (nor let go of) this session.
      if (ctx.control_ended) {
        QM_LOG(error) << "The control stream of the broadcast has ended; the session cannot start";
        session.broadcast_ref.reset();
        return -1;
      }
      ctx.control_server.sessions.push_back(&session);
    }

    // Threads are started before the state changes: should one fail to
    // start, the session leaves the control list again and nothing joinable
    // is left behind.
    try {
      if (!session.audio_muted) {
        session.audio_thread = std::thread {audio_thread, &session};
      }
      session.video_thread = std::thread {video_thread, &session};
    } catch (...) {
      if (session.shutdown_event) {
        session.shutdown_event->raise(true);
      }
      if (session.audio_thread.joinable()) {
        session.audio_thread.join();
      }
      {
        std::lock_guard lock {ctx.control_server.sessions_mutex};
        std::erase(ctx.control_server.sessions, &session);
      }
      session.broadcast_ref.reset();
      throw;
    }
    session.state = static_cast<int>(state_e::RUNNING);

    begin_history(session);

    const bool first = running_sessions.fetch_add(1) == 0;
    if (const auto probes = installed_activity_probes(); probes.preview_sessions && probes.preview_sessions()) {
      // Closing that preview must not pause the application this stream shows.
      started_during_preview = true;
    }
    bool first_app = false;
    if (!session.joined_running_stream && !session.config.video.input_only) {
      first_app = app_stream_sessions.fetch_add(1) == 0;
    }
    count_streaming(true);
    if (first) {
      rtsp_streaming_active = true;
    }
    if (first_app) {
      const char *type = std::getenv("QUILLMERE_SESSION_TYPE");
      const bool wayland = platf::desktop_protocol == platf::desktop_protocol_e::wayland || (type != nullptr && std::string_view {type} == "wayland");
      const auto policy = stream_policy_for(session, wayland);
      proc::proton_stream_policy::set_session(0, policy.policy, policy.color_mode, policy.wayland_hdr);
    }
    if (first || first_app) {
      launch_noted = true;
      stream_started = true;
    }
    if (first) {
      proc::proc.resume();
    }
    if (!session.do_cmds.empty()) {
      start_do_commands(session.do_cmds);
    }
    if (first) {
      system_tray::show_streaming_started(running_app_name());
      update::on_stream_started();
    }
    return 0;
  }

  void join(session_t &session, bool gate_held) {
    nvhttp::rtsp_teardowns_in_progress.fetch_add(1);
    reset_input(session);

    {
      std::atomic<const char *> stage {"video thread"};
      std::optional<join_deadline_t> watchdog;
      try {
        watchdog.emplace(stage);
      } catch (const std::exception &e) {
        QM_LOG(error) << "Unable to create the session join deadline watchdog: " << e.what();
      }

      QM_LOG(debug) << "Waiting for video to end...";
      if (session.video_thread.joinable()) {
        session.video_thread.join();
      }
      stage = "audio thread";
      QM_LOG(debug) << "Waiting for audio to end...";
      if (session.audio_thread.joinable()) {
        session.audio_thread.join();
      }
      stage = "control end";
      QM_LOG(debug) << "Waiting for control to end...";
      session.control_end.view();
    }

    std::unique_lock<std::mutex> gate;
    if (!gate_held) {
      gate = std::unique_lock {nvhttp::stream_lifecycle_mutex};
    }

    if (!session.undo_cmds.empty()) {
      start_undo_commands(session.undo_cmds);
    }
    session.capture_reference.reset();
    remote_display_topology::coordinator_t::instance().complete_deferred_releases();
    release_ownership(session);

    if (!session.joined_running_stream && !session.config.video.input_only) {
      app_stream_sessions.fetch_sub(1);
    }
    const bool last = running_sessions.fetch_sub(1) == 1;
    started_during_preview = false;
    count_streaming(false);
    bool handled = false;
    if (last) {
      rtsp_streaming_active = false;
      const auto probes = installed_activity_probes();
      const auto asks = [](bool (*probe)()) {
        return probe != nullptr && probe();
      };
      const bool pending = asks(probes.pending_launches) || (probes.startups_in_flight && probes.startups_in_flight() > 0);
      if (!asks(probes.preview_sessions) && !asks(probes.preview_teardowns) && !pending) {
        // Pausing shows the paused stream in the tray itself.
        proc::proc.pause();
      } else if (proc::proc.running_app_id.load() > 0) {
        system_tray::show_streaming_paused(running_app_name());
      }
      proc::proton_stream_policy::clear_session(0);
      platf::linux_private_display::stop_record_t record;
      record.teardowns = 1;
      handled = platf::linux_private_display::on_stream_stopped(record);
    }
    session.launch_owner.reset();
    QM_LOG(info) << "Session ended";
    std::string uuid;
    {
      std::lock_guard lock {session.info_mutex};
      uuid = session.uuid;
    }
    session_history::end_session(uuid);
    nvhttp::rtsp_teardowns_in_progress.fetch_sub(1);
    // A reload deferred while streaming runs once the last stream is gone.
    if (last && handled && !stream::any_session_active() && config::hot_apply_pending.exchange(false)) {
      config::apply_config_now();
    }

    // The socket markings are written back while the shared sockets are
    // still open: the last broadcast reference closes them, and a later
    // write-back would hit a closed descriptor or one reused meanwhile.
    session.video.qos.reset();
    session.audio.qos.reset();
    // Dropped here, on the joining thread: the session itself may end on
    // a broadcast thread that frees its last queued packet, and the last
    // reference must never end the broadcast from one of its own threads.
    session.broadcast_ref.reset();
    // The last session's threads, capture, encoder and broadcast are gone:
    // what they freed goes back to the system instead of staying resident
    // in the arenas they used. Not while another streams: the hand-back
    // holds each arena's lock for up to some 20 ms.
    if (last) {
      allocator::give_back_free_memory();
    }
  }

}  // namespace stream::session

namespace stream {

  void restore_configuration_after_remote_input() {
    if (!stream::any_session_active() && remote_display_topology::coordinator_t::instance().active_client_ids().empty()) {
      config::clear_runtime_overrides();
      config::apply_config_now();
    }
  }

}  // namespace stream
