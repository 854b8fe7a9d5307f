// Steam auto-sync: the settings step, the worker's pass, the library
// fingerprint and the merge into the application list.
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "foundation/logging.h"
#include "platform/linux/catalog/app_list_hook.h"
#include "platform/linux/catalog/autosync.h"
#include "platform/linux/catalog/cover_cache.h"
#include "platform/linux/catalog/detail/sync_worker.h"
#include "platform/linux/catalog/steam_library.h"
#include "platform/linux/catalog/steam_selection.h"

namespace platf::steam {

  namespace {

    using json = nlohmann::json;
    namespace fs = std::filesystem;
    using catalog::detail::fnv_fold;
    using catalog::detail::fnv_separator;

    constexpr unsigned char steam_separator = 0x1F;

    std::string member_text(const json &entry, const char *key) {
      auto it = entry.find(key);
      return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string {};
    }

    bool entry_excluded(const std::string &steam_id, const std::string &name, const std::vector<config::id_name_t> &exclusions) {
      const std::string lowered = ascii_lower(name);
      for (const auto &e : exclusions) {
        if ((!e.id.empty() && e.id == steam_id) || (!e.name.empty() && ascii_lower(e.name) == lowered)) {
          return true;
        }
      }
      return false;
    }

    bool is_managed(const json &entry, const std::optional<std::uint32_t> &app_id) {
      if (!entry.is_object()) {
        return false;
      }
      if (auto marker = entry.find("steam-managed"); marker != entry.end()) {
        return marker->is_string() && marker->get_ref<const std::string &>() == "auto";
      }
      auto uuid = entry.find("uuid");
      return app_id && uuid != entry.end() && uuid->is_string() && ascii_lower(uuid->get<std::string>()) == app_uuid(*app_id);
    }

    // Sets a key, reporting whether that altered the entry.
    bool set_if_different(json &entry, const char *key, const json &value) {
      auto it = entry.find(key);
      if (it != entry.end() && *it == value) {
        return false;
      }
      entry[key] = value;
      return true;
    }

  }  // namespace

  bool sync_apps(json &document, const std::vector<game_t> &chosen, bool remove_unchosen, const std::vector<config::id_name_t> &exclusions,
                 bool include_tools, const std::string &mode) {
    json &apps = apps_array(document);
    const std::vector<game_t> wanted_list = filter_games(chosen, exclusions, include_tools);
    std::map<std::string, const game_t *> wanted;
    std::vector<const game_t *> wanted_order;
    for (const auto &game : wanted_list) {
      if (wanted.emplace(std::to_string(game.app_id), &game).second) {
        wanted_order.push_back(&game);
      }
    }
    std::set<std::string> seen;
    bool changed = false;
    for (std::size_t i = 0; i < apps.size();) {
      json &entry = apps[i];
      const std::string steam_id = entry_steam_id(entry);
      const auto app_id = entry_app_id(entry);
      auto game = wanted.find(steam_id);
      if (is_managed(entry, app_id) && !steam_id.empty()) {
        bool remove = false;
        if (entry_excluded(steam_id, member_text(entry, "name"), exclusions) || seen.count(steam_id)) {
          remove = true;
        } else if (game != wanted.end()) {
          json before = entry;
          make_app_entry(entry, *game->second, mode);
          seen.insert(steam_id);
          changed |= entry != before;
        } else {
          seen.insert(steam_id);
          if (app_id) {
            changed |= set_if_different(entry, "uuid", app_uuid(*app_id));
            changed |= set_if_different(entry, "steam-id", std::to_string(*app_id));
            changed |= set_if_different(entry, "steam-managed", "auto");
          }
          remove = remove_unchosen;
        }
        if (remove) {
          apps.erase(i);
          changed = true;
          continue;
        }
        ++i;
        continue;
      }
      // A user's entry of a wanted game takes the prepared cover, unless the
      // user chose a picture of their own.
      if (game != wanted.end() && !game->second->artwork_client_path.empty() && entry.is_object()) {
        const std::string image = member_text(entry, "image-path");
        const std::string previous = member_text(entry, "steam-artwork-client-path");
        if (image.empty() || image == default_steam_image || (!previous.empty() && image == previous)) {
          const std::string cover = game->second->artwork_client_path.generic_string();
          changed |= set_if_different(entry, "image-path", cover);
          changed |= set_if_different(entry, "steam-artwork-client-path", cover);
          changed |= set_if_different(entry, "steam-artwork-client-compatible", true);
        }
      }
      ++i;
    }
    std::set<std::string> present;
    for (const auto &entry : apps) {
      present.insert(entry_steam_id(entry));
    }
    for (const game_t *game : wanted_order) {
      const std::string id = std::to_string(game->app_id);
      if (seen.count(id) || present.count(id)) {
        continue;
      }
      json entry = json::object();
      make_app_entry(entry, *game, mode);
      apps.push_back(std::move(entry));
      changed = true;
    }
    return changed;
  }

}  // namespace platf::steam

namespace platf::steam::autosync {

  namespace {

    using json = nlohmann::json;
    namespace fs = std::filesystem;
    using catalog::detail::fnv_fold;
    using catalog::detail::fnv_separator;
    using catalog::detail::pass_state_t;

    constexpr unsigned char separator = 0x1F;

    // The games' covers are prepared first, without the list's lock; then
    // the list is read, merged and saved under it.
    std::optional<bool> merge_chosen(const config::steam_t &settings, const std::vector<game_t> &known) {
      std::vector<game_t> chosen = select_sync_games(known, settings.sync_all_installed, settings.recent_games, settings.recent_max_age_days,
                                                     settings.exclude_games, settings.include_tools);
      const bool remove = settings.sync_all_installed ? settings.autosync_remove_uninstalled : true;
      const std::string mode = settings.sync_all_installed ? "installed" : "recent";
      return catalog::detail::merge_into_app_list(
        "Steam",
        [&](const fs::path &data_dir) {
          artwork::ensure_cover(chosen, data_dir, {});
        },
        [&](json &document) {
          return sync_apps(document, chosen, remove, settings.exclude_games, settings.include_tools, mode);
        });
    }

    std::optional<std::vector<game_t>> read_known_games() {
      if (!library_available()) {
        return std::nullopt;
      }
      return known_games();
    }

    void worker_pass(const config::steam_t &settings, pass_state_t &state) {
      catalog::detail::run_pass("Steam", settings, state, read_known_games, library_fingerprint, [&](std::vector<game_t> known) {
        return merge_chosen(settings, known);
      });
    }

  }  // namespace

  catalog::detail::sync_worker_t<config::steam_t> &worker() {
    static catalog::detail::sync_worker_t<config::steam_t> thread {worker_pass};
    return thread;
  }

  void stop() {
    worker().stop();
  }

  void apply_config(autosync_vars_t &vars) {
    config::steam_t settings;
    catalog_settings::read_bool_setting(vars, "steam_enabled", settings.enabled);
    catalog_settings::read_bool_setting(vars, "steam_auto_sync", settings.auto_sync);
    catalog_settings::read_bool_setting(vars, "steam_sync_all_installed", settings.sync_all_installed);
    catalog_settings::read_bool_setting(vars, "steam_autosync_remove_uninstalled", settings.autosync_remove_uninstalled);
    catalog_settings::read_bool_setting(vars, "steam_include_tools", settings.include_tools);
    catalog_settings::read_count_setting(vars, "steam_recent_games", settings.recent_games);
    catalog_settings::read_count_setting(vars, "steam_recent_max_age_days", settings.recent_max_age_days);
    if (auto it = vars.find("steam_exclude_games"); it != vars.end()) {
      settings.exclude_games = catalog_settings::parse_exclusions(it->second);
      vars.erase(it);
    }
    for (auto [key, field] : {std::pair {"steam_store_asset_url", &settings.store_base_url}, std::pair {"steam_store_ca_file", &settings.store_ca_file}}) {
      if (auto it = vars.find(key); it != vars.end()) {
        *field = it->second;
        vars.erase(it);
      }
    }
    artwork::set_store_source(settings.store_base_url, settings.store_ca_file);
    catalog_settings::set_steam(settings);
    // The import itself runs on the worker: this runs on the reload thread,
    // which holds the configuration lock.
    worker().apply(settings);
  }

  void fingerprint_add(std::uint64_t &value, const fs::path &path) {
    catalog::detail::fnv_file(value, path, separator, false);
  }

  std::uint64_t library_fingerprint(const std::vector<game_t> &games) {
    std::uint64_t value = catalog::detail::fnv_start;
    auto text = [&](std::string_view t) {
      fnv_fold(value, t);
      fnv_separator(value, separator);
    };
    text(std::to_string(games.size()));
    for (const auto &game : games) {
      text(std::to_string(game.app_id));
      text(game.stable_id);
      text(game.name);
      for (const fs::path *path : {&game.install_dir, &game.library_path, &game.icon_path, &game.header_path, &game.portrait_path, &game.boxart_path,
                                   &game.artwork_path}) {
        fingerprint_add(value, *path);
      }
      text(game.artwork_revision);
      text(game.artwork_format);
      text(std::to_string(game.state_flags));
      text(std::to_string(game.last_updated));
      text(game.installed ? "1" : "0");
      text(std::to_string(game.last_played));
      text(std::to_string(game.playtime_minutes));
      text(game.app_type);
    }
    return value;
  }

  std::optional<bool> import_now(const config::steam_t &settings) {
    auto known = read_known_games();
    if (!known) {
      return std::nullopt;
    }
    return merge_chosen(settings, *known);
  }

}  // namespace platf::steam::autosync
