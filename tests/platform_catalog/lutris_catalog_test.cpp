// Lutris catalog: database and executable lookup, the games query, the
// Steam-backed test, the filter, the launch URI and the covers.
#include "platform/linux/catalog/lutris_catalog.h"

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "catalog_fixture.h"
#include "image_fixtures.h"

namespace {

  namespace fs = std::filesystem;
  namespace lutris = platf::lutris;
  using catalog_test::scoped_env_t;
  using catalog_test::temp_dir_t;
  using catalog_test::write_file;

  // Runs sqlite3 on the database with the statements on standard input.
  bool run_sqlite(const fs::path &db, const std::string &sql) {
    fs::create_directories(db.parent_path());
    std::string command = "sqlite3 '" + db.string() + "' > /dev/null";
    FILE *pipe = ::popen(command.c_str(), "w");
    if (!pipe) {
      return false;
    }
    std::fputs(sql.c_str(), pipe);
    return ::pclose(pipe) == 0;
  }

  const char *pga_schema =
    "CREATE TABLE games (id INTEGER PRIMARY KEY, name TEXT, slug TEXT, runner TEXT, platform TEXT, directory TEXT, configpath TEXT,"
    " service TEXT, service_id TEXT, lastplayed INTEGER, playtime REAL, installed INTEGER);\n";

  TEST(LutrisCatalog, DatabaseLookupOrder) {
    temp_dir_t tmp {"lutris-db"};
    const fs::path home = tmp.path() / "home";
    const fs::path local = home / ".local/share/lutris/pga.db";
    const fs::path flatpak = home / ".var/app/net.lutris.Lutris/data/lutris/pga.db";
    write_file(flatpak, "");
    {
      scoped_env_t env {{"HOME", home.string()}, {"XDG_DATA_HOME", (tmp.path() / "xdg").string()}, {"QUILLMERE_MACHINE_HOST", std::nullopt}};
      EXPECT_EQ(lutris::find_database(), flatpak);
      write_file(local, "");
      EXPECT_EQ(lutris::find_database(), local);
      fs::create_directories(tmp.path() / "xdg/lutris");
      fs::create_symlink(local, tmp.path() / "xdg/lutris/pga.db");
      EXPECT_EQ(lutris::find_database(), tmp.path() / "xdg/lutris/pga.db") << "a link to a file is found";
    }
    {
      scoped_env_t env {{"HOME", home.string()}, {"XDG_DATA_HOME", std::nullopt}, {"QUILLMERE_MACHINE_HOST", "1"}};
      EXPECT_TRUE(lutris::find_database().empty());
    }
    {
      scoped_env_t env {{"HOME", ""}, {"XDG_DATA_HOME", std::nullopt}, {"QUILLMERE_MACHINE_HOST", ""}};
      EXPECT_TRUE(lutris::find_database().empty());
      EXPECT_FALSE(lutris::database_available());
    }
  }

  TEST(LutrisCatalog, ExecutableOnlyFromAbsoluteFoldersAndRegularFiles) {
    temp_dir_t tmp {"lutris-exe"};
    const fs::path good = tmp.path() / "good";
    const fs::path folder = tmp.path() / "folder";
    const fs::path plain = tmp.path() / "plain";
    catalog_test::write_script(good / "lutris", "exit 0\n");
    fs::create_directories(folder / "lutris");  // a folder with execute permission
    write_file(plain / "lutris", "not executable");
    fs::permissions(plain / "lutris", fs::perms::owner_read);
    catalog_test::write_script(tmp.path() / "cwd/lutris", "exit 0\n");
    const fs::path old_cwd = fs::current_path();
    fs::current_path(tmp.path() / "cwd");
    struct case_t {
      std::string path;
      fs::path found;
    } cases[] {
      {folder.string() + ":" + plain.string() + ":" + good.string(), good / "lutris"},
      {folder.string() + ":", {}},
      {":" + folder.string(), {}},
      {"cwd:" + folder.string(), {}},
      {"", {}},
    };
    for (const auto &c : cases) {
      scoped_env_t env {{"PATH", c.path}};
      EXPECT_EQ(lutris::find_executable(), c.found) << c.path;
    }
    fs::current_path(old_cwd);
  }

  struct lutris_db_t {
    temp_dir_t tmp {"lutris-games"};
    fs::path home = tmp.path() / "home";
    fs::path data = home / ".local/share/lutris";
    fs::path db = data / "pga.db";
  };

  TEST(LutrisCatalog, InstalledGamesWithArtwork) {
    lutris_db_t f;
    ASSERT_TRUE(run_sqlite(f.db, std::string {pga_schema} +
                                  "INSERT INTO games VALUES (43, 'Steam one', 'st', 'STEAM', 'Linux', '/g/43', 'c43', '', '620', 5, 1.5, 1);\n"
                                  "INSERT INTO games VALUES (42, 'Quake', 'quake', 'linux', 'Linux', '/g/42', 'c42', NULL, NULL, 7, 3600, 1);\n"
                                  "INSERT INTO games VALUES (44, 'Gone', 'gone', 'linux', '', '', 'c44', '', '', 0, 0, 0);\n"
                                  "INSERT INTO games VALUES (45, 'No config', 'nc', 'linux', '', '', NULL, '', '', 0, 0, 1);\n"
                                  "INSERT INTO games VALUES (46, 'Empty config', 'ec', 'linux', '', '', '', '', '', 0, 0, 1);\n"
                                  "INSERT INTO games VALUES (-3, 'Negative', 'neg', 'linux', '', '', 'c', '', '', 0, 0, 1);\n"
                                  "INSERT INTO games VALUES (47, 'No slug', '', 'steam', '', '', 'c47', '', '', 0, 0, 1);\n"));
    write_file(f.data / "coverart/quake.jpg", "j");
    write_file(f.data / "coverart/quake.png", "p");
    write_file(f.home / ".local/share/icons/hicolor/128x128/apps/lutris_quake.png", "i");
    write_file(f.home / ".local/share/icons/hicolor/48x48/apps/lutris_quake.png", "i");
    write_file(f.data / "coverart/47.png", "p");
    scoped_env_t env {{"HOME", f.home.string()}, {"XDG_DATA_HOME", std::nullopt}, {"QUILLMERE_MACHINE_HOST", std::nullopt}};
    auto games = lutris::load_games_checked();
    ASSERT_TRUE(games);
    ASSERT_EQ(games->size(), 3u);
    EXPECT_EQ((*games)[0].id, 42);
    EXPECT_EQ((*games)[0].artwork_path, f.data / "coverart/quake.png");
    EXPECT_EQ((*games)[0].icon_path, f.home / ".local/share/icons/hicolor/128x128/apps/lutris_quake.png");
    EXPECT_EQ((*games)[0].service, "");
    EXPECT_EQ((*games)[0].stable_id, "lutris:42");
    EXPECT_DOUBLE_EQ((*games)[0].playtime_seconds, 3600);
    EXPECT_EQ((*games)[1].stable_id, "steam:620");
    EXPECT_EQ((*games)[2].stable_id, "lutris:47") << "Steam-backed without a service id";
    EXPECT_TRUE((*games)[2].artwork_path.empty()) << "no slug, no artwork";
  }

  TEST(LutrisCatalog, FailedReadsAreToldApartFromNoDatabase) {
    lutris_db_t f;
    scoped_env_t env {{"HOME", f.home.string()}, {"XDG_DATA_HOME", std::nullopt}, {"QUILLMERE_MACHINE_HOST", std::nullopt}};
    auto missing = lutris::load_games_checked();
    ASSERT_TRUE(missing) << "no database is no games";
    EXPECT_TRUE(missing->empty());

    ASSERT_TRUE(run_sqlite(f.db, "CREATE TABLE other (x);\n"));
    EXPECT_FALSE(lutris::load_games_checked()) << "no games table";
    EXPECT_TRUE(lutris::load_games().empty());

    write_file(f.tmp.path() / "junk.db", std::string(4096, 'x'));
    EXPECT_FALSE(lutris::load_games_checked(f.tmp.path() / "junk.db"));
  }

  TEST(LutrisCatalog, DatabaseHeldExclusivelyIsAFailedRead) {
    lutris_db_t f;
    ASSERT_TRUE(run_sqlite(f.db, std::string {pga_schema} + "INSERT INTO games VALUES (42, 'Q', 'q', 'linux', '', '', 'c', '', '', 0, 0, 1);\n"));
    // Another sqlite3 holds the database in an exclusive transaction until
    // we close its standard input.
    std::string command = "sqlite3 '" + f.db.string() + "' > /dev/null";
    FILE *holder = ::popen(command.c_str(), "w");
    ASSERT_TRUE(holder);
    std::fputs(".timeout 5000\nBEGIN EXCLUSIVE;\nUPDATE games SET name = 'held';\n", holder);
    std::fflush(holder);
    // Wait (bounded) until the lock is held: a read then fails.
    bool failed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds {20};
    while (!failed && std::chrono::steady_clock::now() < deadline) {
      failed = !lutris::load_games_checked(f.db);
    }
    EXPECT_TRUE(failed);
    std::fputs("ROLLBACK;\n", holder);
    ::pclose(holder);
    auto games = lutris::load_games_checked(f.db);
    ASSERT_TRUE(games);
    EXPECT_EQ(games->size(), 1u);
  }

  TEST(LutrisCatalog, SteamTestFilterAndUri) {
    auto make = [](std::int64_t id, std::string name, std::string runner, std::string service = {}) {
      lutris::game_t g;
      g.id = id;
      g.name = std::move(name);
      g.runner = std::move(runner);
      g.service = std::move(service);
      return g;
    };
    EXPECT_TRUE(lutris::is_steam_game(make(1, "a", "STEAM")));
    EXPECT_TRUE(lutris::is_steam_game(make(1, "a", "wine", "Steam")));
    EXPECT_FALSE(lutris::is_steam_game(make(1, "a", "steam-runtime")));

    std::vector<lutris::game_t> games {make(42, "Quake", "linux"), make(43, "Half-Life", "steam"), make(0, "Zero", "linux"), make(7, "Doom", "linux")};
    auto ids = [](const std::vector<lutris::game_t> &list) {
      std::vector<std::int64_t> out;
      for (const auto &g : list) {
        out.push_back(g.id);
      }
      return out;
    };
    EXPECT_EQ(ids(lutris::filter_games(games, {}, false)), (std::vector<std::int64_t> {42, 7}));
    EXPECT_EQ(ids(lutris::filter_games(games, {}, true)), (std::vector<std::int64_t> {42, 43, 7}));
    EXPECT_EQ(ids(lutris::filter_games(games, {{"042", ""}, {"", "dOOm"}}, false)), (std::vector<std::int64_t> {42}));
    EXPECT_EQ(ids(lutris::filter_games(games, {{"42", ""}}, true)), (std::vector<std::int64_t> {43, 7}));

    EXPECT_EQ(lutris::rungameid_uri(42), "lutris:rungameid/42");
    EXPECT_EQ(lutris::rungameid_uri(0), "");
    EXPECT_EQ(lutris::rungameid_uri(-5), "");
  }

  TEST(LutrisCatalog, CoversFromArtThenIcon) {
    temp_dir_t tmp {"lutris-covers"};
    catalog_test::write_file(tmp.path() / "icon.png", [] {
      auto png = catalog_test::make_png(64, 64);
      return std::string(png.begin(), png.end());
    }());
    std::vector<lutris::game_t> games(3);
    games[0].id = 42;
    games[0].artwork_path = tmp.path() / "missing.jpg";
    games[0].icon_path = tmp.path() / "icon.png";
    games[1].id = 0;
    games[1].image_path = "/stale";
    games[2].id = 9;
    games[2].image_path = "/stale";
    lutris::prepare_covers(games, tmp.path() / "data");
    EXPECT_EQ(games[0].image_path, tmp.path() / "data/covers/lutris_42.png");
    EXPECT_TRUE(fs::exists(games[0].image_path));
    EXPECT_TRUE(games[1].image_path.empty());
    EXPECT_TRUE(games[2].image_path.empty());
  }

}  // namespace
