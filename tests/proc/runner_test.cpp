// The command runner: prepare commands in order (a failure ends the launch
// and undoes what ran), detached commands, the main command or none.
#include "proc/proc.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

#include "foundation/log_capture.h"
#include "proc_fixture.h"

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
      std::chrono::seconds limit {60};  // how long a prepare command may run
    };
    // The limit goes back for the cases after, whatever they find.
    struct limit_restore_t {
      ~limit_restore_t() { proc::set_prepare_command_limit(std::chrono::seconds {60}); }
    } restore;
    const prepare_case_t cases[] = {
      {"exit code 3", "sh -c \"exit 3\"", "[sh ...] exited with code [3]", "do1\nundo1\n"},
      {"signal 9", "sh -c \"kill -9 $$$$\"", "[sh ...] exited with code [9]", "do1\nundo1\n"},
      {"program not found", "no-such-program-quillmere --x", "Couldn't run [no-such-program-quillmere ...]: System: No such file or directory",
       "do1\nundo1\n"},
      {"outlives its limit", "sleep 631", "[sleep ...] did not end within 1 s; ending it and the launch", "do1\nundo1\n", std::chrono::seconds {1}},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      proc::set_prepare_command_limit(c.limit);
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
      EXPECT_EQ(process_running("sleep", "631"), 0) << "a prepare command past its limit is ended";
    }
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
