// The remote-session actions of /launch and the app-replacement check.
#include "nvhttp/remote_session_actions.h"

#include <cmath>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <utility>

#include "config/hot_reload.h"
#include "config/records/config.h"
#include "config/runtime_overrides.h"
#include "config/session_activity.h"
#include "foundation/logging.h"
#include "nvhttp/admission.h"
#include "nvhttp/client_identity.h"
#include "nvhttp/handlers.h"
#include "nvhttp/launch.h"
#include "nvhttp/launch_record.h"
#include "nvhttp/virtual_apps.h"
#include "platform/linux/display/display_power.h"
#include "platform/linux/display/topology_coordinator.h"
#include "proc/proc.h"
#include "rtsp/rtsp.h"
#include "session/launch_session.h"
#include "session/remote_ownership.h"
#include "stream/session.h"

namespace remote_session {

  std::optional<control_completion_t> completion_for_action(std::uint8_t kind) {
    switch (kind) {
      case 2:
        return control_completion_t {410, "Remote Monitor disconnected successfully."};
      case 3:
        return control_completion_t {410, "Remote Input disconnected successfully."};
      case 4:
        return control_completion_t {410, "Active stream terminated. Remote Monitor and Remote Input remain connected."};
      default:
        return std::nullopt;
    }
  }

}  // namespace remote_session

namespace nvhttp {

  namespace {

    constexpr std::string_view nothing_to_resume = "No running game or retained Remote Monitor belongs to this caller";

    std::mutex actions_clock_mutex;
    remote_session_clock_t clock_source;  // guarded by actions_clock_mutex

    std::chrono::steady_clock::time_point now() {
      remote_session_clock_t clock;
      {
        std::lock_guard lock {actions_clock_mutex};
        clock = clock_source;
      }
      return clock ? clock() : std::chrono::steady_clock::now();
    }

    void put_status(pt::ptree &tree, int status, std::string_view message) {
      tree.put("root.<xmlattr>.status_code", status);
      tree.put("root.<xmlattr>.status_message", std::string {message});
    }

    void refuse(pt::ptree &tree, int status, std::string_view message) {
      tree.put("root.resume", 0);
      put_status(tree, status, message);
    }

    // The running application's start stamp, the generation a confirmation
    // is tied to; 0 when nothing runs.
    std::uint64_t generation_of(const proc::running_app_t &snapshot) {
      if (!snapshot.running) {
        return 0;
      }
      const auto stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(snapshot.launch_time.time_since_epoch()).count();
      return stamp < 0 ? 0 : static_cast<std::uint64_t>(stamp);
    }

    template<class Value>
    Value read_option(Value config::video_t::*member) {
      std::shared_lock lock {config::config_lock};
      return config::video.*member;
    }

    // Puts the runtime overrides a remote session replaced back when the
    // session was not admitted.
    class runtime_override_restore_guard {
    public:
      explicit runtime_override_restore_guard(config::vars_t saved):
          saved_ {std::move(saved)} {}

      ~runtime_override_restore_guard() {
        if (!applied || admitted) {
          return;
        }
        try {
          config::set_runtime_overrides(saved_);
          config::apply_config_when_idle();
        } catch (...) {
          QM_LOG(warning) << "Restoring the runtime overrides after a refused remote session failed.";
        }
      }

      runtime_override_restore_guard(const runtime_override_restore_guard &) = delete;
      runtime_override_restore_guard &operator=(const runtime_override_restore_guard &) = delete;

      bool applied = false;
      bool admitted = false;

    private:
      config::vars_t saved_;
    };

    // Ends a Remote Monitor claim of this request that will not be admitted.
    // The dispatcher holds the lifecycle gate here.
    void release_monitor_claim(const std::string &uuid, std::uint64_t owner, std::string_view reason) {
      release_remote_monitor(uuid, owner, reason);
      remote_ownership_release(uuid, remote_kind_monitor, owner);
      cleanup_private_display_if_idle();
    }

    // Remote Monitor (kind 2) or Remote Input (kind 1) session for the caller.
    void start_remote_session(launch_context_t &context, std::uint8_t session_kind) {
      auto &tree = context.reply.tree;
      const bool monitor = session_kind == remote_kind_monitor;
      const bool active = stream::any_session_active();
      const auto entry = proc::find_app_by_uuid("0", virtual_app_uuid(monitor ? 5 : 6));
      const auto caller = context.client;

      config::vars_t overrides;
      if (entry) {
        config::merge_overrides(overrides, entry->config_overrides);
      }
      config::merge_overrides(overrides, caller.config_overrides);
      if (active && !config::adapter_matches_pinned(overrides)) {
        refuse(tree, 400, "Another stream is active with a different capture adapter selection");
        return;
      }

      const auto saved = config::get_runtime_overrides();
      runtime_override_restore_guard restore {saved};
      if (!active) {
        try {
          config::set_runtime_overrides(overrides);
          restore.applied = true;
          config::apply_config_now();
        } catch (...) {
          config::set_runtime_overrides(saved);
          config::apply_config_now();
          restore.applied = false;
          throw;
        }
      }
      // The capture takes the encoder the start-up's probe finds: a session
      // asked for while it still runs waits for it, before it holds the
      // configuration and with the gate let go (a console save or request
      // meanwhile is not held up). After a refused Share dialog it asks once
      // more, as a launch does.
      if (!active) {
        std::unique_lock<std::mutex> no_gate;
        if (const int probed = launch_wait_for_running_probe(context.gate ? *context.gate : no_gate, context.session_lock); probed != 0) {
          refuse(tree, 503, launch_probe_failure_text(probed));
          return;
        }
        // Without a desktop session there is no compositor to own a display
        // in either: refused before anything is claimed, so the client's list
        // stays as it was.
        if (monitor && launch_nothing_to_capture()) {
          QM_LOG(error) << "Refusing the Remote Monitor session: " << launch_nothing_to_capture_text;
          refuse(tree, 503, launch_nothing_to_capture_text);
          return;
        }
        if (const int missing = monitor ? 0 : launch_missing_encoder(0); missing != 0) {
          QM_LOG(error) << "Refusing the Remote Input session: " << launch_probe_failure_text(missing);
          refuse(tree, 503, launch_probe_failure_text(missing));
          return;
        }
      }
      // Released before the guard restores (a hot apply locks exclusively).
      std::shared_lock config_shared {config::config_lock};
      if (!active) {
        config::pin_stream_adapter();
      }

      std::shared_ptr<rtsp_stream::launch_session_t> session;
      try {
        session = make_launch_session(false, !monitor, context.args, caller, std::pair {context.uuid, context.name}, context.request.get(),
                                      false);
      } catch (const std::logic_error &e) {
        QM_LOG(warning) << "Refusing remote session with a malformed parameter: " << e.what();
        refuse(tree, 400, missing_launch_parameter_text);
        return;
      }
      session->owner_id = session->id;
      const auto owner = session->owner_id;

      session->kind = session_kind;
      session->host_audio = monitor;
      session->continuous_audio = false;
      if (monitor) {
        session->display_power_lease = platf::display_power::acquire();
        if (!session->display_power_lease) {
          refuse(tree, 503, "The desktop display could not be woken for streaming");
          return;
        }
        const bool hdr_wanted = session->hdr_requested && !session->prefer_10bit_sdr && !session->hdr_forced_off;
        const auto mode = remote_monitor_mode_text(session->width, session->height, session->refresh_mhz);
        const auto prepared = prepare_remote_monitor(context.uuid, context.name, hdr_wanted, mode, owner);
        if (prepared.claimed) {
          remote_ownership_record(context.uuid, remote_kind_monitor, owner);
        }
        if (!prepared.ready || prepared.capture_target.empty()) {
          refuse(tree, prepared.retryable ? 503 : 500,
                 prepared.message.empty() ? std::string_view {"Remote Monitor exact capture target is not ready"} : std::string_view {prepared.message});
          return;
        }
        session->hdr_active = prepared.target_hdr_active;
        session->output_verified = true;
        if (hdr_wanted && !prepared.target_hdr_active) {
          session->hdr_forced_off = true;
        }
        session->capture_output_name = prepared.capture_target;
        QM_LOG(info) << "Remote Monitor exact capture target for client '" << context.uuid << "' is '" << prepared.capture_target << "'.";
      }

      stream::note_last_launch_id(session->launch_identifier);
      if (!client_authorization_current(session->unique_id, caller.perm)) {
        if (monitor) {
          release_monitor_claim(context.uuid, owner, "Paired client authorization revoked");
        }
        refuse(tree, 403, "Paired client authorization was revoked before stream admission");
        tree.put("root.gamesession", 0);
        return;
      }
      if (!rtsp_stream::queue_launch_session(session)) {
        if (monitor) {
          release_monitor_claim(context.uuid, owner, "RTSP admission rejected");
        }
        refuse(tree, 409, "RTSP pending session admission was rejected");
        return;
      }
      restore.admitted = true;
      if (!monitor) {
        remote_ownership_record(context.uuid, remote_kind_input, owner);
      }
      tree.put("root.<xmlattr>.status_code", 200);
      tree.put("root.sessionUrl0", session_url(*session, *context.request));
      tree.put("root.gamesession", 1);
    }

    void terminate_game(launch_context_t &context, const proc::running_app_t &snapshot, std::int32_t target_app_id,
                        std::uint64_t generation) {
      auto &tree = context.reply.tree;
      const auto &uuid = context.uuid;
      const bool owner = !snapshot.display_client_id.empty() && snapshot.display_client_id == uuid;
      if (owner || read_option(&config::video_t::remote_monitor_terminate_on_first_request)) {
        {
          std::lock_guard lock {terminate_confirmations_mutex};
          terminate_confirmations.erase(uuid);
        }
        QM_LOG(info) << "Terminate accepted on the first request for client " << uuid
                     << (owner ? " (active-game owner)." : " (configured first-request mode).");
      } else {
        const auto fields = uuid + " (app=" + std::to_string(target_app_id) + ", generation=" + std::to_string(generation) + ").";
        if (!confirm_terminate(uuid, generation, target_app_id, now())) {
          QM_LOG(info) << "Terminate confirmation armed for client " << fields;
          refuse(tree, 410,
                 "This will close the active stream but leave Remote Monitor and Remote Input connected. Launch Terminate again "
                 "within 60 seconds to confirm this was intentional.");
          tree.put("root.gamesession", 0);
          return;
        }
        QM_LOG(info) << "Terminate confirmation accepted for client " << fields;
      }
      const bool found = rtsp_stream::terminate_owned_sessions({}, 3, 0, false, false);
      remote_display_topology::coordinator_t::instance().release_idle_nodes();
      proc::proc.terminate(false, true, false, false);
      tree.put("root.resume", 0);
      tree.put("root.gamesession", 0);
      if (!found) {
        QM_LOG(info) << "Terminate found no active game transport; closed the paused configured application lifecycle.";
      }
      const auto completion = *remote_session::completion_for_action(4);
      put_status(tree, completion.status_code, completion.message);
    }

    void disconnect(launch_context_t &context, std::uint8_t kind, bool nothing_owned) {
      auto &tree = context.reply.tree;
      const auto completion = *remote_session::completion_for_action(kind);
      const auto finish = [&] {
        tree.put("root.resume", 0);
        put_status(tree, completion.status_code, completion.message);
        tree.put("root.gamesession", 0);
      };
      if (nothing_owned) {
        finish();
        return;
      }
      const std::uint8_t session_kind = kind == 3 ? remote_kind_input : remote_kind_monitor;
      const auto owner = remote_ownership_find(context.uuid, session_kind);
      if (!owner) {
        refuse(tree, 409, "Remote session generation is no longer owned by this caller");
        return;
      }
      rtsp_stream::terminate_owned_sessions(context.uuid, session_kind, *owner, true, false);
      if (kind == 2) {
        release_remote_monitor(context.uuid, *owner, "Disconnect Monitor");
      }
      remote_ownership_release(context.uuid, session_kind, *owner);
      if (kind == 2) {
        cleanup_private_display();
      }
      finish();
    }

  }  // namespace

  void set_remote_session_clock(remote_session_clock_t clock) {
    std::lock_guard lock {actions_clock_mutex};
    clock_source = std::move(clock);
  }

  std::string remote_monitor_mode_text(std::int32_t width, std::int32_t height, std::int32_t refresh) {
    const long long rate = refresh > 999 ? std::llround(refresh / 1000.0) : refresh;
    return std::to_string(width) + "x" + std::to_string(height) + "@" + std::to_string(rate);
  }

  remote_session_decision_t decide_remote_session_action(std::uint8_t kind, bool may_launch, bool may_view, std::uint8_t owned,
                                                         bool app_runs) {
    remote_session_decision_t decision;
    switch (kind) {
      case 1:
      case 7:
        if (may_view && owned == remote_kind_monitor) {
          decision.allowed = true;
          decision.resume_target = 2;
        } else if (may_view && app_runs) {
          decision.allowed = true;
          decision.resume_target = 3;
          decision.resume_game_now = true;
        }
        break;
      case 2:
        decision.allowed = may_launch && (owned == remote_kind_none || owned == remote_kind_monitor);
        decision.nothing_owned = owned == remote_kind_none;
        break;
      case 3:
        decision.allowed = may_launch && (owned == remote_kind_none || owned == remote_kind_input);
        decision.nothing_owned = owned == remote_kind_none;
        break;
      case 4:
        decision.allowed = may_launch && app_runs;
        decision.terminate = true;
        break;
      case 5:
        decision.allowed = may_launch && (owned == remote_kind_none || owned == remote_kind_monitor);
        break;
      case 6:
        decision.allowed = may_launch && owned == remote_kind_none;
        break;
      default:
        break;
    }
    if (!decision.allowed) {
      return {};
    }
    return decision;
  }

  void run_remote_session_action(launch_context_t &context, std::uint8_t kind, bool app_runs) {
    std::unique_lock session_lock {remote_session_mutex};
    context.session_lock = &session_lock;
    auto &tree = context.reply.tree;
    const auto snapshot = proc::proc.running_app_snapshot();
    const auto running = proc::find_app_by_id(context.running_app_id);
    const std::int32_t target_app_id = running ? app_id_of(*running) : 0;
    const auto generation = generation_of(snapshot);

    const bool may_launch = (context.client.perm & perm_launch) != 0;
    const bool may_view = (context.client.perm & perm_view) != 0;
    const auto owned = remote_ownership_state(context.uuid).kind;
    const auto decision = decide_remote_session_action(kind, may_launch, may_view, owned, app_runs);
    if (!decision.allowed) {
      refuse(tree, 409, "Remote session action conflicts with this client's current session state");
      return;
    }
    forget_app_replacement_confirmation(context.uuid);

    // What ends something takes the gate itself, and the resume its own
    // locks, which come before remote_session_mutex: it is let go for them
    // (admission keeps this request the only stream operation meanwhile).
    const bool takes_own_locks = kind == 2 || kind == 3 || kind == 4 || (decision.resume_game_now && context.running_app_id > 0);
    if (takes_own_locks) {
      session_lock.unlock();
      context.session_lock = nullptr;
    }
    if (decision.resume_game_now && context.running_app_id > 0) {
      std::unique_lock<std::mutex> no_gate;
      resume(context.host_audio, context.reply.disarm(), context.request, context.running_app_id, true, context.gate ? *context.gate : no_gate);
      return;
    }
    switch (kind) {
      case 4:
        terminate_game(context, snapshot, target_app_id, generation);
        return;
      case 2:
      case 3:
        disconnect(context, kind, decision.nothing_owned);
        return;
      case 1:
      case 7:
        if (decision.resume_target == 2 && remote_ownership_find(context.uuid, remote_kind_monitor)) {
          start_remote_session(context, remote_kind_monitor);
        } else {
          refuse(tree, 404, nothing_to_resume);
        }
        return;
      case 5:
        start_remote_session(context, remote_kind_monitor);
        return;
      case 6:
        start_remote_session(context, remote_kind_input);
        return;
      default:
        refuse(tree, 400, "Unsupported remote session control");
        return;
    }
  }

  bool check_app_replacement(launch_context_t &context, bool requested_found, std::int32_t requested_id) {
    auto &tree = context.reply.tree;
    const auto &uuid = context.uuid;
    if (remote_ownership_state(uuid).any_ownership) {
      forget_app_replacement_confirmation(uuid);
      refuse(tree, 409, "Remote Input or Remote Monitor is active; launch Terminate before starting a different app");
      return false;
    }
    if (!requested_found || requested_id <= 0) {
      refuse(tree, 404, "The requested replacement app was not found");
      return false;
    }
    if (read_option(&config::video_t::remote_monitor_confirm_app_replacement)) {
      const auto generation = generation_of(proc::proc.running_app_snapshot());
      const auto fields = uuid + " (running_app=" + std::to_string(context.running_app_id) + ", requested_app=" + std::to_string(requested_id) + ").";
      if (!confirm_app_replacement(uuid, generation, requested_id, now())) {
        QM_LOG(info) << "App replacement confirmation armed for client " << fields;
        refuse(tree, 410, "An app is already running. Launch this app again within 60 seconds to confirm that you want to close it.");
        tree.put("root.gamesession", 0);
        return false;
      }
      QM_LOG(info) << "App replacement confirmation accepted for client " << fields;
    } else {
      forget_app_replacement_confirmation(uuid);
    }
    QM_LOG(info) << "Replacing running app " << context.running_app_id << " with app " << requested_id << " at the request of paired client "
                 << uuid << ".";
    rtsp_stream::terminate_app_sessions(true);
    proc::proc.terminate(false, true, false, true);
    return true;
  }

}  // namespace nvhttp
