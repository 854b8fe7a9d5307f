// The application lifecycle on the real program: a paired client's /launch
// starts an entry with its prepare command and environment, /cancel ends its
// whole process tree (what left the group too, not what was detached or is
// Steam's own) and undoes the prepare command; a Steam game started by a
// launcher that exits is found and ended.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "desktop_fixture.h"
#include "platform_catalog/appinfo_writer.h"
#include "stream_host.h"
#include "support/gamestream_client.h"
#include "support/proc_files.h"
#include "support/process.h"
#include "support/skip.h"

namespace {

  using namespace std::chrono_literals;
  namespace fs = std::filesystem;

  const std::string uniqueid = "E2E00000000000A7";

  // Before the first host starts: its applications inherit the mark.
  [[maybe_unused]] const bool run_marked = (test_support::mark_test_run(), true);

  // Processes of this run with this command line, wherever they hang in the
  // tree (zombies left out): the same program run beside this one starts
  // the same commands. A program named without a folder matches by file
  // name: the host starts a command by the path it resolved.
  std::vector<pid_t> processes_with(const std::vector<std::string> &argv) {
    std::string wanted;
    for (std::size_t i = 1; i < argv.size(); ++i) {
      wanted += '\0';
      wanted += argv[i];
    }
    wanted += '\0';
    std::vector<pid_t> found;
    for (const pid_t pid : test_support::proc_numbered_entries()) {
      const auto base = "/proc/" + std::to_string(pid);
      const auto cmdline = test_support::read_proc_file(base + "/cmdline");
      const auto end = cmdline ? cmdline->find('\0') : std::string::npos;
      if (end == std::string::npos || cmdline->substr(end) != wanted) {
        continue;
      }
      const auto program = cmdline->substr(0, end);
      if (program != argv[0] && (argv[0].find('/') != std::string::npos || fs::path {program}.filename() != argv[0])) {
        continue;
      }
      const auto stat = test_support::read_proc_file(base + "/stat");
      const auto paren = stat ? stat->rfind(')') : std::string::npos;
      if (paren != std::string::npos && paren + 2 < stat->size() && (*stat)[paren + 2] != 'Z' && test_support::carries_test_run_mark(pid)) {
        found.push_back(pid);
      }
    }
    return found;
  }

  bool running(const std::vector<std::string> &argv) {
    return !processes_with(argv).empty();
  }

  // Ends, when the test ends however it ends, what its applications may
  // have left: detached commands, Steam's stand-in, and a tree whose host
  // was killed.
  class leftovers_t {
  public:
    explicit leftovers_t(std::vector<std::vector<std::string>> commands):
        commands_ {std::move(commands)} {}
    ~leftovers_t() {
      for (const auto &argv : commands_) {
        for (const pid_t pid : processes_with(argv)) {
          ::kill(pid, SIGKILL);
        }
      }
    }
    leftovers_t(const leftovers_t &) = delete;
    leftovers_t &operator=(const leftovers_t &) = delete;

  private:
    std::vector<std::vector<std::string>> commands_;
  };

  bool eventually(const std::function<bool()> &condition, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= end) {
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  class lifecycle_e2e: public e2e::desktop_fixture_t {
  protected:
    void SetUp() override {
      ASSERT_NO_FATAL_FAILURE(start_desktop("1280x720x24"));
    }

    // The entry's id from /applist.
    std::string app_id(e2e::stream_host_t &host, const std::string &title) {
      auto reply = test_support::gamestream_get(host.https_port(), true, &identity(), "/applist", {{"uniqueid", uniqueid}});
      auto doc = test_support::parse_xml(reply.body);
      for (const auto &app : doc.root.children) {
        const auto *name = app.child("AppTitle");
        const auto *id = app.child("ID");
        if (name && id && name->text == title) {
          return id->text;
        }
      }
      return {};
    }

    // /launch of the entry at 1920x1080x60; the reply's body on failure.
    ::testing::AssertionResult launch(e2e::stream_host_t &host, const std::string &title) {
      const auto id = app_id(host, title);
      if (id.empty()) {
        return ::testing::AssertionFailure() << "no entry " << title;
      }
      auto reply = test_support::gamestream_get(host.https_port(), true, &identity(), "/launch",
                                                {{"uniqueid", uniqueid},
                                                 {"appid", id},
                                                 {"mode", "1920x1080x60"},
                                                 {"rikey", std::string(32, 'A')},
                                                 {"rikeyid", "1"},
                                                 {"localAudioPlayMode", "0"},
                                                 {"surroundAudioInfo", "196610"},
                                                 {"corever", "1"}});
      auto doc = test_support::parse_xml(reply.body);
      if (!doc.ok || !doc.root.child("sessionUrl0")) {
        return ::testing::AssertionFailure() << "/launch " << title << ": " << reply.raw;
      }
      return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult cancel(e2e::stream_host_t &host) {
      auto reply = test_support::gamestream_get(host.https_port(), true, &identity(), "/cancel", {{"uniqueid", uniqueid}});
      auto doc = test_support::parse_xml(reply.body);
      const auto *code = doc.ok ? doc.root.attribute("status_code") : nullptr;
      if (!code || *code != "200") {
        return ::testing::AssertionFailure() << "/cancel: " << reply.raw;
      }
      return ::testing::AssertionSuccess();
    }

    static const test_support::tls_identity_t &identity() {
      static const auto made = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
      return made;
    }
  };

  TEST_F(lifecycle_e2e, launch_environment_undo_and_the_whole_tree_on_cancel) {
    e2e::stream_host_options_t options;
    options.env = host_env();
    // The entries: the environment one; three trees whose members leave
    // the group; the survivors; a Steam game behind a launcher that exits.
    options.apps_json = R"({"version": 2, "apps": [
      {"name": "Env", "uuid": "5A6B7C8D-0000-4000-8000-000000000001", "auto-detach": false, "exclude-global-prep-cmd": true,
       "prep-cmd": [{"do": "touch @CONFIG@/prep", "undo": "rm @CONFIG@/prep"}],
       "cmd": "sh -c \"env > @CONFIG@/env; exec sleep 700\""},
      {"name": "Setsid", "uuid": "5A6B7C8D-0000-4000-8000-000000000002", "auto-detach": false, "exit-timeout": 2,
       "cmd": "sh -c \"setsid sleep 719 & sleep 720\""},
      {"name": "Double fork", "uuid": "5A6B7C8D-0000-4000-8000-000000000003", "auto-detach": false, "exit-timeout": 2,
       "cmd": "sh -c \"setsid -f sleep 721; exec sleep 701\""},
      {"name": "Stubborn", "uuid": "5A6B7C8D-0000-4000-8000-000000000004", "auto-detach": false, "exit-timeout": 2,
       "cmd": "sh -c \"setsid sh @CONFIG@/stubborn.sh & exec sleep 723\""},
      {"name": "Survivors", "uuid": "5A6B7C8D-0000-4000-8000-000000000005", "auto-detach": false, "exit-timeout": 2,
       "detached": ["sleep 724"], "cmd": "sh -c \"setsid @CONFIG@/steam 725 & sleep 726\""},
      {"name": "Steam game", "uuid": "5A6B7C8D-0000-4000-8000-000000000006", "auto-detach": false, "exit-timeout": 5,
       "steam-id": "570", "steam-install-dir": "@CONFIG@/steamgame",
       "cmd": "sh -c \"sh @CONFIG@/steamgame/run.sh & exit 0\""}
    ]})";
    e2e::stream_host_t host {"e2e-lifecycle", options};
    const std::string config = fs::path {host.config_path("apps.json")}.parent_path().string();
    const leftovers_t leftovers {{{"sleep", "700"}, {"sleep", "701"}, {"sleep", "719"}, {"sleep", "720"}, {"sleep", "721"}, {"sleep", "722"},
                                  {"sleep", "723"}, {"sleep", "724"}, {config + "/steam", "725"}, {"sleep", "726"}, {"sleep", "736"}}};
    std::ofstream {config + "/stubborn.sh"} << "trap '' TERM\nsleep 722\n";
    fs::copy_file("/bin/sleep", config + "/steam");
    fs::create_directories(config + "/steamgame");
    // No command substitution: its subshell would be one more process of the
    // game for as long as it lives.
    std::ofstream {config + "/steamgame/run.sh"} << "cd '" << config << "/steamgame'\nexec sleep 736\n";
    ASSERT_TRUE(host.wait_serving()) << host.out() << host.err();
    ASSERT_NO_FATAL_FAILURE(e2e::pair_with_pin(host, identity(), uniqueid));

    {
      SCOPED_TRACE("environment, prepare and undo");
      ASSERT_TRUE(launch(host, "Env"));
      EXPECT_TRUE(fs::exists(config + "/prep"));
      ASSERT_TRUE(eventually([&] { return e2e::slurp(config + "/env").find("VELTRA_CLIENT_SCALE_FACTOR=") != std::string::npos; }));
      const auto env = e2e::slurp(config + "/env");
      for (const char *line : {"VELTRA_APP_STATUS=RUNNING\n", "MARROWBY_CLIENT_FPS=60.000\n", "VELTRA_CLIENT_FPS=60000\n",
                               "MARROWBY_CLIENT_WIDTH=1920\n", "VELTRA_CLIENT_SCALE_FACTOR=100\n"}) {
        EXPECT_NE(env.find(line), std::string::npos) << line << env;
      }
      ASSERT_TRUE(cancel(host));
      EXPECT_TRUE(host.wait_output("Successfully requested the app to exit. Waiting up to 10 seconds for it to close.", 30s)) << host.out();
      EXPECT_TRUE(host.wait_output("All app processes have successfully exited.", 30s)) << host.out();
      EXPECT_TRUE(host.wait_output("Executing Undo Cmd: [rm ...]", 30s)) << host.out();
      EXPECT_TRUE(eventually([&] { return !fs::exists(config + "/prep"); }));
      std::istringstream log {host.out()};
      for (std::string line; std::getline(log, line);) {
        if (line.find("]: Debug: ") == std::string::npos) {
          EXPECT_EQ(line.find("rm " + config + "/prep"), std::string::npos) << "command texts stay at debug level: " << line;
        }
      }
      EXPECT_FALSE(running({"sleep", "700"}));
    }

    struct tree_case_t {
      const char *title;
      std::vector<std::vector<std::string>> ended;
    };
    const tree_case_t trees[] {
      {"Setsid", {{"sleep", "719"}, {"sleep", "720"}}},
      {"Double fork", {{"sleep", "721"}, {"sleep", "701"}}},
      {"Stubborn", {{"sleep", "722"}, {"sleep", "723"}}},
    };
    for (const auto &tree : trees) {
      SCOPED_TRACE(tree.title);
      ASSERT_TRUE(launch(host, tree.title));
      ASSERT_TRUE(eventually([&] {
        return std::all_of(tree.ended.begin(), tree.ended.end(), [](const auto &argv) { return running(argv); });
      })) << host.out();
      ASSERT_TRUE(cancel(host));
      for (const auto &argv : tree.ended) {
        EXPECT_TRUE(eventually([&] { return !running(argv); }, 5s)) << argv[0] << " " << argv[1] << " outlived /cancel";
      }
    }

    {
      SCOPED_TRACE("a detached command and a Steam client survive");
      ASSERT_TRUE(launch(host, "Survivors"));
      ASSERT_TRUE(eventually([&] { return running({"sleep", "724"}) && running({config + "/steam", "725"}) && running({"sleep", "726"}); }))
        << host.out();
      ASSERT_TRUE(cancel(host));
      EXPECT_TRUE(eventually([&] { return !running({"sleep", "726"}); }, 5s));
      EXPECT_TRUE(running({"sleep", "724"}));
      EXPECT_TRUE(running({config + "/steam", "725"}));
      for (const auto &argv : std::vector<std::vector<std::string>> {{"sleep", "724"}, {config + "/steam", "725"}}) {
        for (const pid_t pid : processes_with(argv)) {
          ::kill(pid, SIGKILL);
        }
      }
    }

    {
      SCOPED_TRACE("a Steam game behind a launcher that exits");
      ASSERT_TRUE(launch(host, "Steam game"));
      // Without a stream nothing else asks whether the game runs.
      ASSERT_TRUE(eventually([&] {
        test_support::gamestream_get(host.https_port(), true, &identity(), "/serverinfo", {{"uniqueid", uniqueid}});
        return host.count("Steam app 570 associated with 1 tracked process(es).") == 1;
      })) << host.out();
      ASSERT_TRUE(running({"sleep", "736"}));
      ASSERT_TRUE(cancel(host));
      EXPECT_TRUE(host.wait_output("Steam tracked tree termination requested: TERM=1, KILL=0, skipped=0, complete=yes", 30s)) << host.out();
      EXPECT_TRUE(eventually([&] { return !running({"sleep", "736"}); }, 5s));
    }
    EXPECT_EQ(host.stop(), 0) << host.out();
  }


  // The frame-limiter hand-off of a Steam game the host starts directly: the
  // state file the outside MangoHud wrapper reads is there before the game
  // starts, stays while it runs and goes with its termination.
  TEST_F(lifecycle_e2e, limiter_state_file_lives_from_launch_to_termination) {
    // The host finds the wrapper beside its own program: a link of the
    // build's program in a folder with a stand-in wrapper, which records the
    // state file it finds and then runs the game.
    test_support::temp_dir_t tools {"e2e-limiter"};
    const std::string program = tools.path + "/quillmere";
    std::error_code ec;
    fs::create_hard_link(test_support::quillmere_binary(), program, ec);
    if (ec) {
      fs::copy_file(test_support::quillmere_binary(), program);
    }
    const std::string state_dir = tools.path + "/state";
    const std::string seen = tools.path + "/wrapper-saw";
    const auto executable = [](const std::string &path, const std::string &text) {
      fs::create_directories(fs::path {path}.parent_path());
      std::ofstream {path} << text;
      fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    };
    executable(tools.path + "/quillmere-mangohud", "#!/bin/sh\n[ \"$1\" = --appid ] && [ \"$3\" = -- ] || exit 2\n"
                                                    "cat '" + state_dir + "/'\"$2\".state > '" + seen + "' 2>&1\nshift 3\nexec \"$@\"\n");
    executable(tools.path + "/bin/mangohud", "#!/bin/sh\nexec \"$@\"\n");

    // A Steam installation with 570 installed as a native game.
    const std::string home = tools.path + "/home";
    const std::string steam = home + "/.local/share/Steam";
    fs::create_directories(steam + "/steamapps");
    std::ofstream {steam + "/steamapps/libraryfolders.vdf"} << "\"libraryfolders\" { \"0\" { \"path\" \"" << steam << "\" } }\n";
    std::ofstream {steam + "/steamapps/appmanifest_570.acf"}
      << "\"AppState\"\n{\n\t\"appid\"\t\"570\"\n\t\"name\"\t\"Dota 2\"\n\t\"installdir\"\t\"dota\"\n\t\"StateFlags\"\t\"4\"\n}\n";
    executable(steam + "/steamapps/common/dota/dota.sh", "#!/bin/sh\nexec sleep 737\n");
    catalog_test::appinfo_writer_t writer;
    writer.entry(570, writer.game("Dota 2", "game", {{"0", "dota.sh", "linux", "", "", ""}}));
    fs::create_directories(steam + "/appcache");
    std::ofstream {steam + "/appcache/appinfo.vdf", std::ios::binary} << writer.file();

    e2e::stream_host_options_t options;
    options.env = host_env();
    options.env["HOME"] = home;
    options.env["XDG_DATA_HOME"] = home + "/.local/share";
    options.env["QUILLMERE_MANGOHUD_STATE_DIR"] = state_dir;
    options.env["PATH"] = tools.path + "/bin:" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    options.settings = {"frame_limiter_enable=true", "frame_limiter_provider=mangohud"};
    options.program = program;
    options.apps_json = R"({"version": 2, "apps": [
      {"name": "Dota", "uuid": "5A6B7C8D-0000-4000-8000-000000000008", "auto-detach": false, "exit-timeout": 5,
       "steam-id": "570", "cmd": "steam -applaunch 570"}]})";
    e2e::stream_host_t host {"e2e-limiter-state", options};
    const leftovers_t leftovers {{{"sleep", "737"}}};
    ASSERT_TRUE(host.wait_serving()) << host.out() << host.err();
    ASSERT_NO_FATAL_FAILURE(e2e::pair_with_pin(host, identity(), uniqueid));

    const std::string state = state_dir + "/570.state";
    ASSERT_TRUE(launch(host, "Dota"));
    EXPECT_TRUE(fs::exists(state)) << "written before /launch answers\n" << host.out();
    EXPECT_EQ(host.count("Steam MangoHUD handoff ready for app 570;"), 1u) << host.out();
    ASSERT_TRUE(eventually([&] { return running({"sleep", "737"}); })) << host.out();
    const auto text = e2e::slurp(seen);
    for (const char *line : {"version=2\n", "provider=mangohud\n", "limit=60\n", "preset=custom\n", "limiter_method=late\n"}) {
      EXPECT_NE(text.find(line), std::string::npos) << "the wrapper found no " << line << " in: " << text;
    }
    EXPECT_NE(text.find("owner_pid=" + std::to_string(host.pid()) + "\n"), std::string::npos) << text;
    // Still there while the game runs, looked at through the host.
    test_support::gamestream_get(host.https_port(), true, &identity(), "/serverinfo", {{"uniqueid", uniqueid}});
    EXPECT_TRUE(running({"sleep", "737"}));
    EXPECT_TRUE(fs::exists(state));

    ASSERT_TRUE(cancel(host));
    EXPECT_TRUE(eventually([&] { return !fs::exists(state); })) << host.out();
    EXPECT_TRUE(eventually([&] { return !running({"sleep", "737"}); }, 10s)) << host.out();
    EXPECT_EQ(host.stop(), 0) << host.out();
  }

  // A program in the background for the test's life (killed with it).
  class daemon_t {
  public:
    explicit daemon_t(const std::vector<std::string> &argv, const test_support::process_options_t &options = {}) {
      pid_ = ::fork();
      if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (const auto &[name, value] : options.env) {
          ::setenv(name.c_str(), value.c_str(), 1);
        }
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<char *> args;
        for (const auto &a : argv) {
          args.push_back(const_cast<char *>(a.c_str()));
        }
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
      }
    }
    ~daemon_t() {
      if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 200 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
          std::this_thread::sleep_for(10ms);
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    daemon_t(const daemon_t &) = delete;
    daemon_t &operator=(const daemon_t &) = delete;

  private:
    pid_t pid_ = -1;
  };

  // A command's output (its standard output and error).
  std::string run_text(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env = {}) {
    test_support::process_options_t options;
    options.env = env;
    options.timeout = 20s;
    const auto result = test_support::run_process(argv, options);
    return result.out + result.err;
  }

  // "Quit" in the tray of the real host: the running application ends, the
  // host exits with 0 and no notification stays on the desktop.
  TEST_F(lifecycle_e2e, quit_from_the_tray_ends_the_application_and_the_host) {
    if (run_text({"/usr/bin/python3", "-c", "import dbusmock; print('dbusmock ok')"}).find("dbusmock ok") == std::string::npos) {
      QM_SKIP_MISSING() << "python3-dbusmock is not installed (scripts/install-deps)";
    }
    // A session bus of the test's own, the notification daemon and the
    // status-item watcher mocked on it.
    test_support::temp_dir_t dir {"e2e-tray"};
    const auto socket = dir.path + "/bus";
    std::ofstream {dir.path + "/session.conf"} << "<busconfig><type>session</type><listen>unix:path=" << socket
                                               << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
                                                  "<allow own=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
                                                  "</policy></busconfig>\n";
    const std::map<std::string, std::string> bus_env {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket}};
    daemon_t bus {{"dbus-daemon", "--nofork", "--config-file=" + dir.path + "/session.conf"}};
    ASSERT_TRUE(eventually([&] { return fs::exists(socket); }));
    const auto notify_log = dir.path + "/notify.log";
    test_support::process_options_t mock_options;
    mock_options.env = bus_env;
    daemon_t notifications {
      {"/usr/bin/python3", "-m", "dbusmock", "--session", "-t", "notification_daemon", "-l", notify_log}, mock_options};
    daemon_t watcher {
      {"/usr/bin/python3", "-m", "dbusmock", "--session", "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher"},
      mock_options};
    const auto gdbus = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"gdbus", "call", "--session"});
      return run_text(args, bus_env);
    };
    const auto on_watcher = [&](std::vector<std::string> args) {
      std::vector<std::string> argv {"--dest", "org.kde.StatusNotifierWatcher", "--object-path", "/StatusNotifierWatcher", "--method"};
      argv.insert(argv.end(), args.begin(), args.end());
      return gdbus(argv);
    };
    ASSERT_TRUE(eventually([&] {
      return on_watcher({"org.freedesktop.DBus.Mock.AddMethod", "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierItem", "s", "", ""})
               .find("()") != std::string::npos;
    }));
    on_watcher({"org.freedesktop.DBus.Mock.AddMethod", "org.kde.StatusNotifierWatcher", "RegisterStatusNotifierHost", "s", "", ""});
    on_watcher({"org.freedesktop.DBus.Mock.AddProperty", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered", "<true>"});
    on_watcher({"org.freedesktop.DBus.Mock.AddProperty", "org.kde.StatusNotifierWatcher", "ProtocolVersion", "<0>"});
    on_watcher({"org.freedesktop.DBus.Mock.AddProperty", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems", "<@as []>"});
    ASSERT_TRUE(eventually([&] {
      return gdbus({"--dest", "org.freedesktop.Notifications", "--object-path", "/org/freedesktop/Notifications", "--method",
                    "org.freedesktop.Notifications.GetServerInformation"})
               .find("mock-notify") != std::string::npos;
    }));

    e2e::stream_host_options_t options;
    options.env = host_env();
    options.env.insert(bus_env.begin(), bus_env.end());
    options.system_tray = true;
    options.apps_json = R"({"version": 2, "apps": [{"name": "Game", "uuid": "5A6B7C8D-0000-4000-8000-000000000007", "auto-detach": false,
                            "cmd": "sleep 702"}]})";
    e2e::stream_host_t host {"e2e-tray-quit", options};
    const leftovers_t leftovers {{{"sleep", "702"}}};
    ASSERT_TRUE(host.wait_serving()) << host.out() << host.err();
    ASSERT_TRUE(host.wait_output("System tray created", 30s)) << host.out();
    ASSERT_NO_FATAL_FAILURE(e2e::pair_with_pin(host, identity(), uniqueid));
    ASSERT_TRUE(launch(host, "Game"));
    ASSERT_TRUE(eventually([] { return running({"sleep", "702"}); }));
    // "App launched" is on the desktop.
    ASSERT_TRUE(eventually([&] { return e2e::slurp(notify_log).find("\"App launched\"") != std::string::npos; })) << e2e::slurp(notify_log);

    // The host's connections on the bus: those of its process. One of them
    // exports the menu (GTK, libnotify and the indicator may each hold one),
    // and the menu may appear a moment after the tray reported itself.
    const std::string menu_path = "/org/ayatana/NotificationItem/tray_id/Menu";
    std::string name, layout, names;
    std::smatch m;
    ASSERT_TRUE(eventually([&] {
      names = gdbus({"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.ListNames"});
      const std::regex unique {R"('(:\d+\.\d+)')"};
      for (auto it = std::sregex_iterator {names.begin(), names.end(), unique}; it != std::sregex_iterator {}; ++it) {
        const auto pid = gdbus({"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
                                "org.freedesktop.DBus.GetConnectionUnixProcessID", (*it)[1].str()});
        if (pid.find("(uint32 " + std::to_string(host.pid()) + ",)") == std::string::npos) {
          continue;
        }
        layout = gdbus({"--dest", (*it)[1].str(), "--object-path", menu_path, "--method", "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "['label']"});
        if (std::regex_search(layout, m, std::regex {R"(\((\d+), \{'label': <'Quit'>)"})) {
          name = (*it)[1].str();
          return true;
        }
      }
      return false;
    })) << "no connection of the host serves the menu with Quit; names: " << names << "\nlast layout: " << layout;
    EXPECT_NE(layout.find("'Force close [Game]'"), std::string::npos) << layout;
    gdbus({"--dest", name, "--object-path", menu_path, "--method", "com.canonical.dbusmenu.Event", m[1].str(), "clicked", "<0>", "0"});

    EXPECT_EQ(host.process().wait_exit(60s), 0) << host.out();
    EXPECT_NE(host.out().find("Quitting from system tray"), std::string::npos) << host.out();
    EXPECT_FALSE(running({"sleep", "702"})) << "the application ended with the host";
    EXPECT_NE(e2e::slurp(notify_log).find("CloseNotification"), std::string::npos) << "no notification stays: " << e2e::slurp(notify_log);
  }

}  // namespace
