// /resume joins the running application with a new launch record; /cancel
// ends the running application together with every stream session.
#include "nvhttp/handlers.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include "config/hot_reload.h"
#include "config/records/config.h"
#include "config/runtime_overrides.h"
#include "config/session_activity.h"
#include "foundation/logging.h"
#include "foundation/net.h"
#include "integration/tray.h"
#include "nvhttp/admission.h"
#include "nvhttp/client_identity.h"
#include "nvhttp/launch.h"
#include "nvhttp/launch_record.h"
#include "nvhttp/private_display_compose.h"
#include "platform/linux/capture/platform_init.h"
#include "platform/linux/display/topology_coordinator.h"
#include "proc/proc.h"
#include "rtsp/rtsp.h"
#include "session/launch_session.h"
#include "session/remote_ownership.h"
#include "session/stream_lifecycle.h"
#include "stream/session.h"

namespace nvhttp {

  // Writes the /resume reply on every way out of the handler, then reverts
  // the display when the resume asked for it.
  class resume_reply_guard {
  public:
    resume_reply_guard(pt::ptree &tree, response_ptr response, const bool &revert_after_reply):
        tree_ {tree},
        response_ {std::move(response)},
        revert_after_reply_ {revert_after_reply} {}

    ~resume_reply_guard() {
      try {
        if (tree_.empty()) {
          QM_LOG(error) << "The resume reply tree is empty because an unexpected exception interrupted the handler; the client "
                           "will report malformed XML with a missing root element.";
        }
        write_xml_reply(tree_, response_);
        if (revert_after_reply_) {
          launch_display_backend().revert_now();
        }
      } catch (const std::exception &e) {
        QM_LOG(error) << "Resume reply failed: " << e.what();
      } catch (...) {
        QM_LOG(error) << "Resume reply failed with an unknown exception";
      }
    }

    resume_reply_guard(const resume_reply_guard &) = delete;
    resume_reply_guard &operator=(const resume_reply_guard &) = delete;

  private:
    pt::ptree &tree_;
    response_ptr response_;
    const bool &revert_after_reply_;
  };

  // Puts back the runtime overrides that were in force before this resume
  // installed its own, unless disarmed.
  class resume_override_restore_guard {
  public:
    resume_override_restore_guard(const bool &overrides_applied, config::vars_t saved):
        overrides_applied_ {overrides_applied},
        saved_ {std::move(saved)} {}

    ~resume_override_restore_guard() {
      if (!armed_ || !overrides_applied_) {
        return;
      }
      try {
        config::set_runtime_overrides(std::exchange(saved_, {}));
        config::apply_config_when_idle();
      } catch (const std::exception &e) {
        QM_LOG(error) << "Restoring the runtime overrides after a failed resume failed: " << e.what();
      } catch (...) {
        QM_LOG(error) << "Restoring the runtime overrides after a failed resume failed with an unknown exception";
      }
    }

    resume_override_restore_guard(const resume_override_restore_guard &) = delete;
    resume_override_restore_guard &operator=(const resume_override_restore_guard &) = delete;

    void disarm() { armed_ = false; }

  private:
    const bool &overrides_applied_;
    config::vars_t saved_;
    bool armed_ = true;
  };

  // A resume that fails before its stream starts: restores the private
  // display unless a stream runs or another client keeps a composed one.
  void abort_resume_display(const std::shared_ptr<rtsp_stream::launch_session_t> &session) {
    stream_lifecycle_users.fetch_add(1);
    struct leave_t {
      ~leave_t() { stream_lifecycle_users.fetch_sub(1); }
    } leave;
    if (stream::any_session_active() || !session || !session->private_display_requested) {
      return;
    }
    if (remote_display_topology::coordinator_t::instance().has_managed_clients()) {
      QM_LOG(info) << "Resume aborted while another managed display identity remains; preserving its composed topology.";
      return;
    }
    QM_LOG(info) << "Resume aborted before session start; restoring Linux private display state.";
    launch_display_backend().revert_now();
  }

  namespace {

    void refuse(pt::ptree &tree, const char *element, int status, const std::string &message) {
      tree.put(std::string {"root."} + element, 0);
      tree.put("root.<xmlattr>.status_code", status);
      tree.put("root.<xmlattr>.status_message", message);
    }

    // The displays the capture backend can capture now, asked as the resume
    // asks: only membership counts.
    bool capture_ready_output(const std::string &name) {
      const auto names = platf::display_names(platf::mem_type_e::unknown);
      return std::find(names.begin(), names.end(), name) != names.end();
    }

    // The output-name override alone, without the configured output name
    // it falls back to.
    std::optional<std::string> output_name_override() {
      const std::string configured = config::configured_output_name();
      auto effective = config::output_name();
      if (effective == configured) {
        return std::nullopt;
      }
      return effective;
    }

    // The caller holds config_lock shared.
    int encryption_mode_for_peer(const std::string &address_text) {
      boost::system::error_code ec;
      auto address = boost::asio::ip::make_address(address_text, ec);
      if (ec) {
        // No address to judge: the stricter of the two modes.
        return std::max(config::stream.lan_encryption_mode, config::stream.wan_encryption_mode);
      }
      return net::encryption_mode_for_address(address);
    }

    std::string connected_text(const std::string &name) {
      char text[256];
      std::snprintf(text, sizeof(text), "%s has connected to the session.", name.c_str());
      return text;
    }

  }  // namespace

  void resume(bool &host_audio, response_ptr response, request_ptr request, std::int32_t running_app_id, bool gamesession_key,
              std::unique_lock<std::mutex> &gate) {
    print_request(*request);
    pt::ptree tree;
    bool revert_after_reply = false;
    resume_reply_guard reply_guard {tree, response, revert_after_reply};

    const auto record = paired_client_for_request(*request);
    const auto identity = request_client_identity(*request, record);
    const auto &uuid = identity.first;
    if (!record || uuid.empty()) {
      refuse(tree, "resume", 403, "A paired TLS client identity is required");
      return;
    }
    const std::uint32_t perm = record->perm;
    if (!(perm & perm_view_any)) {
      log_permission_denied("ViewApp", "View stream", record, false);
      refuse(tree, "resume", 403, permission_denied_text(record, "View stream"));
      return;
    }
    if (running_app_id < 1) {
      refuse(tree, "resume", 503, "No running app to resume");
      return;
    }

    const auto args = request->parse_query_string();
    // The builder refuses a key it cannot use; so does the resume, up front.
    const bool audio_mode_given = args.find("localAudioPlayMode") != args.end();
    const auto audio_mode = audio_mode_given ? parse_query_number(query_param(args, "localAudioPlayMode")) : std::optional<std::int64_t> {0};
    if (!launch_key_params_valid(args, false) || !audio_mode) {
      refuse(tree, "resume", 400, "Missing a required resume parameter");
      return;
    }

    std::unique_lock launch_lock {launch_mutex};

    const bool stream_active = stream::any_session_active();
    const auto snapshot = proc::proc.running_app_snapshot();
    const bool foreign_owner = !snapshot.display_client_id.empty() && snapshot.display_client_id != uuid;

    bool join_existing = stream_active || foreign_owner;
    if (!stream_active) {
      if (auto retained = output_name_override(); retained && !retained->empty() && capture_ready_output(*retained)) {
        QM_LOG(info) << "Resume will join the capture-ready retained game output '" << *retained << "'.";
        join_existing = true;
      }
    }

    const auto running_app = proc::find_app_by_id(running_app_id);
    config::vars_t overrides;
    if (running_app) {
      config::merge_overrides(overrides, running_app->config_overrides);
    }
    config::merge_overrides(overrides, record->config_overrides);
    if (auto claimed = normalize_launch_uniqueid(query_param(args, "uniqueid", "")); !claimed.empty() && claimed != uuid) {
      QM_LOG(warning) << "Ignoring resume uniqueid for runtime overrides; TLS caller identity is authoritative.";
    }

    if (stream_active && !config::adapter_matches_pinned(overrides)) {
      QM_LOG(warning) << "Rejecting shared resume with a capture adapter selection that differs from the active stream.";
      refuse(tree, "resume", 400, "Another stream is active with a different capture adapter selection");
      return;
    }

    bool overrides_applied = false;
    resume_override_restore_guard restore_guard {overrides_applied, config::get_runtime_overrides()};
    if (!stream_active && !foreign_owner) {
      config::set_runtime_overrides(overrides);
      overrides_applied = true;
      config::apply_config_now();
    }

    bool input_only_mode;
    bool revert_on_disconnect;
    {
      std::shared_lock lock {config::config_lock};
      input_only_mode = config::input.enable_input_only_mode;
      revert_on_disconnect = config::video.dd.dd_config_revert_on_disconnect;
    }
    const bool input_only = input_only_mode && running_app_id == proc::input_only_app_id.load();
    const bool fresh_start = revert_on_disconnect && !stream_active && !join_existing && !input_only;
    if (fresh_start) {
      config::set_output_name_override(std::nullopt);
    }

    if (!stream_active) {
      if (audio_mode_given) {
        host_audio = *audio_mode != 0;
      }
      launch_display_backend().cancel_scheduled_revert();
    }
    std::shared_lock config_lock {config::config_lock};
    if (!stream_active) {
      config::pin_stream_adapter();
    }

    std::shared_ptr<rtsp_stream::launch_session_t> session;
    try {
      session = make_launch_session(host_audio, input_only, args, *record, identity, request.get(), true);
    } catch (const std::invalid_argument &e) {
      QM_LOG(warning) << "Resume parameter [" << e.what() << "] is not a number";
      refuse(tree, "resume", 400, "Missing a required resume parameter");
      return;
    }

    bool app_allows_commands;
    {
      std::lock_guard lock {proc::proc_mutex};
      app_allows_commands = proc::proc.running_allow_client_commands;
    }
    if (!app_allows_commands || !record->allow_client_commands) {
      session->client_do_commands.clear();
      session->client_undo_commands.clear();
    }

    if (session->app_id < 1 && running_app) {
      // The virtual screen and the render scale stay as the builder set
      // them; apply_app_settings takes neither.
      apply_app_settings(*session, *running_app);
      QM_LOG(debug) << "Resume request carried no app id; applying settings from running app [" << running_app->name << "] (id "
                    << running_app->id << ").";
    }

    if (join_existing) {
      session->always_use_virtual_display = false;
      session->virtual_display_choice.reset();
      session->private_display_requested = false;
      session->virtual_display_mode = 0;
      session->virtual_display_layout.reset();
      session->display_configuration_option.reset();
      session->output_name_override.reset();
      session->private_output_name.clear();
      session->launch_identifier = {};
      QM_LOG(info) << "Joining the running game's active capture output without preparing a per-client display.";
    }
    session->foreign_owner = foreign_owner;
    session->joined_running_stream = stream_active;

    // A client joining a game another client launched is tied to the
    // launching client's display; one resuming its own keeps its key.
    if (const auto owner = proc::proc.running_app_snapshot(); owner.display_generation != 0 && !owner.display_client_id.empty()) {
      session->display_identity = owner.display_client_id;
    } else {
      session->display_identity = session->unique_id;
    }

    auto &backend = launch_display_backend();
    platf::linux_display::prepare_result_t prepared;
    if (!join_existing) {
      prepared = backend.prepare_for_stream(*session, !stream_active, fresh_start);
      if (!prepared.message.empty()) {
        refuse(tree, "resume", 503, prepared.message);
        return;
      }
    }

    // The roll-back exit from here on: the desired display this record
    // created goes, then the private display is restored when nothing else
    // holds it.
    struct display_rollback_t {
      std::shared_ptr<rtsp_stream::launch_session_t> session;
      bool armed = true;

      ~display_rollback_t() {
        if (!armed) {
          return;
        }
        try {
          withdraw_launch_display(*session);
          abort_resume_display(session);
        } catch (const std::exception &e) {
          QM_LOG(error) << "Resume display roll-back failed: " << e.what();
        } catch (...) {
          QM_LOG(error) << "Resume display roll-back failed with an unknown exception";
        }
      }
    };

    // Declared before the roll-back so it runs after it.
    struct output_override_undo_t {
      bool installed = false;

      ~output_override_undo_t() {
        if (installed) {
          config::set_output_name_override(std::nullopt);
        }
      }
    } output_override_undo;

    display_rollback_t rollback {session};

    switch (launch_compose_private_display(session)) {
      case capacity_exhausted:
        refuse(tree, "resume", 409, "Remote display capacity is four paired-client identities");
        return;
      case failed:
        refuse(tree, "resume", 503, "Failed to compose the Linux private streaming displays");
        return;
      default:
        break;
    }

    if (!prepared.output_name.empty()) {
      config::set_output_name_override(prepared.output_name);
      output_override_undo.installed = true;
    }

    if (!stream_active) {
      const bool announced = session->private_display_requested ?
                               (session->recreate_virtual_display || session->topology_refresh || session->newly_desired) :
                               fresh_start;
      const display_configuration_request_t apply_request {0, session, session};
      if (announced) {
        const char *kind = fresh_start ? "normal start/resume" :
                           session->recreate_virtual_display ? "resume virtual-display recreation" :
                                                               "resume virtual-display refresh";
        QM_LOG(debug) << "Display helper: applying session display request on " << kind << " for client '" << session->paired_client_name << "'.";
        revert_after_reply = fresh_start || session->display_failed;
        if (!apply_stream_display_configuration(apply_request)) {
          QM_LOG(warning) << "Display helper: failed to apply display configuration; continuing with existing display.";
        }
      } else if (!apply_stream_display_configuration(apply_request)) {
        if (session->private_display_requested) {
          QM_LOG(error) << "Failed to activate the Linux private streaming display.";
          refuse(tree, "resume", 503, "Failed to activate the Linux private streaming display.");
          return;
        }
        QM_LOG(warning) << "Display helper: failed to apply display configuration; continuing with existing display.";
      }

      if (const int probed = launch_probe_encoders(gate, config_lock, &launch_lock, session->input_only); probed != 0 && !session->input_only) {
        refuse(tree, "resume", 503, launch_probe_failure_text(probed));
        return;
      }
    }

    if (!session->rtsp_cipher && encryption_mode_for_peer(request->remote.address) == 2) {
      QM_LOG(error) << "Rejecting client that cannot comply with mandatory encryption requirement";
      tree.put("root.<xmlattr>.status_code", 403);
      tree.put("root.<xmlattr>.status_message", "Encryption is mandatory for this host but unsupported by the client");
      tree.put("root.gamesession", 0);
      return;
    }

    tree.put("root.<xmlattr>.status_code", 200);
    tree.put("root.sessionUrl0", session_url(*session, *request));
    tree.put(gamesession_key ? "root.gamesession" : "root.resume", 1);
    tree.put("root.VirtualDisplayDriverReady", backend.capabilities().driver_ready);

    stream::note_last_launch_id(session->launch_identifier);

    const auto refuse_admission = [&](int status, const char *message) {
      tree.put("root.resume", 0);
      tree.put("root.gamesession", 0);
      tree.put("root.<xmlattr>.status_code", status);
      tree.put("root.<xmlattr>.status_message", message);
    };
    if (!client_authorization_current(session->unique_id, perm)) {
      refuse_admission(403, "Paired client authorization was revoked before stream admission");
      return;
    }
    if (!rtsp_stream::queue_launch_session(session)) {
      refuse_admission(409, "RTSP pending session admission was rejected");
      return;
    }

    rollback.armed = false;
    restore_guard.disarm();
    output_override_undo.installed = false;
    revert_after_reply = false;
    const auto client_name = session->paired_client_name;
    system_tray::post_notification([&](system_tray::tray_state_t &state) {
      state.icon = "veltra-tray";
      state.tooltip = "Quillmere";
      state.notification_icon = "veltra-tray";
      state.notification_title = "Client Connected";
      state.notification_text = connected_text(client_name);
      state.notification_callback = {};
    });
  }

  void cancel(response_ptr response, request_ptr request) {
    print_request(*request);
    pt::ptree tree;
    struct reply_t {
      pt::ptree &tree;
      response_ptr response;

      ~reply_t() { write_xml_reply(tree, response); }
    } reply {tree, std::move(response)};

    const auto record = paired_client_for_request(*request);
    const auto identity = request_client_identity(*request, record);
    const auto &uuid = identity.first;
    if (!record || uuid.empty()) {
      refuse(tree, "cancel", 403, "A paired TLS client identity is required");
      return;
    }
    if (!(record->perm & perm_launch)) {
      log_permission_denied("CancelApp", "Launch applications", record, false);
      refuse(tree, "cancel", 403, permission_denied_text(record, "Launch applications"));
      return;
    }
    if (proc::proc.running() <= 0) {
      tree.put("root.cancel", 1);
      tree.put("root.<xmlattr>.status_code", 200);
      return;
    }

    // While someone holds Remote Input or Remote Monitor, only the client
    // that launched the game may end it.
    const auto snapshot = proc::proc.running_app_snapshot();
    if (remote_ownership_state(uuid).any_ownership && uuid != snapshot.display_client_id) {
      refuse(tree, "cancel", 403,
             "Only the configured running-game owner may cancel this game while Remote Input or Remote Monitor is active");
      return;
    }

    forget_app_replacement_confirmation(uuid);
    tree.put("root.cancel", 1);
    tree.put("root.<xmlattr>.status_code", 200);
    rtsp_stream::stop_sessions(true, false);
    proc::proc.terminate(false, true, false, false);
    cleanup_private_display();
  }

}  // namespace nvhttp
