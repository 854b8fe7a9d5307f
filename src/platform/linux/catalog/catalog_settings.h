// The Steam and Lutris settings the catalogs take from the configuration,
// and the exclusion lists both share.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace config {

  // One exclusion: a decimal id, a game name, or both.
  struct id_name_t {
    std::string id;
    std::string name;

    bool operator==(const id_name_t &) const = default;
  };

  struct steam_t {
    bool enabled = false;
    bool auto_sync = false;
    bool sync_all_installed = false;
    std::int32_t recent_games = 10;
    std::int32_t recent_max_age_days = 30;
    bool autosync_remove_uninstalled = true;
    bool include_tools = false;
    std::vector<id_name_t> exclude_games;
    // Where store portraits are downloaded from, and the CA bundle that
    // verifies that server (empty: the system's).
    std::string store_base_url;
    std::string store_ca_file;
  };

  struct lutris_t {
    bool enabled = true;
    bool auto_sync = true;
    bool autosync_remove_uninstalled = true;
    bool include_steam = false;
    std::vector<id_name_t> exclude_games;
  };

  // Copies of the records the last apply installed (each apply replaces a
  // record whole, from its defaults).
  steam_t steam_settings();
  lutris_t lutris_settings();

}  // namespace config

namespace platf::catalog_settings {

  using vars_t = std::unordered_map<std::string, std::string>;

  // "1", "true", "yes", "on" / "0", "false", "no", "off" in any case; other
  // words leave `value`. The key is consumed.
  void read_bool_setting(vars_t &vars, const std::string &key, bool &value);

  // Base-10 signed 32-bit, leading blanks and a sign allowed, trailing text
  // ignored; only values of 0 or more are taken. The key is consumed.
  void read_count_setting(vars_t &vars, const std::string &key, std::int32_t &value);

  // A JSON array of id strings and {"id", "name"} objects, else the text's
  // comma-separated pieces as ids.
  std::vector<config::id_name_t> parse_exclusions(const std::string &text);

  // Installs the records (called by the apply steps).
  void set_steam(const config::steam_t &settings);
  void set_lutris(const config::lutris_t &settings);

}  // namespace platf::catalog_settings
