// Loading and saving the pairing state: the host identity, the paired
// clients and the client display layout of the primary state file, and the
// update notifier's last announced version that travels with it.
#include "nvhttp/pairing_state.h"

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "config/records/config.h"
#include "foundation/crypto.h"
#include "foundation/host_records.h"
#include "foundation/logging.h"
#include "foundation/pairing_policy.h"
#include "foundation/statefile.h"
#include "foundation/utility.h"
#include "integration/update.h"
#include "nvhttp/cert_gate.h"
#include "nvhttp/client_store.h"
#include "nvhttp/host_identity.h"
#include "platform/linux/display/topology_coordinator.h"

namespace nvhttp {

  std::atomic<bool> durable_state_available {false};
  std::string host_uniqueid;

  namespace {

    using json = nlohmann::json;

    std::string string_member(const json &object, const char *key) {
      auto it = object.find(key);
      return it != object.end() && it->is_string() ? it->get<std::string>() : std::string {};
    }

    // Bool-like members, already checked by the validator.
    bool bool_member(const json &object, const char *key, bool fallback) {
      auto it = object.find(key);
      if (it == object.end() || it->is_null()) {
        return fallback;
      }
      if (it->is_boolean()) {
        return it->get<bool>();
      }
      if (it->is_number_integer()) {
        return it->get<std::int64_t>() != 0;
      }
      if (it->is_string()) {
        auto text = util::to_lower(it->get<std::string>());
        if (text == "true" || text == "1" || text == "yes") {
          return true;
        }
        if (text == "false" || text == "0" || text == "no") {
          return false;
        }
      }
      return fallback;
    }

    std::uint32_t perm_member(const json &object) {
      auto it = object.find("perm");
      std::uint64_t value = 0x071F1F00;
      if (it == object.end()) {
        return static_cast<std::uint32_t>(value);
      }
      if (it->is_number_unsigned() || it->is_number_integer()) {
        value = it->get<std::uint64_t>();
      } else if (it->is_string()) {
        value = std::stoull(it->get<std::string>());
      }
      return static_cast<std::uint32_t>(value & 0x071F1F00);
    }

    crypto::p_named_cert_t parse_record(const json &element) {
      auto record = std::make_shared<crypto::named_cert_t>();
      record->uuid = string_member(element, "uuid");
      record->cert = string_member(element, "cert");
      record->name = string_member(element, "name");
      record->display_mode = string_member(element, "display_mode");
      record->hdr_profile = string_member(element, "hdr_profile");
      record->output_name_override = string_member(element, "output_name_override");
      record->virtual_display_mode = string_member(element, "virtual_display_mode");
      record->virtual_display_layout = string_member(element, "virtual_display_layout");
      record->perm = perm_member(element);
      if (!bool_member(element, "enabled", true)) {
        record->perm = 0;
      }
      record->enable_legacy_ordering = bool_member(element, "enable_legacy_ordering", true);
      record->allow_client_commands = bool_member(element, "allow_client_commands", true);
      record->always_use_virtual_display = bool_member(element, "always_use_virtual_display", false);
      record->prefer_10bit_sdr = bool_member(element, "prefer_10bit_sdr", false);
      if (auto it = element.find("last_seen"); it != element.end() && it->is_number_integer()) {
        record->last_seen = it->get<std::int64_t>();
      }
      // Files written before the host kept them have neither.
      if (auto it = element.find("paired_at"); it != element.end() && it->is_number_integer()) {
        record->paired_at = it->get<std::int64_t>();
      }
      record->paired_address = string_member(element, "paired_address");
      if (auto it = element.find("config_overrides"); it != element.end() && it->is_object()) {
        for (const auto &[name, value] : it->items()) {
          if (!name.empty() && value.is_string()) {
            record->config_overrides[name] = value.get<std::string>();
          }
        }
      }
      record->do_cmds = parse_command_entries(element, "do");
      record->undo_cmds = parse_command_entries(element, "undo");
      return record;
    }

    // Legacy certificates first, then the named clients, in document order.
    std::vector<crypto::p_named_cert_t> parse_records(const json &root) {
      std::vector<crypto::p_named_cert_t> records;
      if (auto devices = root.find("devices"); devices != root.end() && devices->is_array()) {
        for (const auto &device : *devices) {
          auto certs = device.is_object() ? device.find("certs") : device.end();
          if (!device.is_object() || certs == device.end() || !certs->is_array()) {
            continue;
          }
          for (const auto &cert : *certs) {
            auto record = std::make_shared<crypto::named_cert_t>();
            record->uuid = uuid::uuid_t::generate().to_string();
            record->cert = cert.get<std::string>();
            records.push_back(std::move(record));
          }
        }
      }
      if (auto named = root.find("named_devices"); named != root.end() && named->is_array()) {
        for (const auto &element : *named) {
          records.push_back(parse_record(element));
        }
      }
      return records;
    }

    json record_to_json(const crypto::named_cert_t &record, const std::string &written_name) {
      json element {
        {"name", written_name},
        {"cert", record.cert},
        {"uuid", record.uuid},
        {"display_mode", record.display_mode},
        {"perm", record.perm},
        {"enable_legacy_ordering", record.enable_legacy_ordering},
        {"allow_client_commands", record.allow_client_commands},
        {"always_use_virtual_display", record.always_use_virtual_display},
      };
      auto put_text = [&](const char *key, const std::string &value) {
        if (!value.empty()) {
          element[key] = value;
        }
      };
      put_text("hdr_profile", record.hdr_profile);
      put_text("output_name_override", record.output_name_override);
      put_text("virtual_display_mode", record.virtual_display_mode);
      put_text("virtual_display_layout", record.virtual_display_layout);
      if (record.prefer_10bit_sdr) {
        element["prefer_10bit_sdr"] = true;
      }
      if (record.last_seen) {
        element["last_seen"] = *record.last_seen;
      }
      if (record.paired_at) {
        element["paired_at"] = *record.paired_at;
      }
      put_text("paired_address", record.paired_address);
      if (!record.config_overrides.empty()) {
        element["config_overrides"] = json(std::map<std::string, std::string>(record.config_overrides.begin(), record.config_overrides.end()));
      }
      auto put_commands = [&](const char *key, const std::vector<crypto::command_entry_t> &commands) {
        if (!commands.empty()) {
          json list = json::array();
          for (const auto &command : commands) {
            list.push_back(command_entry_to_json(command));
          }
          element[key] = std::move(list);
        }
      };
      put_commands("do", record.do_cmds);
      put_commands("undo", record.undo_cmds);
      return element;
    }

    // The notifier's version in a separate auxiliary file; a failure there
    // does not fail the pairing save. Caller holds statefile::state_mutex.
    void save_notified_version(const statefile::state_paths_t &paths) {
      statefile::tree_t tree;
      if (!statefile::load_state_for_update(paths, paths.auxiliary, tree)) {
        return;
      }
      try {
        tree.put("root.last_notified_version", update::last_notified_version());
        statefile::write_json_atomic(paths, paths.auxiliary, tree);
      } catch (const std::exception &e) {
        QM_LOG(error) << "Couldn't write " << paths.auxiliary << ": " << e.what();
      }
    }

    // Reads the notifier's version at load; an unreadable auxiliary file
    // leaves it empty. Caller holds statefile::state_mutex.
    void load_notified_version(const statefile::state_paths_t &paths, const json &primary_root) {
      if (statefile::auxiliary_state_is_primary(paths)) {
        update::set_last_notified_version(string_member(primary_root, "last_notified_version"));
        return;
      }
      if (paths.auxiliary.empty()) {
        update::set_last_notified_version({});
        return;
      }
      try {
        statefile::tree_t tree;
        if (statefile::load_tree(paths, paths.auxiliary, tree) != 0) {
          throw std::runtime_error {"notification state is unavailable"};
        }
        update::set_last_notified_version(tree.get<std::string>("root.last_notified_version", ""));
      } catch (const std::exception &e) {
        QM_LOG(warning) << "Couldn't read " << paths.auxiliary << " for notification state: " << e.what();
        update::set_last_notified_version({});
      }
    }

    // The loaded, normalised document as the backup, so a later damaged
    // primary falls back to a state this start accepted.
    void write_recovery_snapshot(const statefile::state_paths_t &paths, const json &doc) {
      const auto backup = paths.primary + ".bak";
      try {
        if (statefile::is_primary_state_path(paths, backup)) {
          statefile::write_paired_state(paths, doc);
        } else {
          statefile::write_paired_state_atomic(backup, doc);
        }
      } catch (const std::exception &e) {
        QM_LOG(warning) << "Could not persist Quillmere recovery snapshot: " << e.what();
      }
    }

    // Caller holds statefile::state_mutex.
    bool write_state_snapshot(const statefile::state_paths_t &paths, const client_store_t &snapshot, bool allow_missing) {
      if (!durable_state_available) {
        return false;
      }
      json doc;
      const int status = statefile::reload_primary_state(paths, doc);
      if (status != 0 && !(status == 1 && allow_missing)) {
        QM_LOG(error) << "Refusing to replace unavailable Quillmere pairing state.";
        return false;
      }
      if (!doc.is_object()) {
        doc = json::object();
      }
      auto &root = doc["root"];
      if (!root.is_object()) {
        root = json::object();
      }
      root["uniqueid"] = host_uniqueid;
      root["remote_display_layout"] = snapshot.remote_display_layout;
      const bool auxiliary_is_primary = statefile::auxiliary_state_is_primary(paths);
      if (auxiliary_is_primary) {
        root["last_notified_version"] = update::last_notified_version();
      }

      json named = json::array();
      std::vector<std::string> written_certs;
      // Names are kept as their owners wrote them, brackets included; only
      // a repeated name gets " (n)" added, with an n that no other client's
      // own name uses, so names never grow from save to save.
      std::set<std::string> taken;
      for (const auto &record : snapshot.named_devices) {
        taken.insert(record->name);
      }
      std::set<std::string> written_names;
      for (const auto &record : snapshot.named_devices) {
        if (std::find(written_certs.begin(), written_certs.end(), record->cert) != written_certs.end()) {
          continue;
        }
        written_certs.push_back(record->cert);
        auto name = record->name;
        if (written_names.contains(name)) {
          for (int n = 2;; ++n) {
            auto candidate = record->name + " (" + std::to_string(n) + ")";
            if (!taken.contains(candidate) && !written_names.contains(candidate)) {
              name = std::move(candidate);
              break;
            }
          }
        }
        written_names.insert(name);
        named.push_back(record_to_json(*record, name));
      }
      root["named_devices"] = std::move(named);
      root.erase("devices");

      if (!pairing_policy::is_valid_state(doc)) {
        return false;
      }
      try {
        statefile::write_paired_state(paths, doc);
      } catch (const std::exception &e) {
        QM_LOG(error) << "Couldn't write Quillmere pairing state: " << e.what();
        return false;
      }
      if (!auxiliary_is_primary) {
        save_notified_version(paths);
      }
      return true;
    }

    // A first start: a new host identity with no clients. Caller holds
    // statefile::state_mutex.
    bool create_identity(const statefile::state_paths_t &paths) {
      if (!http::new_identity_created) {
        QM_LOG(error) << "No valid Quillmere pairing snapshot; refusing to create a replacement identity.";
        return false;
      }
      host_uniqueid = uuid::uuid_t::generate().to_string();
      durable_state_available = true;
      if (!write_state_snapshot(paths, client_store_t {}, true)) {
        durable_state_available = false;
        return false;
      }
      update::set_last_notified_version({});
      return true;
    }

    bool holds_nothing(const json &doc) {
      if (!doc.is_object()) {
        return false;
      }
      auto root = doc.find("root");
      if (root == doc.end()) {
        return true;
      }
      return root->is_object() && !root->contains("uniqueid") && !root->contains("named_devices") && !root->contains("devices");
    }

  }  // namespace

  namespace {
    // Reads the state file under the state lock; `sanitized_layout` stays
    // null unless a state was loaded.
    bool load_state_locked(json &sanitized_layout);
  }  // namespace

  bool fresh_state_mode() {
    return config::command_line_flags[config::flag::ephemeral_state];
  }

  bool load_state() {
    {
      // Interrupted writes of an earlier run left full copies of the state
      // (client certificates included) that nothing else removes.
      const statefile::state_lock_t state;
      statefile::remove_stale_temporaries(state.paths());
    }
    statefile::migrate_auxiliary_state_once();
    json sanitized_layout;
    if (!load_state_locked(sanitized_layout)) {
      return false;
    }
    // With the state lock let go: the coordinator's hooks reach the state
    // files (state_mutex) under its mutex.
    if (!sanitized_layout.is_null()) {
      remote_display_topology::coordinator_t::instance().set_layout(sanitized_layout);
    }
    return true;
  }

  namespace {

    bool load_state_locked(json &sanitized_layout) {
      const statefile::state_lock_t state;
      const auto &paths = state.paths();

      json doc;
      const int status = statefile::reload_primary_state(paths, doc);
      if (status == 3) {
        return false;
      }
      if (status == 1) {
        return create_identity(paths);
      }
      if (status != 0) {
        QM_LOG(error) << "No valid Quillmere pairing snapshot; refusing to create a replacement identity.";
        return false;
      }
      if (!pairing_policy::is_valid_state(doc)) {
        if (holds_nothing(doc)) {
          return create_identity(paths);
        }
        QM_LOG(error) << "No valid Quillmere pairing snapshot; refusing to create a replacement identity.";
        return false;
      }

      client_store_t loaded;
      try {
        const auto &root = doc.at("root");
        loaded.named_devices = parse_records(root);
        std::string layout_text {empty_remote_display_layout};
        if (auto layout = root.find("remote_display_layout"); layout != root.end() && layout->is_string()) {
          layout_text = layout->get<std::string>();
        }
        // A layout that does not parse or is not valid becomes the empty one;
        // the store keeps the text of what is in force.
        sanitized_layout = remote_display_topology::sanitize_layout(json::parse(layout_text, nullptr, false));
        loaded.remote_display_layout = sanitized_layout.dump();
      } catch (const std::exception &) {
        QM_LOG(error) << "Quillmere pairing state is malformed.";
        QM_LOG(error) << "No valid Quillmere pairing snapshot; refusing to create a replacement identity.";
        return false;
      }
      std::vector<std::string> ders;
      std::vector<pairing_policy::paired_client_record_view_t> views;
      if (!pairing_policy::snapshot_record_views(loaded, ders, views)) {
        QM_LOG(error) << "Quillmere pairing state is malformed.";
        QM_LOG(error) << "No valid Quillmere pairing snapshot; refusing to create a replacement identity.";
        return false;
      }

      write_recovery_snapshot(paths, doc);
      host_uniqueid = doc["root"]["uniqueid"].get<std::string>();
      load_notified_version(paths, doc["root"]);
      {
        std::lock_guard lock {client_store_mutex};
        client_cert_chain.clear();
        for (const auto &record : loaded.named_devices) {
          add_to_cert_chain(record);
        }
        client_store = std::move(loaded);
      }
      durable_state_available = true;
      return true;
    }

  }  // namespace

  bool save_state() {
    if (fresh_state_mode()) {
      return true;
    }
    statefile::migrate_auxiliary_state_once();
    const statefile::state_lock_t state;
    return write_state_snapshot(state.paths(), snapshot_client_store(), false);
  }

  bool save_state_with_change(const std::function<bool(client_store_t &)> &change, const std::function<void()> &after) {
    auto apply_live = [&] {
      std::lock_guard lock {client_store_mutex};
      if (!change(client_store)) {
        return false;
      }
      if (after) {
        after();
      }
      return true;
    };
    if (fresh_state_mode()) {
      return apply_live();
    }
    statefile::migrate_auxiliary_state_once();
    const statefile::state_lock_t state;
    auto snapshot = snapshot_client_store();
    if (!change(snapshot) || !write_state_snapshot(state.paths(), snapshot, false)) {
      return false;
    }
    return apply_live();
  }

}  // namespace nvhttp
