// Program entry: the order of start-up and shutdown.
#include "entry/entry.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <cstring>
#include <filesystem>
#include <future>
#include <locale>
#include <memory>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <thread>

#include <boost/filesystem/path.hpp>
#include <boost/locale/util.hpp>

#include "audio/audio.h"
#include "config/capabilities.h"
#include "config/command_line.h"
#include "config/config.h"
#include "config/config_file.h"
#include "config/hot_reload.h"
#include "config/maintenance.h"
#include "config/option_parsers.h"
#include "config/records/config.h"
#include "config/session_activity.h"
#include "config/shutdown.h"
#include "confighttp/confighttp.h"
#include "confighttp/webrtc_stream.h"
#include "platform/linux/capture/kms_presentation.h"
#include "stream/drm_timing_trace.h"
#include "entry/commands.h"
#include "foundation/allocator.h"
#include "foundation/log_file.h"
#include "foundation/file_handler.h"
#include "foundation/logging.h"
#include "foundation/mail.h"
#include "foundation/task_pool.h"
#include "http/web_ui_url.h"
#include "input/input.h"
#include "integration/host_stats.h"
#include "integration/publish.h"
#include "integration/tray.h"
#include "integration/update.h"
#include "integration/upnp.h"
#include "nvhttp/nvhttp.h"
#include "nvhttp/session_controls.h"
#include "platform/linux/capture/platform_init.h"
#include "platform/linux/capture/portal.h"
#include "platform/linux/capture/x11_setup.h"
#include "platform/linux/catalog/app_list_hook.h"
#include "platform/linux/catalog/autosync.h"
#include "platform/linux/catalog/detail/sync_worker.h"
#include "platform/linux/display/display_backend.h"
#include "platform/linux/display/private_connectors.h"
#include "platform/linux/display/kscreen_outputs.h"
#include "platform/linux/display/private_display.h"
#include "platform/linux/display/topology_coordinator.h"
#include "platform/linux/graphics/vaapi_display.h"
#include "platform/linux/services.h"
#include "proc/frame_generation.h"
#include "proc/proc.h"
#include "session/stream_lifecycle.h"
#include "quillmere_version.h"
#include "rtsp/rtsp.h"
#include "session_history/session_history.h"
#include "stream/fec/reed_solomon.h"
#include "stream/commands.h"
#include "stream/control_hooks.h"
#include "stream/session.h"
#include "nvhttp/client_store.h"
#include "video/capture.h"
#include "video/encode_session.h"
#include "video/packets.h"
#include "video/video.h"
#include "video/wavelet_codec.h"

namespace entry {

  namespace {

    std::atomic<step_observer_t> observer {nullptr};

    void step(std::string_view name) {
      QM_LOG(verbose) << "entry: " << name;
      if (auto o = observer.load()) {
        o(name);
      }
    }

    // The classic locale with UTF-8 conversion for wide text, for the
    // process and for Boost.Filesystem's path conversions.
    void set_utf8_locale() {
      const std::locale utf8 = boost::locale::util::create_utf8_codecvt(std::locale::classic(), boost::locale::char_facet_t::wchar_f);
      std::locale::global(utf8);
      boost::filesystem::path::imbue(utf8);
    }

    // libstdc++'s ctype<char> fills its narrow and widen tables on first
    // use, without a lock. Filled here, while this is the only thread, the
    // servers that compile their route patterns on two threads at once
    // (std::regex narrows every character) only read them.
    void fill_ctype_tables() {
      const auto &ctype = std::use_facet<std::ctype<char>>(std::locale {});
      char all[256];
      for (int i = 0; i < 256; ++i) {
        all[i] = static_cast<char>(i);
      }
      char out[256];
      ctype.narrow(all, all + 256, '\0', out);
      ctype.widen(all, all + 256, out);
      for (const char c : all) {
        (void) ctype.narrow(c, '\0');
      }
    }

    // The tray's and the session history's messages, into the program log.
    // The tray counts levels as the program does (anything else is fatal);
    // the history starts at debug and drops what it does not know.
    // The tray and the session history count levels from debug (0) to
    // error (3); other levels are dropped.
    void forward_history_log(int level, const std::string &text) {
      if (level >= 0 && level <= 3) {
        logging::write(level + 1, text);
      }
    }

    // What the control stream needs of input, video, RTSP and the server
    // commands.
    void install_control_hooks() {
      auto &hooks = stream::control_hooks;
      hooks.submit_input = [](stream::session_t &session, std::vector<std::uint8_t> &&packet) {
        const std::uint32_t permissions = session.client_permissions.load();
        input::submit_packet(session.input, std::move(packet), &permissions);
      };
      hooks.take_hdr_mode = [](stream::session_t &session, bool &enabled, std::array<std::uint8_t, 26> &metadata) {
        auto &event = session.control.hdr_queue;
        if (!event || !event->peek()) {
          return false;
        }
        auto info = event->pop(std::chrono::milliseconds {0});
        if (!info) {
          return false;
        }
        enabled = info->enabled;
        std::memcpy(metadata.data(), &info->metadata, metadata.size());
        return true;
      };
      // Never on the control thread itself: clearing takes the lifecycle
      // gate, which a join may hold while it waits for that thread.
      hooks.clear_launch_session = rtsp_stream::clear_launch_session_later;
      hooks.launch_activity = [] {
        return rtsp_stream::has_pending_launches() || rtsp_stream::startups_in_flight() > 0;
      };
      hooks.run_server_command = [](const config::server_cmd_t &command) {
        stream::run_server_command(command);
      };
    }

    // What the end of an application reaches above the application manager:
    // other streams, the client's private display and the desktop layout.
    void install_app_end_services() {
      proc::lifecycle_services_t services;
      services.other_stream_active = [] {
        return stream::has_stream_activity({}) || remote_display_topology::coordinator_t::instance().has_managed_clients();
      };
      services.release_display_client = [](const std::string &client_id, std::uint64_t generation) {
        remote_display_topology::coordinator_t::instance().release_client(client_id, generation);
      };
      services.cancel_scheduled_revert = [] {
        platf::linux_display::active_backend().cancel_scheduled_revert();
      };
      services.schedule_revert = [](std::chrono::milliseconds delay, const std::string &reason) {
        platf::linux_display::active_backend().schedule_revert(delay, reason);
      };
      services.revert_now = [] {
        platf::linux_display::active_backend().revert_now();
      };
      services.apply_config = config::apply_config_now;
      proc::set_lifecycle_services(std::move(services));
    }

    // What the display side's stream-stop decision and its delayed restore
    // need of the stream layers: the live counters, the launch flags, the
    // running application and the stream lifecycle gate.
    void install_display_stream_hooks() {
      platf::linux_private_display::stream_hooks_t hooks;
      hooks.has_stream_activity = [](const platf::linux_private_display::stop_record_t &record) {
        stream::activity_allowance_t allowance;
        const auto teardowns = static_cast<std::uint8_t>(std::clamp(record.teardowns, 0, 255));
        (record.preview ? allowance.preview_teardowns : allowance.rtsp_teardowns) = teardowns;
        allowance.launches = record.launches;
        allowance.sessions = record.sessions;
        return stream::has_stream_activity(allowance);
      };
      hooks.note_launch_id = [](const std::optional<std::array<std::uint8_t, 16>> &id) {
        stream::note_last_launch_id(id);
      };
      hooks.launch_happened = [] {
        return stream::launch_noted.load();
      };
      hooks.clear_stream_start = [] {
        stream::stream_started = false;
      };
      hooks.forget_launch = [] {
        stream::launch_noted = false;
        stream::clear_last_launch_id();
      };
      hooks.running_app_id = [] {
        return proc::proc.running_app_id.load();
      };
      hooks.under_gate = [](const std::function<void()> &body) {
        nvhttp::stream_lifecycle_users.fetch_add(1);
        struct leave_t {
          ~leave_t() { rtsp_stream::lifecycle_gate_leave(); }
        } leave;
        std::lock_guard gate {nvhttp::stream_lifecycle_mutex};
        body();
      };
      platf::linux_private_display::set_stream_hooks(std::move(hooks));
    }

    // What the browser preview reaches beside it.
    void install_preview_services() {
      webrtc_stream::services_t services;
      services.activity_changed = [] {
        auto &stats = host_stats::service();
        std::lock_guard lock {stats.activity_mutex};
        stats.preview_sessions = webrtc_stream::stats_demand_count;
        host_stats::on_activity_changed();
      };
      services.stream_stopped = [](const std::optional<std::array<std::uint8_t, 16>> &display_id, bool teardown) {
        platf::linux_private_display::stop_record_t record;
        record.teardowns = teardown ? 1 : 0;
        record.preview = true;
        record.pending_launches_changed = true;
        record.display_id = display_id;
        return platf::linux_private_display::on_stream_stopped(record);
      };
      services.any_session_active = stream::any_session_active;
      services.rtsp_busy = [] {
        return stream::rtsp_streaming_active.load() || rtsp_stream::has_pending_launches() || rtsp_stream::startups_in_flight() > 0 ||
               rtsp_stream::session_count() != 0 || nvhttp::rtsp_teardowns_in_progress.load() != 0;
      };
      services.request_rtsp_idr = [] {
        for (const auto &session : rtsp_stream::registered_sessions()) {
          if (session->video.idr_events) {
            session->video.idr_events->raise(true);
          }
        }
      };
      services.clear_proton_policy = [] {
        proc::proton_stream_policy::clear_session(1);
      };
      services.reload_config = [] {
        if (config::hot_apply_pending.exchange(false)) {
          config::apply_config_now();
        }
      };
      services.gate_enter = [] {
        nvhttp::stream_lifecycle_users.fetch_add(1);
      };
      services.gate_leave = rtsp_stream::lifecycle_gate_leave;
      webrtc_stream::set_services(std::move(services));
      audio::set_frame_tap(webrtc_stream::submit_audio_samples);
      video::set_packet_tap(webrtc_stream::submit_video_packet);
    }

    // What the configuration code needs from the services above it, handed
    // in before the configuration is first applied.
    void install_service_hooks() {
      config::set_catalog_option_consumers(platf::steam::autosync::apply_config, platf::lutris::autosync::apply_config);
      platf::catalog::app_list_hook_t app_list;
      app_list.mutex = &proc::apps_file_mutex;
      app_list.file = [] {
        std::shared_lock lock {config::config_lock};
        return std::filesystem::path {config::stream.file_apps};
      };
      app_list.save = proc::refresh_client_apps_cache;
      app_list.data_dir = platf::application_data_dir;
      platf::catalog::set_app_list_hook(std::move(app_list));
      config::set_private_connector_lister(platf::linux_private_display::list_private_connectors);
      // The KMS display's VAAPI check asks for the HEVC profiles probing
      // settled on.
      va::set_hevc_mode_source([] { return video::active_hevc_mode.load(); });

      stream::activity_probes_t probes;
      probes.pending_launches = rtsp_stream::has_pending_launches;
      probes.startups_in_flight = rtsp_stream::startups_in_flight;
      probes.rtsp_sessions = [] {
        return rtsp_stream::session_count() > 0;
      };
      probes.running_sessions = [] {
        return stream::running_sessions.load() != 0;
      };
      probes.rtsp_teardowns = [] {
        return nvhttp::rtsp_teardowns_in_progress.load() != 0;
      };
      probes.preview_sessions = webrtc_stream::has_active_sessions;
      probes.preview_capture = [] {
        return webrtc_stream::capture_state().running.load();
      };
      probes.preview_teardowns = [] {
        return webrtc_stream::teardowns_in_progress.load() != 0 || webrtc_stream::capture_state().teardowns.load() != 0;
      };
      stream::set_activity_probes(probes);
      install_preview_services();

      config::set_reload_services({
        [] {
          host_stats::settings_changed();
        },
        [](const config::history_settings_t &next) {
          session_history::apply_settings(next.enabled, static_cast<std::int32_t>(next.retention_days), next.size_limit_bytes);
        },
        [] {
          platf::linux_display::active_backend().revert_now();
        },
      });

      config::set_stream_lifecycle_hooks({
        [] {
          nvhttp::stream_lifecycle_users.fetch_add(1);
        },
        rtsp_stream::lifecycle_gate_leave,
      });

      // Ending an application changes the running stream: it takes the
      // same gate as launches.
      proc::set_lifecycle_gate(&nvhttp::stream_lifecycle_mutex);
      install_app_end_services();
      install_display_stream_hooks();
      nvhttp::set_connected_client_ids_source(rtsp_stream::connected_client_ids);
      rtsp_stream::set_client_seen_hook(nvhttp::touch_client_last_seen);
      stream::session::set_session_list_source(rtsp_stream::registered_sessions);
      install_control_hooks();
      connect_capture_display_record();
    }

    // Runs on the process task pool each time its deadline passes, and
    // re-arms itself while update_check_interval stays positive.
    void periodic_update_check() {
      rtsp_stream::stop_sessions(false, false);
      if (rtsp_stream::session_count() == 0) {
        update::trigger_check(false);
      }
      int interval;
      {
        std::shared_lock lk {config::config_lock};
        interval = config::marrowby.update_check_interval;
      }
      if (interval > 0) {
        process_task_pool.pushDelayed(periodic_update_check, std::chrono::seconds {interval});
      }
    }

    // What the history's sampler reads of the layers above it.
    void install_history_sources() {
      session_history::sampler_sources_t sources;
      sources.stream_sessions = [] {
        std::vector<session_history::stream_reading_t> readings;
        for (const auto &info : stream::session::collect_session_infos()) {
          session_history::stream_reading_t r;
          r.uuid = info.uuid;
          r.frames_sent = info.frames_sent;
          r.packets_sent_video = info.shards_sent;
          r.bytes_sent = info.bytes_sent;
          r.idr_requests = info.idr_requests;
          r.ref_invalidations = info.ref_invalidation_requests;
          r.client_reported_losses = info.reported_lost_frames;
          r.encode_latency_ms = info.host_latency_ms;
          r.last_frame_index = info.last_frame_index;
          readings.push_back(std::move(r));
        }
        return readings;
      };
      sources.host_readings = host_stats::latest_sample;
      sources.preview_sessions = [] {
        std::vector<session_history::preview_reading_t> readings;
        for (const auto &state : webrtc_stream::list_sessions()) {
          session_history::preview_reading_t r;
          r.id = state.id;
          r.video_packets = state.video_packets;
          r.audio_frames_dropped = state.audio_dropped;
          r.video_frames_dropped = state.video_dropped;
          r.video_bytes_total = state.video_bytes_total;
          r.audio_bytes_total = state.audio_bytes_total;
          r.last_video_frame_index = state.last_video_frame_index;
          r.has_video_frame = state.last_video_at.has_value();
          if (state.last_video_at) {
            r.last_video_frame_time = *state.last_video_at;
          }
          readings.push_back(std::move(r));
        }
        return readings;
      };
      sources.host_description = [] {
        const auto host = host_stats::service().host_description();
        return session_history::host_description_t {host.cpu_model, host.gpu_model};
      };
      session_history::set_sampler_sources(std::move(sources));
    }

    // The session-history database beside the primary state file, its
    // settings and its writer.
    void start_session_history() {
      namespace fs = std::filesystem;
      std::string file_state;
      bool enabled;
      int ttl;
      int limit;
      {
        std::shared_lock lk {config::config_lock};
        file_state = config::nvhttp.file_state;
        enabled = config::marrowby.session_history_enabled;
        ttl = config::marrowby.session_history_ttl_days;
        limit = config::marrowby.session_history_db_size_limit_mb;
      }
      const fs::path base = fs::path {file_state}.parent_path();
      const fs::path database = base / "session_history" / "session_history.db";
      const fs::path legacy = base / "session_history.db";
      if (session_history::move_legacy_file(legacy, database)) {
        session_history::move_legacy_file(legacy.string() + "-wal", database.string() + "-wal");
        session_history::move_legacy_file(legacy.string() + "-shm", database.string() + "-shm");
      }
      install_history_sources();

      std::lock_guard lifecycle {session_history::lifecycle_mutex};
      session_history::set_log_callback(forward_history_log);
      {
        std::lock_guard lk {session_history::settings_mutex};
        session_history::settings.db_path = database.string();
        session_history::settings.enabled = enabled;
        session_history::settings.ttl_days = ttl < 0 ? 0 : ttl;
        session_history::settings.db_size_limit_bytes = limit > 0 ? static_cast<std::uint64_t>(limit) * 1048576u : 0u;
      }
      session_history::init();
      if (session_history::is_enabled()) {
        session_history::start_sampler();
      }
    }

    // The most the running application's end (or that of a launch under
    // way) may take by its own limits: its exit-timeout before SIGKILL, then
    // each undo command's limit of max(exit-timeout, 15) s, with 10 s for
    // what the ending itself costs (the reaping after SIGKILL, a prepare
    // command's grace, the starts of the commands). Nothing when nothing
    // runs.
    std::chrono::milliseconds application_end_bound() {
      std::int64_t exit_timeout;
      std::int64_t undo_commands = 0;
      {
        std::lock_guard lock {proc::proc_mutex};
        if (proc::proc.running_app_id.load() <= 0) {
          return std::chrono::milliseconds::zero();
        }
        exit_timeout = proc::proc.running_app.exit_timeout.count();
        for (const auto &entry : proc::proc.running_app.prep_cmds) {
          undo_commands += entry.undo_cmd.empty() ? 0 : 1;
        }
      }
      const std::int64_t seconds = std::max<std::int64_t>(exit_timeout, 0) + 10 + undo_commands * std::max<std::int64_t>(exit_timeout, 15);
      return std::chrono::seconds {seconds};
    }

    // The host's services between start-up and shutdown. Every member is
    // released by the orderly shutdown or by the early teardown; each thread
    // is joined before run_main returns.
    class host_t {
    public:
      host_t(const sigset_t &signals, bool machine_host, std::unique_ptr<logging::deinit_t> log_guard):
          machine_host_ {machine_host},
          log_guard_ {std::move(log_guard)},
          shutdown_event_ {mail::process_mail->event<bool>(mail::shutdown)},
          monitor_ {signals, *shutdown_event_, machine_host} {
        monitor_.begin_private_display_shutdown = platf::linux_private_display::begin_shutdown;
        monitor_.stop_tray = system_tray::stop;
      }

      int run();

    private:
      bool shutdown_requested() const {
        return shutdown_event_->peek();
      }

      // Early teardown for a shutdown noticed while starting, or a fatal
      // start-up failure.
      int early_teardown_e1(int exit_code);
      int early_teardown_e4(int exit_code);
      void stop_encoder_probe();
      void stop_background_threads();
      int orderly_shutdown();

      void join_web_console();
      void release_network_tasks();

      const bool machine_host_;
      std::unique_ptr<logging::deinit_t> log_guard_;
      safe::mail_raw_t::event_t<bool> shutdown_event_;
      termination_monitor_t monitor_;
      std::optional<shutdown_deadline_t> watchdog_;

      std::unique_ptr<platf::deinit_t> platform_;
      std::unique_ptr<platf::deinit_t> host_stats_;
      std::unique_ptr<proc::deinit_t> applications_;
      std::unique_ptr<input::deinit_t> input_;

      std::thread web_console_;
      std::thread gamestream_;
      std::thread rtsp_;

      // Written by the tasks, read after their futures were released.
      std::unique_ptr<platf::deinit_t> mdns_;
      std::unique_ptr<upnp::deinit_t> upnp_;
      std::future<void> mdns_task_;
      std::future<void> upnp_task_;
    };

    int host_t::run() {
      step("startup: watchdog");
      try {
        watchdog_.emplace(&monitor_.signal_seen, machine_host_);
      } catch (const std::system_error &e) {
        QM_LOG(error) << "Unable to create the shutdown deadline watchdog: " << e.what();
      }

      step("startup: signal_monitor");
      try {
        start_signal_monitor(monitor_);
      } catch (const std::system_error &e) {
        QM_LOG(error) << "Unable to create the termination signal monitor: " << e.what();
        watchdog_.reset();
        log_guard_.reset();
        return 1;
      }

      step("startup: task_pool");
      process_task_pool.start();

      bool tray_enabled;
      int update_interval;
      {
        std::shared_lock lk {config::config_lock};
        tray_enabled = config::marrowby.system_tray;
        update_interval = config::marrowby.update_check_interval;
      }
      if (tray_enabled) {
        step("startup: tray");
        system_tray::set_log_hook(forward_history_log);
        system_tray::set_actions({
          [] {
            platf::open_url(http::web_ui_url(""));
          },
          [] {
            proc::proc.terminate(true, true, false, false);
          },
          [] {
            update::trigger_check(true);
          },
          [] {
            shutdown::request_restart();
          },
          [] {
            shutdown::request();
          },
          [] {
            platf::open_url(http::web_ui_url("/clients"));
          },
        });
        system_tray::start_thread();
      }
      if (update_interval > 0) {
        step("startup: update_check");
        update::trigger_check(true);
        process_task_pool.pushDelayed(periodic_update_check, std::chrono::seconds {update_interval});
      }

      step("startup: applications");
      // What a write of the configuration or the application list left when
      // its process was killed before the rename; a writer still running
      // keeps its file.
      {
        std::vector<std::string> targets;
        {
          std::shared_lock lk {config::config_lock};
          targets = {config::marrowby.config_file, config::stream.file_apps};
        }
        for (const auto &target : targets) {
          if (!target.empty()) {
            file_handler::remove_stale_temporaries(target);
          }
        }
      }
      // The audio retention asks whether a launched application still runs.
      audio::set_running_app_reader([]() -> std::int32_t {
        return proc::proc.running_app_id.load();
      });
      proc::refresh(true);

      step("startup: platform");
      // Presentation-paced KMS capture writes its timing lines to the always-on trace.
      platf::kms::set_timing_trace_sink({[] { return stream::drm_timing_trace_t::instance().is_open(); },
                                         [](std::string_view line) { stream::drm_timing_trace_t::instance().write_line(line); }});
      platform_ = platf::init();
      if (!platform_) {
        QM_LOG(error) << "Platform failed to initialize";
      }

      step("startup: private_outputs_cleanup");
      if (platform_) {
        // The private display code waits on the capture layer's list of
        // capturable displays.
        platf::linux_private_display::set_capture_ready_source([] {
          return platf::display_names(platf::mem_type_e::unknown);
        });
        platf::linux_display::active_backend().cleanup_private_outputs();
      }

      step("startup: steam_autosync");
      platf::steam::autosync::worker().start();
      step("startup: lutris_autosync");
      platf::lutris::autosync::worker().start();

      step("startup: host_stats");
      host_stats_ = host_stats::start();
      if (shutdown_requested()) {
        step("shutdown: host_stats");
        host_stats_.reset();
        return early_teardown_e4(shutdown_exit_code.load());
      }

      step("startup: application_lifetime");
      applications_ = std::make_unique<proc::deinit_t>();
      if (shutdown_requested()) {
        step("shutdown: application_lifetime");
        applications_.reset();
        step("shutdown: host_stats");
        host_stats_.reset();
        return early_teardown_e4(shutdown_exit_code.load());
      }

      step("startup: reed_solomon");
      fec::select_build();

      step("startup: input");
      input_ = input::init();
      // A stopping stream session lets go of the keys and buttons its
      // client still holds.
      stream::session::set_input_reset([](const std::shared_ptr<input::input_t> &session_input) {
        auto held = session_input;
        input::reset(held);
      });
      if (input::gamepads_unavailable()) {
        QM_LOG(warning) << "No gamepad input is available";
      }

      step("startup: session_history");
      start_session_history();

      step("startup: http");
      if (http::init() != 0) {
        QM_LOG(fatal) << "HTTP interface failed to initialize";
        return early_teardown_e1(-1);
      }

      step("startup: web_console");
      web_console_ = std::thread {confighttp::start};

      step("startup: encoder_probe");
      // Beside the servers, not before them: on a first run under a portal
      // the probe's capture waits for a user to answer the Share dialog, and
      // the host pairs and serves meanwhile. A launch waits for the probe
      // with a bound of its own.
      const auto key = video::make_probe_cache_key();
      if (!video::lookup_probe_cache(key).success_matches) {
        (void) video::probe_encoders_within(std::chrono::milliseconds {0}, true);
      }
      if (shutdown_requested()) {
        join_web_console();
        return early_teardown_e1(shutdown_exit_code.load());
      }

      step("startup: mdns_upnp");
      bool discovery, upnp_wanted;
      {
        std::shared_lock lk {config::config_lock};
        discovery = config::marrowby.enable_discovery;
        upnp_wanted = config::marrowby.flags[config::flag::upnp];
      }
      mdns_task_ = std::async(std::launch::async, [this, discovery] {
        if (discovery) {
          mdns_ = platf::publish::start();
        }
      });
      upnp_task_ = std::async(std::launch::async, [this, upnp_wanted] {
        if (upnp_wanted) {
          upnp_ = std::make_unique<upnp::deinit_t>();
        }
      });
      if (shutdown_requested()) {
        join_web_console();
        release_network_tasks();
        return early_teardown_e1(shutdown_exit_code.load());
      }

      step("startup: gamestream");
      gamestream_ = std::thread {nvhttp::start};
      step("startup: rtsp");
      rtsp_ = std::thread {rtsp_stream::start};

      step("startup: running");
      shutdown_event_->view();
      return orderly_shutdown();
    }

    void host_t::join_web_console() {
      step("shutdown: web_console");
      if (web_console_.joinable()) {
        web_console_.join();
      }
    }

    void host_t::release_network_tasks() {
      // Releasing a future of std::async waits for its task; an exception
      // of the task goes with it.
      step("shutdown: upnp");
      if (upnp_task_.valid()) {
        upnp_task_ = {};
      }
      upnp_.reset();
      step("shutdown: mdns");
      if (mdns_task_.valid()) {
        mdns_task_ = {};
      }
      mdns_.reset();
    }

    int host_t::early_teardown_e1(int exit_code) {
      step("shutdown: session_history");
      session_history::shutdown();
      step("shutdown: input");
      stream::session::set_input_reset({});
      input_.reset();
      step("shutdown: application_lifetime");
      applications_.reset();
      step("shutdown: host_stats");
      host_stats_.reset();
      return early_teardown_e4(exit_code);
    }

    // The encoder probe beside the start-up may still wait for the portal's
    // user or have encoders left to try, and a launch may wait for it: it
    // gives up at its next step and its thread is joined. Before the server
    // threads are joined, so that such a launch ends with the probe, not
    // when the probe would have tried every encoder.
    void host_t::stop_encoder_probe() {
      step("shutdown: encoder_probe");
      portal::stop_waiting();
      video::stop_background_probe();
    }

    // The synchronisation threads, the task pool and the tray, on every way
    // out: a joinable worker or tray thread left to the process exit would
    // end the process through std::terminate.
    void host_t::stop_background_threads() {
      step("shutdown: lutris_autosync");
      platf::lutris::autosync::stop();
      step("shutdown: steam_autosync");
      platf::steam::autosync::stop();
      step("shutdown: task_pool");
      process_task_pool.stop();
      // After the pool: its periodic task may just have started a check.
      step("shutdown: update_check");
      update::stop();
      step("shutdown: tray");
      system_tray::stop();
    }

    int host_t::early_teardown_e4(int exit_code) {
      stop_encoder_probe();
      stop_background_threads();
      step("shutdown: displays");
      platf::linux_display::restore_at_shutdown(machine_host_);
      step("shutdown: platform");
      platform_.reset();
      step("shutdown: signal_monitor");
      stop_signal_monitor(monitor_.thread, monitor_.stop_requested, monitor_.monitor_exited);
      step("shutdown: watchdog");
      watchdog_.reset();
      shutdown_event_.reset();
      log_guard_.reset();
      return exit_code;
    }

    int host_t::orderly_shutdown() {
      if (machine_host_) {
        step("shutdown: private_displays");
        platf::linux_private_display::begin_shutdown();
      }
      step("shutdown: signal_monitor");
      stop_signal_monitor(monitor_.thread, monitor_.stop_requested, monitor_.monitor_exited);
      if (watchdog_) {
        step("shutdown: arm_watchdog");
        watchdog_->arm();
      }
      // A launch waiting for the encoder probe, and the probe waiting for
      // the portal's user, end with the servers, not at the launch's bound.
      stop_encoder_probe();
      // From here to the application's end the running application (or a
      // launch under way on a server thread, or a console's Close on a
      // worker) may end: its exit-timeout and undo commands have limits of
      // their own, which the watchdog gives on top of the host's.
      std::optional<shutdown_deadline_t::outside_wait_t> application_end;
      application_end.emplace(watchdog_ ? &*watchdog_ : nullptr, application_end_bound());
      // A launch still in its prepare commands ends them now (and runs its
      // undo commands), so the server that runs it is joined without
      // waiting for them.
      step("shutdown: launch");
      proc::proc.end_launch_under_way();

      step("shutdown: gamestream");
      gamestream_.join();
      join_web_console();
      step("shutdown: rtsp");
      rtsp_.join();

      stop_background_threads();
      step("shutdown: session_history");
      session_history::shutdown();

      const int exit_code = shutdown_exit_code.load();

      release_network_tasks();

      step("shutdown: input");
      stream::session::set_input_reset({});
      input_.reset();
      step("shutdown: application_lifetime");
      applications_.reset();
      application_end.reset();
      step("shutdown: host_stats");
      host_stats_.reset();

      step("shutdown: displays");
      platf::linux_display::restore_at_shutdown(machine_host_);
      step("shutdown: platform");
      platform_.reset();
      step("shutdown: watchdog");
      watchdog_.reset();

      shutdown_event_.reset();
      log_guard_.reset();
      return exit_code;
    }

    // Info lines of a start: version, log level, publisher.
    void log_start_banner(int min_log_level) {
      QM_LOG(info) << "Quillmere" << " version: " << QUILLMERE_VERSION << " commit: " << QUILLMERE_COMMIT;
      if (update::is_prerelease(QUILLMERE_VERSION)) {
        QM_LOG(info) << "Prerelease build detected; default min_log_level is debug unless overridden.";
      }
      QM_LOG(info) << "Effective min_log_level=" << min_log_level;
      QM_LOG(info) << "Package Publisher: " << "Pemble";
      QM_LOG(info) << "Publisher Website: " << QUILLMERE_PUBLISHER_WEBSITE;
      QM_LOG(info) << "Get support: " << QUILLMERE_SUPPORT_URL;
    }

  }  // namespace

  void install_layer_hooks() {
    install_service_hooks();
  }

  void connect_capture_display_record() {
    video::set_capture_display_observer([](const std::string &name) {
      std::lock_guard lock {proc::proc_mutex};
      proc::proc.active_capture_display = name;
    });
  }

  void set_step_observer(step_observer_t o) {
    observer.store(o);
  }

  int run_main(int argc, char *argv[]) {
    // First: every thread takes its malloc arena when it first allocates.
    allocator::set_bounds();

    // Before anything writes: a client or log reader that hangs up must not
    // end the host.
    if (!platf::survive_broken_pipes()) {
      std::fprintf(stderr, "Quillmere: failed to set up SIGPIPE handling: %s\n", std::strerror(errno));
      return 1;
    }

    // Settles the configuration folder and the machine-dependent defaults
    // before anything reads the records.
    config::init_defaults();

    // Maintenance words need neither capabilities nor a configuration.
    if (auto code = cmdline::answer_maintenance_word(argc, argv)) {
      return *code;
    }

    if (!sanitize_startup_capabilities()) {
      int err = errno != 0 ? errno : 1;
      std::fprintf(stderr, "Quillmere: failed to sanitize Linux startup capabilities: %s\n", std::strerror(err));
      return 1;
    }

    // No other thread exists yet: every later thread inherits the mask, and
    // only the termination signal monitor takes these signals.
    sigset_t termination_signals;
    sigemptyset(&termination_signals);
    sigaddset(&termination_signals, SIGINT);
    sigaddset(&termination_signals, SIGTERM);
    if (int rc = pthread_sigmask(SIG_BLOCK, &termination_signals, nullptr); rc != 0) {
      std::fprintf(stderr, "Quillmere: failed to block termination signals: %s\n", std::strerror(rc));
      return 1;
    }

    const bool machine_host = platf::is_machine_host();
    platf::saved_argv = argv;

    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
      std::printf("%s version: %s commit: %s\n", "Quillmere", QUILLMERE_VERSION, QUILLMERE_COMMIT);
      return 0;
    }

    set_utf8_locale();
    fill_ctype_tables();

    mail::process_mail = std::make_shared<safe::mail_raw_t>();
    install_service_hooks();

    switch (config::parse(argc, argv)) {
      case config::parse_applied:
        break;
      case config::parse_usage_shown:
        return 0;
      default:
        // A configuration that cannot be applied is a failed start, which
        // the service manager must see.
        return 1;
    }

    // Still the only thread (the log sink's starts next): the environment
    // the host sets is set now and never again, and Xlib gets its thread
    // support before the tray's toolkit or the capture code calls it.
    platf::set_process_environment();
    platf::x11_init_threads();
    {
      std::shared_lock lk {config::config_lock};
      if (config::marrowby.system_tray) {
        // The tray's toolkit removes a launcher's start-up notification id
        // when it starts on its thread; gone now, it leaves the environment
        // as it is.
        platf::services::process_environment()->unset("DESKTOP_STARTUP_ID");
      }
    }

    int min_log_level;
    std::string log_path;
    config::cmd_t cmd;
    {
      std::shared_lock lk {config::config_lock};
      min_log_level = config::marrowby.min_log_level;
      log_path = config::marrowby.log_path;
      cmd = config::marrowby.cmd;
    }
    auto log_guard = logging::init(min_log_level, log_path);
    logging::setup_ffmpeg_logging(min_log_level);
    logging::setup_libdisplaydevice_logging(min_log_level);

    log_start_banner(min_log_level);
    {
      std::unique_lock lk {config::config_lock};
      config::log_config_vars(config::applied_options, false);
      config::applied_options.clear();
      // Said before logging ran: repeated where the log keeps it.
      for (const auto &line : config::refused_path_options) {
        QM_LOG(error) << line;
      }
      config::refused_path_options.clear();
    }

    if (!cmd.name.empty()) {
      auto found = cmdline::commands.find(cmd.name);
      if (found == cmdline::commands.end()) {
        QM_LOG(fatal) << "Unknown command: " << cmd.name;
        QM_LOG(info) << "Possible commands:";
        for (const auto &[name, handler] : cmdline::commands) {
          QM_LOG(info) << '\t' << name;
        }
        log_guard.reset();
        return 7;
      }
      const int result = found->second(argv[0], cmd.argc, cmd.argv);
      log_guard.reset();
      return result;
    }

    int code;
    {
      host_t host {termination_signals, machine_host, std::move(log_guard)};
      code = host.run();
    }
    // GPU work an encoder left behind (a CPU Vulkan driver still compiling)
    // gets a bounded wait; work still running then ends with the process,
    // without the exit-time teardown of the libraries it runs in.
    if (!sablewave::linux_gpu::finish_left_behind(std::chrono::seconds {10})) {
      QM_LOG(warning) << "A Vulkan device still works at exit; the host ends without its exit-time clean-up";
      std::cout.flush();
      std::cerr.flush();
      std::fflush(nullptr);
      std::_Exit(code);
    }
    return code;
  }

}  // namespace entry
