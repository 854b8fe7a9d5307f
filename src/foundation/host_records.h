// Small host records kept in the auxiliary state file (display scales,
// snapshot exclusions, application identifier aliases) and the one-time move
// of the web console's records out of the primary state file.
//
// Every operation here runs the migration first (once per process), then
// takes statefile::state_mutex: never call them while holding that mutex.
// Refusals and failures are logged, never thrown.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

namespace statefile {

  // One application's identifier history, built by the application list
  // (which uses this record as its own alias record).
  struct app_id_alias_t {
    std::string current_id;  // the id the entry has now
    std::string cover_fingerprint;  // the art version current_id was made for
    std::set<std::string> aliases;  // earlier ids that still find the entry
  };
  // Keyed by application uuid.
  using app_id_alias_map_t = std::map<std::string, app_id_alias_t>;

  // The saved scale of a display identity: finite, 0.25 to 5.0.
  std::optional<double> load_virtual_display_scale(const std::string &identity);

  // Remembers the scale of a display identity (the 32 most recent identities
  // are kept). Out-of-range scales and empty identities are ignored.
  void save_virtual_display_scale(const std::string &identity, double scale);

  // Forgets every saved scale ("virtual_display_scales" under "root").
  void clear_virtual_display_scales();

  // Persists the non-empty entries of dd_snapshot_exclude_devices. Called by
  // the configuration code after each load and reload, while it holds
  // config::config_lock exclusively or before other threads exist: it reads
  // the configuration without taking the lock.
  void save_snapshot_exclude_devices();

  // Persists the application identifier aliases.
  void save_app_id_aliases(const app_id_alias_map_t &aliases);

  // Moves "api_tokens", "session_tokens" and "last_notified_version" from
  // the primary to the auxiliary state file; runs at most once per process.
  void migrate_auxiliary_state_once();

}  // namespace statefile
