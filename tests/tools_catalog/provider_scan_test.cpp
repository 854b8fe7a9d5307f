// The provider catalog documents as the scanner writes them (checked by the
// host's own readers), and the scanner program over a fake Steam
// installation and a Lutris database.
#include "catalog_writer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include <cmath>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "fake_library.h"
#include "image_fixtures.h"
#include "support/process.h"

namespace {

  namespace ps = platf::provider_scan;
  namespace fs = std::filesystem;
  using catalog_test::temp_dir_t;
  using catalog_test::write_file;
  using json = nlohmann::json;
  using namespace catalog_tools_test;

  platf::steam::game_t steam_game(std::uint32_t id, std::string name = "Game") {
    platf::steam::game_t game;
    game.app_id = id;
    game.name = std::move(name);
    game.app_type = "game";
    game.installed = true;
    game.last_played = 18446744073709551615ULL;
    game.playtime_minutes = 12;
    game.state_flags = 4294967295U;
    game.last_updated = 1690000000;
    return game;
  }

  platf::lutris::game_t lutris_game(std::int64_t id) {
    platf::lutris::game_t game;
    game.id = id;
    game.name = "Lutris " + std::to_string(id);
    game.slug = "slug";
    game.runner = "wine";
    game.platform = "Windows";
    game.last_played = 5;
    game.playtime_seconds = 12.5;
    return game;
  }

  TEST(catalog_document, steam_text_is_compact_sorted_and_read_back) {
    ps::steam_catalog_t catalog;
    catalog.available = true;
    catalog.games.push_back(steam_game(570, "Dota \"2\"\\\xc3\xa9"));
    const auto text = ps::write_steam_catalog(catalog);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "{\"available\":true,\"games\":[{\"app_id\":570,\"app_type\":\"game\",\"artwork_revision\":\"\",\"installed\":true,"
              "\"last_played\":18446744073709551615,\"last_updated\":1690000000,\"name\":\"Dota \\\"2\\\"\\\\\xc3\xa9\","
              "\"playtime_minutes\":12,\"state_flags\":4294967295}],\"provider\":\"steam\",\"schema\":\"kestrabel.provider-catalog\","
              "\"version\":1}\n");
    const auto back = ps::read_steam_catalog(*text);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->games.size(), 1u);
    EXPECT_EQ(back->games[0].name, catalog.games[0].name);

    // Only the escapes JSON requires, lower-case hexadecimal.
    EXPECT_EQ(ps::dump_catalog(json("\x01\x1f\b\f\n\r\t\x7f/")), "\"\\u0001\\u001f\\b\\f\\n\\r\\t\x7f/\"\n");

    ps::steam_catalog_t none;
    EXPECT_EQ(ps::write_steam_catalog(none),
              "{\"available\":false,\"games\":[],\"provider\":\"steam\",\"schema\":\"kestrabel.provider-catalog\",\"version\":1}\n");
  }

  TEST(catalog_document, lutris_text_and_playtimes) {
    struct case_t {
      const char *name;
      double playtime;
      const char *written;  // null: no document
    };
    const case_t cases[] {
      {"zero", 0.0, "0.0"},
      {"half", 12.5, "12.5"},
      {"whole", 3600.0, "3600.0"},
      {"shortest", 0.1, "0.1"},
      {"top", 1e12, "1000000000000.0"},
      {"negative", -1.0, nullptr},
      {"too large", 1e12 + 1, nullptr},
      {"not finite", std::numeric_limits<double>::infinity(), nullptr},
      {"not a number", std::nan(""), nullptr},
    };
    for (const auto &c : cases) {
      ps::lutris_catalog_t catalog;
      catalog.database_available = true;
      catalog.games.push_back(lutris_game(3));
      catalog.games[0].playtime_seconds = c.playtime;
      const auto text = ps::write_lutris_catalog(catalog);
      if (!c.written) {
        EXPECT_FALSE(text) << c.name;
        continue;
      }
      ASSERT_TRUE(text) << c.name;
      EXPECT_NE(text->find("\"playtime_seconds\":" + std::string {c.written} + ","), std::string::npos) << c.name << ": " << *text;
      const auto back = ps::read_lutris_catalog(*text);
      ASSERT_TRUE(back) << c.name;
      EXPECT_EQ(back->games[0].playtime_seconds, c.playtime) << c.name;
    }
    ps::lutris_catalog_t catalog;
    catalog.database_available = true;
    catalog.games.push_back(lutris_game(3));
    EXPECT_EQ(ps::write_lutris_catalog(catalog),
              "{\"database_available\":true,\"executable_available\":false,\"games\":[{\"artwork_revision\":\"\",\"id\":3,"
              "\"last_played\":5,\"name\":\"Lutris 3\",\"platform\":\"Windows\",\"playtime_seconds\":12.5,\"runner\":\"wine\","
              "\"service\":\"\",\"service_id\":\"\",\"slug\":\"slug\"}],\"provider\":\"lutris\",\"schema\":\"kestrabel.provider-catalog\","
              "\"version\":1}\n");
  }

  // One game that breaks a rule withholds the whole document.
  TEST(catalog_document, edge_list_of_the_writers) {
    struct case_t {
      const char *name;
      std::function<void(ps::steam_catalog_t &)> change;
      bool written;
    };
    const case_t steam_cases[] {
      {"4096 games", [](auto &c) { for (std::uint32_t i = 2; i <= 4096; ++i) c.games.push_back(steam_game(i)); }, true},
      {"4097 games", [](auto &c) { for (std::uint32_t i = 2; i <= 4097; ++i) c.games.push_back(steam_game(i)); }, false},
      {"512-byte name", [](auto &c) { c.games[0].name.assign(512, 'n'); }, true},
      {"513-byte name", [](auto &c) { c.games[0].name.assign(513, 'n'); }, false},
      {"tab in a name", [](auto &c) { c.games[0].name = "a\tb"; }, false},
      {"DEL in a name", [](auto &c) { c.games[0].name = "a\x7f"; }, false},
      {"empty name", [](auto &c) { c.games[0].name.clear(); }, true},
      {"name not UTF-8", [](auto &c) { c.games[0].name = "\xff\xfe"; }, false},
      {"129-byte type", [](auto &c) { c.games[0].app_type.assign(129, 't'); }, false},
      {"duplicate id", [](auto &c) { c.games.push_back(steam_game(1)); }, false},
      {"id 0", [](auto &c) { c.games[0].app_id = 0; }, false},
      {"games while unavailable", [](auto &c) { c.available = false; }, false},
    };
    for (const auto &c : steam_cases) {
      ps::steam_catalog_t catalog;
      catalog.available = true;
      catalog.games.push_back(steam_game(1));
      c.change(catalog);
      const auto text = ps::write_steam_catalog(catalog);
      EXPECT_EQ(text.has_value(), c.written) << c.name;
      if (text) {
        EXPECT_EQ(ps::read_steam_catalog(*text)->games.size(), catalog.games.size()) << c.name;
      }
    }

    struct lutris_case_t {
      const char *name;
      std::function<void(platf::lutris::game_t &)> change;
      bool written;
    };
    const lutris_case_t lutris_cases[] {
      {"Steam runner, numeric id", [](auto &g) { g.runner = "Steam"; g.service_id = "620"; }, true},
      {"Steam runner, empty id", [](auto &g) { g.runner = "Steam"; }, false},
      {"steam service, letter in id", [](auto &g) { g.service = "sTEAM"; g.service_id = "62o"; }, false},
      {"other runner, empty id", [](auto &g) { g.runner = "steamy"; g.service = "gog"; }, true},
      {"negative last played", [](auto &g) { g.last_played = -1; }, false},
      {"id 0", [](auto &g) { g.id = 0; }, false},
      {"largest id", [](auto &g) { g.id = std::numeric_limits<std::int64_t>::max(); }, true},
      {"129-byte slug", [](auto &g) { g.slug.assign(129, 's'); }, false},
    };
    for (const auto &c : lutris_cases) {
      ps::lutris_catalog_t catalog;
      catalog.database_available = true;
      catalog.games.push_back(lutris_game(1));
      c.change(catalog.games[0]);
      EXPECT_EQ(ps::write_lutris_catalog(catalog).has_value(), c.written) << c.name;
    }
    ps::lutris_catalog_t twice;
    twice.database_available = true;
    twice.games = {lutris_game(4), lutris_game(4)};
    EXPECT_FALSE(ps::write_lutris_catalog(twice)) << "duplicate ids";
    ps::lutris_catalog_t no_database;
    no_database.executable_available = true;
    no_database.games = {lutris_game(4)};
    EXPECT_FALSE(ps::write_lutris_catalog(no_database)) << "games without a database";
    no_database.games.clear();
    EXPECT_TRUE(ps::write_lutris_catalog(no_database));
  }

  TEST(catalog_document, a_version_written_as_a_fraction_is_refused) {
    ps::steam_catalog_t catalog;
    auto text = *ps::write_steam_catalog(catalog);
    ASSERT_TRUE(ps::read_steam_catalog(text));
    text.replace(text.find("\"version\":1"), 11, "\"version\":1.0");
    EXPECT_FALSE(ps::read_steam_catalog(text));
  }

  TEST(catalog_document, dump_refuses_text_of_16_mib) {
    json at_limit = std::string(16777215 - 2, 'x');  // with its quotes, one byte short
    const auto text = ps::dump_catalog(at_limit);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), 16777216u);
    EXPECT_FALSE(ps::dump_catalog(json(std::string(16777216 - 2, 'x'))));
  }

  TEST(catalog_document, artwork_revision_follows_the_sources) {
    temp_dir_t tmp {"revision"};
    const auto a = tmp.path() / "a.png";
    const auto b = tmp.path() / "b.jpg";
    EXPECT_EQ(ps::artwork_revision({}), "");
    EXPECT_EQ(ps::artwork_revision({a, "", b, tmp.path()}), "") << "missing files and folders are no source";
    write_file(a, "one");
    const auto first = ps::artwork_revision({a, b});
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_NE(first[0], '0');
    EXPECT_EQ(ps::artwork_revision({a, b}), first) << "the same in every run";
    write_file(b, "two");
    const auto both = ps::artwork_revision({a, b});
    EXPECT_NE(both, first);
    EXPECT_NE(ps::artwork_revision({b, a}), both) << "order matters";
    const timespec times[2] {{0, UTIME_OMIT}, {1234567, 890}};
    ASSERT_EQ(::utimensat(AT_FDCWD, b.c_str(), times, 0), 0);
    EXPECT_NE(ps::artwork_revision({a, b}), both) << "a new modification time";
    fs::create_symlink(a, tmp.path() / "link.png");
    EXPECT_FALSE(ps::artwork_revision({tmp.path() / "link.png"}).empty()) << "links are followed";
  }

  // The soft and hard value and the unit of one line of /proc/PID/limits.
  std::string limit_values(const std::string &limits, const std::string &name) {
    const auto at = limits.find(name);
    if (at == std::string::npos) {
      return {};
    }
    std::istringstream line {limits.substr(at + name.size(), limits.find('\n', at) - at - name.size())};
    std::string soft, hard, unit;
    line >> soft >> hard >> unit;
    return soft + " " + hard + " " + unit;
  }

  // The scanner program against a user's files.
  class provider_scan_program: public ::testing::Test {
  protected:
    test_support::process_result_t scan(const std::vector<std::string> &args, std::map<std::string, std::string> env = {}) {
      std::vector<std::string> argv {QUILLMERE_PROVIDER_SCAN};
      argv.insert(argv.end(), args.begin(), args.end());
      test_support::process_options_t options;
      options.env = {{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}};
      for (auto &[name, value] : env) {
        options.env[name] = value;
      }
      options.unset_env = {"XDG_DATA_HOME", "QUILLMERE_MACHINE_HOST"};
      return test_support::run_process(argv, options);
    }

    static bool is_png(const std::string &bytes) {
      return bytes.rfind("\x89PNG\r\n\x1a\n", 0) == 0;
    }

    temp_dir_t tmp {"scan"};
    fs::path home = tmp.path() / "home";
  };

  TEST_F(provider_scan_program, command_line_table) {
    struct case_t {
      std::vector<std::string> args;
      int status;
    };
    const case_t cases[] {
      {{}, 2},
      {{"steam", "lutris", "x"}, 2},
      {{"steam-artwork"}, 2},
      {{"Steam"}, 2},
      {{"steam", "5"}, 2},
      {{"steam-artwork", "0"}, 2},
      {{"lutris-artwork", "0"}, 2},
      {{"steam-artwork", "+1"}, 2},
      {{"steam-artwork", "1 "}, 2},
      {{"steam-artwork", ""}, 2},
      {{"steam-artwork", "4294967296"}, 2},
      {{"lutris-artwork", "9223372036854775808"}, 2},
      {{"lutris-artwork", "18446744073709551616"}, 2},
      {{"steam-artwork", "4294967295"}, 1},
      {{"lutris-artwork", "9223372036854775807"}, 1},
      {{"steam-artwork", "00570"}, 1},
    };
    for (const auto &c : cases) {
      const auto r = scan(c.args);
      std::string shown;
      for (const auto &a : c.args) {
        shown += "[" + a + "]";
      }
      EXPECT_EQ(r.exit_code, c.status) << shown;
      EXPECT_EQ(r.out, "") << shown;
      EXPECT_EQ(r.err, "") << shown;
    }
  }

  TEST_F(provider_scan_program, no_steam_and_no_lutris) {
    fs::create_directories(home);
    auto r = scan({"steam"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "{\"available\":false,\"games\":[],\"provider\":\"steam\",\"schema\":\"kestrabel.provider-catalog\",\"version\":1}\n");
    r = scan({"lutris"}, {{"PATH", ""}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out,
              "{\"database_available\":false,\"executable_available\":false,\"games\":[],\"provider\":\"lutris\","
              "\"schema\":\"kestrabel.provider-catalog\",\"version\":1}\n");
    EXPECT_EQ(r.err, "");
  }

  TEST_F(provider_scan_program, steam_catalog_and_covers) {
    fake_steam_t steam {home};
    const auto jpeg = catalog_test::make_jpeg(6, 4);
    write_file(steam.cache / "620_library_600x900.jpg", std::string {jpeg.begin(), jpeg.end()});
    const auto webp = catalog_test::make_webp(5, 5);
    write_file(steam.cache / "570_library_600x900.jpg", "\xff\xd8\xff damaged");
    write_file(steam.cache / "570_icon.webp", std::string {webp.begin(), webp.end()});

    // The broker's variable changes nothing: the scanner reads the files.
    const auto r = scan({"steam"}, {{"QUILLMERE_MACHINE_HOST", "1"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
    const auto catalog = ps::read_steam_catalog(r.out);
    ASSERT_TRUE(catalog) << r.out;
    EXPECT_TRUE(catalog->available);
    ASSERT_EQ(catalog->games.size(), 3u) << r.out;  // 570, 620 and the runtime; 730 is not installed
    EXPECT_EQ(catalog->games[0].app_id, 570u);
    EXPECT_EQ(catalog->games[1].app_id, 620u);
    EXPECT_EQ(catalog->games[1].name, "Portal 2");
    EXPECT_EQ(catalog->games[1].playtime_minutes, 42u);
    EXPECT_FALSE(catalog->games[1].artwork_revision.empty());
    EXPECT_EQ(r.out.rfind("{\"available\":true,\"games\":[{\"app_id\":570,", 0), 0u) << r.out;
    test_support::process_options_t piped;
    piped.stdin_text = r.out;
    const auto tool = test_support::run_process({"/bin/sh", "-c", "python3 -m json.tool > /dev/null"}, piped);
    EXPECT_EQ(tool.exit_code, 0) << tool.err;

    // 620: the PNG made from the JPEG portrait.
    const auto cover = scan({"steam-artwork", "620"});
    ASSERT_EQ(cover.exit_code, 0);
    EXPECT_EQ(cover.err, "");
    ASSERT_TRUE(is_png(cover.out));
    const auto expected = platf::steam::artwork::convert_to_png(steam.cache / "620_library_600x900.jpg");
    ASSERT_TRUE(expected);
    EXPECT_EQ(cover.out, std::string(expected->begin(), expected->end()));
    // 570: the portrait is damaged, so the icon (WebP) is the cover.
    const auto fallback = scan({"steam-artwork", "570"});
    ASSERT_EQ(fallback.exit_code, 0);
    EXPECT_EQ(fallback.err, "") << "the image libraries' warnings stay silent";
    ASSERT_TRUE(is_png(fallback.out));
    EXPECT_EQ(platf::steam::artwork::png_dimensions({fallback.out.begin(), fallback.out.end()}), (std::pair {5, 5}));
    EXPECT_EQ(scan({"steam-artwork", "730"}).exit_code, 1) << "not installed";
    write_file(steam.cache / "620_library_600x900.jpg", "not an image");
    EXPECT_EQ(scan({"steam-artwork", "620"}).exit_code, 1) << "no source converts";
  }

  TEST_F(provider_scan_program, a_damaged_application_cache_leaves_the_manifests) {
    fake_steam_t steam {home};
    auto bytes = test_support::slurp(steam.root / "appcache/appinfo.vdf");
    for (std::size_t i = 16; i < bytes.size(); i += 7) {
      bytes[i] = static_cast<char>(0xff);
    }
    write_file(steam.root / "appcache/appinfo.vdf", bytes);
    const auto r = scan({"steam"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    const auto catalog = ps::read_steam_catalog(r.out);
    ASSERT_TRUE(catalog) << r.out;
    ASSERT_EQ(catalog->games.size(), 3u);
    EXPECT_EQ(catalog->games[1].name, "Portal 2") << "the manifest's name";
  }

  // The catalog modes parse the same user files as the artwork modes, so
  // they run under the same limits: seen in /proc while the scanner is held
  // writing its catalog into a pipe that the test has filled beforehand.
  TEST_F(provider_scan_program, the_catalog_modes_run_within_the_limits) {
    fake_steam_t steam {home};
    int out[2] {-1, -1};
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // A full pipe: the scanner's first write blocks until the test drains it.
    const int flags = ::fcntl(out[1], F_GETFL);
    ASSERT_EQ(::fcntl(out[1], F_SETFL, flags | O_NONBLOCK), 0);
    const std::string filler(4096, 'x');
    while (::write(out[1], filler.data(), filler.size()) > 0) {
    }
    ASSERT_EQ(::fcntl(out[1], F_SETFL, flags), 0);
    const std::string home_env = "HOME=" + home.string();
    char *const argv[] {const_cast<char *>(QUILLMERE_PROVIDER_SCAN), const_cast<char *>("steam"), nullptr};
    char *const envp[] {const_cast<char *>(home_env.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, QUILLMERE_PROVIDER_SCAN, &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      FAIL() << "posix_spawn: " << spawned;
    }
    std::string limits;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds {20};
    while (std::chrono::steady_clock::now() < deadline) {
      limits = test_support::slurp("/proc/" + std::to_string(pid) + "/limits");
      if (limits.find("536870912") != std::string::npos) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds {10});
    }
    // Lets the scanner go on: drained until it closes its end.
    char buffer[4096];
    while (::read(out[0], buffer, sizeof buffer) > 0) {
    }
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(limit_values(limits, "Max cpu time"), "10 10 seconds") << limits;
    EXPECT_EQ(limit_values(limits, "Max address space"), "536870912 536870912 bytes") << limits;
  }

  TEST_F(provider_scan_program, lutris_catalog_and_covers) {
    const fs::path data = home / ".local/share/lutris";
    ASSERT_TRUE(run_sqlite(data / "pga.db", std::string {pga_schema} +
                                              "INSERT INTO games VALUES (1,'Celeste','celeste','linux','Linux','/g','c.yml','','',10,3.5,1);\n"
                                              "INSERT INTO games VALUES (2,'Portal 2','portal-2','steam','Linux','/g','p.yml','steam','620',0,0,1);\n"
                                              "INSERT INTO games VALUES (3,'Gone','gone','wine','Windows','/g','g.yml','','',0,0,0);\n"));
    const auto png = catalog_test::make_png(3, 2);
    write_file(data / "coverart/celeste.png", std::string {png.begin(), png.end()});
    // lutris is not on PATH: the games are there all the same.
    const auto r = scan({"lutris"}, {{"PATH", "/nonexistent"}});
    ASSERT_EQ(r.exit_code, 0);
    const auto catalog = ps::read_lutris_catalog(r.out);
    ASSERT_TRUE(catalog) << r.out;
    EXPECT_TRUE(catalog->database_available);
    EXPECT_FALSE(catalog->executable_available);
    ASSERT_EQ(catalog->games.size(), 2u);
    EXPECT_EQ(catalog->games[1].stable_id, "steam:620");
    EXPECT_NE(r.out.find("\"playtime_seconds\":0.0"), std::string::npos);

    catalog_test::write_script(tmp.path() / "bin/lutris", "exit 0\n");
    EXPECT_NE(scan({"lutris"}, {{"PATH", (tmp.path() / "bin").string()}}).out.find("\"executable_available\":true"), std::string::npos);

    const auto cover = scan({"lutris-artwork", "1"});
    ASSERT_EQ(cover.exit_code, 0);
    EXPECT_EQ(cover.out, std::string(png.begin(), png.end())) << "a PNG goes out as it is";
    EXPECT_EQ(scan({"lutris-artwork", "2"}).exit_code, 1) << "no cover";
    EXPECT_EQ(scan({"lutris-artwork", "3"}).exit_code, 1) << "not installed";

    ASSERT_TRUE(run_sqlite(data / "pga.db", "UPDATE games SET service_id = 'x620' WHERE id = 2;\n"));
    const auto refused = scan({"lutris"});
    EXPECT_EQ(refused.exit_code, 1) << "one Steam-backed game without a numeric id withholds all";
    EXPECT_EQ(refused.out, "");
  }

}  // namespace
