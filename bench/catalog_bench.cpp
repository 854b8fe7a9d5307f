// Steam library scan, /proc snapshots and the provider catalog writer
// against bare baselines in the same run: a generated library of 2,000
// games in two libraries, 5,000 apps in a user's localconfig.vdf and an
// application cache of 60,000 entries. The baselines walk the same folders,
// read each file once and make the same artwork status probes (targets:
// scan at most 1.3 times, known_games at most 2.3 times, since it reads the
// cache twice; scan_procfs at most 1.2 times readdir plus the same four
// reads per process; the two helper targets are given below).
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "appinfo_writer.h"
#include "catalog_writer.h"
#include "platform/linux/catalog/steam_lifecycle.h"
#include "platform/linux/catalog/steam_library.h"
#include "steam_launch.h"

namespace {

  namespace fs = std::filesystem;

  constexpr int games_per_library = 1000;
  constexpr int localconfig_apps = 5000;
  constexpr int appinfo_entries = 60000;

  void put(const fs::path &path, const std::string &bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream {path, std::ios::binary} << bytes;
  }

  struct library_t {
    fs::path base;
    fs::path root;
    fs::path lib2;

    library_t() {
      std::string pattern = (fs::temp_directory_path() / "qm-catalog-bench-XXXXXX").string();
      base = ::mkdtemp(pattern.data());
      root = base / "Steam";
      lib2 = base / "lib2";
      put(root / "steamapps/libraryfolders.vdf", "\"libraryfolders\" { \"0\" { \"path\" \"" + root.string() + "\" } \"1\" { \"path\" \"" + lib2.string() + "\" } }\n");
      catalog_test::appinfo_writer_t writer;
      std::string localconfig = "\"UserLocalConfigStore\" { \"Software\" { \"Valve\" { \"Steam\" { \"apps\" {\n";
      for (int i = 0; i < localconfig_apps; ++i) {
        localconfig += "\"" + std::to_string(1000 + i) + "\" { \"LastPlayed\" \"1700000000\" \"Playtime\" \"" + std::to_string(i) + "\" }\n";
      }
      put(root / "userdata/1/config/localconfig.vdf", localconfig + "} } } } }\n");
      for (int i = 0; i < 2 * games_per_library; ++i) {
        const auto id = std::to_string(1000 + i);
        const auto steamapps = (i < games_per_library ? root : lib2) / "steamapps";
        put(steamapps / ("appmanifest_" + id + ".acf"), "\"AppState\" { \"appid\" \"" + id + "\" \"name\" \"Game " + id +
                                                          "\" \"installdir\" \"game" + id + "\" \"StateFlags\" \"4\" \"type\" \"game\" }\n");
        fs::create_directories(steamapps / "common" / ("game" + id));
        if (i % 4 == 0) {
          put(root / "appcache/librarycache" / (id + "_library_600x900_2x.jpg"), "jpg");
        }
      }
      for (int i = 0; i < appinfo_entries; ++i) {
        const auto id = static_cast<std::uint32_t>(1000 + i);
        const bool windows = i % 2 == 1;
        writer.entry(id, writer.game("Cache " + std::to_string(id), "game",
                                     {{"0", windows ? "bin\\game.exe" : "bin/game", windows ? "windows" : "linux", "default", "-x", ""}}));
      }
      put(root / "appcache/appinfo.vdf", writer.file());
    }
    ~library_t() {
      std::error_code ec;
      fs::remove_all(base, ec);
    }
  };

  library_t &library() {
    static library_t instance;
    return instance;
  }

  std::size_t read_all(const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return 0;
    }
    static char buffer[65536];
    std::size_t total = 0;
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
      total += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return total;
  }

  bool regular(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }

  bool directory(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }

  // The artwork probes of one game: the same names in the same order.
  std::size_t bare_artwork(const std::string &id, const std::vector<std::string> &cache, const std::vector<std::string> &grid) {
    struct step_t {
      int kind;
      int search;  // 0 flat, 1 app folder, 2 subfolders
      bool grid;
      std::vector<std::string> names;
    };
    static const std::vector<step_t> steps {
      {0, 0, false, {"_library_600x900_2x.jpg", "_library_600x900_2x.png", "_library_600x900_2x.webp"}},
      {0, 1, false, {"library_600x900_2x.jpg", "library_600x900_2x.png", "library_600x900_2x.webp"}},
      {0, 0, false, {"_library_600x900.jpg", "_library_600x900.png", "_library_600x900.webp"}},
      {0, 1, false, {"library_600x900.jpg", "library_600x900.png", "library_600x900.webp"}},
      {0, 2, false, {}},
      {0, 0, true, {"p.png", "p.jpg", "_p.png", "_p.jpg"}},
      {1, 0, false, {"_header.jpg", "_header.png", "_header.webp"}},
      {1, 1, false, {"header.jpg", "header.png", "header.webp"}},
      {1, 2, false, {}},
      {1, 0, true, {"_hero.png", "_hero.jpg"}},
      {2, 0, false, {"_icon.jpg", "_icon.png", "_icon.webp"}},
      {2, 1, false, {"icon.jpg", "icon.png", "icon.webp"}},
      {2, 0, true, {"_icon.png", "_icon.jpg", ".png"}},
    };
    bool found[3] {};
    std::size_t hits = 0;
    for (const auto &step : steps) {
      if (found[step.kind]) {
        continue;
      }
      for (const auto &folder : step.grid ? grid : cache) {
        if (step.search == 2) {
          directory(folder + "/" + id);
          continue;
        }
        for (const auto &name : step.names) {
          if (regular(step.search == 0 ? folder + "/" + id + name : folder + "/" + id + "/" + name)) {
            found[step.kind] = true;
            ++hits;
            break;
          }
        }
        if (found[step.kind]) {
          break;
        }
      }
    }
    return hits;
  }

  // Walks both libraries, reads every manifest, the library list, the cache
  // and the user's file once, and probes the artwork of every game.
  std::size_t bare_scan(int cache_reads) {
    const auto &lib = library();
    std::vector<std::string> cache, grid;
    for (const auto &base : {lib.root, lib.root}) {
      cache.push_back((base / "appcache/librarycache").string());
      cache.push_back((base / "librarycache").string());
      grid.push_back((base / "userdata/1/config/grid").string());
    }
    std::size_t total = read_all((lib.root / "steamapps/libraryfolders.vdf").string());
    for (const auto &steamapps : {lib.root / "steamapps", lib.lib2 / "steamapps"}) {
      DIR *dir = ::opendir(steamapps.c_str());
      while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.rfind("appmanifest_", 0) != 0) {
          continue;
        }
        total += read_all(steamapps.string() + "/" + name);
        const auto id = name.substr(12, name.size() - 16);
        directory(steamapps.string() + "/common/game" + id);
        total += bare_artwork(id, cache, grid);
      }
      ::closedir(dir);
    }
    for (int i = 0; i < cache_reads; ++i) {
      total += read_all((lib.root / "appcache/appinfo.vdf").string());
      total += read_all((lib.root / "userdata/1/config/localconfig.vdf").string());
    }
    return total;
  }

  void bare_library_walk(benchmark::State &state) {
    library();
    for (auto _ : state) {
      benchmark::DoNotOptimize(bare_scan(1));
    }
  }
  BENCHMARK(bare_library_walk)->Unit(benchmark::kMillisecond);

  void scan_installed_games(benchmark::State &state) {
    const auto roots = std::vector<fs::path> {library().root};
    for (auto _ : state) {
      benchmark::DoNotOptimize(platf::steam::scan_installed_games(roots));
    }
  }
  BENCHMARK(scan_installed_games)->Unit(benchmark::kMillisecond);

  void bare_library_walk_two_cache_reads(benchmark::State &state) {
    library();
    for (auto _ : state) {
      benchmark::DoNotOptimize(bare_scan(2));
    }
  }
  BENCHMARK(bare_library_walk_two_cache_reads)->Unit(benchmark::kMillisecond);

  void known_games(benchmark::State &state) {
    const auto roots = std::vector<fs::path> {library().root};
    for (auto _ : state) {
      benchmark::DoNotOptimize(platf::steam::known_games(roots));
    }
  }
  BENCHMARK(known_games)->Unit(benchmark::kMillisecond);

  // readdir plus the reads of one snapshot per process of this user (and
  // the environment, as the Big Picture snapshot reads it too).
  void bare_walk_of_proc(benchmark::State &state, bool with_environ) {
    const uid_t uid = ::getuid();
    char link[4096];
    for (auto _ : state) {
      std::size_t total = 0;
      DIR *dir = ::opendir("/proc");
      while (const dirent *entry = ::readdir(dir)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') {
          continue;
        }
        const std::string base = std::string {"/proc/"} + entry->d_name;
        struct stat st {};
        if (::lstat(base.c_str(), &st) != 0 || st.st_uid != uid) {
          continue;
        }
        total += read_all(base + "/stat");
        total += static_cast<std::size_t>(std::max<ssize_t>(0, ::readlink((base + "/exe").c_str(), link, sizeof link)));
        total += static_cast<std::size_t>(std::max<ssize_t>(0, ::readlink((base + "/cwd").c_str(), link, sizeof link)));
        total += read_all(base + "/cmdline");
        if (with_environ) {
          total += read_all(base + "/environ");
        }
      }
      ::closedir(dir);
      benchmark::DoNotOptimize(total);
    }
  }

  void bare_proc_walk(benchmark::State &state) {
    bare_walk_of_proc(state, false);
  }
  BENCHMARK(bare_proc_walk)->Unit(benchmark::kMicrosecond);

  void scan_procfs(benchmark::State &state) {
    for (auto _ : state) {
      benchmark::DoNotOptimize(platf::steam::lifecycle::scan_procfs());
    }
  }
  BENCHMARK(scan_procfs)->Unit(benchmark::kMicrosecond);

  // The Big Picture snapshot: the same reads and the environment (target:
  // at most 1.3 times the bare walk with environ).
  void bare_proc_walk_with_environ(benchmark::State &state) {
    bare_walk_of_proc(state, true);
  }
  BENCHMARK(bare_proc_walk_with_environ)->Unit(benchmark::kMicrosecond);

  void big_picture_snapshot(benchmark::State &state) {
    for (auto _ : state) {
      benchmark::DoNotOptimize(steam_launch::big_picture_snapshot());
    }
  }
  BENCHMARK(big_picture_snapshot)->Unit(benchmark::kMicrosecond);

  // The provider scanner's Steam document of 4096 games, checked by reading
  // it back, against a bare nlohmann-json dump of the same document
  // (target: at most 2.5 times).
  platf::provider_scan::steam_catalog_t catalog_of_4096() {
    platf::provider_scan::steam_catalog_t catalog;
    catalog.available = true;
    for (std::uint32_t i = 0; i < 4096; ++i) {
      platf::steam::game_t game;
      game.app_id = 1000 + i;
      game.name = "Game number " + std::to_string(i) + " with a longer display name";
      game.app_type = "game";
      game.installed = true;
      game.last_played = 1700000000 + i;
      game.playtime_minutes = i * 7;
      game.state_flags = 4;
      game.last_updated = 1690000000 + i;
      catalog.games.push_back(std::move(game));
    }
    return catalog;
  }

  void bare_catalog_dump(benchmark::State &state) {
    const auto catalog = catalog_of_4096();
    for (auto _ : state) {
      nlohmann::json document {{"schema", "kestrabel.provider-catalog"}, {"version", 1u}, {"provider", "steam"}, {"available", true}};
      auto &games = document["games"] = nlohmann::json::array();
      for (const auto &game : catalog.games) {
        games.push_back({{"app_id", game.app_id}, {"name", game.name}, {"app_type", game.app_type}, {"installed", game.installed},
                         {"last_played", game.last_played}, {"playtime_minutes", game.playtime_minutes},
                         {"state_flags", game.state_flags}, {"last_updated", game.last_updated}, {"artwork_revision", ""}});
      }
      benchmark::DoNotOptimize(document.dump());
    }
  }
  BENCHMARK(bare_catalog_dump)->Unit(benchmark::kMillisecond);

  void write_steam_catalog(benchmark::State &state) {
    const auto catalog = catalog_of_4096();
    for (auto _ : state) {
      benchmark::DoNotOptimize(platf::provider_scan::write_steam_catalog(catalog));
    }
  }
  BENCHMARK(write_steam_catalog)->Unit(benchmark::kMillisecond);

}  // namespace
