// The provider catalogs of a machine host: the strict document readers, the
// session-exec runner against fake clients this test writes, and the
// fetchers' cache.
#include "platform/linux/catalog/provider_scan.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "catalog_fixture.h"
#include "support/proc_files.h"

namespace {

  namespace ps = platf::provider_scan;
  using catalog_test::scoped_env_t;
  using catalog_test::temp_dir_t;
  using catalog_test::write_file;
  using catalog_test::write_script;
  using json = nlohmann::json;
  using namespace std::chrono_literals;

  json steam_game_json(std::uint64_t id) {
    return json {{"app_id", id}, {"name", "Game " + std::to_string(id)}, {"app_type", "game"}, {"installed", true},
      {"last_played", 1700000000u}, {"playtime_minutes", 12u}, {"state_flags", 4u}, {"last_updated", 1690000000u}};
  }

  json steam_document(json games, bool available = true) {
    return json {{"schema", "kestrabel.provider-catalog"}, {"version", 1u}, {"provider", "steam"}, {"available", available},
      {"games", std::move(games)}};
  }

  json lutris_game_json(std::int64_t id) {
    return json {{"id", id}, {"name", "Lutris " + std::to_string(id)}, {"slug", "slug"}, {"runner", "wine"}, {"platform", "Windows"},
      {"service", ""}, {"service_id", ""}, {"last_played", 5}, {"playtime_seconds", 12.5}};
  }

  json lutris_document(json games) {
    return json {{"schema", "kestrabel.provider-catalog"}, {"version", 1u}, {"provider", "lutris"}, {"database_available", true},
      {"executable_available", true}, {"games", std::move(games)}};
  }

  TEST(ProviderCatalog, SteamReaderAcceptsOnlyWellFormedDocuments) {
    struct case_t {
      const char *name;
      std::string text;
      bool accepted;
    };
    const auto with = [](auto change) {
      auto document = steam_document(json::array({steam_game_json(440)}));
      change(document);
      return document.dump();
    };
    json many = json::array();
    for (int i = 1; i <= 4097; ++i) {
      many.push_back(steam_game_json(static_cast<std::uint64_t>(i)));
    }
    const case_t cases[] = {
      {"good", with([](json &) {}), true},
      {"followed by a newline", with([](json &) {}) + "\n", true},
      {"not available, no games", steam_document(json::array(), false).dump(), true},
      {"artwork revision empty", with([](json &d) { d["games"][0]["artwork_revision"] = ""; }), true},
      {"artwork revision of 20 digits", with([](json &d) { d["games"][0]["artwork_revision"] = std::string(20, '9'); }), true},
      {"name of 512 bytes", with([](json &d) { d["games"][0]["name"] = std::string(512, 'n'); }), true},
      {"4096 games", steam_document(json(many.begin(), many.end() - 1)).dump(), true},
      {"empty text", "", false},
      {"not JSON", "{", false},
      {"comment", "// x\n" + with([](json &) {}), false},
      {"trailing garbage", with([](json &) {}) + " x", false},
      {"extra top-level key", with([](json &d) { d["extra"] = 1; }), false},
      {"version 2", with([](json &d) { d["version"] = 2u; }), false},
      {"version 1.0", with([](json &d) { d["version"] = 1.0; }), false},
      {"version -1", with([](json &d) { d["version"] = -1; }), false},
      {"schema differs", with([](json &d) { d["schema"] = "kestrabel.provider-catalogue"; }), false},
      {"provider lutris", with([](json &d) { d["provider"] = "lutris"; }), false},
      {"4097 games", steam_document(many).dump(), false},
      {"games not an array", with([](json &d) { d["games"] = json::object(); }), false},
      {"available not boolean", with([](json &d) { d["available"] = 1; }), false},
      {"not available with a game", with([](json &d) { d["available"] = false; }), false},
      {"game with an extra key", with([](json &d) { d["games"][0]["extra"] = 1; }), false},
      {"game missing a key", with([](json &d) { d["games"][0].erase("last_updated"); }), false},
      {"game not an object", with([](json &d) { d["games"][0] = 440; }), false},
      {"same app id twice", with([](json &d) { d["games"].push_back(steam_game_json(440)); }), false},
      {"app id 0", with([](json &d) { d["games"][0]["app_id"] = 0u; }), false},
      {"app id -1", with([](json &d) { d["games"][0]["app_id"] = -1; }), false},
      {"app id 4294967296", with([](json &d) { d["games"][0]["app_id"] = 4294967296u; }), false},
      {"app id as text", with([](json &d) { d["games"][0]["app_id"] = "440"; }), false},
      {"state flags 4294967296", with([](json &d) { d["games"][0]["state_flags"] = 4294967296u; }), false},
      {"name of 513 bytes", with([](json &d) { d["games"][0]["name"] = std::string(513, 'n'); }), false},
      {"name with an escaped newline", with([](json &d) { d["games"][0]["name"] = "a\nb"; }), false},
      {"app type of 129 bytes", with([](json &d) { d["games"][0]["app_type"] = std::string(129, 't'); }), false},
      {"artwork revision with a letter", with([](json &d) { d["games"][0]["artwork_revision"] = "12a"; }), false},
      {"artwork revision of 21 digits", with([](json &d) { d["games"][0]["artwork_revision"] = std::string(21, '1'); }), false},
      {"installed written as 1", with([](json &d) { d["games"][0]["installed"] = 1; }), false},
      {"last played negative", with([](json &d) { d["games"][0]["last_played"] = -5; }), false},
      {"playtime as float", with([](json &d) { d["games"][0]["playtime_minutes"] = 1.5; }), false},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(ps::read_steam_catalog(c.text).has_value(), c.accepted) << c.name;
    }

    auto document = steam_document(json::array({steam_game_json(730), steam_game_json(440)}));
    document["games"][1]["artwork_revision"] = "123";
    document["games"][1]["installed"] = false;
    const auto catalog = ps::read_steam_catalog(document.dump());
    ASSERT_TRUE(catalog);
    EXPECT_TRUE(catalog->available);
    ASSERT_EQ(catalog->games.size(), 2u);
    EXPECT_EQ(catalog->games[0].app_id, 730u) << "document order";
    const auto &game = catalog->games[1];
    EXPECT_EQ(game.stable_id, "steam:440");
    EXPECT_EQ(game.name, "Game 440");
    EXPECT_EQ(game.app_type, "game");
    EXPECT_FALSE(game.installed);
    EXPECT_EQ(game.artwork_revision, "123");
    EXPECT_EQ(game.last_played, 1700000000u);
    EXPECT_EQ(game.playtime_minutes, 12u);
    EXPECT_EQ(game.state_flags, 4u);
    EXPECT_EQ(game.last_updated, 1690000000u);
    EXPECT_TRUE(game.install_dir.empty());
  }

  TEST(ProviderCatalog, LutrisReaderAcceptsOnlyWellFormedDocuments) {
    struct case_t {
      const char *name;
      std::function<void(json &)> change;
      bool accepted;
      std::string stable_id;
    };
    const case_t cases[] = {
      {"good", [](json &) {}, true, "lutris:7"},
      {"playtime 0", [](json &g) { g["playtime_seconds"] = 0; }, true, "lutris:7"},
      {"playtime 1e12", [](json &g) { g["playtime_seconds"] = 1e12; }, true, "lutris:7"},
      {"runner STEAM with a digit id", [](json &g) { g["runner"] = "STEAM"; g["service_id"] = "440"; }, true, "steam:440"},
      {"service steam", [](json &g) { g["service"] = "steam"; g["service_id"] = "730"; }, true, "steam:730"},
      {"runner steamy is not Steam", [](json &g) { g["runner"] = "steamy"; }, true, "lutris:7"},
      {"id 0", [](json &g) { g["id"] = 0; }, false, ""},
      {"id 1.0", [](json &g) { g["id"] = 1.0; }, false, ""},
      {"id above 2^63-1", [](json &g) { g["id"] = 9223372036854775808u; }, false, ""},
      {"last played -1", [](json &g) { g["last_played"] = -1; }, false, ""},
      {"playtime -0.5", [](json &g) { g["playtime_seconds"] = -0.5; }, false, ""},
      {"playtime 1e13", [](json &g) { g["playtime_seconds"] = 1e13; }, false, ""},
      {"playtime as text", [](json &g) { g["playtime_seconds"] = "1"; }, false, ""},
      {"Steam runner, empty service id", [](json &g) { g["runner"] = "Steam"; }, false, ""},
      {"Steam runner, service id with a letter", [](json &g) { g["runner"] = "Steam"; g["service_id"] = "44a"; }, false, ""},
      {"slug of 129 bytes", [](json &g) { g["slug"] = std::string(129, 's'); }, false, ""},
      {"platform with a tab", [](json &g) { g["platform"] = "a\tb"; }, false, ""},
    };
    for (const auto &c : cases) {
      auto game = lutris_game_json(7);
      c.change(game);
      const auto catalog = ps::read_lutris_catalog(lutris_document(json::array({game})).dump());
      ASSERT_EQ(catalog.has_value(), c.accepted) << c.name;
      if (catalog) {
        ASSERT_EQ(catalog->games.size(), 1u);
        EXPECT_EQ(catalog->games[0].stable_id, c.stable_id) << c.name;
      }
    }
    auto document = lutris_document(json::array({lutris_game_json(7), lutris_game_json(7)}));
    EXPECT_FALSE(ps::read_lutris_catalog(document.dump())) << "an id used twice";
    document = lutris_document(json::array());
    document["database_available"] = false;
    EXPECT_TRUE(ps::read_lutris_catalog(document.dump()));
    document["games"].push_back(lutris_game_json(1));
    EXPECT_FALSE(ps::read_lutris_catalog(document.dump())) << "no database but games";
    document = lutris_document(json::array());
    document["executable_available"] = "yes";
    EXPECT_FALSE(ps::read_lutris_catalog(document.dump()));

    const auto read = ps::read_lutris_catalog(lutris_document(json::array({lutris_game_json(9)})).dump());
    ASSERT_TRUE(read);
    const auto &game = read->games[0];
    EXPECT_EQ(game.name, "Lutris 9");
    EXPECT_EQ(game.runner, "wine");
    EXPECT_EQ(game.platform, "Windows");
    EXPECT_EQ(game.last_played, 5);
    EXPECT_DOUBLE_EQ(game.playtime_seconds, 12.5);
    auto copy = game;
    copy.image_path = "/covers/9.png";
    EXPECT_TRUE(game.image_path.empty()) << "a copy is a value of its own";
  }

  TEST(ProviderCatalog, CommandTextCheck) {
    EXPECT_TRUE(ps::valid_command_text("", 64, true));
    EXPECT_FALSE(ps::valid_command_text("", 64, false));
    EXPECT_TRUE(ps::valid_command_text(std::string(64, 'a'), 64, false));
    EXPECT_FALSE(ps::valid_command_text(std::string(65, 'a'), 64, false));
    EXPECT_FALSE(ps::valid_command_text("a\tb", 64, false));
    EXPECT_FALSE(ps::valid_command_text("a\x7f", 64, false));
    EXPECT_TRUE(ps::valid_command_text("caf\xc3\xa9", 64, false)) << "bytes above 0x7f are allowed";
  }

  // Zombie children of this process, by /proc.
  std::size_t zombie_children() {
    std::size_t count = 0;
    for (const auto pid : test_support::proc_numbered_entries()) {
      const auto stat = test_support::read_proc_stat(pid);
      if (stat && stat->parent == ::getpid() && stat->state == 'Z') {
        ++count;
      }
    }
    return count;
  }

  bool pid_alive(pid_t pid) {
    const auto stat = test_support::read_proc_stat(pid);
    return stat && stat->state != 'Z';
  }

  std::string read_text(const std::filesystem::path &path) {
    std::ifstream in {path};
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }

  class SessionExecRunner: public ::testing::Test {
  protected:
    temp_dir_t dir {"runner"};
    scoped_env_t env {{"QUILLMERE_MACHINE_HOST", std::nullopt}, {"QUILLMERE_SESSION_ROLE", std::nullopt}};

    // A fake client: the body sees the command word as $1.
    std::string fake(std::string_view body) {
      const auto path = dir.path() / "session-exec";
      write_script(path, "echo run >> '" + (dir.path() / "runs").string() + "'\n" + std::string {body});
      return path.string();
    }

    std::size_t runs() {
      const auto text = read_text(dir.path() / "runs");
      return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
  };

  TEST_F(SessionExecRunner, OutputCapIsExact) {
    const auto exact = fake("head -c 16777216 /dev/zero\n");
    const auto got = ps::run_session_exec(exact, "provider-steam-scan", 15000, 16777216);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 16777216u);

    // One byte more: the child is killed (it would block on a full pipe
    // otherwise) and collected.
    const auto over = fake("echo $$ > '" + (dir.path() / "pid").string() + "'\nhead -c 16777217 /dev/zero\nsleep 30\n");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ps::run_session_exec(over, "provider-steam-scan", 15000, 16777216));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    const auto pid = static_cast<pid_t>(std::stol(read_text(dir.path() / "pid")));
    EXPECT_FALSE(pid_alive(pid));
    EXPECT_EQ(zombie_children(), 0u);
  }

  TEST_F(SessionExecRunner, ResultsByStatusAndOutput) {
    struct case_t {
      const char *name;
      std::string body;
      std::optional<std::string> output;
    };
    const case_t cases[] = {
      {"clean exit", "printf 'word=%s' \"$1\"\n", "word=provider-steam-scan"},
      {"clean exit, no output", "exit 0\n", ""},
      {"refused by the broker", "echo partial; exit 126\n", std::nullopt},
      {"any other failure", "exit 1\n", std::nullopt},
      {"killed by a signal", "kill -9 $$\n", std::nullopt},
      {"output after a delay", "sleep 0.2; echo late\n", "late\n"},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(ps::run_session_exec(fake(c.body), "provider-steam-scan", 15000, 16777216), c.output) << c.name;
    }
    EXPECT_EQ(zombie_children(), 0u);
  }

  TEST_F(SessionExecRunner, RefusesBeforeStartingAnything) {
    const auto program = fake("echo ok\n");
    EXPECT_TRUE(ps::run_session_exec(program, std::string(64, 'w'), 15000, 16777216)) << "64 bytes are started";
    EXPECT_EQ(runs(), 1u);
    EXPECT_FALSE(ps::run_session_exec(program, std::string(65, 'w'), 15000, 16777216));
    EXPECT_FALSE(ps::run_session_exec(program, "provider\tsteam", 15000, 16777216));
    EXPECT_FALSE(ps::run_session_exec(program, "", 15000, 16777216));
    EXPECT_FALSE(ps::run_session_exec("session-exec", "provider-steam-scan", 15000, 16777216)) << "relative program";
    EXPECT_FALSE(ps::run_session_exec((dir.path() / "missing").string(), "provider-steam-scan", 15000, 16777216));
    EXPECT_EQ(runs(), 1u);

    // The role gate of a machine host.
    for (const std::optional<std::string> &role : {std::optional<std::string> {}, std::optional<std::string> {"greeter"},
           std::optional<std::string> {"desktops"}, std::optional<std::string> {""}}) {
      scoped_env_t mode {{"QUILLMERE_MACHINE_HOST", "1"}, {"QUILLMERE_SESSION_ROLE", role}};
      EXPECT_FALSE(ps::run_session_exec(program, "provider-steam-scan", 15000, 16777216)) << role.value_or("(unset)");
    }
    EXPECT_EQ(runs(), 1u);
    {
      scoped_env_t mode {{"QUILLMERE_MACHINE_HOST", "1"}, {"QUILLMERE_SESSION_ROLE", "desktop"}};
      EXPECT_EQ(ps::run_session_exec(program, "provider-steam-scan", 15000, 16777216), "ok\n");
    }
    {
      scoped_env_t mode {{"QUILLMERE_MACHINE_HOST", ""}, {"QUILLMERE_SESSION_ROLE", "greeter"}};
      EXPECT_TRUE(ps::run_session_exec(program, "provider-steam-scan", 15000, 16777216)) << "an empty value is no machine host";
    }
    EXPECT_EQ(runs(), 3u);
  }

  TEST_F(SessionExecRunner, DeadlineEndsWhatHangs) {
    const auto pid_file = dir.path() / "pid";
    // Never exits: killed at the deadline.
    const auto hangs = fake("echo $$ > '" + pid_file.string() + "'\nexec sleep 30\n");
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ps::run_session_exec(hangs, "provider-steam-scan", 400, 16777216));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 400ms);
    EXPECT_LT(took, 10s);
    EXPECT_FALSE(pid_alive(static_cast<pid_t>(std::stol(read_text(pid_file)))));

    // Closes its output early but keeps running: killed as well.
    const auto closes = fake("echo $$ > '" + pid_file.string() + "'\nexec >&-\nexec sleep 30\n");
    EXPECT_FALSE(ps::run_session_exec(closes, "provider-steam-scan", 400, 16777216));
    EXPECT_FALSE(pid_alive(static_cast<pid_t>(std::stol(read_text(pid_file)))));

    // Exits at once but a grandchild keeps the output open: absent at the
    // deadline, and the grandchild (no child of ours) is not signalled.
    const auto grandchild_file = dir.path() / "grandchild";
    const auto leaves = fake("sleep 30 &\necho $! > '" + grandchild_file.string() + "'\nexit 0\n");
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ps::run_session_exec(leaves, "provider-steam-scan", 600, 16777216));
    took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 600ms);
    const auto grandchild = static_cast<pid_t>(std::stol(read_text(grandchild_file)));
    EXPECT_TRUE(pid_alive(grandchild)) << "left alone";
    ::kill(grandchild, SIGKILL);
    EXPECT_EQ(zombie_children(), 0u);
  }

  class CatalogFetch: public SessionExecRunner {
  protected:
    void SetUp() override {
      ps::forget_cached_catalogs();
    }
    void TearDown() override {
      ps::set_session_exec_program("");
      ps::set_cache_clock({});
      ps::forget_cached_catalogs();
    }
  };

  TEST_F(CatalogFetch, OneScanServesConcurrentCallersForTwoSeconds) {
    write_file(dir.path() / "steam.json", steam_document(json::array({steam_game_json(440)})).dump() + "\n");
    write_file(dir.path() / "lutris.json", lutris_document(json::array({lutris_game_json(3)})).dump() + "\n");
    ps::set_session_exec_program(fake("sleep 0.3\ncase \"$1\" in provider-steam-scan) cat '" + (dir.path() / "steam.json").string() +
                                      "';; provider-lutris-scan) cat '" + (dir.path() / "lutris.json").string() + "';; *) exit 126;; esac\n"));
    scoped_env_t mode {{"QUILLMERE_MACHINE_HOST", "1"}, {"QUILLMERE_SESSION_ROLE", "desktop"}};

    // The cache's clock moved by hand: its two seconds are exact, whatever
    // this machine's speed (the scans themselves take real time).
    auto at = std::chrono::steady_clock::now();
    std::mutex at_mutex;
    ps::set_cache_clock([&] {
      std::lock_guard lock {at_mutex};
      return at;
    });
    const auto advance = [&](std::chrono::nanoseconds by) {
      std::lock_guard lock {at_mutex};
      at += by;
    };
    std::vector<std::shared_ptr<const ps::steam_catalog_t>> got(4);
    std::vector<std::thread> callers;
    for (auto &slot : got) {
      callers.emplace_back([&slot] {
        slot = ps::fetch_steam_catalog();
      });
    }
    for (auto &caller : callers) {
      caller.join();
    }
    EXPECT_EQ(runs(), 1u) << "concurrent fetches share one scan";
    for (const auto &catalog : got) {
      ASSERT_TRUE(catalog);
      EXPECT_EQ(catalog, got[0]);
      ASSERT_EQ(catalog->games.size(), 1u);
      EXPECT_EQ(catalog->games[0].stable_id, "steam:440");
    }
    const auto lutris = ps::fetch_lutris_catalog();
    ASSERT_TRUE(lutris);
    EXPECT_EQ(lutris->games.at(0).stable_id, "lutris:3");
    EXPECT_EQ(runs(), 2u) << "each kind has its own cache";

    // Up to two seconds after the first scan was asked for, the same catalog
    // comes back.
    advance(2s - 1ns);
    EXPECT_EQ(ps::fetch_steam_catalog(), got[0]);
    EXPECT_EQ(runs(), 2u);
    // At two seconds a new scan runs; a failed one is cached too.
    ps::set_session_exec_program(fake("exit 126\n"));
    advance(1ns);
    EXPECT_FALSE(ps::fetch_steam_catalog());
    EXPECT_EQ(runs(), 3u);
    ps::set_session_exec_program(fake("cat '" + (dir.path() / "steam.json").string() + "'\n"));
    advance(2s - 1ns);
    EXPECT_FALSE(ps::fetch_steam_catalog()) << "the failure is kept for two seconds";
    EXPECT_EQ(runs(), 3u);
    EXPECT_TRUE(got[0]) << "a holder keeps its catalog";
  }

  TEST_F(CatalogFetch, OutsideTheDesktopRoleNothingRuns) {
    ps::set_session_exec_program(fake("echo '{}'\n"));
    scoped_env_t mode {{"QUILLMERE_MACHINE_HOST", "1"}, {"QUILLMERE_SESSION_ROLE", "greeter"}};
    EXPECT_FALSE(ps::fetch_steam_catalog());
    EXPECT_FALSE(ps::fetch_lutris_catalog());
    EXPECT_EQ(runs(), 0u);
  }

}  // namespace
