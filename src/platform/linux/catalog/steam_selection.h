// Which Steam catalog entries are games, which the user excluded and which
// the import brings in; the application entry of a game and the small edits
// the sync makes on the application-list document. Pure functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/linux/catalog/catalog_settings.h"
#include "platform/linux/catalog/steam_game.h"

namespace platf::steam {

  inline constexpr std::string_view default_steam_image = "./assets/steam.png";

  bool is_game(const game_t &game, bool include_tools);

  std::vector<game_t> filter_games(const std::vector<game_t> &games, const std::vector<config::id_name_t> &exclusions, bool include_tools);

  std::vector<game_t> select_sync_games(const std::vector<game_t> &games, bool sync_all_installed, int recent_games, int recent_max_age_days,
                                        const std::vector<config::id_name_t> &exclusions, bool include_tools);

  // "53544541-4d00-5000-8000-" and the id as 12 lower-case hex digits.
  std::string app_uuid(std::uint32_t app_id);

  void make_app_entry(nlohmann::json &entry, const game_t &game, const std::string &source);

  nlohmann::json &apps_array(nlohmann::json &document);

  std::optional<std::uint32_t> entry_app_id(const nlohmann::json &entry);
  std::string entry_steam_id(const nlohmann::json &entry);

  void set_string_or_erase(nlohmann::json &entry, const std::string &key, const std::string &text);
  void set_path_or_erase(nlohmann::json &entry, const std::string &key, const std::filesystem::path &path);

  std::optional<std::uint32_t> parse_u32_base(std::string_view text, int base);

  // Byte-wise C-library lower-casing (ASCII letters only).
  std::string ascii_lower(std::string_view text);

}  // namespace platf::steam
