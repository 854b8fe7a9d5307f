// The console's paired-client endpoints: the list with each client's
// settings and whether it streams, the update of one client (applied at
// once to a running stream, which ends when its view is revoked),
// disconnect, unpair, unpair-all and the HDR profile list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "confighttp/responses.h"
#include "nvhttp/client_store.h"

namespace confighttp {

  void ListClients(response_ptr response, request_ptr request);
  void UpdateClient(response_ptr response, request_ptr request);
  void DisconnectClient(response_ptr response, request_ptr request);
  void Unpair(response_ptr response, request_ptr request);
  void UnpairAll(response_ptr response, request_ptr request);
  void GetHdrProfiles(response_ptr response, request_ptr request);

  // The permission bits a client record can hold.
  inline constexpr std::uint32_t defined_permission_bits = 0x071F1F00;
  // View or launch: a mask without both has its view revoked.
  inline constexpr std::uint32_t view_permission_bits = 0x06000000;

  // An update body read with its defaults; throws the JSON library's type
  // errors for members of the wrong type.
  struct client_update_t {
    std::string uuid;
    std::optional<std::string> hdr_profile;  // present: "" for null
    bool hdr_only = false;
    std::string name;
    std::string display_mode;
    std::string output_name_override;
    bool enable_legacy_ordering = true;
    bool allow_client_commands = true;
    bool always_use_virtual_display = false;
    bool prefer_10bit_sdr = false;
    std::optional<std::unordered_map<std::string, std::string>> config_overrides;  // present: object or null
    std::string virtual_display_mode;
    std::string virtual_display_layout;
    std::vector<crypto::command_entry_t> do_cmds;
    std::vector<crypto::command_entry_t> undo_cmds;
    std::uint32_t perm = 0;  // already reduced to the defined bits
  };

  client_update_t read_client_update(const nlohmann::json &body);

}  // namespace confighttp
