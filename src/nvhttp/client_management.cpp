// The paired-client list for the web console, unpairing and revocation, and
// the /unpair route of both GameStream servers.
#include "nvhttp/client_management.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/logging.h"
#include "nvhttp/admission.h"
#include "nvhttp/cert_gate.h"
#include "nvhttp/client_identity.h"
#include "nvhttp/handlers.h"
#include "nvhttp/pairing.h"
#include "nvhttp/pairing_state.h"
#include "platform/linux/display/topology_coordinator.h"
#include "proc/proc.h"
#include "rtsp/rtsp.h"
#include "session/remote_ownership.h"
#include "session/stream_lifecycle.h"

namespace nvhttp {

  namespace {

    using json = nlohmann::json;

    json commands_json(const std::vector<crypto::command_entry_t> &commands) {
      json list = json::array();
      for (const auto &command : commands) {
        list.push_back(command_entry_to_json(command));
      }
      return list;
    }

    json client_json(const crypto::named_cert_t &record, bool connected) {
      json client {
        {"name", record.name},
        {"uuid", record.uuid},
        {"display_mode", record.display_mode},
      };
      if (!record.hdr_profile.empty()) {
        client["hdr_profile"] = record.hdr_profile;
      }
      client["output_name_override"] = record.output_name_override;
      client["virtual_display_mode"] = record.virtual_display_mode;
      client["virtual_display_layout"] = record.virtual_display_layout;
      client["perm"] = record.perm;
      client["enable_legacy_ordering"] = record.enable_legacy_ordering;
      client["allow_client_commands"] = record.allow_client_commands;
      client["always_use_virtual_display"] = record.always_use_virtual_display;
      client["prefer_10bit_sdr"] = record.prefer_10bit_sdr;
      if (record.last_seen) {
        client["last_seen"] = *record.last_seen;
      }
      if (record.paired_at) {
        client["paired_at"] = *record.paired_at;
      }
      if (!record.paired_address.empty()) {
        client["paired_address"] = record.paired_address;
      }
      if (!record.config_overrides.empty()) {
        // A JSON object keeps its members sorted by name.
        json overrides = json::object();
        for (const auto &[name, value] : record.config_overrides) {
          overrides[name] = value;
        }
        client["config_overrides"] = std::move(overrides);
      }
      if (!record.do_cmds.empty()) {
        client["do"] = commands_json(record.do_cmds);
      }
      if (!record.undo_cmds.empty()) {
        client["undo"] = commands_json(record.undo_cmds);
      }
      client["connected"] = connected;
      return client;
    }

    // Caller holds client_store_mutex.
    void rebuild_cert_chain_locked() {
      client_cert_chain.clear();
      for (const auto &record : client_store.named_devices) {
        add_to_cert_chain(record);
      }
    }

    bool store_is_empty() {
      std::lock_guard lock {client_store_mutex};
      return client_store.named_devices.empty();
    }

  }  // namespace

  json client_list_json(const client_store_t &store, std::vector<std::string> session_client_ids) {
    json clients = json::array();
    for (const auto &record : store.named_devices) {
      if (!record) {
        continue;
      }
      // Each session counts for one record only.
      auto session = std::find(session_client_ids.begin(), session_client_ids.end(), record->uuid);
      const bool connected = session != session_client_ids.end();
      if (connected) {
        session_client_ids.erase(session);
      }
      clients.push_back(client_json(*record, connected));
    }
    return clients;
  }

  json get_all_clients() {
    // The store first: a session that starts meanwhile then shows a client
    // that is already listed.
    auto store = snapshot_client_store();
    return client_list_json(store, rtsp_stream::connected_client_ids());
  }

  json load_client_display_layout() {
    const auto store = snapshot_client_store();
    auto layout = json::parse(store.remote_display_layout, nullptr, false);
    if (layout.is_discarded()) {
      return json::parse(empty_remote_display_layout);
    }
    return remote_display_topology::sanitize_layout(layout);
  }

  void revoke_client_runtime(const std::string &uuid) {
    // No open HTTPS connection may keep acting as this client.
    peer_identity_cache.erase_client(uuid);
    {
      // Waits out a teardown in progress; nothing is done under the gate.
      auto gate = acquire_stream_lifecycle_gate();
    }
    rtsp_stream::stop_sessions(false, false);
    rtsp_stream::stop_client_sessions(uuid);
    disconnect_remote_monitor(uuid);
    remote_ownership_clear_client(uuid);
    std::lock_guard gate {stream_lifecycle_mutex};
    cleanup_private_display_if_idle();
  }

  bool unpair_client(const std::string &uuid, std::unique_lock<std::mutex> *held) {
    if (!fresh_state_mode() && !durable_state_available) {
      QM_LOG(error) << "Refusing to remove pairing state because durable state is unavailable.";
      return false;
    }
    // Saved before anything changes in memory or is ended: an unpair that
    // could not be written would otherwise look done and come back at the
    // next start.
    bool found = false;
    const auto remove_client = [&](client_store_t &store) {
      const auto before = store.named_devices.size();
      std::erase_if(store.named_devices, [&](const crypto::p_named_cert_t &record) {
        return record && record->uuid == uuid;
      });
      found = store.named_devices.size() != before;
      return found;
    };
    if (!save_state_with_change(remove_client, rebuild_cert_chain_locked)) {
      if (found) {
        QM_LOG(error) << "Couldn't save the pairing state; client " << uuid << " stays paired";
      }
      return false;
    }
    if (held && held->owns_lock()) {
      held->unlock();
    }
    // No open HTTPS connection may keep acting as this client, from now on.
    peer_identity_cache.erase_client(uuid);
    const bool last = store_is_empty();
    if (!last) {
      // Its launch under way ends at once; an application it started runs
      // on for the clients that stay.
      proc::proc.end_launch_of(uuid);
    }
    // Nothing here waits for the application's end: the end runs apart, and
    // what needs the stream lifecycle gate, which an end holds until its undo
    // commands have run, follows an end under way on its thread.
    const auto end_runtime = [uuid, last] {
      revoke_client_runtime(uuid);
      if (last) {
        proc::proc.end_apart(false, false, [] {
          cleanup_private_display();
        });
      } else {
        cleanup_private_display();
      }
    };
    if (!proc::proc.after_end(end_runtime)) {
      end_runtime();
    }
    return true;
  }

  void unpair(response_ptr response, request_ptr request) {
    print_request(*request);
    // No pairing exchange, PIN entry or expiry runs while a client leaves
    // the store; the end of what it ran needs no pairing lock (every
    // pairing request and wait would queue behind it), so unpair_client
    // lets it go once the store is saved.
    std::unique_lock pairing_lock {pairing_mutex};
    int unpaired = 0;
    try {
      // Sent by clients, but only the TLS certificate names the client. A
      // client that checked the host's proof while pairing and unpairs
      // instead of finishing tells the console how its pairing ended.
      pairing_client_left(query_param(request->parse_query_string(), "uniqueid", ""), request->remote.address);
      // A plain HTTP request carries no certificate, so it removes nobody.
      if (request->secure) {
        if (const auto record = paired_client_for_request(*request)) {
          unpaired = unpair_client(record->uuid, &pairing_lock) ? 1 : 0;
        }
      }
    } catch (const std::exception &e) {
      QM_LOG(error) << "unpair: " << e.what();
    }
    pt::ptree tree;
    tree.put("root.unpaired", unpaired);
    tree.put("root.<xmlattr>.status_code", 200);
    write_xml_reply(tree, response);
  }

}  // namespace nvhttp
