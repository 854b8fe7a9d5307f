// The console's Steam and Lutris endpoints over real TLS: gate order, the
// launch body tables with recording launchers on PATH (and a recording
// session broker in a private mount namespace), status and forced syncs
// against a fake Steam installation and a Lutris database, also while the
// auto-sync workers run their passes.
#include "confighttp/frame_limiter_endpoint.h"
#include "confighttp/library_endpoints.h"

#include <sys/mount.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "console_fixture.h"
#include "platform/linux/catalog/app_list_hook.h"
#include "platform/linux/catalog/autosync.h"
#include "platform/linux/catalog/detail/sync_worker.h"
#include "config/config_file.h"
#include "proc/proc.h"
#include "support/self_child.h"
#include "support/skip.h"

namespace {

  using namespace console_test;

  std::string library_basic_auth() {
    const std::string user_password = "admin:pw";
    std::string out(4 * ((user_password.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), reinterpret_cast<const unsigned char *>(user_password.data()),
                                  static_cast<int>(user_password.size()));
    out.resize(static_cast<std::size_t>(n));
    return "Basic " + out;
  }

  void library_write(const fs::path &path, const std::string &text, bool executable = false) {
    fs::create_directories(path.parent_path());
    std::ofstream {path, std::ios::trunc} << text;
    if (executable) {
      fs::permissions(path, fs::perms::owner_all);
    }
  }

  constexpr const char *machine_host_scenario = "machine-host";

  class library_endpoints: public testing::Test {
  protected:
    void SetUp() override {
      const bool machine_host_child = test_support::child_scenario() == machine_host_scenario;
      if (machine_host_child) {
        // Before any thread of the console exists, so that all of them (and
        // what they start) see the broker stand-in.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
          QM_SKIP_MACHINE() << "no private mount namespace: " << std::strerror(errno);
        }
        if (!fs::is_directory("/usr/libexec")) {
          QM_SKIP_MACHINE() << "/usr/libexec is missing";
        }
        ASSERT_EQ(::mount("tmpfs", "/usr/libexec", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
      }
      config_ = std::make_unique<console_config_t>("console-library");
      if (machine_host_child) {
        // The catalogs come from the real scanner, as the broker runs it;
        // every other command is recorded.
        const std::string scanner = QUILLMERE_PROVIDER_SCAN;
        library_write("/usr/libexec/kestrabel/quillmere-session-exec",
                      "#!/bin/sh\ncase \"$1\" in\n"
                      "  provider-steam-scan) exec '" + scanner + "' steam ;;\n"
                      "  provider-lutris-scan) exec '" + scanner + "' lutris ;;\n"
                      "esac\n"
                      "echo \"$@\" >> '" + config_->dir + "/session-exec.calls'\n",
                      true);
      }
      home_ = config_->dir + "/home";
      bin_ = config_->dir + "/bin";
      apps_ = config_->dir + "/apps.json";
      {
        std::unique_lock lock {config::config_lock};
        config::stream.file_apps = apps_;
      }
      const fs::path root = home_ + "/.local/share/Steam";
      library_write(root / "steamapps/libraryfolders.vdf", "\"libraryfolders\" { \"0\" { \"path\" \"" + root.string() + "\" } }\n");
      library_write(root / "steamapps/appmanifest_440.acf",
                    "\"AppState\" { \"appid\" \"440\" \"name\" \"Team Fortress 2\" \"installdir\" \"tf\" \"StateFlags\" \"4\" }\n");
      fs::create_directories(root / "steamapps/common/tf");
      const fs::path db = home_ + "/.local/share/lutris/pga.db";
      fs::create_directories(db.parent_path());
      FILE *sql = ::popen(("sqlite3 '" + db.string() + "'").c_str(), "w");
      ASSERT_TRUE(sql);
      std::fputs("CREATE TABLE games (id INTEGER PRIMARY KEY, name TEXT, slug TEXT, runner TEXT, platform TEXT, directory TEXT, configpath TEXT,"
                 " service TEXT, service_id TEXT, lastplayed INTEGER, playtime REAL, installed INTEGER);\n"
                 "INSERT INTO games VALUES (42, 'Quake', 'quake', 'linux', 'Linux', '/g', 'c', '', '', 1, 1, 1);\n"
                 "INSERT INTO games VALUES (43, 'HL', 'hl', 'steam', 'Linux', '/g', 'c', 'steam', '70', 1, 1, 1);\n",
                 sql);
      ASSERT_EQ(::pclose(sql), 0);
      for (const char *name : {"steam", "lutris"}) {
        library_write(fs::path {bin_} / name, "#!/bin/sh\necho \"$@\" >> '" + config_->dir + "/" + name + ".calls'\n", true);
      }
      env_ = std::make_unique<catalog_env_t>(home_, bin_);
      // Portraits would come from a closed loopback port: no traffic leaves.
      platf::autosync_vars_t vars {{"steam_enabled", "true"}, {"steam_store_asset_url", "https://127.0.0.1:9"}};
      platf::steam::autosync::apply_config(vars);
      platf::autosync_vars_t lutris_vars;
      platf::lutris::autosync::apply_config(lutris_vars);
      store_credentials(*config_, "admin", "pw");
      console_ = std::make_unique<running_console_t>(*config_);
      ASSERT_TRUE(console_->ready());
    }

    void TearDown() override {
      console_.reset();
      env_.reset();
      platf::autosync_vars_t none {{"steam_store_asset_url", "https://127.0.0.1:9"}};
      platf::steam::autosync::apply_config(none);
      config_.reset();
    }

    // HOME, PATH and no machine host for the test's length.
    struct catalog_env_t {
      std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
      std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
      catalog_env_t(const std::string &home, const std::string &bin) {
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("PATH", (bin + ":" + old_path).c_str(), 1);
        ::unsetenv("QUILLMERE_MACHINE_HOST");
        ::unsetenv("XDG_DATA_HOME");
      }
      ~catalog_env_t() {
        ::setenv("HOME", old_home.c_str(), 1);
        ::setenv("PATH", old_path.c_str(), 1);
      }
    };

    test_support::http_reply_t call(std::string_view method, std::string_view target, std::string_view body = {}, fields_t headers = {}) {
      headers.emplace_back("Authorization", library_basic_auth());
      return request(config_->console_port(), method, target, body, std::move(headers));
    }

    // The launcher's recorded arguments, once it has written them.
    std::string calls_of(const char *name, std::size_t lines) {
      const std::string path = config_->dir + "/" + name + ".calls";
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      std::string text;
      while (std::chrono::steady_clock::now() < deadline) {
        text = slurp(path);
        if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) {
          break;
        }
        std::this_thread::sleep_for(10ms);
      }
      return text;
    }

    std::unique_ptr<console_config_t> config_;
    std::unique_ptr<catalog_env_t> env_;
    std::unique_ptr<running_console_t> console_;
    std::string home_, bin_, apps_;
  };

  TEST_F(library_endpoints, gates_content_type_before_authentication) {
    for (const char *target : {"/api/steam/launch", "/api/lutris/launch", "/api/steam/force_sync", "/api/lutris/force_sync"}) {
      auto reply = request(config_->console_port(), "POST", target, "{}", {{"Content-Type", "text/plain"}});
      EXPECT_EQ(reply.status, 400) << target;
      EXPECT_EQ(json_of(reply)["error"], "Content type mismatch") << target;
      EXPECT_EQ(request(config_->console_port(), "POST", target, "{}").status, 401) << target;
    }
    EXPECT_EQ(request(config_->console_port(), "GET", "/api/steam/status").status, 401);
  }

  TEST_F(library_endpoints, steam_launch_body_table) {
    const std::string refused = "Invalid Steam app ID or Steam launch failed";
    struct case_t {
      const char *body;
      int status;
      std::string error;
    } cases[] {
      {R"({"appid": 440})", 200, ""},
      {R"({"appid": "440"})", 200, ""},
      {R"({"steam_id": 440})", 200, ""},
      {R"({"appid": null, "steam_id": 440})", 400, refused},
      {R"({"appid": "44a"})", 400, "Steam app ID must be numeric"},
      {R"({"appid": ""})", 400, "Steam app ID must be numeric"},
      {R"({"appid": 440.0})", 400, refused},
      {R"({"appid": -1})", 400, refused},
      {R"({"appid": 0})", 400, refused},
      {R"({"appid": 4294967296})", 400, refused},
      {R"({"appid": "1234567890123456789012345"})", 400, "stoull"},
      {R"({"appid": 570})", 400, "Steam app ID is not installed, is excluded, or Steam launch failed"},
    };
    std::size_t launches = 0;
    for (const auto &c : cases) {
      auto reply = call("POST", "/api/steam/launch", c.body);
      EXPECT_EQ(reply.status, c.status) << c.body << ": " << reply.body;
      if (c.status == 200) {
        ++launches;
        EXPECT_EQ(json_of(reply), (nlohmann::json {{"status", true}, {"launch_uri", "steam://rungameid/440"}}));
      } else {
        EXPECT_EQ(json_of(reply)["error"], c.error) << c.body;
      }
    }
    const std::string calls = calls_of("steam", launches);
    EXPECT_EQ(calls, "-applaunch 440\n-applaunch 440\n-applaunch 440\n");
    EXPECT_EQ(call("POST", "/api/steam/launch", "[1]").status, 400);
  }

  TEST_F(library_endpoints, lutris_launch_body_table_and_missing_launcher) {
    const std::string refused = "Lutris game is not installed, is excluded, or launch failed";
    struct case_t {
      const char *body;
      int status;
      std::string error;
    } cases[] {
      {R"({"id": 42})", 200, ""},
      {R"({"id": "42"})", 200, ""},
      {R"({"lutris_id": "42"})", 200, ""},
      {R"({"id": null, "lutris_id": 42})", 400, refused},
      {R"({"id": "-42"})", 400, refused},
      {R"({"id": "4x2"})", 400, refused},
      {R"({"id": 42.0})", 400, refused},
      {R"({"id": 43})", 400, refused},
      {R"({"id": "1234567890123456789012345"})", 400, "stoll"},
    };
    std::size_t launches = 0;
    for (const auto &c : cases) {
      auto reply = call("POST", "/api/lutris/launch", c.body);
      EXPECT_EQ(reply.status, c.status) << c.body << ": " << reply.body;
      if (c.status == 200) {
        ++launches;
        EXPECT_EQ(json_of(reply)["launch_uri"], "lutris:rungameid/42");
      } else {
        EXPECT_EQ(json_of(reply)["error"], c.error) << c.body;
      }
    }
    EXPECT_EQ(calls_of("lutris", launches), "lutris:rungameid/42\nlutris:rungameid/42\nlutris:rungameid/42\n");
    // The launcher is adopted by the system: no child of ours is left unreaped.
    for (const auto &entry : fs::directory_iterator {"/proc"}) {
      if (entry.path().filename().string().find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      const auto stat = slurp((entry.path() / "stat").string());
      const auto close = stat.rfind(')');
      char state = 0;
      int ppid = 0;
      if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid()) {
        EXPECT_NE(state, 'Z') << entry.path();
      }
    }
    fs::remove(fs::path {bin_} / "lutris");
    EXPECT_EQ(json_of(call("POST", "/api/lutris/launch", R"({"id": 42})"))["error"], refused);
  }

  // The child of library_launch.machine_host_goes_through_the_session_broker:
  // the broker at its installed path is a recording stand-in.
  TEST_F(library_endpoints, DISABLED_machine_host_launches) {
    if (test_support::child_scenario() != machine_host_scenario) {
      QM_SKIP_CHILD_ONLY() << "runs as a child of library_launch.machine_host_goes_through_the_session_broker";
    }
    // Set at all (even empty) sends Steam through the broker; Lutris only
    // when the value is not empty.
    struct case_t {
      const char *machine_host;
      const char *target;
      const char *body;
      const char *uri;
      const char *recorder;
      const char *recorded;
    } const cases[] {
      {"", "/api/steam/launch", R"({"appid": 440})", "steam://rungameid/440", "session-exec", "steam 440"},
      {"1", "/api/steam/launch", R"({"appid": 440})", "steam://rungameid/440", "session-exec", "steam 440"},
      {"", "/api/lutris/launch", R"({"id": 42})", "lutris:rungameid/42", "lutris", "lutris:rungameid/42"},
      {"1", "/api/lutris/launch", R"({"id": 42})", "lutris:rungameid/42", "session-exec", "lutris 42"},
    };
    // A machine host reads the catalogs only in the desktop session's role.
    ::setenv("QUILLMERE_SESSION_ROLE", "desktop", 1);
    std::map<std::string, std::string> expected;
    for (const auto &c : cases) {
      ::setenv("QUILLMERE_MACHINE_HOST", c.machine_host, 1);
      const auto reply = call("POST", c.target, c.body);
      EXPECT_EQ(reply.status, 200) << c.target << " with \"" << c.machine_host << "\": " << reply.body;
      EXPECT_EQ(json_of(reply)["launch_uri"], c.uri) << c.target;
      // Each launch is recorded before the next starts, so the order holds.
      auto &record = expected[c.recorder];
      record += std::string {c.recorded} + "\n";
      EXPECT_EQ(calls_of(c.recorder, std::count(record.begin(), record.end(), '\n')), record)
        << c.target << " with \"" << c.machine_host << "\"";
    }
    ::unsetenv("QUILLMERE_MACHINE_HOST");
    EXPECT_FALSE(fs::exists(config_->dir + "/steam.calls")) << "the local Steam never ran";
  }

  // Forced syncs from several clients while both auto-sync workers run
  // passes: the merges take turns under the list's lock, every read of
  // apps.json finds a whole document, and the end holds each game once
  // beside the user's own entry.
  TEST_F(library_endpoints, forced_syncs_during_auto_sync_passes) {
    library_write(apps_, R"({"apps": [{"name": "Mine", "cmd": "sleep 600"}]})");
    // The wiring the program's entry installs.
    platf::catalog::app_list_hook_t hook;
    hook.mutex = &proc::apps_file_mutex;
    hook.file = [] {
      std::shared_lock lock {config::config_lock};
      return fs::path {config::stream.file_apps};
    };
    hook.save = proc::refresh_client_apps_cache;
    hook.data_dir = platf::application_data_dir;
    platf::catalog::set_app_list_hook(std::move(hook));
    const std::string store {"https://127.0.0.1:9"};
    const auto apply = [&](bool auto_sync) {
      const std::string flag = auto_sync ? "true" : "false";
      platf::autosync_vars_t steam {{"steam_enabled", "true"}, {"steam_auto_sync", flag}, {"steam_sync_all_installed", "true"},
                                    {"steam_store_asset_url", store}};
      platf::steam::autosync::apply_config(steam);
      platf::autosync_vars_t lutris {{"lutris_auto_sync", flag}};
      platf::lutris::autosync::apply_config(lutris);
    };
    struct workers_t {
      std::function<void(bool)> apply;
      workers_t(std::function<void(bool)> f): apply {std::move(f)} {
        platf::steam::autosync::worker().start();
        platf::lutris::autosync::worker().start();
      }
      ~workers_t() {
        platf::steam::autosync::stop();
        platf::lutris::autosync::stop();
        apply(false);
        platf::catalog::set_app_list_hook({});
      }
    } workers {apply};

    std::atomic<bool> done {false};
    std::atomic<int> torn {0};
    std::thread reader {[&] {
      while (!done) {
        if (nlohmann::json::parse(slurp(apps_), nullptr, false).is_discarded()) {
          ++torn;
        }
        std::this_thread::sleep_for(1ms);
      }
    }};
    std::atomic<int> refused {0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
      clients.emplace_back([&, i] {
        for (int j = 0; j < 4; ++j) {
          const auto reply = call("POST", i % 2 ? "/api/steam/force_sync" : "/api/lutris/force_sync", "{}");
          if (reply.status != 200) {
            ADD_FAILURE() << reply.status << " " << reply.body;
            ++refused;
          }
        }
      });
    }
    for (int i = 0; i < 6; ++i) {
      apply(true);
      std::this_thread::sleep_for(5ms);
    }
    for (auto &client : clients) {
      client.join();
    }
    EXPECT_TRUE(platf::steam::autosync::worker().wait_for_pass(60s));
    EXPECT_TRUE(platf::lutris::autosync::worker().wait_for_pass(60s));
    done = true;
    reader.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    const auto document = nlohmann::json::parse(slurp(apps_));
    int mine = 0, steam = 0, lutris = 0;
    for (const auto &entry : document["apps"]) {
      mine += entry.value("name", "") == "Mine";
      steam += entry.value("steam-id", "") == "440";
      lutris += entry.value("cmd", "") == "lutris lutris:rungameid/42";
    }
    EXPECT_EQ(document["apps"].size(), 3u) << document.dump();
    EXPECT_EQ(mine, 1);
    EXPECT_EQ(steam, 1) << document.dump();
    EXPECT_EQ(lutris, 1) << document.dump();
  }

  TEST_F(library_endpoints, status_lists_and_forced_syncs) {
    auto steam = json_of(call("GET", "/api/steam/status"));
    EXPECT_EQ(steam["available"], true);
    EXPECT_EQ(steam["game_count"], 1);
    EXPECT_EQ(steam["enabled"], true);
    auto games = json_of(call("GET", "/api/steam/games?AppId=440"));
    ASSERT_EQ(games["games"].size(), 1u);
    EXPECT_EQ(games["games"][0]["launch_uri"], "steam://rungameid/440");
    EXPECT_TRUE(json_of(call("GET", "/api/steam/games?appid=0440"))["games"].empty());

    auto lutris = json_of(call("GET", "/api/lutris/status"));
    EXPECT_EQ(lutris["database_available"], true);
    EXPECT_EQ(lutris["executable_available"], true);
    EXPECT_EQ(lutris["game_count"], 2);
    EXPECT_EQ(lutris["steam_game_count"], 1);
    EXPECT_EQ(lutris["importable_game_count"], 1);
    auto list = json_of(call("GET", "/api/lutris/games"));
    ASSERT_EQ(list["games"].size(), 2u);
    EXPECT_EQ(list["games"][0]["id"], "42");
    EXPECT_EQ(list["games"][1]["filtered"], true);

    // A missing list is the parser's error; then a sync that changes once.
    EXPECT_EQ(call("POST", "/api/lutris/force_sync", "{}").status, 400);
    library_write(apps_, R"({"apps": []})");
    auto first = json_of(call("POST", "/api/lutris/force_sync", "{}"));
    EXPECT_EQ(first["changed"], true) << first.dump();
    const auto written = fs::last_write_time(apps_);
    EXPECT_EQ(json_of(call("POST", "/api/lutris/force_sync", "{}"))["changed"], false);
    EXPECT_EQ(fs::last_write_time(apps_), written);
    auto document = nlohmann::json::parse(slurp(apps_));
    bool found = false;
    for (const auto &entry : document["apps"]) {
      found = found || entry.value("cmd", "") == "lutris lutris:rungameid/42";
    }
    EXPECT_TRUE(found) << document.dump();
  }

}  // namespace

namespace {

  TEST(library_launch, machine_host_goes_through_the_session_broker) {
    if (::geteuid() != 0) {
      QM_SKIP_MACHINE() << "mounting over /usr/libexec needs root";
    }
    test_support::process_options_t options;
    options.timeout = 120s;
    QM_EXPECT_CHILD_PASSED(
      test_support::run_child_scenario("library_endpoints.DISABLED_machine_host_launches", machine_host_scenario, std::move(options)));
  }

  TEST_F(library_endpoints, browse_table) {
    const fs::path d = config_->dir + "/browse";
    fs::create_directories(d / "zeta");
    library_write(d / "beta", "b");
    library_write(d / "Alpha", "a", true);
    fs::create_symlink(d / "nowhere", d / "dangling");
    library_write(d / std::string {"bad\xff"}, "not UTF-8");
    auto names = [](const nlohmann::json &reply) {
      std::vector<std::string> out;
      for (const auto &e : reply["entries"]) {
        out.push_back(e["name"].get<std::string>() + (e["type"] == "directory" ? "/" : ""));
      }
      return out;
    };
    struct case_t {
      std::string query;
      std::vector<std::string> names;
    } cases[] {
      {"path=" + d.string() + "/missing/deeper", {"zeta/", "Alpha", "beta"}},
      {"path=" + d.string() + "/beta", {"zeta/", "Alpha", "beta"}},
      {"path=" + d.string() + "&type=executable", {"zeta/", "Alpha"}},
      {"path=" + d.string() + "&type=", {"zeta/"}},
    };
    for (const auto &c : cases) {
      auto reply = call("GET", "/api/browse?" + c.query);
      ASSERT_EQ(reply.status, 200) << c.query << ": " << reply.body;
      auto body = json_of(reply);
      EXPECT_EQ(body["path"], d.string()) << c.query;
      EXPECT_EQ(names(body), c.names) << c.query;
    }
    auto root = json_of(call("GET", "/api/browse"));
    EXPECT_EQ(root["path"], "/");
    EXPECT_EQ(root["parent"], "/");
  }

}  // namespace

namespace {

  TEST(frame_limiter_status, provider_and_message_table) {
    const std::string combined = "The MangoHUD overlay and Proton DXVK/VKD3D limiter are available for managed Steam games and supported external Proton launches during a stream.";
    const std::string combined_missing = "The Proton DXVK/VKD3D limiter is ready, but MangoHUD was not found in PATH; the overlay will be unavailable.";
    const std::string proton = "The Proton DXVK/VKD3D frame limiter is selected for managed Steam games and supported external Proton D3D9-12 launches during a stream.";
    const std::string ready = "MangoHUD is installed and ready for launched games.";
    const std::string missing = "MangoHUD was not found in PATH; install it to enable Linux frame limiting.";
    struct case_t {
      const char *provider;
      bool enabled;
      bool found;
      const char *active;
      const std::string &message;
    } cases[] {
      {"auto", true, true, "mangohud-proton", combined},
      {"auto", true, false, "proton", combined_missing},
      {"Mango-Hud", true, true, "mangohud", ready},
      {" mango_HUD+", true, false, "none", missing},
      {"proton", true, false, "proton", proton},
      {"proton", false, true, "none", proton},
      {"", true, true, "mangohud-proton", combined},
    };
    for (const auto &c : cases) {
      config::frame_limiter_t s;
      s.frame_limiter_provider = c.provider;
      s.frame_limiter_enable = c.enabled;
      s.frame_limiter_fps_limit = 59940;
      auto reply = confighttp::frame_limiter_status(s, c.found ? "/bin/mangohud" : "");
      EXPECT_EQ(reply["active_provider"], c.active) << c.provider;
      EXPECT_EQ(reply["message"], c.message) << c.provider;
      EXPECT_DOUBLE_EQ(reply["fps_limit"].get<double>(), 59.94);
      EXPECT_EQ(reply["fps_limit_millihz"], 59940);
    }
    config::frame_limiter_t empty;
    empty.frame_limiter_provider.clear();
    EXPECT_EQ(confighttp::frame_limiter_status(empty, "")["configured_provider"], "auto");
  }

  TEST(frame_limiter_status, mangohud_search_skips_folders_and_plain_files) {
    const std::string dir = test_support::make_temp_dir("mangohud");
    fs::create_directories(dir + "/a/mangohud");
    library_write(dir + "/b/mangohud", "plain");
    library_write(dir + "/c/mangohud", "#!/bin/sh\n", true);
    const std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir + "/a:" + dir + "/b:" + dir + "/c").c_str(), 1);
    EXPECT_EQ(confighttp::find_mangohud(), dir + "/c/mangohud");
    ::setenv("PATH", (dir + "/a").c_str(), 1);
    EXPECT_EQ(confighttp::find_mangohud(), "");
    ::setenv("PATH", old.c_str(), 1);
    fs::remove_all(dir);
  }

}  // namespace

namespace {

  TEST(request_log, credential_headers_are_redacted) {
    for (const char *name : {"Authorization", "cookie", "X-CSRF-Token", "x-csrf-token"}) {
      EXPECT_TRUE(confighttp::redacted_in_log(name)) << name;
    }
    EXPECT_FALSE(confighttp::redacted_in_log("Content-Type"));
  }

}  // namespace
