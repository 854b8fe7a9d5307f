// The installed Steam games as the launch needs them. Until the library
// reader exists the scan finds nothing and every game starts through the
// Steam client.
#pragma once

#include <filesystem>
#include <vector>

#include "platform/linux/catalog/steam_game.h"

namespace platf::steam {

  // The installed games of the given library roots (the default roots when
  // none are given), in scan order.
  std::vector<game_t> scan_installed_games(const std::vector<std::filesystem::path> &roots = {});

}  // namespace platf::steam
