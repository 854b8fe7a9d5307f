// Steam game selection, application entries and entry ids.
#include "platform/linux/catalog/steam_selection.h"

#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

  using platf::steam::game_t;
  using json = nlohmann::json;

  game_t selection_game(std::uint32_t id, std::string name = "Game", std::string type = "game") {
    game_t g;
    g.app_id = id;
    g.name = std::move(name);
    g.app_type = std::move(type);
    g.installed = true;
    return g;
  }

  std::vector<std::uint32_t> ids_of(const std::vector<game_t> &games) {
    std::vector<std::uint32_t> ids;
    for (const auto &g : games) {
      ids.push_back(g.app_id);
    }
    return ids;
  }

  TEST(SteamSelection, GameTestTable) {
    struct case_t {
      game_t game;
      bool game_without_tools;
    } cases[] {
      {selection_game(10, "Tool", "TOOL"), false},
      {selection_game(11, "Dlc", "dlc"), false},
      {selection_game(12, "X", "Config"), false},
      {selection_game(13, "Empty type", ""), true},
      {selection_game(14, "Proton 9.0"), false},
      {selection_game(15, "Protonmail"), true},
      {selection_game(16, "Steam Linux Runtime 3.0 (sniper)"), false},
      {selection_game(17, "Steamworks Common Redistributables"), false},
      {selection_game(228980, "Anything", "game"), false},
      {selection_game(18, ""), true},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(platf::steam::is_game(c.game, false), c.game_without_tools) << c.game.name;
      EXPECT_TRUE(platf::steam::is_game(c.game, true)) << c.game.name;
    }
  }

  TEST(SteamSelection, ExclusionsById_ExactAndByNameIgnoringCase) {
    std::vector<game_t> games {selection_game(440, "Team Fortress 2"), selection_game(570, "Dota 2"), selection_game(730, "CS")};
    EXPECT_EQ(ids_of(platf::steam::filter_games(games, {{"440", ""}}, false)), (std::vector<std::uint32_t> {570, 730}));
    EXPECT_EQ(ids_of(platf::steam::filter_games(games, {{"0440", ""}}, false)), (std::vector<std::uint32_t> {440, 570, 730}));
    EXPECT_EQ(ids_of(platf::steam::filter_games(games, {{"", "dOTA 2"}}, false)), (std::vector<std::uint32_t> {440, 730}));
  }

  TEST(SteamSelection, RecentAndInstalledChoice) {
    auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    std::vector<game_t> games;
    for (auto [id, played] : {std::pair {9u, 100u}, {7u, 300u}, {5u, 300u}, {8u, 200u}}) {
      auto g = selection_game(id);
      g.last_played = played;
      games.push_back(g);
    }
    auto never = selection_game(3);
    games.push_back(never);
    auto uninstalled = selection_game(4);
    uninstalled.installed = false;
    uninstalled.last_played = 999;
    games.push_back(uninstalled);

    EXPECT_EQ(ids_of(platf::steam::select_sync_games(games, false, 3, 0, {}, false)), (std::vector<std::uint32_t> {5, 7, 8}));
    EXPECT_TRUE(platf::steam::select_sync_games(games, false, 0, 0, {}, false).empty());
    EXPECT_TRUE(platf::steam::select_sync_games(games, false, -1, 0, {}, false).empty());
    EXPECT_EQ(ids_of(platf::steam::select_sync_games(games, true, 0, 0, {}, false)), (std::vector<std::uint32_t> {9, 7, 5, 8, 3}));

    // Age limit: played an hour ago passes, 40 days ago and in the future do not.
    std::vector<game_t> dated {selection_game(1), selection_game(2), selection_game(3)};
    dated[0].last_played = now - 3600;
    dated[1].last_played = now - 40 * 86400;
    dated[2].last_played = now + 86400;
    EXPECT_EQ(ids_of(platf::steam::select_sync_games(dated, false, 10, 30, {}, false)), (std::vector<std::uint32_t> {1}));
    EXPECT_EQ(ids_of(platf::steam::select_sync_games(dated, false, 10, 0, {}, false)), (std::vector<std::uint32_t> {3, 1, 2}));
  }

  TEST(SteamEntries, UuidAndEntryIds) {
    EXPECT_EQ(platf::steam::app_uuid(440), "53544541-4d00-5000-8000-0000000001b8");
    struct case_t {
      json entry;
      std::optional<std::uint32_t> id;
      std::string text;
    } cases[] {
      {{{"steam-id", 440}}, 440, "440"},
      {{{"steam-id", "440"}}, 440, "440"},
      {{{"steam-id", "steam-440"}}, 440, "440"},
      {{{"steam-id", "steam-x"}, {"uuid", "53544541-4d00-5000-8000-0000000001b8"}}, std::nullopt, "steam-x"},
      {{{"uuid", "53544541-4D00-5000-8000-0000000001B8"}}, 440, "440"},
      {{{"uuid", "steam-570"}}, 570, "570"},
      {{{"steam-id", -1}, {"uuid", "53544541-4d00-5000-8000-00000000000a"}}, 10, "10"},
      {{{"steam-id", "abc"}}, std::nullopt, "abc"},
      {json::array(), std::nullopt, ""},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(platf::steam::entry_app_id(c.entry), c.id) << c.entry.dump();
      EXPECT_EQ(platf::steam::entry_steam_id(c.entry), c.text) << c.entry.dump();
    }
    EXPECT_FALSE(platf::steam::parse_u32_base("4294967296", 10));
    EXPECT_EQ(platf::steam::parse_u32_base("ffffffff", 16), 0xFFFFFFFFu);
    EXPECT_FALSE(platf::steam::parse_u32_base("+1", 10));
    EXPECT_FALSE(platf::steam::parse_u32_base("", 10));
  }

  TEST(SteamEntries, EntryKeysAndCoverFallback) {
    auto g = selection_game(440, "", "game");
    g.install_dir = "/lib/common/tf";
    g.portrait_path = "/cache/440p.jpg";
    g.artwork_path = "/cache/440p.jpg";
    g.artwork_format = "jpg";
    g.artwork_client_path = "/data/covers/steam_440.png";
    json entry = {{"user-key", 1}};
    platf::steam::make_app_entry(entry, g, "recent");
    EXPECT_EQ(entry["name"], "Steam 440");
    EXPECT_EQ(entry["uuid"], "53544541-4d00-5000-8000-0000000001b8");
    EXPECT_EQ(entry["steam-managed"], "auto");
    EXPECT_EQ(entry["steam-source"], "recent");
    EXPECT_EQ(entry["auto-detach"], true);
    EXPECT_EQ(entry["wait-all"], false);
    EXPECT_EQ(entry["steam-boxart-path"], "/cache/440p.jpg");
    EXPECT_EQ(entry["image-path"], "/data/covers/steam_440.png");
    EXPECT_EQ(entry["steam-artwork-client-compatible"], true);
    EXPECT_EQ(entry["user-key"], 1);
    EXPECT_FALSE(entry.contains("steam-header-path"));

    // The cover went away: a picture we had set falls back, a user's stays.
    g.artwork_client_path.clear();
    json ours = entry;
    platf::steam::make_app_entry(ours, g, "recent");
    EXPECT_EQ(ours["image-path"], "./assets/steam.png");
    EXPECT_FALSE(ours.contains("steam-artwork-client-path"));
    json users = entry;
    users["image-path"] = "/home/me/pic.png";
    platf::steam::make_app_entry(users, g, "recent");
    EXPECT_EQ(users["image-path"], "/home/me/pic.png");
  }

  TEST(SteamEntries, DocumentEdits) {
    json document = {{"apps", 5}};
    platf::steam::apps_array(document).push_back(1);
    EXPECT_EQ(document["apps"], json::array({1}));
    json entry = json::object();
    platf::steam::set_string_or_erase(entry, "k", "v");
    EXPECT_EQ(entry["k"], "v");
    platf::steam::set_string_or_erase(entry, "k", "");
    EXPECT_FALSE(entry.contains("k"));
    json number = 5;
    EXPECT_THROW(platf::steam::set_string_or_erase(number, "k", ""), json::type_error);
  }

}  // namespace
