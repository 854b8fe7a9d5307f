// /launch: the entry checks, the ordinary application launch with its
// roll-back on every failure, and the display steps /resume shares.
#include "nvhttp/launch.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <utility>

#include "config/hot_reload.h"
#include "config/records/config.h"
#include "config/runtime_overrides.h"
#include "config/session_activity.h"
#include "foundation/logging.h"
#include "foundation/net.h"
#include "integration/tray.h"
#include "nvhttp/admission.h"
#include "nvhttp/client_identity.h"
#include "nvhttp/handlers.h"
#include "nvhttp/launch_record.h"
#include "nvhttp/remote_session_actions.h"
#include "nvhttp/virtual_apps.h"
#include "platform/linux/capture/portal.h"
#include "platform/linux/display/private_display.h"
#include "platform/linux/display/topology_coordinator.h"
#include "proc/proc.h"
#include "rtsp/rtsp.h"
#include "session/launch_session.h"
#include "session/remote_ownership.h"
#include "stream/session.h"
#include "video/video.h"

namespace nvhttp {

  std::mutex launch_mutex;
  std::mutex remote_session_mutex;

  namespace {

    std::mutex services_mutex;
    launch_services_t services;  // guarded by services_mutex

    launch_services_t installed_services() {
      std::lock_guard lock {services_mutex};
      return services;
    }

    // Everything a failed launch must undo once it has touched it, undone
    // in this order when the request ends: the displays, the shared
    // configuration lock, the runtime overrides, the launch lock.
    struct launch_cleanup_t {
      std::unique_lock<std::mutex> launch_lock;
      std::shared_lock<std::shared_mutex> config_shared;
      std::shared_ptr<rtsp_stream::launch_session_t> session;
      bool abort_armed = false;
      bool overrides_applied = false;
      bool admitted = false;

      launch_cleanup_t() = default;
      launch_cleanup_t(const launch_cleanup_t &) = delete;
      launch_cleanup_t &operator=(const launch_cleanup_t &) = delete;

      ~launch_cleanup_t() {
        try {
          if (abort_armed && !admitted && session) {
            withdraw_launch_display(*session);
            abort_launch_display(*session);
          }
        } catch (const std::exception &e) {
          QM_LOG(warning) << "Launch display roll-back failed: " << e.what();
        } catch (...) {
          QM_LOG(warning) << "Launch display roll-back failed with an unknown exception.";
        }
        if (config_shared.owns_lock()) {
          config_shared.unlock();
        }
        if (overrides_applied && !admitted) {
          try {
            config::clear_runtime_overrides();
            config::apply_config_when_idle();
          } catch (...) {
            QM_LOG(warning) << "Restoring the configuration after a failed launch failed.";
          }
        }
        if (launch_lock.owns_lock()) {
          launch_lock.unlock();
        }
      }
    };

    void refuse(pt::ptree &tree, int status, std::string_view message) {
      tree.put("root.resume", 0);
      tree.put("root.<xmlattr>.status_code", status);
      tree.put("root.<xmlattr>.status_message", std::string {message});
    }

    void fail(pt::ptree &tree, int status, std::string_view message) {
      tree.put("root.<xmlattr>.status_code", status);
      tree.put("root.<xmlattr>.status_message", std::string {message});
      tree.put("root.gamesession", 0);
    }

    // Presence first, in the order the client is told about; then the form
    // of the values the launch converts, so a malformed one gets the same
    // answer instead of failing half-way through the launch.
    bool launch_parameters_present(const http::server::ci_multimap_t &args) {
      for (const char *name : {"rikey", "rikeyid", "localAudioPlayMode"}) {
        if (args.find(name) == args.end()) {
          return false;
        }
      }
      return args.find("appid") != args.end() || args.find("appuuid") != args.end();
    }

    std::optional<std::int32_t> query_int32(const http::server::ci_multimap_t &args, std::string_view name, std::string_view fallback) {
      const auto value = parse_query_number(query_param(args, name, fallback));
      if (!value || *value < std::numeric_limits<std::int32_t>::min() || *value > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
      }
      return static_cast<std::int32_t>(*value);
    }

    std::string running_app_uuid() {
      std::lock_guard lock {proc::proc_mutex};
      return proc::proc.running_app_id.load() > 0 ? proc::proc.running_app.uuid : std::string {};
    }

    // A thrown failure of the display side (a malformed reply of the
    // desktop included) counts as a failed step, never as a lost reply.
    private_display_result_e compose_checked(const std::shared_ptr<rtsp_stream::launch_session_t> &session) {
      try {
        return launch_compose_private_display(session);
      } catch (const std::exception &e) {
        QM_LOG(error) << "Private display composition failed: " << e.what();
      } catch (...) {
        QM_LOG(error) << "Private display composition failed with an unknown exception.";
      }
      return private_display_result_e::failed;
    }

    bool apply_checked(const display_configuration_request_t &request) {
      try {
        return apply_stream_display_configuration(request);
      } catch (const std::exception &e) {
        QM_LOG(error) << "Display configuration failed: " << e.what();
      } catch (...) {
        QM_LOG(error) << "Display configuration failed with an unknown exception.";
      }
      return false;
    }

  }  // namespace

  void set_launch_services(launch_services_t replacement) {
    std::lock_guard lock {services_mutex};
    services = std::move(replacement);
  }

  platf::linux_display::backend_t &launch_display_backend() {
    auto installed = installed_services();
    return installed.display_backend ? installed.display_backend() : platf::linux_display::active_backend();
  }

  private_display_result_e launch_compose_private_display(const std::shared_ptr<rtsp_stream::launch_session_t> &session) {
    auto installed = installed_services();
    return installed.compose_private_display ? installed.compose_private_display(session) : compose_private_display(session);
  }

  namespace {

    constexpr auto probe_wait_step = std::chrono::milliseconds {250};

    // Waits for the background probe, whose first wait gave `result`, as
    // long as it makes progress and launch_probe_wait for the portal's user;
    // the refusal's line unless `quiet`.
    std::optional<int> wait_for_probe(std::optional<int> result, bool quiet) {
      std::chrono::milliseconds on_user {0};
      std::chrono::milliseconds waited {0};
      while (!result && on_user < launch_probe_wait && waited < launch_probe_limit) {
        waited += probe_wait_step;
        if (portal::waiting_for_user()) {
          on_user += probe_wait_step;
        }
        result = video::wait_for_probe_within(probe_wait_step);
      }
      if (!result && !quiet) {
        QM_LOG(error) << "Refusing the stream: the encoder probe did not finish within "
                      << std::chrono::duration_cast<std::chrono::seconds>(waited + probe_wait_step).count()
                      << " s (is a screen-sharing dialog on the host's desktop still unanswered?)";
      }
      return result;
    }

  }  // namespace

  int launch_probe_encoders(bool quiet) {
    auto installed = installed_services();
    if (installed.probe_encoders) {
      return installed.probe_encoders();
    }
    // A refusal ended the probes that came before: this launch asks once.
    portal::ask_again();
    // On the background probe's thread, where the start-up's probe may
    // already wait for the portal's user.
    const auto result = wait_for_probe(video::probe_encoders_within(probe_wait_step), quiet);
    if (!result) {
      return launch_probe_pending;
    }
    if (*result != 0 && portal::share_refused()) {
      if (!quiet) {
        QM_LOG(error) << "Refusing the stream: screen sharing was refused on the host's desktop";
      }
      return launch_probe_refused;
    }
    return *result == 0 ? 0 : -1;
  }

  int launch_probe_encoders(std::unique_lock<std::mutex> &gate, std::shared_lock<std::shared_mutex> &config_shared,
                            std::unique_lock<std::mutex> *after_gate, bool quiet) {
    int result = -1;
    without_stream_locks(
      gate, &config_shared,
      [&] {
        result = launch_probe_encoders(quiet);
      },
      after_gate);
    return result;
  }

  std::string display_share_refusal() {
    // Only said: the stream or Remote session that needs the displays next
    // asks once more itself.
    return portal::share_refused() ? console_share_refused_text : std::string {};
  }

  const char *launch_probe_failure_text(int probed) {
    switch (probed) {
      case launch_probe_pending:
        return launch_probe_pending_text;
      case launch_probe_refused:
        return launch_probe_refused_text;
      default:
        return launch_nothing_to_capture() ? launch_nothing_to_capture_text : "Failed to initialize a video encoder on the selected adapter.";
    }
  }

  bool launch_nothing_to_capture() {
    return !installed_services().probe_encoders && video::nothing_to_capture();
  }

  int launch_missing_encoder(int probed) {
    if (installed_services().probe_encoders) {
      return probed;
    }
    if (video::chosen_encoder.load() != nullptr) {
      return 0;
    }
    return probed != 0 ? probed : -1;
  }

  int launch_wait_for_running_probe(std::unique_lock<std::mutex> &gate, std::unique_lock<std::mutex> *after_gate) {
    if (installed_services().probe_encoders) {
      return 0;
    }
    int result = 0;
    without_stream_locks(gate, nullptr, [&] {
      if (portal::share_refused()) {
        // Nobody is asked until someone asks again: this session asks once,
        // as a launch does.
        if (const int probed = launch_probe_encoders(false); probed == launch_probe_pending || probed == launch_probe_refused) {
          result = probed;
        }
      } else if (!wait_for_probe(video::wait_for_probe_within(probe_wait_step), false)) {
        result = launch_probe_pending;
      }
    }, after_gate);
    return result;
  }

  launch_reply_guard::launch_reply_guard(response_ptr response):
      response_ {std::move(response)} {}

  launch_reply_guard::~launch_reply_guard() {
    if (!response_) {
      return;
    }
    try {
      write_xml_reply(tree, response_);
      if (revert_after_reply) {
        launch_display_backend().revert_now();
      }
    } catch (const std::exception &e) {
      QM_LOG(error) << "Writing the launch reply failed: " << e.what();
    } catch (...) {
      QM_LOG(error) << "Writing the launch reply failed with an unknown exception.";
    }
  }

  response_ptr launch_reply_guard::disarm() {
    revert_after_reply = false;
    return std::move(response_);
  }

  bool apply_stream_display_configuration(const display_configuration_request_t &request) {
    if (request.kind == 2) {
      return launch_display_backend().revert_now();
    }
    if (!request.target) {
      return request.kind == 0;
    }
    if (!request.configuration) {
      return false;
    }
    return launch_display_backend().apply_output_configuration(*request.target);
  }

  void withdraw_launch_display(const rtsp_stream::launch_session_t &session) {
    const auto &key = session.display_identity.empty() ? session.unique_id : session.display_identity;
    if (!session.newly_desired) {
      return;
    }
    auto &coordinator = remote_display_topology::coordinator_t::instance();
    const bool withdrawn = coordinator.withdraw_desired(key, session.desired_generation);
    const auto leased = coordinator.leased_client_ids();
    if (!withdrawn || !coordinator.republish_modes()) {
      return;
    }
    if (std::find(leased.begin(), leased.end(), key) == leased.end()) {
      platf::linux_private_display::release_client_output(key);
    }
  }

  void abort_launch_display(const rtsp_stream::launch_session_t &session) {
    if (stream::any_session_active() || !session.private_display_requested) {
      return;
    }
    if (!remote_display_topology::coordinator_t::instance().active_client_ids().empty()) {
      QM_LOG(info) << "Launch aborted while another managed display identity remains; preserving its composed topology.";
      return;
    }
    QM_LOG(info) << "Launch aborted before session start; restoring Linux private display state.";
    launch_display_backend().revert_now();
  }

  void mark_input_only_app_running() {
    proc::proc.running_app_id.exchange(proc::input_only_app_id.load());
    {
      std::lock_guard lock {proc::proc_mutex};
      proc::proc.running_app_name = "Remote Input";
      proc::proc.running_app.name = "Remote Input";
      proc::proc.running_app.uuid = std::string {remote_input_app_uuid};
      proc::proc.running_app.allow_client_commands = false;
      proc::proc.running_allow_client_commands = false;
      // Ends when its last client leaves; no process tree to watch.
      proc::proc.running_app.terminate_on_pause = true;
      proc::proc.placebo = true;
    }
    system_tray::show_streaming_started("Remote Input");
  }

  std::optional<crypto::named_cert_t> find_paired_client(std::string_view uuid) {
    if (uuid.empty()) {
      return std::nullopt;
    }
    std::lock_guard lock {client_store_mutex};
    for (const auto &record : client_store.named_devices) {
      if (record && record->uuid == uuid) {
        return *record;
      }
    }
    return std::nullopt;
  }

  std::string session_url(const rtsp_stream::launch_session_t &session, const http::server::request_t &request) {
    std::string host = request.local.address;
    constexpr std::string_view mapped = "::ffff:";
    if (host.size() > mapped.size() && host.compare(0, mapped.size(), mapped) == 0 && host.find('.') != std::string::npos) {
      host.erase(0, mapped.size());
    }
    if (const auto zone = host.find('%'); zone != std::string::npos) {
      host.erase(zone);
    }
    // A URL's host part keeps an IPv6 address apart from the port.
    if (host.find(':') != std::string::npos) {
      host = "[" + host + "]";
    }
    return session.url_scheme + host + ":" + std::to_string(net::map_port(net::port_rtsp));
  }

  void launch(bool &host_audio, response_ptr response, request_ptr request, std::int32_t running_app_id, std::unique_lock<std::mutex> &gate) {
    print_request(*request);
    launch_reply_guard reply {std::move(response)};
    auto &tree = reply.tree;
    const auto args = request->parse_query_string();

    // Parameters.
    const auto appid_text = query_param(args, "appid", "0");
    const auto appuuid = query_param(args, "appuuid", "");
    std::int32_t named_id = 0;
    std::int32_t local_audio = 0;
    {
      const bool present = launch_parameters_present(args) && launch_key_params_valid(args, false);
      const auto id = query_int32(args, "appid", "0");
      const auto audio = query_int32(args, "localAudioPlayMode", "0");
      if (!present || !id || !audio) {
        refuse(tree, 400, missing_launch_parameter_text);
        return;
      }
      named_id = *id;
      local_audio = *audio;
    }

    // Caller.
    auto client = paired_client_for_request(*request);
    auto [uuid, name] = request_client_identity(*request, client);
    if (!client || uuid.empty()) {
      refuse(tree, 403, "A paired TLS client identity is required");
      return;
    }
    const auto perm = client->perm;
    launch_context_t context {host_audio, request, reply, running_app_id, args, *client, uuid, name, &gate};

    // Virtual actions and the running application's own entries.
    const auto kind = virtual_app_kind(named_id, appuuid);
    if (kind >= 1 && kind <= 7) {
      run_remote_session_action(context, kind, running_app_id > 0);
      return;
    }
    if (running_app_id > 0) {
      if (named_id == running_app_alias_id(running_app_id)) {
        run_remote_session_action(context, 7, true);
        return;
      }
      if (const auto running = proc::find_app_by_id(running_app_id)) {
        const bool named = appuuid.empty() ? named_id == app_id_of(*running) : appuuid == running->uuid;
        if (named) {
          forget_app_replacement_confirmation(uuid);
          resume(host_audio, reply.disarm(), request, running_app_id, true, gate);
          return;
        }
      }
    }

    launch_cleanup_t cleanup;
    cleanup.launch_lock = std::unique_lock {launch_mutex};
    const auto app = proc::find_app_by_uuid(appid_text, appuuid);
    const std::int32_t requested_id = app ? app_id_of(*app) : named_id;
    const auto running_uuid = running_app_uuid();

    bool input_only_mode;
    {
      std::shared_lock lock {config::config_lock};
      input_only_mode = config::input.enable_input_only_mode;
    }
    const auto input_only_id = proc::input_only_app_id.load();
    const auto terminate_id = proc::terminate_app_id.load();
    const bool input_only = input_only_mode && ((input_only_id > 0 && requested_id == input_only_id) || appuuid == remote_input_app_uuid);

    QM_LOG(verbose) << "Launching app [" << escape_for_log(appid_text) << "] with UUID [" << escape_for_log(appuuid) << "]";

    // Permission, then what the request asks of the running application.
    const bool app_runs = running_app_id > 0;
    const bool joins = app_runs && (requested_id == running_app_id || (!appuuid.empty() && appuuid == running_uuid));
    const auto deny = [&](std::string_view permission) {
      log_permission_denied("LaunchApp", permission, client, false);
      refuse(tree, 403, permission_denied_text(client, permission));
    };
    bool decide_target = true;
    if (!app_runs || (appuuid == terminate_app_uuid && requested_id == terminate_id)) {
      if (!(perm & perm_launch)) {
        deny("Launch applications");
        return;
      }
      decide_target = !input_only;
    } else if (input_only || joins) {
      if (!(perm & perm_view_any)) {
        deny("View stream");
        return;
      }
      decide_target = !input_only;
    } else if (!(perm & perm_launch)) {
      deny("Launch applications");
      return;
    }
    if (decide_target) {
      if ((terminate_id > 0 && requested_id == terminate_id) || appuuid == terminate_app_uuid) {
        proc::proc.terminate(false, true, false, true);
        refuse(tree, 410, "App terminated.");
        return;
      }
      const bool proceeds = !app_runs || (input_only_id > 0 && running_app_id == input_only_id) ||
                            ((requested_id <= 0 || requested_id == running_app_id) && (appuuid.empty() || appuuid == running_uuid));
      if (!proceeds && !check_app_replacement(context, app.has_value(), requested_id)) {
        return;
      }
    }

    host_audio = local_audio != 0;

    // Runtime overrides: the application's, then the client's.
    const bool stream_active = stream::any_session_active();
    const bool may_apply = !stream_active && proc::proc.running_app_id.load() <= 0;
    config::vars_t overrides;
    if (app) {
      config::merge_overrides(overrides, app->config_overrides);
    }
    config::merge_overrides(overrides, client->config_overrides);
    if (const auto claimed = normalize_launch_uniqueid(query_param(args, "uniqueid", "")); !claimed.empty() && claimed != uuid) {
      QM_LOG(warning) << "Ignoring launch uniqueid for runtime overrides; TLS caller identity is authoritative.";
    }
    if (may_apply) {
      try {
        config::set_runtime_overrides(overrides);
        cleanup.overrides_applied = true;
        config::apply_config_now();
      } catch (...) {
        config::clear_runtime_overrides();
        config::apply_config_now();
        cleanup.overrides_applied = true;
      }
      cleanup.config_shared = std::shared_lock {config::config_lock};
      config::pin_stream_adapter();
    } else {
      if (!config::adapter_matches_pinned(overrides)) {
        QM_LOG(warning) << "Rejecting shared launch with a capture adapter selection that differs from the active stream.";
        refuse(tree, 400, "Another stream is active with a different capture adapter selection");
        return;
      }
      QM_LOG(debug) << "Launch while an RTSP/WebRTC session is already active; preserving current runtime overrides.";
      cleanup.config_shared = std::shared_lock {config::config_lock};
    }

    std::shared_ptr<rtsp_stream::launch_session_t> session;
    try {
      session = make_launch_session(host_audio, input_only, args, *client, std::pair {uuid, name}, request.get(), true);
    } catch (const std::logic_error &e) {
      QM_LOG(warning) << "Refusing launch with a malformed parameter: " << e.what();
      refuse(tree, 400, missing_launch_parameter_text);
      return;
    }
    cleanup.session = session;

    // Displays.
    auto &backend = launch_display_backend();
    const bool first_stream = !stream::any_session_active();
    if (first_stream) {
      config::set_output_name_override(std::nullopt);
      backend.cancel_scheduled_revert();
    }
    platf::linux_display::prepare_result_t prepared;
    if (!session->input_only) {
      prepared = backend.prepare_for_stream(*session, first_stream, true);
      if (!prepared.message.empty()) {
        fail(tree, 503, prepared.message);
        return;
      }
    }
    cleanup.abort_armed = true;
    if (!session->input_only) {
      switch (compose_checked(session)) {
        case private_display_result_e::capacity_exhausted:
          fail(tree, 409, "Remote display capacity is four paired-client identities");
          return;
        case private_display_result_e::failed:
          fail(tree, 503, "Failed to compose the Linux private streaming displays");
          return;
        default:
          break;
      }
      if (!prepared.output_name.empty()) {
        config::set_output_name_override(prepared.output_name);
      }
    }
    if (first_stream && !session->input_only) {
      reply.revert_after_reply = true;
      if (!apply_checked({0, session, session})) {
        if (session->private_display_requested) {
          QM_LOG(error) << "Failed to activate the Linux private streaming display.";
          fail(tree, 503, "Failed to activate the Linux private streaming display.");
          return;
        }
        QM_LOG(warning) << "Display helper: failed to apply display configuration; continuing with existing display.";
      }
      if (const int probed = launch_probe_encoders(gate, cleanup.config_shared, &cleanup.launch_lock); probed != 0) {
        if (probed != launch_probe_pending && probed != launch_probe_refused) {
          QM_LOG(error) << "Refusing the stream: " << launch_probe_failure_text(probed);
        }
        fail(tree, 503, launch_probe_failure_text(probed));
        return;
      }
    }

    // The application: input only, the running one, or a new start.
    const bool active_now = stream::any_session_active();
    bool started_here = false;
    if (session->input_only) {
      QM_LOG(info) << "Launching input only session...";
      session->client_do_commands.clear();
      session->client_undo_commands.clear();
      if (!active_now) {
        const int probed = launch_probe_encoders(gate, cleanup.config_shared, &cleanup.launch_lock, true);
        if (const int missing = launch_missing_encoder(probed); missing != 0) {
          QM_LOG(error) << "Refusing the input-only stream: " << launch_probe_failure_text(missing);
          fail(tree, 503, launch_probe_failure_text(missing));
          return;
        }
        if (running_app_id <= 0) {
          mark_input_only_app_running();
          started_here = true;
        }
      }
    } else if (requested_id <= 0 && appuuid.empty()) {
      fail(tree, 403, "How did you get here?");
      return;
    } else if (requested_id == running_app_id || (!appuuid.empty() && appuuid == running_uuid)) {
      bool allows_commands;
      std::string running_name;
      {
        std::lock_guard lock {proc::proc_mutex};
        allows_commands = proc::proc.running_allow_client_commands;
        running_name = proc::proc.running_app_name;
      }
      QM_LOG(debug) << "Resuming app [" << running_name << "] from launch app path...";
      if (!(allows_commands && client->allow_client_commands)) {
        session->client_do_commands.clear();
        session->client_undo_commands.clear();
      }
      if (input_only_id > 0 && running_app_id == input_only_id) {
        session->input_only = true;
      }
    } else if (!app) {
      QM_LOG(error) << "Couldn't find app with ID [" << escape_for_log(appid_text) << "] or UUID [" << escape_for_log(appuuid) << "]";
      fail(tree, 404, "Cannot find requested application");
      return;
    } else {
      if (!(app->allow_client_commands && client->allow_client_commands)) {
        session->client_do_commands.clear();
        session->client_undo_commands.clear();
      }
      // The prepare commands may run for seconds: a console request, a save
      // or a teardown meanwhile does not wait for them. What starts, and for
      // whom, is told to a launch meanwhile and shown on the console.
      single_flight::note_launch(app->uuid, app->name, client->name.empty() ? name : client->name);
      std::int32_t status = 0;
      std::string failure;
      without_stream_locks(
        gate, &cleanup.config_shared,
        [&] {
          status = proc::proc.launch_app(*app, session, &failure);
        },
        &cleanup.launch_lock);
      if (status != 0) {
        // An end from the host (Close, unpair, restart, quit) is said as such;
        // another failure with the runner's reason (the program, never its
        // whole line).
        fail(tree, status,
             status == 503                      ? "Failed to initialize video capture/encoding. Is a display connected and turned on?" :
             failure == proc::launch_ended_text ? proc::launch_ended_text :
             failure == proc::app_closing_text  ? proc::app_closing_text :
             failure.empty()                    ? "Failed to start the specified application" :
                                                  "Failed to start the specified application: " + failure);
        return;
      }
      started_here = true;
    }

    // Reply, then admission.
    tree.put("root.<xmlattr>.status_code", 200);
    tree.put("root.sessionUrl0", session_url(*session, *request));
    tree.put("root.gamesession", 1);
    tree.put("root.VirtualDisplayDriverReady", backend.capabilities().driver_ready ? "true" : "false");
    stream::note_last_launch_id(session->launch_identifier);

    // Only what this request started is ended: a re-joined application may
    // be another client's running game.
    // The locks go first, the last taken first: the end runs undo commands,
    // which hold neither config_lock nor the gate, and the end's own locks
    // are never taken under the launch's. The end stands in for the gate's
    // holder, as the launch's own end after a failed command does: this
    // launch's stream was never admitted.
    const auto end_started = [&] {
      if (started_here) {
        if (cleanup.config_shared.owns_lock()) {
          cleanup.config_shared.unlock();
        }
        if (cleanup.launch_lock.owns_lock()) {
          cleanup.launch_lock.unlock();
        }
        if (gate.owns_lock()) {
          gate.unlock();
        }
        proc::proc.terminate(false, true, false, true);
        // The roll-back of the displays below runs under the gate again.
        gate = acquire_stream_lifecycle_gate();
      }
    };
    if (!client_authorization_current(session->unique_id, perm)) {
      end_started();
      tree.put("root.resume", 0);
      fail(tree, 403, "Paired client authorization was revoked before stream admission");
      return;
    }
    if (!rtsp_stream::queue_launch_session(session)) {
      end_started();
      fail(tree, 409, "RTSP pending session admission was rejected");
      return;
    }
    cleanup.admitted = true;
    reply.revert_after_reply = false;
  }

}  // namespace nvhttp
