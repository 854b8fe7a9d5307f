// The installed Steam games as the launch needs them, and the direct
// command that starts one. Until the library reader exists the scan finds
// nothing and every game starts through the Steam client.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace platf::steam {

  struct game_t {
    std::uint32_t app_id = 0;
    std::string name;
    std::filesystem::path install_dir;
    std::string launch_oslist;  // "linux", "windows" or empty
    bool installed = false;
  };

  // The installed games of the given library roots (the default roots when
  // none are given), in scan order.
  std::vector<game_t> scan_installed_games(const std::vector<std::filesystem::path> &roots = {});

  // The direct command line of the game, or the Steam client's command
  // when none can be built.
  std::string launch_command(const game_t &game);

}  // namespace platf::steam
