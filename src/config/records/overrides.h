// The options a per-launch override may set (a client's own overrides and an
// application entry's "config-overrides"), and laying such overrides over an
// option map with old names brought up to date.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace config {

  // True for the names of the per-launch option allow-list: stream, video,
  // encoder, display, audio and input options; never origins, paths of
  // programs, credentials or commands.
  bool overridable_option(std::string_view name);

  // Old AMD encoder names -> their current names; other texts unchanged.
  std::string migrate_amd_encoder_name(std::string_view text);

  // The current name of an "encoder" value ("nvenc_experimental" and the old
  // AMD names renamed).
  std::string migrate_encoder_name(std::string_view value);

  // Lays `overrides` over `vars`. An overridden adapter_name never keeps the
  // adapter_pnp_id of another adapter.
  void merge_overrides(std::unordered_map<std::string, std::string> &vars,
                       const std::unordered_map<std::string, std::string> &overrides);

}  // namespace config
