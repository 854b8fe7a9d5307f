// The console's paired-client endpoints.
#include "confighttp/client_endpoints.h"

#include <chrono>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <thread>

#include "config/records/config.h"
#include "config/records/overrides.h"
#include "confighttp/auth.h"
#include "confighttp/detail/entry_checks.h"
#include "confighttp/detail/text.h"
#include "foundation/logging.h"
#include "nvhttp/admission.h"
#include "nvhttp/cert_gate.h"
#include "nvhttp/client_management.h"
#include "nvhttp/launch_record.h"
#include "nvhttp/pairing_state.h"
#include "platform/linux/display/topology_coordinator.h"
#include "proc/proc.h"
#include "rtsp/rtsp.h"
#include "session/remote_ownership.h"
#include "session/stream_lifecycle.h"
#include "stream/broadcast.h"
#include "stream/control_server.h"
#include "stream/session.h"

namespace confighttp {

  namespace {

    using json = nlohmann::json;

    constexpr std::size_t max_client_name_bytes = 1024;

    std::string trim_text(const std::string &text) {
      constexpr const char *blanks = " \t\n\v\f\r";
      const auto first = text.find_first_not_of(blanks);
      if (first == std::string::npos) {
        return {};
      }
      return text.substr(first, text.find_last_not_of(blanks) - first + 1);
    }

    std::uint32_t read_permission_mask(const json &value) {
      if (value.is_boolean()) {
        return value.get<bool>() ? 1u : 0u;
      }
      if (value.is_number_unsigned()) {
        return static_cast<std::uint32_t>(value.get<std::uint64_t>());
      }
      if (value.is_number_integer()) {
        return static_cast<std::uint32_t>(value.get<std::int64_t>());
      }
      if (value.is_number_float()) {
        const double number = std::trunc(value.get<double>());
        return std::isfinite(number) && number >= 0 && number < 4294967296.0 ? static_cast<std::uint32_t>(number) : 0u;
      }
      throw std::invalid_argument(std::string {"[json.exception.type_error.302] type must be number, but is "} + value.type_name());
    }

    bool read_lenient_bool(const json &body, const char *key) {
      auto it = body.find(key);
      if (it == body.end() || it->is_null() || it->is_array() || it->is_object()) {
        return false;
      }
      if (it->is_string()) {
        const auto text = detail::lower_ascii(it->get<std::string>());
        return text == "true" || text == "1" || text == "yes";
      }
      return it->get<bool>();  // a number ends the request with the type error
    }

    std::unordered_map<std::string, std::string> read_overrides(const json &object) {
      std::unordered_map<std::string, std::string> overrides;
      for (const auto &[raw_key, value] : object.items()) {
        const std::string key = raw_key == "nvenc_force_split_encode" ? "nvenc_split_encode" : raw_key;
        if (key.empty() || value.is_null()) {
          continue;
        }
        overrides[key] = value.is_string() ? value.get<std::string>() : value.dump();
      }
      return overrides;
    }

    // The stream session of the client (by client identity or session uuid).
    std::shared_ptr<stream::session_t> find_client_session(const std::string &uuid) {
      for (auto &session : rtsp_stream::registered_sessions()) {
        std::lock_guard info {session->info_mutex};
        if (session->client_id == uuid || session->uuid == uuid) {
          return session;
        }
      }
      return nullptr;
    }

    // The running stream follows the new mask at once; without view or
    // launch it ends, and only the caller that stops it tells the client.
    void apply_mask_to_stream(const std::string &uuid, std::uint32_t mask, const std::string &name) {
      const auto session = find_client_session(uuid);
      if (!session) {
        return;
      }
      session->client_permissions.store(mask);
      std::string device;
      {
        std::lock_guard info {session->info_mutex};
        device = session->client_name;
      }
      if (mask & view_permission_bits) {
        QM_LOG(debug) << "Session: Permission updated for [" << escape_for_log(device) << "]";
        if (device != name) {
          QM_LOG(debug) << "Session: Device name changed from [" << escape_for_log(device) << "] to [" << escape_for_log(name) << "]";
          std::lock_guard info {session->info_mutex};
          session->client_name = name;
        }
        return;
      }
      QM_LOG(debug) << "Session: View permission revoked for [" << escape_for_log(device) << "], disconnecting...";
      // No operation enters the starting state today; the wait is bounded all
      // the same so that a stuck session cannot hold the console.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds {10};
      while (session->state.load() == static_cast<int>(stream::session::state_e::STARTING) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds {1});
      }
      // The control thread tells the client as it lets the session go, and
      // then ends the session's control.
      stream::stop_with_termination(*session);
    }

    // The entry checks and the body's "uuid" (empty when absent); nothing
    // when a check or the body refused the request (it has been answered).
    std::optional<std::string> admitted_body_uuid(const response_ptr &response, const request_ptr &request, const char *handler) {
      if (!detail::json_request_admitted(response, request)) {
        return std::nullopt;
      }
      try {
        return json::parse(request->body).value("uuid", std::string {});
      } catch (const std::exception &e) {
        QM_LOG(warning) << handler << ": " << e.what();
        bad_request(response, e.what());
        return std::nullopt;
      }
    }

  }  // namespace

  client_update_t read_client_update(const json &body) {
    client_update_t update;
    update.uuid = body.value("uuid", std::string {});
    if (body.is_object() && body.contains("hdr_profile")) {
      const auto &profile = body["hdr_profile"];
      update.hdr_profile = profile.is_null() ? std::string {} : profile.get<std::string>();
      bool other = false;
      for (const char *key : {"name", "display_mode", "output_name_override", "always_use_virtual_display", "virtual_display_mode",
                              "virtual_display_layout", "config_overrides", "prefer_10bit_sdr", "enable_legacy_ordering",
                              "allow_client_commands", "perm", "do", "undo"}) {
        other = other || body.contains(key);
      }
      update.hdr_only = !other;
      if (update.hdr_only) {
        return update;
      }
    }
    update.name = body.value("name", std::string {});
    update.display_mode = body.value("display_mode", std::string {});
    // Read at every launch as WIDTHxHEIGHTxFPS: another text would be kept
    // and never used.
    if (const auto mode = trim_text(update.display_mode); !mode.empty() && !nvhttp::parse_display_mode(mode)) {
      throw std::invalid_argument("\"display_mode\" must be WIDTHxHEIGHTxFPS, such as 1920x1080x60");
    }
    update.output_name_override = body.value("output_name_override", std::string {});
    update.enable_legacy_ordering = body.value("enable_legacy_ordering", true);
    update.allow_client_commands = body.value("allow_client_commands", true);
    update.always_use_virtual_display = body.value("always_use_virtual_display", false);
    update.prefer_10bit_sdr = read_lenient_bool(body, "prefer_10bit_sdr");
    if (auto it = body.find("config_overrides"); it != body.end()) {
      if (it->is_object()) {
        update.config_overrides = read_overrides(*it);
      } else if (it->is_null()) {
        update.config_overrides.emplace();
      }
    }
    update.virtual_display_mode = body.value("virtual_display_mode", std::string {});
    update.virtual_display_layout = body.value("virtual_display_layout", std::string {});
    update.do_cmds = nvhttp::parse_command_entries(body, "do");
    update.undo_cmds = nvhttp::parse_command_entries(body, "undo");
    if (auto it = body.find("perm"); it != body.end()) {
      update.perm = read_permission_mask(*it) & defined_permission_bits;
    }
    return update;
  }

  void ListClients(response_ptr response, request_ptr request) {
    if (!require_auth(response, request)) {
      return;
    }
    log_request(request);
    send_json_response(response, {{"named_certs", nvhttp::get_all_clients()}, {"status", true}, {"platform", "linux"}}, "no-store");
  }

  void UpdateClient(response_ptr response, request_ptr request) {
    if (!detail::json_request_admitted(response, request)) {
      return;
    }
    client_update_t update;
    try {
      update = read_client_update(json::parse(request->body));
    } catch (const std::exception &e) {
      QM_LOG(warning) << "Update Client: " << e.what();
      bad_request(response, e.what());
      return;
    }
    const auto &uuid = update.uuid;

    if (update.hdr_only) {
      if (uuid.empty()) {
        send_json(response, {{"status", false}});
        return;
      }
      bool found = false;
      {
        std::lock_guard lock {nvhttp::client_store_mutex};
        for (auto &record : nvhttp::client_store.named_devices) {
          if (record && record->uuid == uuid) {
            record->hdr_profile = trim_text(*update.hdr_profile);
            found = true;
            break;
          }
        }
      }
      if (found) {
        nvhttp::save_state();
      }
      send_json(response, {{"status", found}});
      return;
    }

    bool status = false;
    if (update.name.size() <= max_client_name_bytes) {
      std::optional<crypto::named_cert_t> old_record;
      const auto change = [&](nvhttp::client_store_t &store) {
        for (auto &record : store.named_devices) {
          if (!record || record->uuid != uuid) {
            continue;
          }
          if (!old_record) {
            old_record = *record;
          }
          record->name = update.name;
          record->display_mode = update.display_mode;
          record->output_name_override = update.output_name_override;
          record->perm = update.perm;
          record->do_cmds = update.do_cmds;
          record->undo_cmds = update.undo_cmds;
          record->enable_legacy_ordering = update.enable_legacy_ordering;
          record->allow_client_commands = update.allow_client_commands;
          record->always_use_virtual_display = update.always_use_virtual_display;
          record->virtual_display_mode = update.virtual_display_mode;
          record->virtual_display_layout = update.virtual_display_layout;
          record->prefer_10bit_sdr = update.prefer_10bit_sdr;
          return true;
        }
        return false;
      };
      // The file is written first: a failed write leaves the record as it
      // was, except that permissions the update removes stay removed.
      status = nvhttp::save_state_with_change(change);
      if (old_record) {
        std::uint32_t mask = update.perm;
        std::string name = update.name;
        if (!status) {
          mask = old_record->perm & update.perm;
          name = old_record->name;
          std::lock_guard lock {nvhttp::client_store_mutex};
          for (auto &record : nvhttp::client_store.named_devices) {
            if (record && record->uuid == uuid) {
              record->perm &= update.perm;
              break;
            }
          }
        }
        apply_mask_to_stream(uuid, mask, name);
        if (mask == 0 || (old_record->perm & ~mask) != 0) {
          nvhttp::revoke_client_runtime(uuid);
        }
      }
    }

    if (!update.hdr_profile && !update.config_overrides) {
      send_json(response, {{"status", status}});
      return;
    }
    if (uuid.empty()) {
      send_json(response, {{"status", false}});
      return;
    }
    const auto name = trim_text(update.name);
    if (name.size() > max_client_name_bytes) {
      send_json(response, {{"status", false}});
      return;
    }
    if (nvhttp::is_placeholder_client_name(name)) {
      QM_LOG(warning) << "Refusing to update paired client '" << escape_for_log(uuid) << "' to reserved name '" << escape_for_log(name) << "'.";
      send_json(response, {{"status", false}});
      return;
    }
    std::optional<std::unordered_map<std::string, std::string>> overrides;
    if (update.config_overrides) {
      overrides.emplace();
      config::merge_overrides(*overrides, *update.config_overrides);
    }
    bool found = false;
    {
      std::lock_guard lock {nvhttp::client_store_mutex};
      for (auto &record : nvhttp::client_store.named_devices) {
        if (!record || record->uuid != uuid) {
          continue;
        }
        record->name = name;
        record->display_mode = trim_text(update.display_mode);
        record->always_use_virtual_display = update.always_use_virtual_display;
        record->output_name_override = update.always_use_virtual_display ? std::string {} : trim_text(update.output_name_override);
        record->virtual_display_mode = trim_text(update.virtual_display_mode);
        record->virtual_display_layout = trim_text(update.virtual_display_layout);
        record->prefer_10bit_sdr = update.prefer_10bit_sdr;
        if (overrides) {
          record->config_overrides = *overrides;
        }
        if (update.hdr_profile) {
          record->hdr_profile = trim_text(*update.hdr_profile);
        }
        found = true;
        break;
      }
    }
    if (!found) {
      send_json(response, {{"status", false}});
      return;
    }
    nvhttp::save_state();
    send_json(response, {{"status", status}});
  }

  void DisconnectClient(response_ptr response, request_ptr request) {
    const auto admitted = admitted_body_uuid(response, request, "DisconnectClient");
    if (!admitted) {
      return;
    }
    const auto &uuid = *admitted;
    bool disconnect_monitor = false;
    {
      std::shared_lock lock {config::config_lock};
      disconnect_monitor = config::video.remote_monitor_disconnect_on_client_disconnect;
    }
    std::optional<std::uint64_t> monitor_owner;
    if (disconnect_monitor && !uuid.empty()) {
      monitor_owner = nvhttp::remote_ownership_find(uuid, 2);
    }
    rtsp_stream::stop_sessions(false, false);
    const auto stopped = rtsp_stream::stop_client_sessions(uuid);
    bool status = stopped.stopped_any;
    std::vector<rtsp_stream::pending_policy::pending_owner_t> owners;
    for (std::size_t i = 0; i < stopped.pending_kinds.size() && i < stopped.pending_owners.size(); ++i) {
      owners.push_back({stopped.pending_kinds[i], uuid, stopped.pending_owners[i]});
    }
    for (const auto &owner : nvhttp::remote_input_ownerships(owners)) {
      nvhttp::remote_ownership_release(uuid, owner.kind, owner.owner);
    }
    if (monitor_owner) {
      std::lock_guard gate {nvhttp::stream_lifecycle_mutex};
      const auto current = nvhttp::remote_ownership_find(uuid, 2);
      if (current && *current == *monitor_owner) {
        nvhttp::release_remote_monitor(uuid, *current, "Paired client disconnected");
        nvhttp::remote_ownership_release(uuid, 2, *current);
        nvhttp::cleanup_private_display_if_idle();
        status = true;
      }
    }
    send_json(response, {{"status", status}});
  }

  void Unpair(response_ptr response, request_ptr request) {
    const auto admitted = admitted_body_uuid(response, request, "Unpair");
    if (!admitted) {
      return;
    }
    const auto &uuid = *admitted;
    send_json(response, {{"status", nvhttp::unpair_client(uuid)}});
  }

  void UnpairAll(response_ptr response, request_ptr request) {
    if (!detail::json_request_admitted(response, request)) {
      return;
    }
    bool status = false;
    if (nvhttp::fresh_state_mode() || nvhttp::durable_state_available) {
      std::vector<std::string> removed;
      // Saved before the clients are forgotten in memory: a failed write
      // must not leave them gone now and paired again at the next start.
      const auto clear_store = [&](nvhttp::client_store_t &store) {
        removed.clear();
        for (const auto &record : store.named_devices) {
          if (record) {
            removed.push_back(record->uuid);
          }
        }
        store.named_devices.clear();
        store.remote_display_layout = R"({"version":1,"placements":{}})";
        return true;
      };
      status = nvhttp::save_state_with_change(clear_store, [] {
        nvhttp::client_cert_chain.clear();
      });
      if (status) {
        nvhttp::peer_identity_cache.clear();
        // What needs the stream lifecycle gate follows an application's
        // end under way (which holds the gate until its undo commands have
        // run) on that end's thread; this request waits for neither.
        const auto end_runtime = [removed] {
          {
            auto gate = nvhttp::acquire_stream_lifecycle_gate();
          }
          for (const auto &uuid : removed) {
            rtsp_stream::stop_sessions(false, false);
            rtsp_stream::stop_client_sessions(uuid);
            nvhttp::disconnect_remote_monitor(uuid);
            nvhttp::remote_ownership_clear_client(uuid);
          }
          nvhttp::cleanup_private_display();
        };
        if (!proc::proc.after_end(end_runtime)) {
          end_runtime();
        }
      }
    }
    send_json(response, {{"status", status}});
    // Runs apart: a launch still in its prepare commands is told to end, a
    // running application's end runs on the manager's thread.
    proc::proc.end_apart(true, false);
  }

  void GetHdrProfiles(response_ptr response, request_ptr request) {
    if (!require_auth(response, request)) {
      return;
    }
    log_request(request);
    send_json(response, {{"status", true}, {"profiles", json::array()}});
  }

}  // namespace confighttp
