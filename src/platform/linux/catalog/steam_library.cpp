// The Steam library scan: manifests of every library, then the application
// cache and the users' statistics of every Steam base, then the folders a
// direct Proton launch of a Windows game needs.
#include "platform/linux/catalog/steam_library.h"

#include <algorithm>
#include <fstream>
#include <istream>
#include <sstream>
#include <stdexcept>

#include "platform/linux/catalog/detail/catalog_files.h"
#include "platform/linux/catalog/keyvalues.h"
#include "platform/linux/catalog/provider_scan.h"
#include "platform/linux/catalog/steam_appinfo.h"

namespace platf::steam {

  namespace {

    std::vector<game_t> catalog_games(bool installed_only) {
      std::vector<game_t> games;
      const auto catalog = provider_scan::fetch_steam_catalog();
      if (!catalog || !catalog->available) {
        return games;
      }
      for (const auto &game : catalog->games) {
        if (!installed_only || game.installed) {
          games.push_back(game);
        }
      }
      return games;
    }

    // The folder whose appcache and userdata belong to a root.
    std::filesystem::path base_of(const std::filesystem::path &root) {
      const auto steamapps = resolve_steamapps_dir(root);
      return steamapps.empty() ? root : steamapps.parent_path();
    }

    // Runs `read` on each distinct base of the roots; an error ends the work
    // on that base only.
    template<class read_t>
    void for_each_base(const std::vector<std::filesystem::path> &roots, read_t read) {
      std::unordered_set<std::string> visited;
      for (const auto &root : roots) {
        const auto base = base_of(root);
        const auto text = detail::canonical_text(base);
        if (!text || !visited.insert(*text).second) {
          continue;
        }
        try {
          read(base);
        } catch (const std::bad_alloc &) {
          throw;
        } catch (const std::exception &) {
          // A corrupt cache or an unreadable user folder costs this base only.
        }
      }
    }

    bool valid_tool_installdir(std::string_view dir) {
      return !dir.empty() && dir != "." && dir != ".." && dir.size() <= 255 && dir.find_first_of("/\\") == std::string_view::npos;
    }

    // The runtime Proton requires, looked up in the game's library and the
    // Steam client's, each once.
    std::filesystem::path find_runtime(std::uint64_t tool_id, const std::filesystem::path &first, const std::filesystem::path &second) {
      std::vector<std::string> tried;
      for (const auto &steamapps : {first, second}) {
        const auto text = detail::canonical_text(steamapps);
        if (!text || std::find(tried.begin(), tried.end(), *text) != tried.end()) {
          continue;
        }
        tried.push_back(*text);
        const auto manifest = detail::read_whole_file(steamapps / ("appmanifest_" + std::to_string(tool_id) + ".acf"));
        if (!manifest) {
          continue;
        }
        const auto tree = parse_vdf_text(*manifest);
        const auto *state = tree.child("AppState");
        if (!state || parse_u64(child_value(*state, "appid")) != tool_id) {
          continue;
        }
        const auto installdir = child_value(*state, "installdir");
        if (!installdir || !valid_tool_installdir(*installdir)) {
          continue;
        }
        auto candidate = steamapps / "common" / std::string {*installdir};
        if (detail::is_regular_file_quiet(candidate / "_v2-entry-point")) {
          return candidate;
        }
      }
      return {};
    }

    void fill_compat(game_t &game) {
      game.compat_data_dir = game.library_path / "steamapps" / "compatdata" / std::to_string(game.app_id);
      const auto text = detail::read_whole_file(game.compat_data_dir / "config_info");
      if (!text) {
        return;
      }
      std::istringstream info {*text};
      std::string line1, line2, line3, line4;
      if (!std::getline(info, line1) || !std::getline(info, line2)) {
        return;
      }
      std::getline(info, line3);
      std::getline(info, line4);
      const auto files = line2.find("/files/");
      if (files == std::string::npos) {
        return;
      }
      game.compat_tool_dir = line2.substr(0, files);
      std::filesystem::path client_steamapps;
      if (!line4.empty() && detail::is_directory_quiet(std::filesystem::path {line4} / "steamapps")) {
        game.steam_client_dir = line4;
        client_steamapps = game.steam_client_dir / "steamapps";
      } else {
        auto p = game.compat_tool_dir;
        while (!p.empty() && p.filename() != "steamapps") {
          auto parent = p.parent_path();
          p = parent == p ? std::filesystem::path {} : parent;
        }
        if (p.empty()) {
          return;
        }
        game.steam_client_dir = p.parent_path();
        client_steamapps = p;
      }
      const auto manifest = detail::read_whole_file(game.compat_tool_dir / "toolmanifest.vdf");
      if (!manifest) {
        return;
      }
      const auto tree = parse_vdf_text(*manifest);
      const auto *tool = tree.child("manifest");
      const auto required = tool ? child_value(*tool, "require_tool_appid") : std::nullopt;
      if (!required || required->empty()) {
        return;
      }
      const auto tool_id = parse_u64(required);
      if (!tool_id || *tool_id < 1 || *tool_id > 4294967295ULL) {
        return;
      }
      game.compat_runtime_dir = find_runtime(*tool_id, game.library_path / "steamapps", client_steamapps);
    }

    std::vector<std::filesystem::path> roots_or_default(const std::vector<std::filesystem::path> &roots) {
      return roots.empty() ? candidate_roots() : roots;
    }

  }  // namespace

  std::vector<game_t> scan_installed_games(const std::vector<std::filesystem::path> &given) {
    if (detail::machine_host_mode()) {
      return catalog_games(true);
    }
    const auto roots = roots_or_default(given);
    if (roots.empty()) {
      return {};
    }
    manifest_scan_t scan;
    scan.roots = roots;
    for (const auto &root : roots) {
      if (const auto steamapps = resolve_steamapps_dir(root); !steamapps.empty()) {
        read_app_manifests(scan, steamapps);
      }
      for (const auto &library : read_library_folders(root)) {
        read_app_manifests(scan, library);
      }
    }
    for_each_base(roots, [&](const std::filesystem::path &base) {
      read_appinfo(base / "appcache" / "appinfo.vdf", scan.games);
      read_localconfig(base, scan.games, false);
    });
    for (auto &[id, game] : scan.games) {
      if (game.launch_oslist == "windows") {
        fill_compat(game);
      }
    }
    std::vector<game_t> result;
    result.reserve(scan.games.size());
    for (auto &[id, game] : scan.games) {
      result.push_back(std::move(game));
    }
    return result;
  }

  std::vector<game_t> known_games(const std::vector<std::filesystem::path> &given) {
    if (detail::machine_host_mode()) {
      return catalog_games(false);
    }
    const auto roots = roots_or_default(given);
    std::map<std::uint32_t, game_t> games;
    for (auto &game : scan_installed_games(roots)) {
      const auto id = game.app_id;
      games.try_emplace(id, std::move(game));
    }
    for_each_base(roots, [&](const std::filesystem::path &base) {
      read_localconfig(base, games, true);
      read_appinfo(base / "appcache" / "appinfo.vdf", games);
    });
    std::vector<game_t> result;
    std::optional<artwork_dirs_t> root_art;  // the roots' folders, for every game not installed
    for (auto &[id, game] : games) {
      if (game.name.empty()) {
        continue;
      }
      if (!game.installed) {
        if (!root_art) {
          root_art = artwork_dirs_of({}, roots);
        }
        set_game_artwork(game, artwork_candidates(id, *root_art));
      }
      result.push_back(std::move(game));
    }
    return result;
  }

}  // namespace platf::steam
