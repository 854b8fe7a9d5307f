// Installed Steam games: no library reader yet, so nothing is found and the
// Steam client starts every game.
#include "platform/linux/catalog/steam_library.h"

#include "platform/linux/catalog/steam_commands.h"

namespace platf::steam {

  std::vector<game_t> scan_installed_games(const std::vector<std::filesystem::path> &) {
    return {};
  }

  std::string launch_command(const game_t &game) {
    return applaunch_command(game.app_id);
  }

}  // namespace platf::steam
