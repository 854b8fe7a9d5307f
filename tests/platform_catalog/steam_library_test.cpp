// The Steam library readers and scan against a fake Steam installation
// written under a temporary HOME.
#include "platform/linux/catalog/steam_library.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "appinfo_writer.h"
#include "catalog_fixture.h"
#include "platform/linux/catalog/provider_scan.h"

namespace {

  namespace st = platf::steam;
  namespace fs = std::filesystem;
  using catalog_test::scoped_env_t;
  using catalog_test::temp_dir_t;
  using catalog_test::write_file;

  std::string manifest_text(std::string_view id, std::string_view name, std::string_view installdir) {
    return "\"AppState\"\n{\n\t\"appid\"\t\"" + std::string {id} + "\"\n\t\"name\"\t\"" + std::string {name} + "\"\n\t\"installdir\"\t\"" +
           std::string {installdir} + "\"\n\t\"StateFlags\"\t\"4\"\n\t\"LastUpdated\"\t\"1690000000\"\n\t\"type\"\t\"game\"\n}\n";
  }

  void write_manifest(const fs::path &steamapps, std::string_view id, std::string_view name, std::string_view installdir) {
    write_file(steamapps / ("appmanifest_" + std::string {id} + ".acf"), manifest_text(id, name, installdir));
    fs::create_directories(steamapps / "common" / installdir);
  }

  std::string localconfig_text(const std::vector<std::tuple<std::string, std::string, std::string, std::string>> &apps) {
    std::string text = "\"UserLocalConfigStore\" { \"Software\" { \"Valve\" { \"Steam\" { \"apps\" {\n";
    for (const auto &[key, played, playtime, options] : apps) {
      text += "\"" + key + "\" { \"LastPlayed\" \"" + played + "\" \"Playtime\" \"" + playtime + "\"";
      if (!options.empty()) {
        text += " \"LaunchOptions\" \"" + options + "\"";
      }
      text += " }\n";
    }
    return text + "} } } } }\n";
  }

  // The installation of the issue: a root with its links, a second library,
  // two users, the application cache, pictures and a Proton set-up.
  struct fake_steam_t {
    temp_dir_t tmp {"steam"};
    fs::path home = tmp.path() / "home";
    fs::path root = home / ".local/share/Steam";
    fs::path lib2 = tmp.path() / "lib2";
    fs::path proton = root / "steamapps/common/Proton 9.0";
    fs::path runtime = root / "steamapps/common/SteamLinuxRuntime_sniper";

    fake_steam_t() {
      fs::create_directories(root / "steamapps");
      fs::create_directories(home / ".steam");
      fs::create_directory_symlink(root, home / ".steam/steam");
      fs::create_directory_symlink(root, home / ".steam/root");
      write_file(root / "steamapps/libraryfolders.vdf", "\"libraryfolders\" { \"0\" { \"path\" \"" + root.string() +
                                                           "\" } \"1\" { \"path\" \"" + lib2.string() + "\" \"apps\" { \"440\" \"1\" } } }\n");
      write_manifest(root / "steamapps", "440", "TF2 from the manifest", "Team Fortress 2");
      write_manifest(lib2 / "steamapps", "440", "TF2 again", "TF2 copy");
      write_manifest(lib2 / "steamapps", "570", "Dota", "dota");
      write_manifest(lib2 / "steamapps", "620", "No cache name", "portal");
      write_file(lib2 / "steamapps/appmanifest_10.ACF", manifest_text("10", "wrong case", "ten"));
      fs::create_directories(lib2 / "steamapps/common/ten");
      write_file(root / "steamapps/appmanifest_20.acf", manifest_text("20", "not installed", "missing"));
      fs::remove_all(root / "steamapps/common/missing");

      write_file(root / "userdata/111/config/localconfig.vdf",
                 localconfig_text({{"440", "100", "30", ""}, {"0730", "5", "0", ""}, {"999", "0", "0", ""}}));
      write_file(root / "userdata/222/config/localconfig.vdf", localconfig_text({{"0440", "0", "50", "-novid %command%"}}));

      catalog_test::appinfo_writer_t writer;
      writer.entry(440, writer.game("Team Fortress 2", "game", {{"0", "bin\\game.exe", "", "", "", ""}}));
      writer.entry(570, writer.game("Dota 2", "game", {{"0", "dota.exe", "windows", "", "", ""}, {"1", "dota.sh", "linux", "", "", ""}}));
      writer.entry(730, writer.game("Counter-Strike 2", "game", {}));
      writer.entry(999, writer.game("Never played", "game", {}));
      write_file(root / "appcache/appinfo.vdf", writer.file());

      write_file(root / "appcache/librarycache/440_library_600x900_2x.jpg", "jpg");
      write_file(root / "appcache/librarycache/440_library_600x900.jpg", "jpg");
      write_file(root / "appcache/librarycache/440_header.png", "png");
      write_file(root / "userdata/111/config/grid/730p.png", "png");

      write_file(root / "steamapps/compatdata/440/config_info", "9.0-1\n" + proton.string() + "/files/share/fonts/\n" + proton.string() +
                                                                       "/files/lib/\n\n");
      write_file(proton / "toolmanifest.vdf", "\"manifest\" { \"commandline\" \"/proton %verb%\" \"require_tool_appid\" \"1628350\" }\n");
      write_file(root / "steamapps/appmanifest_1628350.acf", manifest_text("1628350", "Steam Linux Runtime 3.0 (sniper)", "SteamLinuxRuntime_sniper"));
      write_file(runtime / "_v2-entry-point", "#!/bin/sh\n");
    }
  };

  const st::game_t *find_game(const std::vector<st::game_t> &games, std::uint32_t id) {
    for (const auto &game : games) {
      if (game.app_id == id) {
        return &game;
      }
    }
    return nullptr;
  }

  TEST(SteamLibrary, KnownGamesOfTheFakeInstallation) {
    fake_steam_t steam;
    scoped_env_t env {{"HOME", steam.home.string()}, {"XDG_DATA_HOME", std::nullopt}, {"QUILLMERE_MACHINE_HOST", std::nullopt}};
    const auto roots = st::candidate_roots();
    ASSERT_EQ(roots, std::vector<fs::path> {fs::weakly_canonical(steam.root)}) << "linked roots collapse onto one";
    EXPECT_TRUE(st::library_available());

    const auto games = st::known_games({});
    std::vector<std::uint32_t> ids;
    for (const auto &game : games) {
      ids.push_back(game.app_id);
    }
    EXPECT_EQ(ids, (std::vector<std::uint32_t> {440, 570, 620, 730, 1628350}));

    const auto *tf2 = find_game(games, 440);
    ASSERT_TRUE(tf2);
    const auto root = fs::weakly_canonical(steam.root);
    EXPECT_EQ(tf2->stable_id, "steam:440");
    EXPECT_TRUE(tf2->installed);
    EXPECT_EQ(tf2->install_dir, root / "steamapps/common/Team Fortress 2") << "the first library's record";
    EXPECT_EQ(tf2->library_path, root);
    EXPECT_EQ(tf2->name, "Team Fortress 2");
    EXPECT_EQ(tf2->launch_oslist, "windows");
    EXPECT_EQ(tf2->launch_executable, tf2->install_dir / "bin/game.exe");
    EXPECT_EQ(tf2->launch_working_dir, tf2->install_dir / "bin");
    EXPECT_EQ(tf2->playtime_minutes, 50u) << "the larger of the users' play times, 0440 merged into 440";
    EXPECT_EQ(tf2->last_played, 100u);
    EXPECT_EQ(tf2->launch_options, "-novid %command%");
    EXPECT_EQ(tf2->state_flags, 4u);
    EXPECT_EQ(tf2->last_updated, 1690000000u);
    EXPECT_EQ(tf2->compat_data_dir, root / "steamapps/compatdata/440");
    EXPECT_EQ(tf2->compat_tool_dir, steam.proton);
    EXPECT_EQ(tf2->steam_client_dir, steam.root);
    EXPECT_EQ(tf2->compat_runtime_dir, steam.root / "steamapps/common/SteamLinuxRuntime_sniper");
    EXPECT_EQ(tf2->portrait_path, root / "appcache/librarycache/440_library_600x900_2x.jpg");
    EXPECT_EQ(tf2->boxart_path, tf2->portrait_path);
    EXPECT_EQ(tf2->artwork_path, tf2->portrait_path);
    EXPECT_EQ(tf2->header_path, root / "appcache/librarycache/440_header.png");
    EXPECT_EQ(tf2->artwork_format, "jpg");

    const auto *dota = find_game(games, 570);
    ASSERT_TRUE(dota);
    EXPECT_EQ(dota->launch_oslist, "linux");
    EXPECT_EQ(dota->library_path, steam.lib2);
    EXPECT_TRUE(dota->compat_data_dir.empty()) << "only Windows games get compatibility folders";

    const auto *cs = find_game(games, 730);
    ASSERT_TRUE(cs);
    EXPECT_EQ(cs->stable_id, "steam:0730") << "the played-only record keeps the key as written";
    EXPECT_FALSE(cs->installed);
    EXPECT_EQ(cs->name, "Counter-Strike 2");
    EXPECT_TRUE(cs->install_dir.empty());
    EXPECT_EQ(cs->portrait_path, root / "userdata/111/config/grid/730p.png");
    EXPECT_EQ(cs->artwork_format, "png");
    EXPECT_FALSE(find_game(games, 999)) << "never played, not installed";
    EXPECT_FALSE(find_game(games, 10)) << "appmanifest_10.ACF is not a manifest";
    EXPECT_FALSE(find_game(games, 20)) << "a manifest without its folder";

    // The installed scan: no played-only games, and the same record for 440
    // when the roots are given through their links.
    const auto installed = st::scan_installed_games({steam.home / ".steam/steam", steam.home / ".steam/root"});
    ASSERT_TRUE(find_game(installed, 440));
    EXPECT_FALSE(find_game(installed, 730));
    EXPECT_EQ(find_game(installed, 440)->playtime_minutes, 50u) << "a linked root's statistics are read once";
    EXPECT_EQ(find_game(installed, 620)->name, "No cache name");
  }

  TEST(SteamLibrary, ScanCheckToolPrintsTheKnownGames) {
    fake_steam_t steam;
    scoped_env_t env {{"HOME", steam.home.string()}, {"XDG_DATA_HOME", std::nullopt}, {"QUILLMERE_MACHINE_HOST", std::nullopt}};
    std::string output;
    FILE *pipe = ::popen(QUILLMERE_STEAM_SCAN_CHECK, "r");
    ASSERT_TRUE(pipe);
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
      output.append(buffer, got);
    }
    ASSERT_EQ(::pclose(pipe), 0);
    const auto printed = nlohmann::json::parse(output);
    ASSERT_EQ(printed["roots"].size(), 1u);
    std::vector<std::string> ids;
    for (const auto &game : printed["games"]) {
      ids.push_back(game["stable_id"].get<std::string>());
    }
    EXPECT_EQ(ids, (std::vector<std::string> {"steam:440", "steam:570", "steam:620", "steam:0730", "steam:1628350"}));
    EXPECT_EQ(printed["games"][0]["name"], "Team Fortress 2");
    EXPECT_EQ(printed["games"][0]["launch_oslist"], "windows");
    EXPECT_NE(printed["games"][0]["launch_command"].get<std::string>().find("waitforexitandrun"), std::string::npos);
  }

  TEST(SteamLibrary, RootsFollowTheEnvironment) {
    fake_steam_t steam;
    {
      scoped_env_t env {{"HOME", steam.home.string()}, {"QUILLMERE_MACHINE_HOST", "1"}};
      EXPECT_TRUE(st::candidate_roots().empty());
    }
    {
      scoped_env_t env {{"HOME", steam.home.string()}, {"QUILLMERE_MACHINE_HOST", ""}};
      EXPECT_EQ(st::candidate_roots().size(), 1u) << "an empty value is no machine host";
    }
    {
      scoped_env_t env {{"HOME", std::nullopt}, {"XDG_DATA_HOME", (steam.home / ".local/share").string()}, {"QUILLMERE_MACHINE_HOST", std::nullopt}};
      EXPECT_EQ(st::candidate_roots(), std::vector<fs::path> {fs::weakly_canonical(steam.root)});
    }
    {
      scoped_env_t env {{"HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"QUILLMERE_MACHINE_HOST", std::nullopt}};
      EXPECT_TRUE(st::candidate_roots().empty());
      EXPECT_FALSE(st::library_available());
      EXPECT_TRUE(st::known_games({}).empty());
    }
  }

  TEST(SteamLibrary, LibraryFoldersAndSteamappsResolution) {
    temp_dir_t tmp {"folders"};
    const auto base = tmp.path();
    fs::create_directories(base / "a/steamapps");
    write_file(base / "b/libraryfolders.vdf", "");
    fs::create_directories(base / "c");
    fs::create_directories(base / "d/steamapps");
    EXPECT_EQ(st::resolve_steamapps_dir(base / "a/steamapps"), base / "a/steamapps");
    EXPECT_EQ(st::resolve_steamapps_dir(base / "b"), base / "b");
    EXPECT_EQ(st::resolve_steamapps_dir(base / "c"), fs::path {});
    EXPECT_EQ(st::resolve_steamapps_dir(base / "d"), base / "d/steamapps");

    write_file(base / "a/steamapps/libraryfolders.vdf", "\"libraryfolders\" { \"0\" { \"path\" \"/x\" } \"1\" { \"label\" \"\" } \"2\" { \"path\" \"relative\" } }");
    EXPECT_EQ(st::read_library_folders(base / "a"), (std::vector<fs::path> {"/x", "relative"}));
    write_file(base / "a/steamapps/libraryfolders.vdf", "\"libraryfolders\" { \"TimeNextStatsReport\" \"\" \"1\" \"/old/form\" \"2\" \"/second\" }");
    EXPECT_EQ(st::read_library_folders(base / "a"), (std::vector<fs::path> {"/old/form", "/second"})) << "the older plain form";
    write_file(base / "a/steamapps/libraryfolders.vdf", "\"1\" \"/bare\" \"LibraryFolders\" { \"2\" \"/x\" }");
    EXPECT_EQ(st::read_library_folders(base / "a"), (std::vector<fs::path> {"/bare"}))
      << "without the (exact) libraryfolders key the root's pairs are the entries";
    EXPECT_TRUE(st::read_library_folders(base / "c").empty());
  }

  TEST(SteamLibrary, ManifestRulesAndDanglingLinks) {
    temp_dir_t tmp {"manifests"};
    const auto steamapps = tmp.path() / "lib/steamapps";
    struct case_t {
      std::string file;
      std::string text;
      bool read;
    };
    const case_t cases[] = {
      {"appmanifest_1.acf", manifest_text("1", "one", "one"), true},
      {"appmanifest_2.acf", "\"appid\" \"2\" \"name\" \"no wrapper\" \"installdir\" \"two\"", true},
      {"appManifest_3.acf", manifest_text("3", "three", "three"), false},
      {"appmanifest_4.ACF", manifest_text("4", "four", "four"), false},
      {"appmanifest_5.acf", manifest_text("0", "zero", "five"), false},
      {"appmanifest_6.acf", manifest_text("-5", "minus", "six"), false},
      {"appmanifest_7.acf", manifest_text("4294967296", "big", "seven"), false},
      {"appmanifest_8.acf", manifest_text("x8", "nan", "eight"), false},
      {"appmanifest_9.acf", manifest_text("4294967295", "max", "nine"), true},
    };
    for (const auto &c : cases) {
      write_file(steamapps / c.file, c.text);
    }
    for (const char *dir : {"one", "two", "three", "four", "five", "six", "seven", "eight", "nine"}) {
      fs::create_directories(steamapps / "common" / dir);
    }
    // Dangling links among the entries: skipped, the listing goes on.
    for (int i = 0; i < 20; ++i) {
      fs::create_symlink(tmp.path() / "nowhere", steamapps / ("appmanifest_9" + std::to_string(i) + "0.acf"));
    }
    st::manifest_scan_t scan;
    st::read_app_manifests(scan, tmp.path() / "lib");
    std::vector<std::uint32_t> ids;
    for (const auto &[id, game] : scan.games) {
      ids.push_back(id);
    }
    EXPECT_EQ(ids, (std::vector<std::uint32_t> {1, 2, 4294967295u}));
    EXPECT_EQ(scan.games[2].name, "no wrapper");
    EXPECT_EQ(scan.games[1].library_path, tmp.path() / "lib");
    const auto before = scan.games.size();
    st::read_app_manifests(scan, steamapps);
    EXPECT_EQ(scan.games.size(), before);
    EXPECT_EQ(scan.visited_steamapps.size(), 1u) << "a steamapps folder is read once per scan";

    // Users: a dangling link among them does not hide the others.
    const auto root = tmp.path() / "root";
    fs::create_directories(root / "userdata");
    fs::create_symlink(tmp.path() / "nowhere", root / "userdata/0");
    write_file(root / "userdata/1/config/localconfig.vdf", localconfig_text({{"1", "10", "5", "opt"}, {"abc", "1", "1", ""}, {"0", "1", "1", ""}}));
    write_file(root / "userdata/2/config/localconfig.vdf", localconfig_text({{"1", "0", "7", ""}, {"77", "3", "0", ""}}));
    st::read_localconfig(root, scan.games, false);
    EXPECT_EQ(scan.games[1].last_played, 10u);
    EXPECT_EQ(scan.games[1].playtime_minutes, 7u);
    EXPECT_EQ(scan.games[1].launch_options, "opt") << "an empty value does not replace";
    EXPECT_FALSE(scan.games.contains(77));
    st::read_localconfig(root, scan.games, true);
    ASSERT_TRUE(scan.games.contains(77));
    EXPECT_FALSE(scan.games[77].installed);
    EXPECT_EQ(scan.games[77].stable_id, "steam:77");
  }

  TEST(SteamLibrary, CompatibilityPass) {
    struct case_t {
      const char *name;
      std::string config_info;  // %P = Proton folder, %C = other client
      std::string require;  // empty: no toolmanifest
      std::string runtime_installdir;
      bool client_elsewhere;
      bool tool_found, client_found, runtime_found;
    };
    const case_t cases[] = {
      {"complete", "v\n%P/files/x\n\n\n", "1628350", "rt", false, true, true, true},
      {"no /files/ in line 2", "v\n%P/dist/x\n", "1628350", "rt", false, false, false, false},
      {"one line only", "v\n", "1628350", "rt", false, false, false, false},
      {"line 4 names another client", "v\n%P/files/x\n\n%C\n", "1628350", "rt", true, true, true, true},
      {"tool id 0", "v\n%P/files/x\n", "0", "rt", false, true, true, false},
      {"tool id empty", "v\n%P/files/x\n", "\"\"", "rt", false, true, true, false},
      {"tool id not a number", "v\n%P/files/x\n", "x", "rt", false, true, true, false},
      {"installdir ..", "v\n%P/files/x\n", "1628350", "..", false, true, true, false},
      {"installdir with a slash", "v\n%P/files/x\n", "1628350", "a/b", false, true, true, false},
      {"installdir of 256 bytes", "v\n%P/files/x\n", "1628350", std::string(256, 'r'), false, true, true, false},
    };
    for (const auto &c : cases) {
      temp_dir_t tmp {"compat"};
      const auto root = tmp.path() / "Steam";
      const auto other = tmp.path() / "OtherSteam";
      const auto proton = root / "steamapps/common/Proton";
      fs::create_directories(other / "steamapps");
      write_manifest(root / "steamapps", "440", "G", "G");
      catalog_test::appinfo_writer_t writer;
      writer.entry(440, writer.game("G", "game", {{"0", "g.exe", "windows", "", "", ""}}));
      write_file(root / "appcache/appinfo.vdf", writer.file());
      std::string info = c.config_info;
      for (auto at = info.find("%P"); at != std::string::npos; at = info.find("%P")) {
        info.replace(at, 2, proton.string());
      }
      for (auto at = info.find("%C"); at != std::string::npos; at = info.find("%C")) {
        info.replace(at, 2, other.string());
      }
      write_file(root / "steamapps/compatdata/440/config_info", info);
      write_file(proton / "toolmanifest.vdf", "\"manifest\" { \"require_tool_appid\" " +
                                                (c.require.front() == '"' ? c.require : "\"" + c.require + "\"") + " }");
      // The runtime's manifest lies in the client's library, the game's own
      // tried first.
      const auto runtime_lib = c.client_elsewhere ? other : root;
      write_file(runtime_lib / "steamapps/appmanifest_1628350.acf", manifest_text("1628350", "runtime", c.runtime_installdir));
      write_file(runtime_lib / "steamapps/common/rt/_v2-entry-point", "");
      // Where a refused installdir would lead, an entry point waits.
      if (c.runtime_installdir == "..") {
        write_file(runtime_lib / "steamapps/_v2-entry-point", "");
      } else if (c.runtime_installdir == "a/b") {
        write_file(runtime_lib / "steamapps/common/a/b/_v2-entry-point", "");
      }
      const auto games = st::scan_installed_games({root});
      const auto *found = find_game(games, 440);
      ASSERT_TRUE(found) << c.name;
      const auto &game = *found;
      EXPECT_EQ(game.compat_data_dir, fs::weakly_canonical(root) / "steamapps/compatdata/440") << c.name;
      EXPECT_EQ(game.compat_tool_dir.empty(), !c.tool_found) << c.name;
      EXPECT_EQ(game.steam_client_dir.empty(), !c.client_found) << c.name;
      if (c.client_found) {
        EXPECT_EQ(game.steam_client_dir, c.client_elsewhere ? other : root) << c.name;
      }
      EXPECT_EQ(game.compat_runtime_dir.empty(), !c.runtime_found) << c.name;
      if (c.runtime_found) {
        EXPECT_EQ(game.compat_runtime_dir, runtime_lib / "steamapps/common/rt") << c.name;
      }
    }
  }

  TEST(SteamLibrary, ArtworkSearchOrder) {
    struct case_t {
      const char *name;
      std::vector<std::string> files;  // relative to the root
      std::string portrait, header, icon, format;
    };
    const case_t cases[] = {
      {"2x before plain", {"appcache/librarycache/440_library_600x900_2x.jpg", "appcache/librarycache/440_library_600x900.jpg"},
        "appcache/librarycache/440_library_600x900_2x.jpg", "", "", "jpg"},
      {"jpg before png", {"librarycache/440_library_600x900_2x.png", "librarycache/440_library_600x900_2x.jpg"},
        "librarycache/440_library_600x900_2x.jpg", "", "", "jpg"},
      {"app folder at step 4", {"librarycache/440/library_600x900.png"}, "librarycache/440/library_600x900.png", "", "", "png"},
      {"first subfolder", {"appcache/librarycache/440/b/library_capsule.jpg", "appcache/librarycache/440/a/library_capsule.webp"},
        "appcache/librarycache/440/a/library_capsule.webp", "", "", "webp"},
      {"grid png before jpg", {"userdata/1/config/grid/440p.jpg", "userdata/1/config/grid/440p.png"}, "userdata/1/config/grid/440p.png", "", "", "png"},
      {"cache before grid", {"userdata/1/config/grid/440p.png", "appcache/librarycache/440/a/library_capsule.jpg"},
        "appcache/librarycache/440/a/library_capsule.jpg", "", "", "jpg"},
      {"upper-case names are not found", {"appcache/librarycache/440_library_600x900.JPG"}, "", "", "", ""},
      {"headers", {"appcache/librarycache/440/x/library_header.png", "userdata/1/config/grid/440_hero.jpg"}, "",
        "appcache/librarycache/440/x/library_header.png", "", "png"},
      {"icon only", {"userdata/1/config/grid/440.png", "userdata/1/config/grid/440_icon.jpg"}, "", "", "userdata/1/config/grid/440_icon.jpg", "jpg"},
      {"nothing", {}, "", "", "", ""},
    };
    for (const auto &c : cases) {
      temp_dir_t tmp {"art"};
      const auto root = tmp.path();
      fs::create_directories(root / "userdata");
      for (const auto &file : c.files) {
        write_file(root / file, "x");
      }
      const auto found = st::artwork_candidates(440, root, {root});
      const auto expect = [&](const std::string &relative) {
        return relative.empty() ? fs::path {} : root / relative;
      };
      EXPECT_EQ(found.portrait_path, expect(c.portrait)) << c.name;
      EXPECT_EQ(found.header_path, expect(c.header)) << c.name;
      EXPECT_EQ(found.icon_path, expect(c.icon)) << c.name;
      EXPECT_EQ(found.artwork_format, c.format) << c.name;
    }

    temp_dir_t tmp {"head"};
    write_file(tmp.path() / "big", std::string(3 * 1048576, 'b'));
    write_file(tmp.path() / "empty", "");
    EXPECT_EQ(st::artwork::read_file_head(tmp.path() / "big").size(), 1048576u);
    EXPECT_TRUE(st::artwork::read_file_head(tmp.path() / "empty").empty());
    EXPECT_TRUE(st::artwork::read_file_head(tmp.path() / "missing").empty());
  }

  TEST(SteamLibrary, MachineHostTakesTheProviderCatalog) {
    temp_dir_t tmp {"machine"};
    fs::create_directories(tmp.path() / "home");
    nlohmann::json games = nlohmann::json::array();
    for (const auto &[id, installed] : std::vector<std::pair<unsigned, bool>> {{730, true}, {440, false}, {10, true}}) {
      games.push_back({{"app_id", id}, {"name", "G" + std::to_string(id)}, {"app_type", "game"}, {"installed", installed},
        {"last_played", 0u}, {"playtime_minutes", 0u}, {"state_flags", 0u}, {"last_updated", 0u}});
    }
    const nlohmann::json document {{"schema", "kestrabel.provider-catalog"}, {"version", 1u}, {"provider", "steam"}, {"available", true}, {"games", games}};
    write_file(tmp.path() / "catalog.json", document.dump() + "\n");
    catalog_test::write_script(tmp.path() / "session-exec", "[ \"$1\" = provider-steam-scan ] || exit 126\ncat '" +
                                                               (tmp.path() / "catalog.json").string() + "'\n");
    platf::provider_scan::set_session_exec_program((tmp.path() / "session-exec").string());
    platf::provider_scan::forget_cached_catalogs();
    scoped_env_t env {{"HOME", (tmp.path() / "home").string()}, {"QUILLMERE_MACHINE_HOST", "1"}, {"QUILLMERE_SESSION_ROLE", "desktop"}};
    const auto installed = st::scan_installed_games();
    ASSERT_EQ(installed.size(), 2u);
    EXPECT_EQ(installed[0].app_id, 730u) << "catalog order";
    EXPECT_EQ(installed[1].app_id, 10u);
    EXPECT_EQ(st::known_games().size(), 3u);
    EXPECT_TRUE(st::library_available());
    platf::provider_scan::set_session_exec_program("");
    platf::provider_scan::forget_cached_catalogs();
  }

}  // namespace
