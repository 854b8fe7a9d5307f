// Steam's text files: roots, library folders, manifests and localconfig.vdf.
#include "platform/linux/catalog/steam_library.h"

#include <algorithm>
#include <cstdlib>

#include "platform/linux/catalog/detail/catalog_files.h"
#include "platform/linux/catalog/keyvalues.h"
#include "platform/linux/catalog/provider_scan.h"

namespace platf::steam {

  namespace {

    std::string env_text(const char *name) {
      const char *value = std::getenv(name);
      return value ? std::string {value} : std::string {};
    }

    void fill_if_empty(std::filesystem::path &into, const std::filesystem::path &from) {
      if (into.empty()) {
        into = from;
      }
    }

    void fill_if_empty(std::string &into, const std::string &from) {
      if (into.empty()) {
        into = from;
      }
    }

  }  // namespace

  void add_root_candidate(std::vector<std::filesystem::path> &roots, const std::filesystem::path &path) {
    if (path.empty()) {
      return;
    }
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(path, ec);
    if (ec) {
      return;
    }
    const auto status = std::filesystem::status(canonical, ec);
    if (ec || !std::filesystem::exists(status)) {
      return;
    }
    for (const auto &root : roots) {
      if (root == canonical) {
        return;
      }
    }
    roots.push_back(std::move(canonical));
  }

  std::vector<std::filesystem::path> candidate_roots() {
    std::vector<std::filesystem::path> roots;
    if (detail::machine_host_mode()) {
      return roots;
    }
    const std::filesystem::path home = env_text("HOME");
    const std::filesystem::path data = env_text("XDG_DATA_HOME");
    if (!home.empty()) {
      for (const char *relative : {".local/share/Steam", ".steam/steam", ".steam/root", ".steam/debian-installation",
             ".var/app/com.valvesoftware.Steam/data/Steam", ".var/app/com.valvesoftware.Steam/.local/share/Steam",
             "snap/steam/common/.local/share/Steam"}) {
        add_root_candidate(roots, home / relative);
      }
    }
    if (!data.empty()) {
      add_root_candidate(roots, data / "Steam");
    }
    return roots;
  }

  bool library_available() {
    if (detail::machine_host_mode()) {
      const auto catalog = provider_scan::fetch_steam_catalog();
      return catalog && catalog->available;
    }
    return !candidate_roots().empty();
  }

  std::filesystem::path resolve_steamapps_dir(const std::filesystem::path &path) {
    if (path.filename() == "steamapps" && detail::is_directory_quiet(path)) {
      return path;
    }
    if (detail::is_regular_file_quiet(path / "libraryfolders.vdf")) {
      return path;
    }
    if (detail::is_directory_quiet(path / "steamapps")) {
      return path / "steamapps";
    }
    return {};
  }

  std::vector<std::filesystem::path> read_library_folders(const std::filesystem::path &root) {
    const auto steamapps = resolve_steamapps_dir(root);
    const auto file = steamapps.empty() ? root / "steamapps" / "libraryfolders.vdf" : steamapps / "libraryfolders.vdf";
    std::vector<std::filesystem::path> libraries;
    const auto text = detail::read_whole_file(file);
    if (!text) {
      return libraries;
    }
    const auto tree = parse_vdf_text(*text);
    const vdf_node *folders = tree.child("libraryfolders");
    if (!folders) {
      folders = &tree;
    }
    for (const auto &[key, entry] : folders->children) {
      if (const auto path = child_value(entry, "path")) {
        libraries.emplace_back(std::string {*path});
      } else if (!entry.value.empty()) {
        libraries.emplace_back(entry.value);
      }
    }
    return libraries;
  }

  void read_app_manifests(manifest_scan_t &scan, const std::filesystem::path &library) {
    const auto steamapps = resolve_steamapps_dir(library);
    if (steamapps.empty()) {
      return;
    }
    if (!scan.visited_steamapps.insert(detail::canonical_text(steamapps).value_or(std::string {})).second) {
      return;
    }
    const auto library_path = steamapps.parent_path();
    std::optional<artwork_dirs_t> art_dirs;  // gathered once for the whole library
    detail::for_each_entry(steamapps, detail::entry_kind_e::regular, [&](const std::filesystem::path &file) {
      const auto name = file.filename().string();
      if (name.rfind("appmanifest_", 0) != 0 || file.extension() != ".acf") {
        return;
      }
      const auto text = detail::read_whole_file(file);
      if (!text) {
        return;
      }
      const auto tree = parse_vdf_text(*text);
      const vdf_node *state = tree.child("AppState");
      if (!state) {
        state = &tree;
      }
      const auto id = parse_u64(child_value(*state, "appid"));
      if (!id || *id < 1 || *id > 4294967295ULL) {
        return;
      }
      game_t game;
      game.app_id = static_cast<std::uint32_t>(*id);
      game.stable_id = "steam:" + std::to_string(*id);
      game.installed = true;
      if (const auto value = child_value(*state, "name")) {
        game.name = std::string {*value};
      }
      if (const auto value = child_value(*state, "type")) {
        game.app_type = std::string {*value};
      }
      if (const auto value = child_value(*state, "installdir")) {
        game.install_dir = steamapps / "common" / std::string {*value};
      }
      game.library_path = library_path;
      game.state_flags = static_cast<std::uint32_t>(parse_u64(child_value(*state, "StateFlags")).value_or(0));
      game.last_updated = parse_u64(child_value(*state, "LastUpdated")).value_or(0);
      if (game.install_dir.empty() || !detail::is_directory_quiet(game.install_dir)) {
        return;
      }
      if (!art_dirs) {
        art_dirs = artwork_dirs_of(library_path, scan.roots);
      }
      set_game_artwork(game, artwork_candidates(game.app_id, *art_dirs));
      auto [at, inserted] = scan.games.try_emplace(game.app_id, game);
      if (!inserted) {
        auto &kept = at->second;
        fill_if_empty(kept.portrait_path, game.portrait_path);
        fill_if_empty(kept.boxart_path, game.boxart_path);
        fill_if_empty(kept.artwork_path, game.artwork_path);
        fill_if_empty(kept.artwork_format, game.artwork_format);
        fill_if_empty(kept.header_path, game.header_path);
        fill_if_empty(kept.icon_path, game.icon_path);
        fill_if_empty(kept.app_type, game.app_type);
      }
    });
  }

  void read_localconfig(const std::filesystem::path &root, std::map<std::uint32_t, game_t> &games, bool create_missing) {
    const auto userdata = root / "userdata";
    if (!detail::is_directory_quiet(userdata)) {
      return;
    }
    detail::for_each_entry(userdata, detail::entry_kind_e::directory, [&](const std::filesystem::path &user) {
      const auto text = detail::read_whole_file(user / "config" / "localconfig.vdf");
      if (!text) {
        return;
      }
      const auto tree = parse_vdf_text(*text);
      const vdf_node *apps = &tree;
      for (const char *step : {"UserLocalConfigStore", "Software", "Valve", "Steam", "apps"}) {
        apps = apps->child(step);
        if (!apps) {
          return;
        }
      }
      for (const auto &[key, app] : apps->children) {
        const auto id = parse_u64(std::string_view {key});
        if (!id || *id < 1 || *id > 4294967295ULL) {
          continue;
        }
        const auto played = parse_u64(child_value(app, "LastPlayed")).value_or(0);
        const auto playtime = parse_u64(child_value(app, "Playtime")).value_or(0);
        const auto app_id = static_cast<std::uint32_t>(*id);
        auto found = games.find(app_id);
        if (found == games.end()) {
          if (!create_missing || (played == 0 && playtime == 0)) {
            continue;
          }
          game_t record;
          record.app_id = app_id;
          record.stable_id = "steam:" + key;
          found = games.emplace(app_id, std::move(record)).first;
        }
        auto &game = found->second;
        game.last_played = std::max(game.last_played, played);
        game.playtime_minutes = std::max(game.playtime_minutes, playtime);
        if (const auto options = child_value(app, "LaunchOptions"); options && !options->empty()) {
          game.launch_options = std::string {*options};
        }
      }
    });
  }

}  // namespace platf::steam
