// The console's Steam and Lutris library endpoints: status, game lists,
// forced sync and direct launches.
#include "confighttp/library_endpoints.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "config/config_file.h"
#include "config/records/config.h"
#include "confighttp/auth.h"
#include "confighttp/detail/apps_file.h"
#include "confighttp/detail/detached_launch.h"
#include "foundation/file_handler.h"
#include "platform/linux/catalog/autosync.h"
#include "platform/linux/catalog/cover_cache.h"
#include "platform/linux/catalog/lutris_catalog.h"
#include "platform/linux/catalog/steam_commands.h"
#include "platform/linux/catalog/steam_library.h"
#include "platform/linux/catalog/steam_selection.h"
#include "proc/proc.h"

namespace confighttp {

  namespace {

    using json = nlohmann::json;

    constexpr const char *session_exec = "/usr/libexec/kestrabel/quillmere-session-exec";

    json exclusions_json(const std::vector<config::id_name_t> &list) {
      json out = json::array();
      for (const auto &e : list) {
        out.push_back({{"id", e.id}, {"name", e.name}});
      }
      return out;
    }

    // The list's own rule: ids exactly, names byte for byte.
    bool listed_as_excluded(const std::vector<config::id_name_t> &list, const std::string &id, const std::string &name) {
      for (const auto &e : list) {
        if (!e.id.empty()) {
          if (e.id == id) {
            return true;
          }
        } else if (!e.name.empty() && e.name == name) {
          return true;
        }
      }
      return false;
    }

    bool admitted_post(const response_ptr &response, const request_ptr &request) {
      return check_content_type(response, request, "application/json") && require_auth(response, request);
    }

    // A body that is JSON but no object fails with the JSON library's own
    // text, as any other malformed body does.
    json body_object(const request_ptr &request) {
      json body = json::parse(request->body);
      if (!body.is_object()) {
        [[maybe_unused]] const auto &unused = body.at("id");
      }
      return body;
    }

    const json &pick_member(const json &body, const char *first, const char *second) {
      static const json null_value;
      if (auto it = body.find(first); it != body.end()) {
        return *it;
      }
      if (auto it = body.find(second); it != body.end()) {
        return *it;
      }
      return null_value;
    }

    bool all_digits(const std::string &text) {
      return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return c >= '0' && c <= '9';
      });
    }

    bool machine_host_set() {
      return std::getenv("QUILLMERE_MACHINE_HOST") != nullptr;
    }

    bool machine_host_active() {
      const char *value = std::getenv("QUILLMERE_MACHINE_HOST");
      return value && *value;
    }

    template<class body_t>
    void answering_errors(const response_ptr &response, body_t body) {
      try {
        body();
      } catch (const std::exception &e) {
        bad_request(response, e.what());
      }
    }

    // Read, merge with `merge` and save the application list under its lock;
    // the reply is sent while the lock is held.
    template<class merge_t, class reply_t>
    void merge_application_list(const response_ptr &response, merge_t merge, reply_t reply) {
      // The configuration lock is never held while the list's lock is
      // taken (the list's save takes it inside): the path is read first.
      const std::string path = detail::apps_file_path();
      std::lock_guard lock {proc::apps_file_mutex};
      json document = json::parse(file_handler::read_file(path));
      const bool changed = merge(document);
      if (changed && !proc::refresh_client_apps_cache(document)) {
        bad_request(response, "Unable to save applications");
        return;
      }
      send_json(response, reply(changed));
    }

    // What a library launch starts: nothing (an empty uri or program) is
    // the handler's refusal.
    struct launch_target_t {
      std::string uri;
      std::string program;
      std::vector<std::string> argv;
      bool new_session = false;
    };

    struct library_launch_t {
      bool enabled;
      const char *disabled;
      const char *refusal;
      const char *first_key;  // wins over the second even when null
      const char *second_key;
    };

    // The launch endpoints' common course: the gates, the enabled check, the
    // body's id member to `plan` (which answers its own refusals by giving
    // nothing), the start and the reply.
    template<class plan_t>
    void launch_from_library(const response_ptr &response, const request_ptr &request, const library_launch_t &launch, plan_t plan) {
      if (!admitted_post(response, request)) {
        return;
      }
      answering_errors(response, [&] {
        if (!launch.enabled) {
          bad_request(response, launch.disabled);
          return;
        }
        const json body = body_object(request);
        const auto target = plan(pick_member(body, launch.first_key, launch.second_key));
        if (!target) {
          return;
        }
        if (target->uri.empty() || target->program.empty() || !detail::launch_detached(target->program, target->argv, target->new_session)) {
          bad_request(response, launch.refusal);
          return;
        }
        send_json(response, {{"status", true}, {"launch_uri", target->uri}});
      });
    }

  }  // namespace

  bool steam_id_differs(std::uint32_t app_id, const std::string &value) {
    return std::to_string(app_id) != value;
  }

  void GetSteamStatus(response_ptr response, request_ptr request) {
    if (!require_auth(response, request)) {
      return;
    }
    answering_errors(response, [&] {
      const auto s = config::steam_settings();
      const bool available = platf::steam::library_available();
      const auto installed = platf::steam::scan_installed_games();
      const auto games_only = platf::steam::filter_games(installed, {}, s.include_tools);
      const auto not_excluded = platf::steam::filter_games(installed, s.exclude_games, s.include_tools);
      const auto selected =
        platf::steam::select_sync_games(installed, s.sync_all_installed, s.recent_games, s.recent_max_age_days, s.exclude_games, s.include_tools);
      send_json(response, {
                            {"status", true},
                            {"provider", "steam"},
                            {"enabled", s.enabled},
                            {"forced", true},
                            {"available", available},
                            {"game_count", installed.size()},
                            {"importable_game_count", platf::steam::filter_games(selected, s.exclude_games, s.include_tools).size()},
                            {"tool_game_count", installed.size() - games_only.size()},
                            {"excluded_game_count", games_only.size() - not_excluded.size()},
                            {"selected_game_count", platf::steam::filter_games(selected, {}, s.include_tools).size()},
                            {"exclude_games", exclusions_json(s.exclude_games)},
                            {"auto_sync", s.auto_sync},
                            {"sync_all_installed", s.sync_all_installed},
                            {"recent_games", s.recent_games},
                            {"recent_max_age_days", s.recent_max_age_days},
                            {"autosync_remove_uninstalled", s.autosync_remove_uninstalled},
                            {"include_tools", s.include_tools},
                            {"playnite_available", false},
                          });
    });
  }

  void GetSteamGames(response_ptr response, request_ptr request) {
    if (!require_auth(response, request)) {
      return;
    }
    answering_errors(response, [&] {
      const auto s = config::steam_settings();
      json reply = {{"status", true}, {"enabled", s.enabled}, {"games", json::array()}};
      auto games = platf::steam::known_games();
      const auto query = request->parse_query_string();
      if (auto it = query.find("appid"); it != query.end()) {
        const std::string wanted = it->second;
        std::erase_if(games, [&](const platf::steam::game_t &g) {
          return steam_id_differs(g.app_id, wanted);
        });
        platf::steam::artwork::ensure_cover(games, platf::application_data_dir(), {});
      }
      for (const auto &g : games) {
        const std::string id = std::to_string(g.app_id);
        const bool importable = platf::steam::is_game(g, s.include_tools);
        reply["games"].push_back({
          {"appid", g.app_id},
          {"steam_id", id},
          {"stable_id", g.stable_id},
          {"name", g.name},
          {"install_dir", g.install_dir.generic_string()},
          {"library_path", g.library_path.generic_string()},
          {"icon_path", g.icon_path.generic_string()},
          {"header_path", g.header_path.generic_string()},
          {"portrait_path", g.portrait_path.generic_string()},
          {"boxart_path", g.boxart_path.generic_string()},
          {"artwork_path", g.artwork_path.generic_string()},
          {"artwork_client_path", g.artwork_client_path.generic_string()},
          {"artwork_format", g.artwork_format},
          {"artwork_client_compatible", !g.artwork_client_path.empty()},
          {"app_type", g.app_type},
          {"installed", g.installed},
          {"last_played", g.last_played},
          {"playtime_minutes", g.playtime_minutes},
          {"importable", importable},
          {"launch_uri", platf::steam::rungameid_uri(g.app_id)},
          {"excluded", listed_as_excluded(s.exclude_games, id, g.name)},
          {"filtered", !importable},
        });
      }
      send_json(response, reply);
    });
  }

  void ForceSteamSync(response_ptr response, request_ptr request) {
    if (!admitted_post(response, request)) {
      return;
    }
    answering_errors(response, [&] {
      const auto s = config::steam_settings();
      if (!s.enabled) {
        bad_request(response, "Steam integration is disabled");
        return;
      }
      if (!platf::steam::library_available()) {
        bad_request(response, "Steam installation was not found");
        return;
      }
      auto selected = platf::steam::select_sync_games(platf::steam::known_games(), s.sync_all_installed, s.recent_games, s.recent_max_age_days,
                                                      s.exclude_games, s.include_tools);
      platf::steam::artwork::ensure_cover(selected, platf::application_data_dir(), {});
      const bool remove = s.sync_all_installed ? s.autosync_remove_uninstalled : true;
      const std::string mode = s.sync_all_installed ? "installed" : "recent";
      merge_application_list(
        response,
        [&](json &document) {
          return platf::steam::sync_apps(document, selected, remove, s.exclude_games, s.include_tools, mode);
        },
        [&](bool changed) {
          return json {{"status", true},
                       {"changed", changed},
                       {"game_count", selected.size()},
                       {"importable_game_count", platf::steam::filter_games(selected, s.exclude_games, s.include_tools).size()}};
        });
    });
  }

  void LaunchSteamGame(response_ptr response, request_ptr request) {
    const auto s = config::steam_settings();
    const library_launch_t launch {s.enabled, "Steam integration is disabled", "Steam app ID is not installed, is excluded, or Steam launch failed", "appid",
                                   "steam_id"};
    launch_from_library(response, request, launch, [&](const json &value) -> std::optional<launch_target_t> {
      std::uint64_t id = 0;
      if (value.is_number_integer()) {
        id = value.get<std::uint64_t>();  // a negative number wraps above the range
      } else if (value.is_string()) {
        const auto &text = value.get_ref<const std::string &>();
        if (!all_digits(text)) {
          bad_request(response, "Steam app ID must be numeric");
          return std::nullopt;
        }
        id = std::stoull(text);
      }
      if (id == 0 || id > 0xFFFFFFFFull) {
        bad_request(response, "Invalid Steam app ID or Steam launch failed");
        return std::nullopt;
      }
      const auto app_id = static_cast<std::uint32_t>(id);
      const auto games = platf::steam::filter_games(platf::steam::scan_installed_games(), s.exclude_games, s.include_tools);
      const bool found = std::any_of(games.begin(), games.end(), [&](const platf::steam::game_t &g) {
        return g.app_id == app_id;
      });
      launch_target_t target;
      if (!found) {
        return target;
      }
      target.uri = platf::steam::rungameid_uri(app_id);
      if (machine_host_set()) {
        target.program = session_exec;
        target.argv = {"quillmere-session-exec", "steam", std::to_string(app_id)};
      } else {
        target.program = platf::lutris::find_on_path("steam").string();
        target.argv = {"steam", "-applaunch", std::to_string(app_id)};
      }
      return target;
    });
  }

  void GetLutrisStatus(response_ptr response, request_ptr request) {
    if (!require_auth(response, request)) {
      return;
    }
    answering_errors(response, [&] {
      const auto s = config::lutris_settings();
      const auto database = platf::lutris::find_database();
      const bool database_available = platf::lutris::database_available();
      const bool executable_available = platf::lutris::executable_available();
      const auto all = platf::lutris::load_games();
      const auto not_steam = platf::lutris::filter_games(all, {}, false);
      const auto wanted = platf::lutris::filter_games(all, {}, s.include_steam);
      const auto importable = platf::lutris::filter_games(all, s.exclude_games, s.include_steam);
      send_json(response, {
                            {"status", true},
                            {"provider", "lutris"},
                            {"enabled", s.enabled},
                            {"available", database_available && executable_available},
                            {"database_available", database_available},
                            {"executable_available", executable_available},
                            {"database_path", database.generic_string()},
                            {"game_count", all.size()},
                            {"importable_game_count", importable.size()},
                            {"steam_game_count", all.size() - not_steam.size()},
                            {"excluded_game_count", wanted.size() - importable.size()},
                            {"exclude_games", exclusions_json(s.exclude_games)},
                            {"auto_sync", s.auto_sync},
                            {"autosync_remove_uninstalled", s.autosync_remove_uninstalled},
                            {"include_steam", s.include_steam},
                          });
    });
  }

  void GetLutrisGames(response_ptr response, request_ptr request) {
    if (!require_auth(response, request)) {
      return;
    }
    answering_errors(response, [&] {
      const auto s = config::lutris_settings();
      json reply = {{"status", true}, {"enabled", s.enabled}, {"games", json::array()}};
      auto games = platf::lutris::load_games();
      platf::lutris::prepare_covers(games, platf::application_data_dir());
      for (const auto &g : games) {
        const std::string id = std::to_string(g.id);
        const bool steam_backed = platf::lutris::is_steam_game(g);
        reply["games"].push_back({
          {"id", id},
          {"lutris_id", id},
          {"stable_id", g.stable_id},
          {"name", g.name},
          {"slug", g.slug},
          {"runner", g.runner},
          {"platform", g.platform},
          {"directory", g.directory.generic_string()},
          {"config_path", g.config_path},
          {"service", g.service},
          {"service_id", g.service_id},
          {"artwork_path", g.artwork_path.generic_string()},
          {"icon_path", g.icon_path.generic_string()},
          {"image_path", g.image_path.generic_string()},
          {"steam_backed", steam_backed},
          {"last_played", g.last_played},
          {"playtime_seconds", g.playtime_seconds},
          {"launch_uri", platf::lutris::rungameid_uri(g.id)},
          {"excluded", listed_as_excluded(s.exclude_games, id, g.name)},
          {"filtered", g.id <= 0 || (steam_backed && !s.include_steam)},
        });
      }
      send_json(response, reply);
    });
  }

  void ForceLutrisSync(response_ptr response, request_ptr request) {
    if (!admitted_post(response, request)) {
      return;
    }
    answering_errors(response, [&] {
      const auto s = config::lutris_settings();
      if (!s.enabled) {
        bad_request(response, "Lutris integration is disabled");
        return;
      }
      if (!platf::lutris::database_available() || !platf::lutris::executable_available()) {
        bad_request(response, "Lutris installation was not found");
        return;
      }
      auto games = platf::lutris::load_games();
      platf::lutris::prepare_covers(games, platf::application_data_dir());
      merge_application_list(
        response,
        [&](json &document) {
          return platf::lutris::sync_apps(document, games, s.autosync_remove_uninstalled, s.exclude_games, s.include_steam);
        },
        [&](bool changed) {
          return json {{"status", true},
                       {"changed", changed},
                       {"game_count", games.size()},
                       {"importable_game_count", platf::lutris::filter_games(games, s.exclude_games, s.include_steam).size()}};
        });
    });
  }

  void LaunchLutrisGame(response_ptr response, request_ptr request) {
    const auto s = config::lutris_settings();
    const library_launch_t launch {s.enabled, "Lutris integration is disabled", "Lutris game is not installed, is excluded, or launch failed", "id",
                                   "lutris_id"};
    launch_from_library(response, request, launch, [&](const json &value) -> std::optional<launch_target_t> {
      std::int64_t id = 0;
      if (value.is_number_integer()) {
        id = value.get<std::int64_t>();
      } else if (value.is_string() && all_digits(value.get_ref<const std::string &>())) {
        id = std::stoll(value.get_ref<const std::string &>());
      }
      const auto games = platf::lutris::filter_games(platf::lutris::load_games(), s.exclude_games, s.include_steam);
      const bool found = id > 0 && std::any_of(games.begin(), games.end(), [&](const platf::lutris::game_t &g) {
                           return g.id == id;
                         });
      launch_target_t target;
      if (!found) {
        return target;
      }
      target.uri = platf::lutris::rungameid_uri(id);
      target.new_session = true;
      if (machine_host_active()) {
        target.program = session_exec;
        target.argv = {"quillmere-session-exec", "lutris", std::to_string(id)};
      } else {
        target.program = platf::lutris::find_executable().string();
        target.argv = {target.program, target.uri};
      }
      return target;
    });
  }

}  // namespace confighttp
