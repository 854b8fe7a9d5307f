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
#include <optional>

#include "proc/detail/lifecycle.h"
#include "proc/detail/process_tree.h"

#include "foundation/log_capture.h"
#include "proc_fixture.h"
#include "support/fifo.h"
#include "support/proc_files.h"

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

  using test_support::fifo_has_reader;

  // A launch that waits for its launch to wind down does so within a bound,
  // so a launch that does not end fails with words, not at ctest's limit.
  template <class T>
  T wound_down(std::future<T> &launched) {
    if (launched.wait_for(std::chrono::seconds {30}) != std::future_status::ready) {
      ADD_FAILURE() << "the launch did not wind down within 30 s of its end";
      return T {};
    }
    return launched.get();
  }

  // The script file `name` in `dir` with `body`, every "{dir}" in it the
  // folder's path (a script keeps its quotes as a shell reads them).
  std::string script(const app_dir_t &dir, const std::string &name, std::string body) {
    for (auto at = body.find("{dir}"); at != std::string::npos; at = body.find("{dir}", at)) {
      body.replace(at, 5, dir.dir.string());
    }
    proc_test::write_file(dir.dir / name, body);
    return "sh " + (dir.dir / name).string();
  }

  // A failed prepare command ends its launch: the later ones never run,
  // only the entries before it are undone, what it left in the background
  // ends with it, and the launch fails in the runner's words.
  TEST(Runner, AFailingPrepareCommandEndsTheLaunch) {
    struct prepare_case_t {
      const char *name;
      std::string second;  // the second of three prepare commands; empty: `script`
      const char *script;  // a script file's body, run by sh
      const char *error;
      const char *reason;
    };
    const prepare_case_t cases[] = {
      {"exit code 3", "sh -c \"exit 3\"", "", "[sh ...] exited with code [3]", "The prepare command sh ended with exit code 3"},
      {"signal 9", "sh -c \"kill -9 $$$$\"", "", "[sh ...] exited with code [9]", "The prepare command sh ended with exit code 9"},
      {"program not found", "no-such-program-quillmere --x", "", "Couldn't run [no-such-program-quillmere ...]: System: No such file or directory",
       "The prepare command no-such-program-quillmere could not run: No such file or directory"},
      // The child waits on a fifo nobody writes; it would write the trace.
      {"exit code 3 with a child in the background", "",
       "(echo > {dir}/ready; read x < {dir}/late.fifo; echo late >> {dir}/trace) &\n"
       "while [ ! -e {dir}/ready ]; do sleep 0.01; done\nexit 3\n",
       "[sh ...] exited with code [3]", "The prepare command sh ended with exit code 3"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      app_dir_t dir {"proc-runner"};
      const auto trace = dir.dir / "trace";
      const auto late = dir.dir / "late.fifo";
      ASSERT_EQ(::mkfifo(late.c_str(), 0600), 0);
      const auto step = [&](const std::string &word) {
        return "sh -c \"echo " + word + " >> " + trace.string() + "\"";
      };
      const auto second = c.second.empty() ? script(dir, "second.sh", c.script) : c.second;
      auto app = load_app(dir, {{"prep-cmd", json::array({{{"do", step("do1")}, {"undo", step("undo1")}},
                                                          {{"do", second}, {"undo", step("undo2")}},
                                                          {{"do", step("do3")}, {"undo", step("undo3")}}})},
                                {"exclude-global-prep-cmd", true},
                                {"cmd", "sleep 630"},
                                {"auto-detach", false}});
      test_support::log_capture_t logs {0, "proc-log"};
      std::string failure;
      EXPECT_EQ(proc::proc.launch_app(app, nullptr, &failure), -1);
      logs.stop();
      EXPECT_TRUE(logged(logs.lines(), c.error));
      EXPECT_EQ(failure, c.reason);
      EXPECT_FALSE(fifo_has_reader(late)) << "the failed command's background child outlived its launch";
      EXPECT_EQ(trace_of(trace), "do1\nundo1\n") << "the third never runs; only the first is undone";
      EXPECT_EQ(proc::proc.running(), 0);
      EXPECT_EQ(process_running("sleep", "630"), 0);
    }
  }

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
      {"a background child that ignores SIGTERM, at shutdown", "trap '' TERM; ", false},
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
      const auto waits = script(dir, "waits.sh",
                                "(" + std::string {c.background} + "echo > {dir}/ready; read x < {dir}/late.fifo; echo late >> {dir}/trace) &\n"
                                "echo started >> {dir}/trace\nread y < {dir}/hold.fifo\n");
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
      EXPECT_EQ(wound_down(launched), -1);
      EXPECT_EQ(failure, proc::launch_ended_text);
      EXPECT_FALSE(fifo_has_reader(late)) << "the background child outlived its launch";
      EXPECT_EQ(trace_of(trace), "do1\nstarted\nundo1\n");
      EXPECT_EQ(process_running("sleep", "643"), 0);
      EXPECT_EQ(proc::proc.running(), 0);
      EXPECT_FALSE(proc::proc.end_launch_under_way()) << "nothing is under way after it";
    }
  }

  // A command group's end waits for its members only as long as they are
  // there: a group whose members all go at SIGTERM is not kept for the
  // grace, and one with a member that ignores it ends whole at its end.
  TEST(Runner, ACommandGroupEndsWithinItsGrace) {
    struct group_case_t {
      const char *name;
      const char *body;  // the leader's script
      std::chrono::milliseconds grace;
    };
    const group_case_t cases[] = {
      // A grace far past the bound below: only the members' end ends the wait.
      {"every member goes at SIGTERM", "sleep 649 &\nexec sleep 649\n", std::chrono::seconds {75}},
      {"a member ignores SIGTERM", "(trap '' TERM; exec sleep 649) &\nexec sleep 649\n", std::chrono::milliseconds {200}},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      app_dir_t dir {"proc-group"};
      std::optional<proc::child_process_t> child;
      std::error_code ec;
      std::int32_t group = -1;
      // The run's mark, so that the look for the sleeps finds them.
      const auto mark = test_support::mark_test_run();
      const auto equals = mark.find('=');
      const proc::environment_t env {{"PATH", "/usr/bin:/bin"}, {mark.substr(0, equals), mark.substr(equals + 1)}};
      proc::spawn_command(child, script(dir, "group.sh", c.body), dir.dir, env, nullptr, ec, &group);
      ASSERT_FALSE(ec) << ec.message();
      ASSERT_TRUE(child);
      ASSERT_TRUE(eventually([] { return proc_test::process_running("sleep", "649") > 0; }));
      // Both sleeps: the background one is started before the leader's exec.
      ASSERT_TRUE(eventually([&] { return ::kill(-group, 0) == 0 && proc::detail::group_has_live_members(group); }));
      auto ended = std::async(std::launch::async, [&] { proc::detail::end_command_group(child->pid, group, c.grace); });
      ASSERT_EQ(ended.wait_for(std::chrono::seconds {30}), std::future_status::ready) << "the group's end waited out its grace";
      EXPECT_EQ(process_running("sleep", "649"), 0) << "a member outlived the group's end";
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
    EXPECT_EQ(wound_down(launched), 0);
    // The application's child may not have reached its exec yet.
    EXPECT_TRUE(eventually([] { return process_running("sleep", "644") > 0; }));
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
