// Ending the running application: its whole process tree (what left the
// group included, detached commands and Steam excluded), the grace period,
// undo commands, and what it asks of displays and the configuration.
#include "proc/proc.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "config/hot_reload.h"
#include "config/records/config.h"
#include "foundation/log_capture.h"
#include "integration/tray.h"
#include "proc_fixture.h"
#include "session/launch_session.h"

namespace {

  using namespace std::chrono_literals;
  using nlohmann::json;
  using proc_test::app_dir_t;
  using proc_test::eventually;
  using proc_test::load_app;
  using proc_test::logged;
  using proc_test::process_running;

  std::filesystem::path write_script(const std::filesystem::path &path, const std::string &body) {
    proc_test::write_file(path, "#!/bin/sh\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }

  // Every process the application started ends with it, whether it stayed
  // in the group or not; detached commands and Steam's own programs stay.
  TEST(Termination, TheWholeTreeEndsWithTheApplication) {
    app_dir_t dir {"proc-tree"};
    std::filesystem::copy_file("/bin/sleep", dir.dir / "steam");
    const auto stubborn = write_script(dir.dir / "stubborn.sh", "trap '' TERM\nsleep 622\n");
    struct tree_case_t {
      const char *name;
      std::string cmd;
      std::vector<std::pair<std::string, std::string>> ended;
    };
    const tree_case_t cases[] = {
      {"setsid child", R"(sh -c "setsid sleep 619 & sleep 620")", {{"sleep", "619"}, {"sleep", "620"}}},
      {"double fork", R"(sh -c "setsid -f sleep 621; exec sleep 634")", {{"sleep", "621"}, {"sleep", "634"}}},
      {"grandchild ignoring SIGTERM", "sh -c \"setsid sh " + stubborn.string() + " & exec sleep 623\"", {{"sleep", "622"}, {"sleep", "623"}}},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      auto app = load_app(dir, {{"cmd", c.cmd}, {"auto-detach", false}, {"exit-timeout", 1}});
      ASSERT_EQ(proc::proc.launch_app(app, nullptr), 0);
      ASSERT_TRUE(eventually([&] {
        for (const auto &[program, argument] : c.ended) {
          if (process_running(program, argument) == 0) {
            return false;
          }
        }
        return true;
      }));
      proc::proc.terminate(false, false, false, false);
      for (const auto &[program, argument] : c.ended) {
        EXPECT_EQ(process_running(program, argument), 0) << program << " " << argument;
      }
    }

    // A detached command and a Steam client the application started
    // outlive it.
    auto app = load_app(dir, {{"cmd", "sh -c \"setsid " + (dir.dir / "steam").string() + " 625 & sleep 626\""},
                              {"detached", json::array({"sleep 624"})},
                              {"auto-detach", false},
                              {"exit-timeout", 5}});
    ASSERT_EQ(proc::proc.launch_app(app, nullptr), 0);
    pid_t steam = 0;
    pid_t detached = 0;
    ASSERT_TRUE(eventually([&] {
      steam = process_running((dir.dir / "steam").string(), "625");
      detached = process_running("sleep", "624");
      return steam > 0 && detached > 0 && process_running("sleep", "626") > 0;
    }));
    EXPECT_GT(proc::proc.running(), 0);
    test_support::log_capture_t logs {0, "proc-log"};
    proc::proc.terminate(false, false, false, false);
    logs.stop();
    EXPECT_EQ(process_running("sleep", "626"), 0);
    EXPECT_EQ(process_running((dir.dir / "steam").string(), "625"), steam);
    EXPECT_EQ(process_running("sleep", "624"), detached);
    EXPECT_TRUE(logged(logs.lines(), "All app processes have successfully exited."));
    ::kill(steam, SIGKILL);
    ::kill(detached, SIGKILL);
  }

  // Two members ignoring SIGTERM: with no grace period they are killed at
  // once; with 5 seconds they get six checks and then SIGKILL.
  TEST(Termination, TheGracePeriodComesBeforeSigkill) {
    app_dir_t dir {"proc-grace"};
    const auto script = write_script(dir.dir / "ignore.sh", "trap '' TERM\nsleep 627 &\nsleep 628\n");
    struct grace_case_t {
      int timeout;
      const char *line;
      std::chrono::milliseconds at_least;
      std::chrono::milliseconds below;
    };
    const grace_case_t cases[] = {
      {0, "No graceful exit timeout was specified for this app. Forcefully terminating the app's processes.", 0ms, 3000ms},
      {5, "App did not fully exit within the timeout. Terminating the app's remaining processes.", 4900ms, 9000ms},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.timeout);
      auto app = load_app(dir, {{"cmd", "sh " + script.string()}, {"auto-detach", false}, {"exit-timeout", c.timeout}});
      ASSERT_EQ(proc::proc.launch_app(app, nullptr), 0);
      ASSERT_TRUE(eventually([] { return process_running("sleep", "627") > 0 && process_running("sleep", "628") > 0; }));
      test_support::log_capture_t logs {0, "proc-log"};
      const auto started = std::chrono::steady_clock::now();
      proc::proc.terminate(false, false, false, false);
      const auto took = std::chrono::steady_clock::now() - started;
      logs.stop();
      EXPECT_TRUE(logged(logs.lines(), c.line));
      EXPECT_GE(took, c.at_least);
      EXPECT_LT(took, c.below);
      EXPECT_EQ(process_running("sleep", "627"), 0);
      EXPECT_EQ(process_running("sleep", "628"), 0);
    }
  }

  // Undo commands run for the prepare commands that ran, last first, with
  // the TERMINATING status; a second end runs none.
  TEST(Termination, UndoCommandsOfThePrepareCommandsThatRan) {
    app_dir_t dir {"proc-undo"};
    const auto trace = dir.dir / "trace";
    const auto step = [&](const std::string &word) {
      return "sh -c \"echo " + word + " $$VELTRA_APP_STATUS >> " + trace.string() + "\"";
    };
    auto app = load_app(dir, {{"prep-cmd", json::array({{{"do", step("do1")}, {"undo", step("undo1")}},
                                                        {{"do", step("do2")}, {"undo", step("undo2")}},
                                                        {{"do", ""}, {"undo", step("undo3")}}})},
                              {"exclude-global-prep-cmd", true},
                              {"auto-detach", false}});
    ASSERT_EQ(proc::proc.launch_app(app, nullptr), 0);
    EXPECT_EQ(test_support::slurp(trace), "do1 STARTING\ndo2 STARTING\n");
    test_support::log_capture_t logs {0, "proc-log"};
    proc::proc.terminate(false, false, false, false);
    proc::proc.terminate(false, false, false, false);
    logs.stop();
    EXPECT_EQ(test_support::slurp(trace), "do1 STARTING\ndo2 STARTING\nundo3 TERMINATING\nundo2 TERMINATING\nundo1 TERMINATING\n")
      << "an empty do half counts as done";
    EXPECT_TRUE(logged(logs.lines(), "Executing Undo Cmd: [sh ...]"));
    for (const auto &line : logs.lines()) {
      if (line.find("Info:") != std::string::npos) {
        EXPECT_EQ(line.find("VELTRA_APP_STATUS"), std::string::npos) << "command texts stay at debug level: " << line;
      }
    }
    EXPECT_EQ(proc::proc.running_app_id, -1);
  }

  // Prepare and undo commands each lead a process group of their own, so
  // that ending one ends what it started and nothing else.
  TEST(Termination, PrepareAndUndoCommandsLeadGroupsOfTheirOwn) {
    app_dir_t dir {"proc-groups"};
    const auto trace = dir.dir / "trace";
    // Its half, its pid and its process group (the stat file's fifth field).
    proc_test::write_file(dir.dir / "group.sh", "set -- \"$1\" $(cat /proc/$$/stat)\necho \"$1 $2 $6\" >> " + trace.string() + "\n");
    const auto half = [&](const std::string &word) {
      return "sh " + (dir.dir / "group.sh").string() + " " + word;
    };
    auto app = load_app(dir, {{"prep-cmd", json::array({{{"do", half("do")}, {"undo", half("undo")}}})},
                              {"exclude-global-prep-cmd", true},
                              {"auto-detach", false}});
    ASSERT_EQ(proc::proc.launch_app(app, nullptr), 0);
    proc::proc.terminate(false, false, false, false);
    std::istringstream lines {test_support::slurp(trace)};
    std::vector<std::string> halves;
    for (std::string word, pid, group; lines >> word >> pid >> group;) {
      SCOPED_TRACE(word);
      halves.push_back(word);
      EXPECT_EQ(group, pid) << "the command does not lead a group of its own";
    }
    EXPECT_EQ(halves, (std::vector<std::string> {"do", "undo"}));
  }

  // An undo command that outlives the larger of the exit timeout and 15 s is
  // left running and the end goes on; until it is gone a launch is refused
  // at once, so that it never undoes what the next launch set up.
  TEST(Termination, AHangingUndoCommandIsLeftAfterFifteenSeconds) {
    app_dir_t dir {"proc-hang"};
    auto app = load_app(dir, {{"prep-cmd", json::array({{{"do", "true"}, {"undo", "sleep 629"}}})},
                              {"exclude-global-prep-cmd", true},
                              {"exit-timeout", 10},
                              {"auto-detach", false}});
    ASSERT_EQ(proc::proc.launch_app(app, nullptr), 0);
    test_support::log_capture_t logs {0, "proc-log"};
    const auto started = std::chrono::steady_clock::now();
    proc::proc.terminate(false, false, false, false);
    const auto took = std::chrono::steady_clock::now() - started;
    logs.stop();
    EXPECT_GE(took, 15s);
    EXPECT_LT(took, 20s);
    EXPECT_TRUE(logged(logs.lines(), "Undo command timed out after 15 seconds; continuing teardown without waiting for completion."));
    const pid_t left = process_running("sleep", "629");
    EXPECT_GT(left, 0) << "it keeps running on its own";
    EXPECT_TRUE(proc::proc.closing());
    std::string failure;
    EXPECT_EQ(proc::proc.launch_app(app, nullptr, &failure), -1);
    EXPECT_EQ(failure, proc::app_closing_text);
    ::kill(left, SIGKILL);
    EXPECT_TRUE(eventually([] { return !proc::proc.closing(); })) << "the undo command's end went unnoticed";
  }

  // An end a request asks for runs apart: it returns at once, a second one
  // meanwhile hears that the application is closing, and what waits for
  // the end runs after it, in the order it was asked for.
  TEST(Termination, AnEndAskedForByARequestRunsApart) {
    app_dir_t dir {"proc-apart"};
    const auto trace = dir.dir / "trace";
    const auto release = dir.dir / "release";
    const std::string hold = "sh -c \"echo undo >> " + trace.string() + "; while [ ! -e " + release.string() + " ]; do sleep 0.05; done\"";
    auto app = load_app(dir, {{"prep-cmd", json::array({{{"do", "true"}, {"undo", hold}}})},
                              {"exclude-global-prep-cmd", true},
                              {"auto-detach", false}});
    ASSERT_EQ(proc::proc.launch_app(app, nullptr), 0);
    std::mutex mutex;
    std::vector<std::string> after;  // guarded by mutex
    const auto note = [&](const char *what) {
      return [&, what] {
        std::lock_guard lock {mutex};
        after.emplace_back(what);
      };
    };
    using end_e = proc::proc_t::end_request_e;
    EXPECT_EQ(proc::proc.end_apart(false, false, note("first")), end_e::started);
    ASSERT_TRUE(eventually([&] { return test_support::slurp(trace) == "undo\n"; })) << "the end did not reach its undo command";
    EXPECT_TRUE(proc::proc.closing());
    EXPECT_EQ(proc::proc.end_apart(false, false, note("second")), end_e::closing);
    EXPECT_TRUE(proc::proc.after_end(note("third")));
    {
      std::lock_guard lock {mutex};
      EXPECT_TRUE(after.empty()) << "ran before the end";
    }
    proc_test::write_file(release, "");
    EXPECT_TRUE(eventually([] { return !proc::proc.closing(); })) << "the end did not finish";
    {
      std::lock_guard lock {mutex};
      EXPECT_EQ(after, (std::vector<std::string> {"first", "second", "third"}));
    }
    EXPECT_EQ(proc::proc.running_app_id, -1);
    EXPECT_FALSE(proc::proc.after_end(note("none"))) << "nothing to follow once the end is over";
    // Nothing runs: the next end has nothing to do, and the shutdown's join returns.
    EXPECT_EQ(proc::proc.end_apart(false, false), end_e::started);
    proc::proc.join_end();
    EXPECT_EQ(test_support::slurp(trace), "undo\n") << "an undo command ran twice";
  }

  // What the end asks of the displays and the configuration.
  TEST(Termination, DisplaysAndConfigurationAfterTheEnd) {
    struct display_case_t {
      const char *name;
      bool keep_display;
      bool other_stream;
      std::int64_t delay_ms;
      std::vector<std::string> calls;
      bool deferral_line;
      bool reload_owed;
    };
    const display_case_t cases[] = {
      {"delayed restore", false, false, 3000, {"release CLIENT 42", "cancel", "schedule 3000 app-end delay", "apply"}, false, false},
      {"restore at once", false, false, 0, {"release CLIENT 42", "cancel", "revert", "apply"}, false, false},
      {"keep the display", true, false, 3000, {"release CLIENT 42", "apply"}, false, false},
      {"another stream", false, true, 3000, {"release CLIENT 42"}, true, true},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      app_dir_t dir {"proc-display"};
      proc_test::recorded_services_t services {c.other_stream};
      const auto saved_delay = config::video.dd.dd_config_revert_delay;
      const auto saved_output = config::video.output_name;
      config::video.dd.dd_config_revert_delay = c.delay_ms;
      config::video.output_name = "HDMI-1";
      config::hot_apply_pending = false;
      auto app = load_app(dir, {{"auto-detach", false}});
      auto session = std::make_shared<rtsp_stream::launch_session_t>();
      session->unique_id = "CLIENT";
      session->desired_generation = 42;
      ASSERT_EQ(proc::proc.launch_app(app, session), 0);
      config::video.output_name = "private-output";  // the stream's capture choice

      test_support::log_capture_t logs {0, "proc-log"};
      proc::proc.terminate(false, false, c.keep_display, false);
      logs.stop();
      EXPECT_EQ(services.calls(), c.calls);
      EXPECT_EQ(logged(logs.lines(), "Deferring display revert after app termination because another streaming session is still active."),
                c.deferral_line);
      EXPECT_EQ(config::hot_apply_pending.exchange(false), c.reload_owed);
      EXPECT_EQ(config::video.output_name, "HDMI-1");
      EXPECT_TRUE(proc::proc.running_app_snapshot().display_client_id.empty());

      config::video.dd.dd_config_revert_delay = saved_delay;
      config::video.output_name = saved_output;
    }
  }

  // A gamepad choice of the entry holds until the end.
  TEST(Termination, TheInputSettingsComeBack) {
    app_dir_t dir {"proc-input"};
    const auto saved = config::input;
    config::input.controller = true;
    config::input.gamepad = "auto";
    auto app = load_app(dir, {{"gamepad", "disabled"}, {"auto-detach", false}});
    ASSERT_EQ(proc::proc.launch_app(app, nullptr), 0);
    EXPECT_FALSE(config::input.controller);
    proc::proc.terminate(false, false, false, false);
    EXPECT_TRUE(config::input.controller);
    EXPECT_EQ(config::input.gamepad, "auto");
    config::input = saved;
  }

}  // namespace

namespace {

  using namespace std::chrono_literals;

  // The tray (here without a desktop: posted states apply at once) learns
  // of an ended application and of a launcher that failed at once.
  TEST(Termination, TheTrayShowsTheEndAndALaunchError) {
    proc_test::app_dir_t dir {"proc-tray"};
    system_tray::tray_running = true;
    auto app = proc_test::load_app(dir, {{"cmd", "sleep 640"}, {"auto-detach", false}});
    ASSERT_EQ(proc::proc.launch_app(app, nullptr), 0);
    EXPECT_EQ(system_tray::shown_state().notification_title, "App launched");
    proc::proc.terminate(false, false, false, false);
    auto shown = system_tray::shown_state();
    EXPECT_EQ(shown.notification_title, "Application Stopped");
    EXPECT_EQ(shown.notification_text, "Streaming stopped for Game");
    EXPECT_EQ(shown.icon, "veltra-tray");
    EXPECT_EQ(shown.tooltip, "Quillmere");
    EXPECT_FALSE(shown.notification_callback);

    app = proc_test::load_app(dir, {{"cmd", "sh -c \"exit 3\""}, {"auto-detach", true}});
    ASSERT_EQ(proc::proc.launch_app(app, nullptr), 0);
    // The launcher has exited and was reaped within the 5 s window.
    ASSERT_TRUE(proc_test::eventually([] {
      {
        std::lock_guard lock {proc::proc_mutex};
        proc::proc.launch_time = std::chrono::steady_clock::now();  // however loaded the machine
      }
      proc::proc.running();
      return proc::proc.placebo;
    }));
    shown = system_tray::shown_state();
    EXPECT_EQ(shown.notification_title, "Launch Error");
    EXPECT_EQ(shown.notification_text, "Application Game exited too fast with code 3. Click here to terminate the stream.");
    EXPECT_TRUE(shown.notification_callback) << "a click ends the stream";
    proc::proc.terminate(false, false, false, false);
    system_tray::tray_running = false;
  }

}  // namespace
