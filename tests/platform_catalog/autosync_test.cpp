// Steam and Lutris auto-sync: the merges, the settings steps and the worker
// threads against a real application-list file.
#include "platform/linux/catalog/autosync.h"

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "catalog_fixture.h"
#include "image_fixtures.h"
#include "platform/linux/catalog/app_list_hook.h"
#include "platform/linux/catalog/detail/sync_worker.h"
#include "platform/linux/catalog/lutris_catalog.h"
#include "platform/linux/catalog/steam_selection.h"

namespace {

  namespace fs = std::filesystem;
  using json = nlohmann::json;
  using catalog_test::scoped_env_t;
  using catalog_test::temp_dir_t;
  using catalog_test::write_file;

  platf::steam::game_t steam_game(std::uint32_t id, std::string name) {
    platf::steam::game_t g;
    g.app_id = id;
    g.name = std::move(name);
    g.app_type = "game";
    g.installed = true;
    return g;
  }

  json steam_ids(const json &document) {
    json ids = json::array();
    for (const auto &entry : document["apps"]) {
      ids.push_back(platf::steam::entry_steam_id(entry));
    }
    return ids;
  }

  // A library's fingerprint follows its artwork files: their size and time
  // count, and a file that goes is told from one that is there.
  TEST(LibraryFingerprint, FollowsTheArtworkFiles) {
    temp_dir_t tmp {"fingerprint"};
    const fs::path art = tmp.path() / "art.png";
    struct library_t {
      const char *name;
      std::function<std::uint64_t(const fs::path &)> of;  // one game with this art
    };
    const library_t libraries[] {
      {"steam",
       [](const fs::path &path) {
         auto g = steam_game(440, "Team Fortress 2");
         g.artwork_path = path;
         return platf::steam::autosync::library_fingerprint({g});
       }},
      {"lutris",
       [](const fs::path &path) {
         platf::lutris::game_t g;
         g.id = 42;
         g.name = "Quake";
         g.artwork_path = path;
         return platf::lutris::autosync::library_fingerprint({g});
       }},
    };
    for (const auto &library : libraries) {
      write_file(art, "1234");
      fs::last_write_time(art, fs::file_time_type::clock::now() - std::chrono::hours {1});
      const auto first = library.of(art);
      EXPECT_EQ(library.of(art), first) << library.name;
      write_file(art, "12345");
      const auto grown = library.of(art);
      EXPECT_NE(grown, first) << library.name;
      fs::last_write_time(art, fs::last_write_time(art) + std::chrono::seconds {5});
      const auto touched = library.of(art);
      EXPECT_NE(touched, grown) << library.name;
      fs::remove(art);
      const auto missing = library.of(art);
      EXPECT_NE(missing, touched) << library.name;
      EXPECT_NE(library.of({}), missing) << library.name << ": no art is not a missing file";
    }
  }

  TEST(SteamSync, MergeTable) {
    const auto tf2 = steam_game(440, "Team Fortress 2");
    const auto dota = steam_game(570, "Dota 2");
    json managed_tf2 = {{"name", "old"}, {"steam-id", "440"}, {"steam-managed", "auto"}};
    json managed_gone = {{"name", "Gone"}, {"steam-id", "10"}, {"steam-managed", "auto"}};
    json uuid_managed = {{"name", "Gone"}, {"uuid", "53544541-4D00-5000-8000-00000000000A"}};
    json not_auto = {{"name", "Mine"}, {"steam-id", "10"}, {"steam-managed", "yes"}};
    json user_tf2 = {{"name", "My TF2"}, {"steam-id", "440"}, {"cmd", "custom"}};
    struct case_t {
      const char *name;
      json apps;
      std::vector<platf::steam::game_t> chosen;
      bool remove;
      std::vector<config::id_name_t> exclusions;
      json ids_after;
      bool changed;
    } cases[] {
      {"new games appended", json::array(), {tf2, dota}, true, {}, {"440", "570"}, true},
      {"managed entry updated", json::array({managed_tf2}), {tf2}, true, {}, {"440"}, true},
      {"managed entry of an unchosen game removed", json::array({managed_gone}), {tf2}, true, {}, {"440"}, true},
      {"kept with the removal flag off", json::array({managed_gone}), {tf2}, false, {}, {"10", "440"}, true},
      {"upper-case uuid counts as managed", json::array({uuid_managed}), {}, true, {}, json::array(), true},
      {"other markers never managed", json::array({not_auto}), {}, true, {}, {"10"}, false},
      {"duplicate removed", json::array({managed_tf2, managed_tf2}), {tf2}, false, {}, {"440"}, true},
      {"excluded removed even with removal off", json::array({managed_tf2}), {tf2}, false, {{"440", ""}}, json::array(), true},
      {"user entry blocks creation", json::array({user_tf2}), {tf2}, true, {}, {"440"}, false},
    };
    for (auto &c : cases) {
      json document = {{"apps", c.apps}};
      bool changed = platf::steam::sync_apps(document, c.chosen, c.remove, c.exclusions, false, "recent");
      EXPECT_EQ(changed, c.changed) << c.name;
      EXPECT_EQ(steam_ids(document), c.ids_after) << c.name;
    }
  }

  TEST(SteamSync, SecondMergeChangesNothingAndKeptEntriesAreRewritten) {
    auto tf2 = steam_game(440, "Team Fortress 2");
    tf2.artwork_client_path = "/covers/steam_440.png";
    json document = {{"apps", json::array({{{"name", "TF2 by hand"}, {"steam-id", "440"}, {"image-path", "./assets/steam.png"}}})}};
    EXPECT_TRUE(platf::steam::sync_apps(document, {tf2}, true, {}, false, "recent"));
    EXPECT_EQ(document["apps"][0]["image-path"], "/covers/steam_440.png") << "the user's entry gets the cover";
    EXPECT_FALSE(platf::steam::sync_apps(document, {tf2}, true, {}, false, "recent"));

    json kept = {{"apps", json::array({{{"name", "Gone"}, {"steam-id", 10}, {"steam-managed", "auto"}}})}};
    EXPECT_TRUE(platf::steam::sync_apps(kept, {}, false, {}, false, "installed"));
    EXPECT_EQ(kept["apps"][0]["steam-id"], "10");
    EXPECT_EQ(kept["apps"][0]["uuid"], platf::steam::app_uuid(10));
  }

  platf::lutris::game_t lutris_game(std::int64_t id, std::string name, std::string runner = "linux", std::string service_id = {}) {
    platf::lutris::game_t g;
    g.id = id;
    g.name = std::move(name);
    g.runner = std::move(runner);
    g.service_id = std::move(service_id);
    return g;
  }

  json lutris_ids(const json &document) {
    json ids = json::array();
    for (const auto &entry : document["apps"]) {
      ids.push_back(entry.value("lutris-id", std::string {}));
    }
    return ids;
  }

  TEST(LutrisSync, MergeTable) {
    const auto quake = lutris_game(42, "Quake");
    const auto hl = lutris_game(43, "Half-Life", "steam", "70");
    json managed_quake = {{"name", "Quake"}, {"lutris-id", "42"}, {"lutris-managed", "auto"}};
    json managed_gone = {{"name", "Gone"}, {"lutris-id", "9"}, {"lutris-managed", "auto"}};
    json user_quake = {{"name", "My Quake"}, {"lutris-id", "42"}};
    json steam_user = {{"name", "HL"}, {"steam-id", "70"}};
    struct case_t {
      const char *name;
      json apps;
      std::vector<platf::lutris::game_t> games;
      bool remove;
      std::vector<config::id_name_t> exclusions;
      bool include_steam;
      json ids_after;
      bool changed;
    } cases[] {
      {"new game appended", json::array(), {quake, hl}, true, {}, false, {"42"}, true},
      {"Steam-backed when wanted", json::array(), {quake, hl}, true, {}, true, {"42", "43"}, true},
      {"Steam id in use blocks it", json::array({steam_user}), {hl}, true, {}, true, {""}, false},
      {"uninstalled removed", json::array({managed_gone}), {quake}, true, {}, false, {"42"}, true},
      {"uninstalled kept with removal off", json::array({managed_gone}), {quake}, false, {}, false, {"9", "42"}, true},
      {"user entry left and blocks creation", json::array({user_quake}), {quake}, true, {}, false, {"42"}, false},
      {"duplicates: second removed", json::array({managed_quake, managed_quake}), {quake}, true, {}, false, {"42"}, true},
      {"excluded by name", json::array({managed_quake}), {quake}, false, {{"", "QUAKE"}}, false, json::array(), true},
      {"excluded by id text only", json::array({managed_quake}), {quake}, false, {{"042", ""}}, false, {"42"}, true},
    };
    for (auto &c : cases) {
      json document = {{"apps", c.apps}};
      bool changed = platf::lutris::sync_apps(document, c.games, c.remove, c.exclusions, c.include_steam);
      EXPECT_EQ(changed, c.changed) << c.name;
      EXPECT_EQ(lutris_ids(document), c.ids_after) << c.name;
    }
    // Unchanged: no change the second time.
    json document = {{"apps", json::array()}};
    platf::lutris::sync_apps(document, {quake}, true, {}, false);
    EXPECT_FALSE(platf::lutris::sync_apps(document, {quake}, true, {}, false));
    const json &entry = document["apps"][0];
    EXPECT_EQ(entry["uuid"], "4c555452-4953-5000-8000-00000000002a");
    EXPECT_EQ(entry["cmd"], "lutris lutris:rungameid/42");
    EXPECT_EQ(entry["image-path"], "./assets/box.png");
    EXPECT_EQ(entry["auto-detach"], true);
    // A managed entry whose marker is not a string fails the merge.
    json bad = {{"apps", json::array({{{"lutris-id", "1"}, {"lutris-managed", 5}}})}};
    EXPECT_THROW(platf::lutris::sync_apps(bad, {}, true, {}, false), json::type_error);
  }

  TEST(CatalogSettings, ParsersTable) {
    struct bool_case_t {
      const char *text;
      bool start;
      bool result;
    } bools[] {{"Yes", false, true}, {"ON", false, true}, {"0", true, false}, {"enabled", false, false}, {"enabled", true, true}, {"off", true, false}};
    for (const auto &c : bools) {
      platf::autosync_vars_t vars {{"k", c.text}};
      bool value = c.start;
      platf::lutris::autosync::read_bool_setting(vars, "k", value);
      EXPECT_EQ(value, c.result) << c.text;
      EXPECT_TRUE(vars.empty());
    }
    struct count_case_t {
      const char *text;
      std::int32_t result;
    } counts[] {{" 5x", 5}, {"-1", 10}, {"abc", 10}, {"0", 0}, {"99999999999", 10}, {"+7", 7}};
    for (const auto &c : counts) {
      platf::catalog_settings::vars_t vars {{"k", c.text}};
      std::int32_t value = 10;
      platf::catalog_settings::read_count_setting(vars, "k", value);
      EXPECT_EQ(value, c.result) << c.text;
    }
    using list_t = std::vector<config::id_name_t>;
    struct list_case_t {
      const char *text;
      list_t result;
    } lists[] {
      {R"(["440", {"name": "Quake"}])", {{"440", ""}, {"", "Quake"}}},
      {R"([{"id": "12"}, {"name": "Quake"}, "34"])", {{"12", ""}, {"", "Quake"}, {"34", ""}}},
      {" 440 , 570 ,", {{"440", ""}, {"570", ""}}},
      {"440", {{"440", ""}}},
      {R"({"id": "1"})", {{"{\"id\": \"1\"}", ""}}},
      {R"(["7", {"id": 5}])", {{"7", ""}, {"[\"7\"", ""}, {"{\"id\": 5}]", ""}}},
      {"", {}},
      {R"([{}, 3, ""])", {}},
    };
    for (const auto &c : lists) {
      EXPECT_EQ(platf::catalog_settings::parse_exclusions(c.text), c.result) << c.text;
    }
  }

  TEST(CatalogSettings, ApplyRebuildsFromDefaults) {
    platf::autosync_vars_t vars {{"steam_enabled", "yes"}, {"steam_recent_games", "3"}, {"steam_exclude_games", "440"}, {"other", "x"}};
    platf::steam::autosync::apply_config(vars);
    EXPECT_EQ(vars.size(), 1u);
    auto steam = config::steam_settings();
    EXPECT_TRUE(steam.enabled);
    EXPECT_EQ(steam.recent_games, 3);
    EXPECT_EQ(steam.exclude_games, (std::vector<config::id_name_t> {{"440", ""}}));
    platf::autosync_vars_t none;
    platf::steam::autosync::apply_config(none);
    EXPECT_FALSE(config::steam_settings().enabled);
    EXPECT_EQ(config::steam_settings().recent_games, 10);

    platf::autosync_vars_t lutris_vars {{"lutris_enabled", "no"}};
    platf::lutris::autosync::apply_config(lutris_vars);
    EXPECT_FALSE(config::lutris_settings().enabled);
    EXPECT_TRUE(config::lutris_settings().auto_sync);
    platf::autosync_vars_t lutris_none;
    platf::lutris::autosync::apply_config(lutris_none);
    EXPECT_TRUE(config::lutris_settings().enabled);
  }

  // A Lutris library and an application list wired through the hook, with
  // a save that counts its calls and writes the file as the host does.
  struct lutris_worker_fixture_t {
    temp_dir_t tmp {"lutris-sync"};
    fs::path home = tmp.path() / "home";
    fs::path db = home / ".local/share/lutris/pga.db";
    fs::path apps = tmp.path() / "apps.json";
    std::recursive_mutex mutex;
    std::atomic<int> saves {0};
    scoped_env_t env {{"HOME", home.string()}, {"XDG_DATA_HOME", std::nullopt}, {"QUILLMERE_MACHINE_HOST", std::nullopt}};

    lutris_worker_fixture_t() {
      platf::catalog::app_list_hook_t hook;
      hook.mutex = &mutex;
      hook.file = [this] {
        return apps;
      };
      hook.save = [this](json &document) {
        std::lock_guard lock {mutex};
        ++saves;
        std::ofstream out {apps, std::ios::trunc};
        out << document.dump(2);
        return static_cast<bool>(out);
      };
      hook.data_dir = [this] {
        return tmp.path() / "data";
      };
      platf::catalog::set_app_list_hook(std::move(hook));
    }

    ~lutris_worker_fixture_t() {
      platf::lutris::autosync::stop();
      platf::catalog::set_app_list_hook({});
    }

    void sql(const std::string &statements) {
      fs::create_directories(db.parent_path());
      FILE *pipe = ::popen(("sqlite3 '" + db.string() + "'").c_str(), "w");
      ASSERT_TRUE(pipe);
      std::fputs(statements.c_str(), pipe);
      ASSERT_EQ(::pclose(pipe), 0);
    }

    void apply(platf::autosync_vars_t vars) {
      platf::lutris::autosync::apply_config(vars);
      ASSERT_TRUE(platf::lutris::autosync::worker().wait_for_pass(std::chrono::seconds {60}));
    }

    json document() {
      std::ifstream in {apps};
      return json::parse(in);
    }
  };

  TEST(LutrisSyncWorker, ImportsAtOnceAndKeepsTheFileValid) {
    lutris_worker_fixture_t f;
    f.sql(
      "CREATE TABLE games (id INTEGER PRIMARY KEY, name TEXT, slug TEXT, runner TEXT, platform TEXT, directory TEXT, configpath TEXT,"
      " service TEXT, service_id TEXT, lastplayed INTEGER, playtime REAL, installed INTEGER);\n"
      "INSERT INTO games VALUES (42, 'Quake', 'quake', 'linux', 'Linux', '/g', 'c', '', '', 1, 1, 1);\n"
      "INSERT INTO games VALUES (43, 'HL', 'hl', 'steam', 'Linux', '/g', 'c', 'steam', '70', 1, 1, 1);\n");
    write_file(f.apps, R"({"apps": [{"name": "Mine", "cmd": "x"}]})");
    platf::lutris::autosync::worker().start();
    f.apply({});
    json doc = f.document();
    ASSERT_EQ(doc["apps"].size(), 2u);
    EXPECT_EQ(doc["apps"][1]["lutris-id"], "42");
    EXPECT_EQ(f.saves.load(), 1);

    // Another pass finds nothing to change and writes nothing.
    f.apply({});
    EXPECT_EQ(f.saves.load(), 1);

    // A database held by another writer is a failed read: nothing removed.
    FILE *holder = ::popen(("sqlite3 '" + f.db.string() + "' > /dev/null").c_str(), "w");
    ASSERT_TRUE(holder);
    std::fputs(".timeout 5000\nBEGIN EXCLUSIVE;\nUPDATE games SET installed = 0;\n", holder);
    std::fflush(holder);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds {20};
    while (platf::lutris::load_games_checked() && std::chrono::steady_clock::now() < deadline) {
    }
    f.apply({});
    EXPECT_EQ(f.document()["apps"].size(), 2u);
    std::fputs("ROLLBACK;\n", holder);
    ::pclose(holder);

    // Excluded by a reload: removed.
    f.apply({{"lutris_exclude_games", "42"}});
    EXPECT_EQ(f.document()["apps"].size(), 1u);

    // Concurrent applies and merges leave one valid document.
    std::thread other {[&] {
      for (int i = 0; i < 5; ++i) {
        platf::autosync_vars_t vars {{"lutris_exclude_games", i % 2 ? "42" : ""}};
        platf::lutris::autosync::apply_config(vars);
      }
    }};
    for (int i = 0; i < 5; ++i) {
      std::lock_guard lock {f.mutex};
      EXPECT_NO_THROW(f.document());
    }
    other.join();
    f.apply({});
    EXPECT_EQ(f.document()["apps"].size(), 2u);

    // Stop while the worker waits returns at once.
    const auto before = std::chrono::steady_clock::now();
    platf::lutris::autosync::stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds {10});
    EXPECT_FALSE(platf::lutris::autosync::worker().running());
  }

  TEST(LutrisSyncWorker, MalformedListIsAFailedPass) {
    lutris_worker_fixture_t f;
    write_file(f.apps, "{not json");
    platf::lutris::autosync::worker().start();
    f.apply({});
    EXPECT_EQ(f.saves.load(), 0);
    EXPECT_THROW(platf::lutris::autosync::import_now(config::lutris_settings()), json::parse_error);
  }

}  // namespace

namespace {

  // A Steam installation with one recently played game whose portrait is
  // large enough, so nothing is downloaded.
  struct steam_worker_fixture_t : lutris_worker_fixture_t {
    fs::path root = home / ".local/share/Steam";
    scoped_env_t steam_env {{"XDG_DATA_HOME", std::nullopt}};

    steam_worker_fixture_t() {
      write_file(root / "steamapps/libraryfolders.vdf", "\"libraryfolders\" { \"0\" { \"path\" \"" + root.string() + "\" } }\n");
      write_file(root / "steamapps/appmanifest_440.acf",
                 "\"AppState\" { \"appid\" \"440\" \"name\" \"Team Fortress 2\" \"installdir\" \"tf\" \"StateFlags\" \"4\" }\n");
      fs::create_directories(root / "steamapps/common/tf");
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
      write_file(root / "userdata/1/config/localconfig.vdf", "\"UserLocalConfigStore\" { \"Software\" { \"Valve\" { \"Steam\" { \"apps\" { \"440\" { \"LastPlayed\" \"" +
                                                               std::to_string(now - 60) + "\" \"Playtime\" \"5\" } } } } } }\n");
      auto png = catalog_test::make_png(600, 900);
      write_file(root / "appcache/librarycache/440_library_600x900_2x.png", std::string(png.begin(), png.end()));
    }

    ~steam_worker_fixture_t() {
      platf::steam::autosync::stop();
    }

    void apply_steam(platf::autosync_vars_t vars) {
      platf::steam::autosync::apply_config(vars);
      ASSERT_TRUE(platf::steam::autosync::worker().wait_for_pass(std::chrono::seconds {60}));
    }
  };

  TEST(SteamSyncWorker, ImportsTheRecentGameWithItsCover) {
    steam_worker_fixture_t f;
    write_file(f.apps, R"({"apps": [{"name": "Mine", "steam-id": "570", "cmd": "x"}]})");
    platf::steam::autosync::worker().start();
    f.apply_steam({{"steam_enabled", "true"}, {"steam_auto_sync", "true"}});
    json doc = f.document();
    ASSERT_EQ(doc["apps"].size(), 2u) << doc.dump();
    const json &entry = doc["apps"][1];
    EXPECT_EQ(entry["uuid"], "53544541-4d00-5000-8000-0000000001b8");
    EXPECT_EQ(entry["steam-id"], "440");
    EXPECT_EQ(entry["steam-source"], "recent");
    EXPECT_EQ(entry["image-path"], (f.tmp.path() / "data/covers/steam_440.png").string());
    EXPECT_TRUE(fs::exists(f.tmp.path() / "data/covers/steam_440.png.meta"));
    const int saves = f.saves.load();

    // Nothing changed: nothing written.
    f.apply_steam({{"steam_enabled", "true"}, {"steam_auto_sync", "true"}});
    EXPECT_EQ(f.saves.load(), saves);

    // Excluded by a reload: the managed entry goes, the user's stays.
    f.apply_steam({{"steam_enabled", "true"}, {"steam_auto_sync", "true"}, {"steam_exclude_games", "440, 570"}});
    doc = f.document();
    ASSERT_EQ(doc["apps"].size(), 1u);
    EXPECT_EQ(doc["apps"][0]["name"], "Mine");

    // A malformed list fails the pass and is left as it is.
    write_file(f.apps, "[broken");
    f.apply_steam({{"steam_enabled", "true"}, {"steam_auto_sync", "true"}});
    std::ifstream in {f.apps};
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "[broken");
    EXPECT_THROW(platf::steam::autosync::import_now(config::steam_settings()), json::parse_error);
  }

  // Both workers merge into one list while their settings change from
  // another thread: the merges take turns, the file stays valid JSON and
  // ends with both libraries' entries.
  TEST(SteamSyncWorker, BothWorkersShareOneListInTurn) {
    steam_worker_fixture_t f;
    f.sql(
      "CREATE TABLE games (id INTEGER PRIMARY KEY, name TEXT, slug TEXT, runner TEXT, platform TEXT, directory TEXT, configpath TEXT,"
      " service TEXT, service_id TEXT, lastplayed INTEGER, playtime REAL, installed INTEGER);\n"
      "INSERT INTO games VALUES (42, 'Quake', 'quake', 'linux', 'Linux', '/g', 'c', '', '', 1, 1, 1);\n");
    write_file(f.apps, R"({"apps": []})");
    platf::steam::autosync::worker().start();
    platf::lutris::autosync::worker().start();
    std::atomic<bool> done {false};
    std::thread reader {[&] {
      while (!done) {
        {
          std::lock_guard lock {f.mutex};
          EXPECT_NO_THROW(f.document());
        }
        // Paced, so that the workers get the list's lock in between.
        std::this_thread::sleep_for(std::chrono::milliseconds {2});
      }
    }};
    std::thread steam_applies {[] {
      for (int i = 0; i < 6; ++i) {
        platf::autosync_vars_t vars {{"steam_enabled", "true"}, {"steam_auto_sync", "true"}, {"steam_exclude_games", i % 2 ? "440" : ""}};
        platf::steam::autosync::apply_config(vars);
      }
    }};
    for (int i = 0; i < 6; ++i) {
      platf::autosync_vars_t vars {{"lutris_exclude_games", i % 2 ? "42" : ""}};
      platf::lutris::autosync::apply_config(vars);
    }
    steam_applies.join();
    f.apply_steam({{"steam_enabled", "true"}, {"steam_auto_sync", "true"}});
    f.apply({});
    done = true;
    reader.join();
    const json doc = f.document();
    ASSERT_EQ(doc["apps"].size(), 2u) << doc.dump();
    int steam = 0, lutris = 0;
    for (const auto &entry : doc["apps"]) {
      steam += platf::steam::entry_steam_id(entry) == "440";
      lutris += entry.value("lutris-id", "") == "42";
    }
    EXPECT_EQ(steam, 1) << doc.dump();
    EXPECT_EQ(lutris, 1) << doc.dump();
  }


  // A reload hands the settings over and returns, even while another
  // writer holds the application list; the worker scans and makes the
  // covers of both libraries meanwhile, and only its merge waits for the
  // list.
  TEST(SteamSyncWorker, ReloadsAndCoversDoNotWaitForTheList) {
    steam_worker_fixture_t f;
    f.sql(
      "CREATE TABLE games (id INTEGER PRIMARY KEY, name TEXT, slug TEXT, runner TEXT, platform TEXT, directory TEXT, configpath TEXT,"
      " service TEXT, service_id TEXT, lastplayed INTEGER, playtime REAL, installed INTEGER);\n"
      "INSERT INTO games VALUES (42, 'Quake', 'quake', 'linux', 'Linux', '/g', 'c', '', '', 1, 1, 1);\n");
    const auto art = catalog_test::make_png(64, 96);
    write_file(f.home / ".local/share/lutris/coverart/quake.png", std::string(art.begin(), art.end()));
    write_file(f.apps, R"({"apps": []})");
    // Both start switched off, so no pass imports before the list is held.
    platf::autosync_vars_t steam_off {{"steam_enabled", "false"}};
    platf::steam::autosync::apply_config(steam_off);
    platf::autosync_vars_t lutris_off {{"lutris_enabled", "false"}};
    platf::lutris::autosync::apply_config(lutris_off);
    platf::steam::autosync::worker().start();
    platf::lutris::autosync::worker().start();
    ASSERT_TRUE(platf::steam::autosync::worker().wait_for_pass(std::chrono::seconds {60}));
    ASSERT_TRUE(platf::lutris::autosync::worker().wait_for_pass(std::chrono::seconds {60}));
    ASSERT_EQ(f.saves.load(), 0);
    const auto covers = f.tmp.path() / "data/covers";
    {
      std::unique_lock list {f.mutex};
      auto reloads = std::async(std::launch::async, [] {
        platf::autosync_vars_t steam {{"steam_enabled", "true"}, {"steam_auto_sync", "true"}};
        platf::steam::autosync::apply_config(steam);
        platf::autosync_vars_t lutris {{"lutris_enabled", "true"}, {"lutris_auto_sync", "true"}};
        platf::lutris::autosync::apply_config(lutris);
      });
      const bool returned = reloads.wait_for(std::chrono::seconds {20}) == std::future_status::ready;
      bool made = false;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds {60};
      while (!made && std::chrono::steady_clock::now() < deadline) {
        made = fs::exists(covers / "steam_440.png") && fs::exists(covers / "lutris_42.png");
        if (!made) {
          std::this_thread::sleep_for(std::chrono::milliseconds {20});
        }
      }
      EXPECT_EQ(f.saves.load(), 0) << "nothing is merged while the list is held";
      list.unlock();
      EXPECT_TRUE(returned) << "a reload waited for the application list";
      EXPECT_TRUE(made) << "covers were made only under the application list's lock";
    }
    ASSERT_TRUE(platf::steam::autosync::worker().wait_for_pass(std::chrono::seconds {60}));
    ASSERT_TRUE(platf::lutris::autosync::worker().wait_for_pass(std::chrono::seconds {60}));
    const json doc = f.document();
    std::set<std::string> names;
    for (const auto &entry : doc["apps"]) {
      names.insert(entry.value("name", ""));
    }
    EXPECT_EQ(names, (std::set<std::string> {"Team Fortress 2", "Quake"})) << doc.dump();
  }

  // Settings handed over while a pass runs start the next pass as soon as
  // that one ends, with those settings; they are not left for the regular
  // pass half a minute later.
  TEST(SyncWorker, SettingsHandedOverDuringAPassAreImportedAtOnce) {
    struct settings_t {
      int value = 0;
    };
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    std::vector<int> seen;
    platf::catalog::detail::sync_worker_t<settings_t> worker {[&](const settings_t &settings, platf::catalog::detail::pass_state_t &) {
      std::unique_lock lock {mutex};
      seen.push_back(settings.value);
      changed.notify_all();
      if (seen.size() == 1) {
        changed.wait_for(lock, std::chrono::seconds {60}, [&] {
          return release;
        });
      }
    }};
    worker.apply({1});
    worker.start();
    {
      std::unique_lock lock {mutex};
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds {60}, [&] {
        return !seen.empty();
      }));
    }
    worker.apply({2});
    {
      std::lock_guard lock {mutex};
      release = true;
    }
    changed.notify_all();
    // Far below the regular pause of 30 s, far above an empty pass.
    EXPECT_TRUE(worker.wait_for_pass(std::chrono::seconds {15}));
    worker.stop();
    std::lock_guard lock {mutex};
    EXPECT_EQ(seen, (std::vector<int> {1, 2}));
  }

}  // namespace
