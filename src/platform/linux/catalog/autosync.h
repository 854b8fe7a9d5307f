// Automatic synchronisation of the Steam and Lutris game libraries into the
// application list: one background thread per library, started by main and
// steered by the configuration, and the merges they and the console share.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/linux/catalog/catalog_settings.h"
#include "platform/linux/catalog/lutris_game.h"
#include "platform/linux/catalog/steam_game.h"

namespace platf {

  namespace catalog::detail {
    template<class settings_t>
    class sync_worker_t;
  }  // namespace catalog::detail

  // The option map of the configuration (config::vars_t).
  using autosync_vars_t = std::unordered_map<std::string, std::string>;

  namespace steam {

    // Merges the chosen games into the document; true when it changed.
    bool sync_apps(nlohmann::json &document, const std::vector<game_t> &chosen, bool remove_unchosen, const std::vector<config::id_name_t> &exclusions,
                   bool include_tools, const std::string &mode);

  }  // namespace steam

  namespace steam::autosync {

    // The library's background thread (detail/sync_worker.h): start() makes
    // it unless it exists, running(), and wait_for_pass() for tests.
    catalog::detail::sync_worker_t<config::steam_t> &worker();

    // Sets the stop flag, wakes the thread and joins it.
    void stop();

    // Takes the "steam_" options out of `vars`, installs config::steam and
    // wakes the thread, which imports at once. No scan runs here: the caller
    // holds the configuration lock.
    void apply_config(autosync_vars_t &vars);

    // Folds a path's text, size and time into a library fingerprint.
    void fingerprint_add(std::uint64_t &value, const std::filesystem::path &path);
    std::uint64_t library_fingerprint(const std::vector<game_t> &games);

    // One import with the given settings: scan, choose, prepare covers, then
    // merge and save under the list's lock. Empty when there was nothing to
    // import into (no library, no list file); true when the list changed.
    // Throws on a malformed list.
    std::optional<bool> import_now(const config::steam_t &settings);

  }  // namespace steam::autosync

  namespace lutris {

    void make_app_entry(nlohmann::json &entry, const game_t &game);

    bool sync_apps(nlohmann::json &document, const std::vector<game_t> &games, bool remove_uninstalled, const std::vector<config::id_name_t> &exclusions,
                   bool include_steam);

  }  // namespace lutris

  namespace lutris::autosync {

    catalog::detail::sync_worker_t<config::lutris_t> &worker();
    void stop();

    // Takes the "lutris_" options out of `vars`, installs config::lutris and
    // wakes the thread, which imports at once.
    void apply_config(autosync_vars_t &vars);

    void read_bool_setting(autosync_vars_t &vars, const std::string &key, bool &value);
    void fingerprint_file(std::uint64_t &value, const std::filesystem::path &path);
    std::uint64_t library_fingerprint(const std::vector<game_t> &games);

    // One import with the given settings. Empty when nothing could be
    // imported (no catalog on a machine host, an unreadable database, no
    // list file); true when the list changed. Throws on a malformed list.
    std::optional<bool> import_now(const config::lutris_t &settings);

  }  // namespace lutris::autosync

}  // namespace platf
