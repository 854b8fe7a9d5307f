// The command runner: prepare commands in order (a failure ends the launch
// and undoes what ran), detached commands, the main command or none.
#include "proc/proc.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <future>

#include "foundation/log_capture.h"
#include "proc_fixture.h"
#include "support/fifo.h"

namespace {

  using nlohmann::json;
  using proc_test::app_dir_t;
  using proc_test::eventually;
  using proc_test::load_app;
  using proc_test::logged;
  using proc_test::process_running;

  std::string trace_of(const std::filesystem::path &path) {
    std::ifstream in {path};
    return {std::istreambuf_iterator<char> {in}, {}};
  }

  TEST(Runner, AFailingPrepareCommandEndsTheLaunch) {
    struct prepare_case_t {
      const char *name;
      std::string second;  // the second of three prepare commands
      const char *error;
      const char *trace;
    };
    const prepare_case_t cases[] = {
      {"exit code 3", "sh -c \"exit 3\"", "[sh ...] exited with code [3]", "do1\nundo1\n"},
      {"signal 9", "sh -c \"kill -9 $$$$\"", "[sh ...] exited with code [9]", "do1\nundo1\n"},
      {"program not found", "no-such-program-quillmere --x", "Couldn't run [no-such-program-quillmere ...]: System: No such file or directory",
       "do1\nundo1\n"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      app_dir_t dir {"proc-runner"};
      const auto trace = dir.dir / "trace";
      const auto step = [&](const std::string &word) {
        return "sh -c \"echo " + word + " >> " + trace.string() + "\"";
      };
      auto app = load_app(dir, {{"prep-cmd", json::array({{{"do", step("do1")}, {"undo", step("undo1")}},
                                                          {{"do", c.second}, {"undo", step("undo2")}},
                                                          {{"do", step("do3")}, {"undo", step("undo3")}}})},
                                {"exclude-global-prep-cmd", true},
                                {"cmd", "sleep 630"},
                                {"auto-detach", false}});
      test_support::log_capture_t logs {0, "proc-log"};
      EXPECT_EQ(proc::proc.launch_app(app, nullptr), -1);
      logs.stop();
      EXPECT_TRUE(logged(logs.lines(), c.error));
      EXPECT_EQ(trace_of(trace), c.trace) << "the third never runs; only the first is undone";
      EXPECT_EQ(proc::proc.running(), 0);
      EXPECT_EQ(process_running("sleep", "630"), 0);
    }
  }

  using test_support::fifo_has_reader;

  // An end from the host while a prepare command runs (the console's Close,
  // an unpair, a restart: terminate; shutdown: end_launch_under_way) does
  // not wait for the command: its whole group ends, a child it left in the
  // background included (one that ignores SIGTERM after the grace), the
  // entries before it are undone, the main command never starts, and the
  // launch fails in words that say the host ended it.
  TEST(Runner, AnEndFromTheHostEndsThePrepareCommandUnderWay) {
    struct end_case_t {
      const char *name;
      const char *background;  // what the prepare command leaves running
      bool by_terminate;  // else end_launch_under_way
    };
    const end_case_t cases[] = {
      {"terminate", "", true},
      {"shutdown", "", false},
      {"a background child that ignores SIGTERM", "trap '' TERM; ", true},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      app_dir_t dir {"proc-ended"};
      const auto trace = dir.dir / "trace";
      const auto hold = dir.dir / "hold.fifo";
      const auto late = dir.dir / "late.fifo";
      ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
      ASSERT_EQ(::mkfifo(late.c_str(), 0600), 0);
      const auto step = [&](const std::string &word) {
        return "sh -c \"echo " + word + " >> " + trace.string() + "\"";
      };
      // Waits on a fifo nobody writes; its background child would write the
      // trace once its own fifo is opened.
      const auto ready = dir.dir / "ready";
      const std::string waits = "sh -c \"(" + std::string {c.background} + "echo > " + ready.string() + "; read x < " + late.string() +
                                "; echo late >> " + trace.string() + ") & echo started >> " + trace.string() + "; read y < " + hold.string() + "\"";
      auto app = load_app(dir, {{"prep-cmd", json::array({{{"do", step("do1")}, {"undo", step("undo1")}},
                                                          {{"do", waits}, {"undo", step("undo2")}},
                                                          {{"do", step("do3")}, {"undo", step("undo3")}}})},
                                {"exclude-global-prep-cmd", true},
                                {"cmd", "sleep 643"},
                                {"auto-detach", false}});
      std::string failure;
      auto launched = std::async(std::launch::async, [&] { return proc::proc.launch_app(app, nullptr, &failure); });
      ASSERT_TRUE(eventually([&] { return trace_of(trace) == "do1\nstarted\n" && std::filesystem::exists(ready); }));
      if (c.by_terminate) {
        proc::proc.terminate(false, true, false, false);
      } else {
        EXPECT_TRUE(proc::proc.end_launch_under_way());
      }
      // The end returned without the launch: it winds down on its own.
      EXPECT_EQ(launched.get(), -1);
      EXPECT_EQ(failure, proc::launch_ended_text);
      EXPECT_FALSE(fifo_has_reader(late)) << "the background child outlived its launch";
      EXPECT_EQ(trace_of(trace), "do1\nstarted\nundo1\n");
      EXPECT_EQ(process_running("sleep", "643"), 0);
      EXPECT_EQ(proc::proc.running(), 0);
      EXPECT_FALSE(proc::proc.end_launch_under_way()) << "nothing is under way after it";
    }
  }

  // While a launch runs its prepare command, a second launch is refused at
  // once instead of waiting behind it.
  TEST(Runner, ASecondLaunchIsRefusedWhileOneIsUnderWay) {
    app_dir_t dir {"proc-second"};
    const auto go = dir.dir / "go";
    const auto started = dir.dir / "started";
    const std::string waits = "sh -c \"echo > " + started.string() + "; while [ ! -e " + go.string() + " ]; do sleep 0.02; done\"";
    auto app = load_app(dir, {{"prep-cmd", json::array({{{"do", waits}, {"undo", ""}}})},
                              {"exclude-global-prep-cmd", true},
                              {"cmd", "sleep 644"},
                              {"auto-detach", false}});
    auto launched = std::async(std::launch::async, [&] { return proc::proc.launch_app(app, nullptr); });
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(started); }));
    std::string failure;
    EXPECT_EQ(proc::proc.launch_app(app, nullptr, &failure), -1);
    EXPECT_EQ(failure, proc::another_launch_text);
    // Let the prepare command go: the first launch starts its application.
    { std::ofstream {go} << "go\n"; }
    EXPECT_EQ(launched.get(), 0);
    EXPECT_GT(process_running("sleep", "644"), 0);
    proc::proc.terminate(false, false, false, false);
    EXPECT_EQ(process_running("sleep", "644"), 0);
  }

  // What a person who pressed Launch is told when the main command or a
  // prepare command cannot start: the folder when the folder is what is
  // missing (the system's own words are those of a missing program).
  TEST(Runner, AFailedStartSaysWhatIsMissing) {
    struct reason_case_t {
      const char *name;
      std::string cmd;
      std::string prepare;  // a prepare command; empty: none
      std::string working_dir;  // relative to the test's folder; empty: none
      std::string reason;
    };
    app_dir_t dir {"proc-reasons"};
    const auto root = dir.dir.string();
    std::filesystem::create_directories(dir.dir / "game");
    proc_test::write_file(dir.dir / "game" / "plain.sh", "#!/bin/sh\n");
    proc_test::write_file(dir.dir / "a-file", "");
    const reason_case_t cases[] = {
      {"missing command", "no-such-program-quillmere --x", "", "game", "The command no-such-program-quillmere could not run: No such file or directory"},
      {"missing working folder", "sleep 634", "", "gone", "The working folder " + root + "/gone does not exist"},
      {"missing working folder of a prepare command", "sleep 634", "true", "gone", "The working folder " + root + "/gone does not exist"},
      {"working folder that is a file", "sleep 634", "", "a-file", "The working folder " + root + "/a-file is not a folder"},
      {"command not executable", "./plain.sh", "", "game", "The command ./plain.sh could not run: Permission denied"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      nlohmann::json entry {{"cmd", c.cmd}, {"auto-detach", false}, {"exclude-global-prep-cmd", true}};
      if (!c.working_dir.empty()) {
        entry["working-dir"] = (dir.dir / c.working_dir).string();
      }
      if (!c.prepare.empty()) {
        entry["prep-cmd"] = json::array({{{"do", c.prepare}, {"undo", ""}}});
      }
      auto app = load_app(dir, entry);
      EXPECT_EQ(proc::proc.launch_app(app, nullptr), -1);
      EXPECT_EQ(proc::proc.launch_failure(), c.reason);
      EXPECT_EQ(proc::proc.running(), 0);
    }
    EXPECT_EQ(process_running("sleep", "634"), 0);
  }

  TEST(Runner, DetachedCommandsAndAnApplicationWithoutCommand) {
    app_dir_t dir {"proc-detached"};
    const auto folder = dir.dir / "a&b";
    std::filesystem::create_directories(folder);
    auto app = load_app(dir, {{"detached", json::array({"no-such-program-quillmere", "sleep 632"})},
                              {"working-dir", folder.string()},
                              {"auto-detach", false}});
    test_support::log_capture_t logs {0, "proc-log"};
    ASSERT_EQ(proc::proc.launch_app(app, nullptr), 0);
    logs.stop();
    const auto lines = logs.lines();
    EXPECT_TRUE(logged(lines, "Couldn't spawn [no-such-program-quillmere]: System: No such file or directory"));
    EXPECT_TRUE(logged(lines, "Spawning [sleep ...] in [\"" + dir.dir.string() + "/a&&b\"]")) << "an ampersand is doubled";
    EXPECT_TRUE(logged(lines, "Executing [Desktop]"));
    EXPECT_TRUE(logged(lines, "Playnite launch path complete; treating app as placebo (status-driven)."));
    EXPECT_TRUE(proc::proc.placebo);
    EXPECT_EQ(proc::proc.running(), proc::detail::id_number(app.id));
    const pid_t detached = process_running("sleep", "632");
    ASSERT_GT(detached, 0);
    proc::proc.terminate(false, false, false, false);
    EXPECT_EQ(process_running("sleep", "632"), detached) << "a detached command is never ended";
    ::kill(detached, SIGKILL);
    // Reaped by the next look, not left as a zombie.
    EXPECT_TRUE(eventually([] {
      proc::proc.running();
      return process_running("sleep", "632") == 0;
    }));
  }

  TEST(Runner, TheMainCommandStartsInItsFolderWithTheRunningStatus) {
    app_dir_t dir {"proc-main"};
    const auto folder = dir.dir / "x&y";
    std::filesystem::create_directories(folder);
    auto app = load_app(dir, {{"cmd", "sh -c \"echo $$VELTRA_APP_STATUS > status; exec sleep 633\""},
                              {"working-dir", folder.string()},
                              {"auto-detach", false}});
    test_support::log_capture_t logs {0, "proc-log"};
    ASSERT_EQ(proc::proc.launch_app(app, nullptr), 0);
    logs.stop();
    EXPECT_TRUE(logged(logs.lines(), "Executing app [Game] in [\"" + folder.parent_path().string() + "/x&&y\"]"));
    ASSERT_TRUE(eventually([&] { return trace_of(folder / "status") == "RUNNING\n"; }));
    EXPECT_FALSE(proc::proc.placebo);
  }

}  // namespace
