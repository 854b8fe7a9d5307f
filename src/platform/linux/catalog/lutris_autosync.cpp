// Lutris auto-sync: the settings step, the worker's pass, the library
// fingerprint, the application entry of a game and the merge.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "foundation/logging.h"
#include "platform/linux/catalog/app_list_hook.h"
#include "platform/linux/catalog/autosync.h"
#include "platform/linux/catalog/detail/sync_worker.h"
#include "platform/linux/catalog/lutris_catalog.h"
#include "platform/linux/catalog/provider_scan.h"
#include "platform/linux/catalog/steam_selection.h"

namespace platf::lutris {

  namespace {

    using json = nlohmann::json;

    std::string lutris_uuid(std::int64_t id) {
      char hex[24];
      std::snprintf(hex, sizeof(hex), "%012" PRIx64, static_cast<std::uint64_t>(id));
      return std::string {"4c555452-4953-5000-8000-"} + hex;
    }

    // A missing member reads as empty; another type is the JSON library's
    // type error, which fails the pass.
    std::string string_or_empty(const json &entry, const char *key) {
      auto it = entry.find(key);
      return it == entry.end() ? std::string {} : it->get<std::string>();
    }

  }  // namespace

  void make_app_entry(json &entry, const game_t &game) {
    if (entry.is_null()) {
      entry = json::object();
    }
    const std::string id = std::to_string(game.id);
    entry["name"] = game.name.empty() ? "Lutris " + id : game.name;
    entry["uuid"] = lutris_uuid(game.id);
    entry["lutris-id"] = id;
    entry["lutris-managed"] = "auto";
    steam::set_string_or_erase(entry, "lutris-slug", game.slug);
    steam::set_string_or_erase(entry, "lutris-runner", game.runner);
    steam::set_string_or_erase(entry, "lutris-platform", game.platform);
    steam::set_path_or_erase(entry, "lutris-directory", game.directory);
    steam::set_string_or_erase(entry, "lutris-service", game.service);
    steam::set_string_or_erase(entry, "lutris-service-id", game.service_id);
    entry["cmd"] = "lutris " + rungameid_uri(game.id);
    entry["auto-detach"] = true;
    entry["wait-all"] = false;
    if (!game.image_path.empty()) {
      entry["image-path"] = game.image_path.string();
    } else {
      auto image = entry.find("image-path");
      if (image == entry.end() || !image->is_string() || image->get<std::string>().empty()) {
        entry["image-path"] = "./assets/box.png";
      }
    }
  }

  bool sync_apps(json &document, const std::vector<game_t> &games, bool remove_uninstalled, const std::vector<config::id_name_t> &exclusions,
                 bool include_steam) {
    json &apps = steam::apps_array(document);
    const std::vector<game_t> selected_list = filter_games(games, exclusions, include_steam);
    std::map<std::string, const game_t *> selected;
    std::vector<const game_t *> selected_order;
    for (const auto &game : selected_list) {
      if (selected.emplace(std::to_string(game.id), &game).second) {
        selected_order.push_back(&game);
      }
    }
    std::set<std::string> blocked;
    for (const auto &game : games) {
      if (game.id <= 0 || (!include_steam && is_steam_game(game))) {
        blocked.insert(std::to_string(game.id));
      }
    }
    std::set<std::string> steam_ids_in_use;
    for (const auto &entry : apps) {
      if (!entry.is_object()) {
        continue;
      }
      auto steam_id = entry.find("steam-id");
      if (steam_id != entry.end() && steam_id->is_string() && string_or_empty(entry, "lutris-managed") != "auto") {
        steam_ids_in_use.insert(steam_id->get<std::string>());
      }
    }
    auto steam_taken = [&](const game_t &game) {
      return is_steam_game(game) && !game.service_id.empty() && steam_ids_in_use.count(game.service_id);
    };
    std::set<std::string> seen;
    bool changed = false;
    for (std::size_t i = 0; i < apps.size();) {
      json &entry = apps[i];
      auto id_member = entry.is_object() ? entry.find("lutris-id") : entry.end();
      if (!entry.is_object() || id_member == entry.end() || !id_member->is_string() || id_member->get_ref<const std::string &>().empty() ||
          string_or_empty(entry, "lutris-managed") != "auto") {
        ++i;
        continue;
      }
      const std::string id = id_member->get<std::string>();
      auto game = selected.find(id);
      bool remove = seen.count(id) || blocked.count(id) || (game != selected.end() && steam_taken(*game->second));
      if (!remove) {
        for (const auto &e : exclusions) {
          if ((!e.id.empty() && e.id == id) || (!e.name.empty() && steam::ascii_lower(e.name) == steam::ascii_lower(string_or_empty(entry, "name")))) {
            remove = true;
            break;
          }
        }
      }
      if (!remove && game != selected.end()) {
        json before = entry;
        make_app_entry(entry, *game->second);
        seen.insert(id);
        changed |= entry != before;
        ++i;
        continue;
      }
      if (!remove && !remove_uninstalled) {
        seen.insert(id);
        ++i;
        continue;
      }
      apps.erase(i);
      changed = true;
    }
    for (const game_t *game : selected_order) {
      const std::string id = std::to_string(game->id);
      if (seen.count(id) || steam_taken(*game)) {
        continue;
      }
      bool present = false;
      for (const auto &entry : apps) {
        if (entry.is_object()) {
          auto member = entry.find("lutris-id");
          present = member != entry.end() && member->is_string() && member->get_ref<const std::string &>() == id;
          if (present) {
            break;
          }
        }
      }
      if (present) {
        continue;
      }
      json entry;
      make_app_entry(entry, *game);
      apps.push_back(std::move(entry));
      changed = true;
    }
    return changed;
  }

}  // namespace platf::lutris

namespace platf::lutris::autosync {

  namespace {

    using json = nlohmann::json;
    namespace fs = std::filesystem;
    using catalog::detail::fnv_fold;
    using catalog::detail::fnv_separator;
    using catalog::detail::pass_state_t;

    constexpr unsigned char separator = 0xFF;

    bool machine_host_mode() {
      const char *value = std::getenv("QUILLMERE_MACHINE_HOST");
      return value && *value;
    }

    // The installed games, or nothing when they could not be read whole (a
    // partial read must not look like uninstalled games).
    std::optional<std::vector<game_t>> read_games() {
      if (machine_host_mode() && !provider_scan::fetch_lutris_catalog()) {
        return std::nullopt;
      }
      auto games = load_games_checked();
      if (!games) {
        QM_LOG(warning) << "Lutris auto-sync could not read the Lutris game database; no entry changed";
      }
      return games;
    }

    std::optional<bool> merge_games(const config::lutris_t &settings, std::vector<game_t> games) {
      return catalog::detail::merge_into_app_list(
        "Lutris",
        [&](const fs::path &data_dir) {
          prepare_covers(games, data_dir);
        },
        [&](json &document) {
          return sync_apps(document, games, settings.autosync_remove_uninstalled, settings.exclude_games, settings.include_steam);
        });
    }

    void worker_pass(const config::lutris_t &settings, pass_state_t &state) {
      catalog::detail::run_pass("Lutris", settings, state, read_games, library_fingerprint, [&](std::vector<game_t> games) {
        return merge_games(settings, std::move(games));
      });
    }

  }  // namespace

  catalog::detail::sync_worker_t<config::lutris_t> &worker() {
    static catalog::detail::sync_worker_t<config::lutris_t> thread {worker_pass};
    return thread;
  }

  void stop() {
    worker().stop();
  }

  void read_bool_setting(autosync_vars_t &vars, const std::string &key, bool &value) {
    catalog_settings::read_bool_setting(vars, key, value);
  }

  void apply_config(autosync_vars_t &vars) {
    config::lutris_t settings;
    read_bool_setting(vars, "lutris_enabled", settings.enabled);
    read_bool_setting(vars, "lutris_auto_sync", settings.auto_sync);
    read_bool_setting(vars, "lutris_autosync_remove_uninstalled", settings.autosync_remove_uninstalled);
    read_bool_setting(vars, "lutris_include_steam", settings.include_steam);
    if (auto it = vars.find("lutris_exclude_games"); it != vars.end()) {
      settings.exclude_games = catalog_settings::parse_exclusions(it->second);
      vars.erase(it);
    }
    catalog_settings::set_lutris(settings);
    // The import runs on the worker, never on the reload thread.
    worker().apply(settings);
  }

  void fingerprint_file(std::uint64_t &value, const fs::path &path) {
    catalog::detail::fnv_file(value, path, separator, true);
  }

  std::uint64_t library_fingerprint(const std::vector<game_t> &games) {
    std::uint64_t value = catalog::detail::fnv_start;
    auto text = [&](std::string_view t) {
      fnv_fold(value, t);
      fnv_separator(value, separator);
    };
    for (const auto &game : games) {
      text(std::to_string(game.id));
      text(game.name);
      text(game.runner);
      text(game.service_id);
      text(game.directory.string());
      text(game.config_path);
      text(game.artwork_revision);
      fingerprint_file(value, game.artwork_path);
      fingerprint_file(value, game.icon_path);
    }
    return value;
  }

  std::optional<bool> import_now(const config::lutris_t &settings) {
    auto games = read_games();
    if (!games) {
      return std::nullopt;
    }
    return merge_games(settings, std::move(*games));
  }

}  // namespace platf::lutris::autosync
