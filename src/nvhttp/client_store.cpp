// The paired-client store, its snapshots, command lists, client names and
// the last-seen stamp.
#include "nvhttp/client_store.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "foundation/logging.h"
#include "foundation/utility.h"
#include "nvhttp/pairing_state.h"

namespace nvhttp {

  std::mutex client_store_mutex;
  client_store_t client_store;

  client_store_t snapshot_client_store() {
    client_store_t copy;
    std::lock_guard lock {client_store_mutex};
    copy.named_devices.reserve(client_store.named_devices.size());
    for (const auto &record : client_store.named_devices) {
      if (record) {
        copy.named_devices.push_back(std::make_shared<crypto::named_cert_t>(*record));
      }
    }
    copy.remote_display_layout = client_store.remote_display_layout;
    return copy;
  }

  namespace {

    // The "elevated" member: a boolean, or one of the usual words; anything
    // else but a number falls back to false.
    bool read_elevated(const nlohmann::json &entry, std::string &error) {
      auto it = entry.find("elevated");
      if (it == entry.end()) {
        return false;
      }
      if (it->is_boolean()) {
        return it->get<bool>();
      }
      if (it->is_number()) {
        error = "\"elevated\" is a number";
        return false;
      }
      if (it->is_string()) {
        auto text = util::to_lower(it->get<std::string>());
        if (text == "true" || text == "1" || text == "yes") {
          return true;
        }
      }
      return false;
    }

  }  // namespace

  std::vector<crypto::command_entry_t> parse_command_entries(const nlohmann::json &value, std::string_view key) {
    std::vector<crypto::command_entry_t> entries;
    const std::string name {key};
    if (!value.is_object() || !value.contains(name)) {
      QM_LOG(debug) << "Key \"" << name << "\" not found in the JSON.";
      return entries;
    }
    const auto &list = value.at(name);
    if (!list.is_array()) {
      QM_LOG(warning) << "Error retrieving key \"" << name << "\": not an array";
      return entries;
    }
    for (const auto &entry : list) {
      std::string error;
      if (!entry.is_object()) {
        error = "entry is not an object";
      } else if (auto cmd = entry.find("cmd"); cmd == entry.end()) {
        error = "missing \"cmd\"";
      } else if (!cmd->is_string()) {
        error = "\"cmd\" is not a string";
      } else {
        bool elevated = read_elevated(entry, error);
        if (error.empty()) {
          entries.push_back({cmd->get<std::string>(), elevated});
          continue;
        }
      }
      QM_LOG(warning) << "Error parsing command entry: " << error;
    }
    return entries;
  }

  nlohmann::json command_entry_to_json(const crypto::command_entry_t &entry) {
    return nlohmann::json {{"cmd", entry.cmd}, {"elevated", entry.elevated}};
  }

  bool is_placeholder_client_name(std::string_view name) {
    return util::to_lower(util::trim_whitespace(name)) == "self";
  }

  std::string choose_client_name(std::string_view first, std::string_view second, std::string_view third) {
    for (auto candidate : {first, second, third}) {
      auto trimmed = util::trim_whitespace(candidate);
      if (!trimmed.empty() && !is_placeholder_client_name(trimmed)) {
        return trimmed;
      }
    }
    return "Marrowby";
  }

  namespace {

    // Moves the stamp when it is at least `step` old; saves when it moved.
    void touch_last_seen(std::string_view uuid, std::chrono::seconds step) {
      {
        std::lock_guard lock {client_store_mutex};
        crypto::named_cert_t *found = nullptr;
        for (const auto &record : client_store.named_devices) {
          if (record && record->uuid == uuid) {
            found = record.get();
            break;
          }
        }
        if (!found) {
          return;
        }
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        if (found->last_seen && (*found->last_seen == now || (now > *found->last_seen && now - *found->last_seen < step.count()))) {
          return;
        }
        found->last_seen = now;
      }
      if (!fresh_state_mode()) {
        save_state();
      }
    }

  }  // namespace

  void touch_client_last_seen(std::string_view uuid) {
    touch_last_seen(uuid, std::chrono::seconds {1});
  }

  void touch_client_served(std::string_view uuid) {
    touch_last_seen(uuid, std::chrono::seconds {60});
  }

}  // namespace nvhttp
