// A desktop user's game libraries as the helper programs find them: a Steam
// installation with two libraries (570 native, 620 under Proton with its
// compatibility data and runtime, 730 known but not installed), Steam's
// application cache, the users' launch options and covers; and a Lutris
// database written with the sqlite3 program.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "appinfo_writer.h"
#include "catalog_fixture.h"

namespace catalog_tools_test {

  namespace fs = std::filesystem;
  using catalog_test::write_file;

  inline std::string manifest_text(std::string_view id, std::string_view name, std::string_view installdir) {
    return "\"AppState\"\n{\n\t\"appid\"\t\"" + std::string {id} + "\"\n\t\"name\"\t\"" + std::string {name} + "\"\n\t\"installdir\"\t\"" +
           std::string {installdir} + "\"\n\t\"StateFlags\"\t\"4\"\n\t\"LastUpdated\"\t\"1690000000\"\n\t\"type\"\t\"game\"\n}\n";
  }

  inline void write_manifest(const fs::path &steamapps, std::string_view id, std::string_view name, std::string_view installdir) {
    write_file(steamapps / ("appmanifest_" + std::string {id} + ".acf"), manifest_text(id, name, installdir));
    fs::create_directories(steamapps / "common" / installdir);
  }

  struct fake_steam_t {
    fs::path home;
    fs::path root;  // the Steam root and first library
    fs::path lib2;  // the second library (620)
    fs::path proton;
    fs::path runtime;
    fs::path cache;  // appcache/librarycache

    explicit fake_steam_t(const fs::path &home_dir):
        home {home_dir},
        root {home_dir / ".local/share/Steam"},
        lib2 {home_dir / "games/SteamLibrary"},
        proton {root / "steamapps/common/Proton 9.0"},
        runtime {root / "steamapps/common/SteamLinuxRuntime_sniper"},
        cache {root / "appcache/librarycache"} {
      fs::create_directories(root / "steamapps");
      fs::create_directories(home / ".steam");
      write_file(root / "steamapps/libraryfolders.vdf", "\"libraryfolders\" { \"0\" { \"path\" \"" + root.string() +
                                                           "\" } \"1\" { \"path\" \"" + lib2.string() + "\" } }\n");
      write_manifest(root / "steamapps", "570", "Dota 2", "dota");
      write_manifest(lib2 / "steamapps", "620", "Portal 2", "Portal 2");
      write_file(root / "steamapps/common/dota/dota.sh", "#!/bin/sh\n");
      write_file(lib2 / "steamapps/common/Portal 2/portal2.exe", "MZ");

      catalog_test::appinfo_writer_t writer;
      writer.entry(570, writer.game("Dota 2", "game", {{"0", "dota.sh", "linux", "", "", ""}}));
      writer.entry(620, writer.game("Portal 2", "game", {{"0", "portal2.exe", "windows", "", "-game portal2", ""}}));
      writer.entry(730, writer.game("Counter-Strike 2", "game", {}));
      // Installed only where a test writes its manifest.
      writer.entry(400, writer.game("Portal", "game", {{"0", "portal.exe", "windows", "", "", ""}}));
      write_file(root / "appcache/appinfo.vdf", writer.file());

      write_file(root / "userdata/111/config/localconfig.vdf",
                 "\"UserLocalConfigStore\" { \"Software\" { \"Valve\" { \"Steam\" { \"apps\" {\n"
                 "\"620\" { \"LastPlayed\" \"1700000000\" \"Playtime\" \"42\" \"LaunchOptions\" \"gamemoderun %command% -novid\" }\n"
                 "\"730\" { \"LastPlayed\" \"1600000000\" \"Playtime\" \"7\" }\n"
                 "} } } } }\n");

      write_file(lib2 / "steamapps/compatdata/620/config_info",
                 "9.0-1\n" + proton.string() + "/files/share/fonts/\n" + proton.string() + "/files/lib/\n" + root.string() + "\n");
      write_file(proton / "toolmanifest.vdf", "\"manifest\" { \"commandline\" \"/proton %verb%\" \"require_tool_appid\" \"1628350\" }\n");
      write_file(proton / "proton", "#!/bin/sh\n");
      write_manifest(root / "steamapps", "1628350", "Steam Linux Runtime 3.0 (sniper)", "SteamLinuxRuntime_sniper");
      write_file(runtime / "_v2-entry-point", "#!/bin/sh\n");
    }
  };

  // Runs sqlite3 on the database with the statements on standard input.
  inline bool run_sqlite(const fs::path &db, const std::string &sql) {
    fs::create_directories(db.parent_path());
    const std::string command = "sqlite3 '" + db.string() + "' > /dev/null";
    FILE *pipe = ::popen(command.c_str(), "w");
    if (!pipe) {
      return false;
    }
    std::fputs(sql.c_str(), pipe);
    return ::pclose(pipe) == 0;
  }

  inline const char *pga_schema =
    "CREATE TABLE games (id INTEGER PRIMARY KEY, name TEXT, slug TEXT, runner TEXT, platform TEXT, directory TEXT, configpath TEXT,"
    " service TEXT, service_id TEXT, lastplayed INTEGER, playtime REAL, installed INTEGER);\n";

}  // namespace catalog_tools_test
