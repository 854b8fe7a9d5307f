// Prints the Steam games the host finds for the current HOME as JSON, so that
// a user can compare them with what the Steam client shows.
//   quillmere-steam-scan-check [root...]      (no roots: the default ones)
#include <cstdio>
#include <exception>
#include <iostream>

#include <nlohmann/json.hpp>

#include "platform/linux/catalog/steam_commands.h"
#include "platform/linux/catalog/steam_library.h"

int main(int argc, char **argv) {
  std::vector<std::filesystem::path> roots;
  for (int i = 1; i < argc; ++i) {
    roots.emplace_back(argv[i]);
  }
  try {
    nlohmann::json out = nlohmann::json::object();
    nlohmann::json root_list = nlohmann::json::array();
    for (const auto &root : roots.empty() ? platf::steam::candidate_roots() : roots) {
      root_list.push_back(root.string());
    }
    out["roots"] = root_list;
    nlohmann::json games = nlohmann::json::array();
    for (const auto &g : platf::steam::known_games(roots)) {
      games.push_back({
        {"app_id", g.app_id},
        {"stable_id", g.stable_id},
        {"name", g.name},
        {"app_type", g.app_type},
        {"installed", g.installed},
        {"install_dir", g.install_dir.string()},
        {"library_path", g.library_path.string()},
        {"icon_path", g.icon_path.string()},
        {"header_path", g.header_path.string()},
        {"portrait_path", g.portrait_path.string()},
        {"artwork_path", g.artwork_path.string()},
        {"artwork_format", g.artwork_format},
        {"launch_executable", g.launch_executable.string()},
        {"launch_working_dir", g.launch_working_dir.string()},
        {"launch_arguments", g.launch_arguments},
        {"launch_options", g.launch_options},
        {"launch_oslist", g.launch_oslist},
        {"compat_data_dir", g.compat_data_dir.string()},
        {"compat_tool_dir", g.compat_tool_dir.string()},
        {"compat_runtime_dir", g.compat_runtime_dir.string()},
        {"steam_client_dir", g.steam_client_dir.string()},
        {"last_played", g.last_played},
        {"playtime_minutes", g.playtime_minutes},
        {"state_flags", g.state_flags},
        {"last_updated", g.last_updated},
        {"launch_command", g.installed ? platf::steam::launch_command(g) : platf::steam::applaunch_command(g.app_id)},
      });
    }
    out["games"] = games;
    // Paths are bytes; a name that is not UTF-8 is shown replaced, not refused.
    std::cout << out.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    return 0;
  } catch (const std::exception &error) {
    std::fprintf(stderr, "quillmere-steam-scan-check: %s\n", error.what());
    return 1;
  }
}
