// The paired clients: one record per client whose certificate the host
// accepted at pairing, kept in one process-wide store.
//
//   auto copy = nvhttp::snapshot_client_store();   // work on the copy
//   { std::lock_guard lock {nvhttp::client_store_mutex}; ... short lookups ... }
//
// Lock order: statefile::state_mutex, then client_store_mutex, then the
// peer identity cache's own mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "session/client_permissions.h"

namespace crypto {

  // One paired client.
  struct named_cert_t {
    std::string name;
    std::string uuid;  // 36 characters, 8-4-4-4-12 hex digits; the key of every lookup
    std::string cert;  // PEM
    std::string display_mode;
    std::string hdr_profile;
    std::string output_name_override;
    std::string virtual_display_mode;
    std::string virtual_display_layout;
    std::vector<command_entry_t> do_cmds;
    std::vector<command_entry_t> undo_cmds;
    std::uint32_t perm = 0x071F1F00;  // 0: disabled client
    bool enable_legacy_ordering = true;
    bool allow_client_commands = true;
    bool always_use_virtual_display = false;
    bool prefer_10bit_sdr = false;
    std::optional<std::int64_t> last_seen;  // seconds since the Unix epoch
    // Where and when it paired: what tells apart clients of one name. Empty
    // for a client paired before the host kept them.
    std::optional<std::int64_t> paired_at;  // seconds since the Unix epoch
    std::string paired_address;
    std::unordered_map<std::string, std::string> config_overrides;
  };

  using p_named_cert_t = std::shared_ptr<named_cert_t>;

}  // namespace crypto

namespace nvhttp {

  // The shared client display layout when nothing else is stored.
  inline constexpr std::string_view empty_remote_display_layout = R"({"placements":{},"version":1})";

  // The paired-client set: the store and every snapshot of it.
  struct client_store_t {
    std::vector<crypto::p_named_cert_t> named_devices;  // in the order loaded or paired
    std::string remote_display_layout {empty_remote_display_layout};
  };

  // Guards client_store (every record in it) and client_cert_chain.
  extern std::mutex client_store_mutex;
  extern client_store_t client_store;

  // A deep copy of the store, taken under client_store_mutex.
  client_store_t snapshot_client_store();

  // The command list under `key` of a JSON object; entries that cannot be
  // read are skipped with a warning.
  std::vector<crypto::command_entry_t> parse_command_entries(const nlohmann::json &value, std::string_view key);

  // {"cmd": ..., "elevated": ...}
  nlohmann::json command_entry_to_json(const crypto::command_entry_t &entry);

  // "self" in any letter case, blanks around it ignored.
  bool is_placeholder_client_name(std::string_view name);

  // The first candidate that is neither blank nor a placeholder, trimmed;
  // "Marrowby" when none is.
  std::string choose_client_name(std::string_view first, std::string_view second, std::string_view third);

  // Stamps the client's last_seen with the current second and saves the
  // pairing state when the stamp changed (never under the -1 flag).
  void touch_client_last_seen(std::string_view uuid);

  // The same for a request the client was served (its list, its host
  // details): the stamp moves only once it is a minute old, since clients
  // ask every few seconds and each move writes the state file.
  void touch_client_served(std::string_view uuid);

}  // namespace nvhttp
