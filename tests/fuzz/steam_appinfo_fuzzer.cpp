// Fuzzes the reader of Steam's binary application cache (appinfo.vdf): any
// bytes change only the wanted records, and the one error that may leave it
// is the key table's.
#include "platform/linux/catalog/steam_appinfo.h"

#include <stdexcept>

#include "fuzz_support.h"

QM_FUZZ_INIT

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const auto bytes = fuzz::text_of(data, size);
  std::map<std::uint32_t, platf::steam::game_t> games;
  for (const std::uint32_t id : {10u, 440u, 570u}) {
    games[id].app_id = id;
    games[id].install_dir = "/lib/steamapps/common/g";
  }
  try {
    platf::steam::read_appinfo_bytes(bytes, games);
  } catch (const std::out_of_range &error) {
    fuzz::check(std::string_view {error.what()} == "Steam appinfo string", "an entry's error escaped");
    for (const auto &[id, game] : games) {
      fuzz::check(game.name.empty() && game.launch_executable.empty(), "a record changed before the key-table error");
    }
  }
  fuzz::check(games.size() == 3, "records added");
  for (const auto &[id, game] : games) {
    fuzz::check(game.launch_oslist.empty() || game.launch_oslist == "linux" || game.launch_oslist == "windows", "operating system");
  }
  return 0;
}
