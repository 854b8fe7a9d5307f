// Automatic synchronisation of the Steam and Lutris game libraries into the
// application list: one background thread per library, started by main and
// steered by the configuration.
#pragma once

#include <string>
#include <unordered_map>

namespace platf {

  // The option map of the configuration (config::vars_t).
  using autosync_vars_t = std::unordered_map<std::string, std::string>;

  namespace steam::autosync {

    // Starts the thread (stop flag cleared) unless it exists.
    void start();

    // Sets the stop flag, wakes the thread and joins it.
    void stop();

    // Takes steam_enabled, steam_auto_sync, steam_sync_all_installed,
    // steam_recent_games, steam_recent_max_age_days,
    // steam_autosync_remove_uninstalled, steam_include_tools and
    // steam_exclude_games out of `vars` and wakes the thread.
    void apply_config(autosync_vars_t &vars);

    // Whether the thread exists.
    bool running();

  }  // namespace steam::autosync

  namespace lutris::autosync {

    void start();
    void stop();

    // Takes lutris_enabled, lutris_auto_sync,
    // lutris_autosync_remove_uninstalled, lutris_include_steam and
    // lutris_exclude_games out of `vars` and wakes the thread.
    void apply_config(autosync_vars_t &vars);

    bool running();

  }  // namespace lutris::autosync

}  // namespace platf
