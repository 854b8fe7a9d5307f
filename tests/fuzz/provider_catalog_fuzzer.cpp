// Fuzzes the provider scanner's catalog readers (Steam and Lutris): any
// bytes are refused or give records within the documented bounds.
#include "platform/linux/catalog/provider_scan.h"

#include <cmath>
#include <set>

#include "fuzz_support.h"

QM_FUZZ_INIT

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  namespace ps = platf::provider_scan;
  const auto text = fuzz::text_of(data, size);
  if (const auto steam = ps::read_steam_catalog(text)) {
    fuzz::check(steam->games.size() <= ps::catalog_max_games, "too many Steam games");
    fuzz::check(steam->available || steam->games.empty(), "games of an unavailable Steam");
    std::set<std::uint32_t> ids;
    for (const auto &game : steam->games) {
      fuzz::check(game.app_id != 0 && ids.insert(game.app_id).second, "bad or repeated app id");
      fuzz::check(game.name.size() <= 512 && game.app_type.size() <= 128, "text beyond its bound");
      fuzz::check(ps::valid_command_text(game.name, 512, true), "control byte in a name");
      fuzz::check(game.stable_id == "steam:" + std::to_string(game.app_id), "stable id");
    }
  }
  if (const auto lutris = ps::read_lutris_catalog(text)) {
    fuzz::check(lutris->games.size() <= ps::catalog_max_games, "too many Lutris games");
    std::set<std::int64_t> ids;
    for (const auto &game : lutris->games) {
      fuzz::check(game.id >= 1 && ids.insert(game.id).second, "bad or repeated id");
      fuzz::check(game.last_played >= 0, "negative last played");
      fuzz::check(std::isfinite(game.playtime_seconds) && game.playtime_seconds >= 0 && game.playtime_seconds <= 1e12, "play time");
      fuzz::check(game.stable_id.rfind("steam:", 0) == 0 || game.stable_id == "lutris:" + std::to_string(game.id), "stable id");
    }
  }
  return 0;
}
