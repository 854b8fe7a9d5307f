// Installed Steam games: no library reader yet, so nothing is found and the
// Steam client starts every game.
#include "platform/linux/catalog/steam_library.h"

namespace platf::steam {

  std::vector<game_t> scan_installed_games(const std::vector<std::filesystem::path> &) {
    return {};
  }

}  // namespace platf::steam
