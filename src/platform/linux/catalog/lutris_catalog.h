// The desktop user's Lutris library: its database and executable, the
// installed games with their artwork, the Steam-backed test, the filter and
// the launch URI, and the covers of the games. On a machine host the games
// come from the provider catalog.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/catalog/catalog_settings.h"
#include "platform/linux/catalog/lutris_game.h"

namespace platf::lutris {

  std::filesystem::path find_database();
  std::filesystem::path find_executable();
  // The first regular executable file of that name in an absolute PATH
  // folder; empty when there is none.
  std::filesystem::path find_on_path(std::string_view name);
  bool database_available();
  bool executable_available();

  // The installed games; empty on any failure.
  std::vector<game_t> load_games(const std::filesystem::path &database = {});

  // The same, telling a complete read (also: no database at all, which is
  // "no games") from one that failed to open or prepare or stopped early.
  std::optional<std::vector<game_t>> load_games_checked(const std::filesystem::path &database = {});

  bool is_steam_game(const game_t &game);

  std::vector<game_t> filter_games(const std::vector<game_t> &games, const std::vector<config::id_name_t> &exclusions, bool include_steam);

  // "lutris:rungameid/N"; empty for ids of 0 or less.
  std::string rungameid_uri(std::int64_t id);

  // Sets each game's image_path from the cover cache under base/"covers".
  void prepare_covers(std::vector<game_t> &games, const std::filesystem::path &base);

  std::filesystem::path find_first_file(const std::filesystem::path &base, const std::string &stem, std::initializer_list<std::string_view> suffixes);

}  // namespace platf::lutris
