// The running application: real child processes started, watched and
// ended through the application manager.
#include "proc/proc.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/log_capture.h"
#include "proc/app_list.h"
#include "proc/detail/process_tree.h"
#include "proc/spawn.h"
#include "proc_fixture.h"
#include "session/launch_session.h"
#include "support/proc_files.h"

namespace {

  using namespace std::chrono_literals;
  using nlohmann::json;
  using proc_test::app_dir_t;
  using proc_test::child_running;
  using proc_test::started_child;

  using proc_test::eventually;
  using proc_test::load_app;
  using proc_test::logged;
  using proc_test::process_running;

  bool group_exists(pid_t group) {
    return ::kill(-group, 0) == 0 || errno != ESRCH;
  }

  TEST(Lifecycle, LaunchRunsTheCommandInItsOwnGroupAndTerminateEndsIt) {
    app_dir_t dir {"proc-launch"};
    auto app = load_app(dir, {{"cmd", "sleep 612"}, {"auto-detach", false}, {"exit-timeout", 5}});
    auto session = std::make_shared<rtsp_stream::launch_session_t>();
    session->unique_id = "CLIENT-UUID";
    session->desired_generation = 42;

    auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(proc::proc.launch_app(app, session), 0);
    const auto id = proc::detail::id_number(app.id);
    ASSERT_GT(id, 0);
    EXPECT_EQ(proc::proc.running(), id);
    EXPECT_EQ(proc::proc.running_app_name, "Game");

    pid_t pid = started_child("sleep", "612");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::getpgid(pid), pid);  // leads a group of its own
    EXPECT_NE(::getpgid(pid), ::getpgrp());

    auto snapshot = proc::proc.running_app_snapshot();
    EXPECT_TRUE(snapshot.running);
    EXPECT_EQ(snapshot.display_client_id, "CLIENT-UUID");
    EXPECT_EQ(snapshot.display_generation, 42u);
    EXPECT_GE(snapshot.launch_time, before);

    test_support::log_capture_t logs {0, "proc-log"};
    proc::proc.terminate(false, false, false, false);
    logs.stop();
    EXPECT_FALSE(group_exists(pid));
    EXPECT_EQ(proc::proc.running(), 0);
    EXPECT_EQ(proc::proc.running_app_id, -1);
    EXPECT_FALSE(proc::proc.running_app_snapshot().running);
    bool exited = false;
    for (const auto &line : logs.lines()) {
      exited = exited || line.find("All app processes have successfully exited.") != std::string::npos;
    }
    EXPECT_TRUE(exited);

    // A second termination has nothing left to do.
    proc::proc.terminate(false, false, false, false);
    EXPECT_EQ(proc::proc.running_app_id, -1);
  }

  TEST(Lifecycle, AGroupThatIgnoresSigtermIsKilledAfterTheExitTimeout) {
    app_dir_t dir {"proc-stubborn"};
    // The shell ignores SIGTERM and becomes sleep, which keeps ignoring it.
    // Both quote characters toggle one quoting state, so the inner quotes
    // are escaped.
    auto app = load_app(dir, {{"cmd", R"(sh -c trap\ \'\'\ TERM;\ exec\ sleep\ 613)"}, {"auto-detach", false}, {"exit-timeout", 1}});
    ASSERT_EQ(proc::proc.launch_app(app, nullptr), 0);
    pid_t pid = 0;
    ASSERT_TRUE(eventually([&] {
      pid = child_running("sleep", "613");
      return pid > 0;
    }));

    test_support::log_capture_t logs {0, "proc-log"};
    auto started = std::chrono::steady_clock::now();
    proc::proc.terminate(false, false, false, false);
    auto took = std::chrono::steady_clock::now() - started;
    logs.stop();
    EXPECT_FALSE(group_exists(pid));
    EXPECT_GE(took, 1s);  // it was given its time-out first
    bool warned = false;
    for (const auto &line : logs.lines()) {
      warned = warned || line.find("App did not fully exit within the timeout.") != std::string::npos;
    }
    EXPECT_TRUE(warned);
  }

  // Ending an application ends every process of its group, not only the
  // first one, whether it is asked first or killed at once.
  TEST(Lifecycle, TerminateEndsEveryProcessOfTheGroup) {
    for (const int timeout : {5, 0}) {
      SCOPED_TRACE("exit-timeout " + std::to_string(timeout));
      app_dir_t dir {"proc-group"};
      // Arguments no other test uses: the look for them is machine-wide, and
      // other test programs run beside this one.
      auto app = load_app(dir, {{"cmd", R"(sh -c "sleep 651 & sleep 652")"}, {"auto-detach", false}, {"exit-timeout", timeout}});
      ASSERT_EQ(proc::proc.launch_app(app, nullptr), 0);
      pid_t first = 0;
      pid_t second = 0;
      ASSERT_TRUE(eventually([&] {
        first = process_running("sleep", "651");
        second = process_running("sleep", "652");
        return first > 0 && second > 0;
      }));
      proc::proc.terminate(false, false, false, false);
      EXPECT_EQ(process_running("sleep", "651"), 0);
      EXPECT_EQ(process_running("sleep", "652"), 0);
    }
  }

  // The process table as the terminate step reads it.
  TEST(ProcessTree, StatLinesAndDescendants) {
    proc::detail::process_entry_t entry;
    ASSERT_TRUE(proc::detail::parse_stat_line("4242 (a (b) c) S 7 4242 4242 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 987654 0 0", entry));
    EXPECT_EQ(entry.pid, 4242);
    EXPECT_EQ(entry.name, "a (b) c");
    EXPECT_EQ(entry.state, 'S');
    EXPECT_EQ(entry.parent, 7);
    EXPECT_EQ(entry.group, 4242);
    EXPECT_EQ(entry.start_ticks, 987654u);
    for (const char *bad : {"", "4242 (x", "x (y) S 1 2 3", "4242 (x) S 1 2 3 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0", "4242 (x) SS 1 2 3 0 -1 1 1 0 0 0 0 0 0 0 20 0 1 0 5"}) {
      EXPECT_FALSE(proc::detail::parse_stat_line(bad, entry)) << bad;
    }

    // This process runs; an entry with another start time is a reused pid.
    const auto listed = proc::detail::list_processes();
    const auto me = std::find_if(listed.begin(), listed.end(), [](const auto &e) {
      return e.pid == ::getpid();
    });
    ASSERT_NE(me, listed.end());
    EXPECT_EQ(me->state, 'R');
  }

  TEST(Lifecycle, RunningNoticesTheEndOfTheApplication) {
    app_dir_t dir {"proc-exit"};
    auto app = load_app(dir, {{"cmd", "sh -c 'exit 3'"}, {"auto-detach", false}});
    ASSERT_EQ(proc::proc.launch_app(app, nullptr), 0);
    EXPECT_TRUE(eventually([] { return proc::proc.running() == 0; }));
    EXPECT_EQ(proc::proc.running_app_id, -1);
    EXPECT_FALSE(proc::proc.running_app_snapshot().running);
  }

  TEST(Lifecycle, WaitAllKeepsTheApplicationWhileItsGroupHasChildren) {
    app_dir_t dir {"proc-waitall"};
    auto app = load_app(dir, {{"cmd", "sleep 614"}, {"auto-detach", false}, {"wait-all", true}});
    ASSERT_EQ(proc::proc.launch_app(app, nullptr), 0);
    const auto id = proc::detail::id_number(app.id);
    pid_t pid = started_child("sleep", "614");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(proc::proc.running(), id);
    ::kill(pid, SIGKILL);
    EXPECT_TRUE(eventually([] { return proc::proc.running() == 0; }));
  }

  TEST(Lifecycle, ALauncherThatEndsAtOnceCountsAsDetached) {
    app_dir_t dir {"proc-detach"};
    auto app = load_app(dir, {{"cmd", "true"}});  // auto-detach is on by default
    ASSERT_EQ(proc::proc.launch_app(app, nullptr), 0);
    const auto id = proc::detail::id_number(app.id);
    ASSERT_TRUE(eventually([] { return child_running("true") == 0; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(proc::proc.running(), id);
    EXPECT_EQ(proc::proc.running(), id);
    EXPECT_TRUE(proc::proc.placebo);
    proc::proc.terminate(false, false, false, false);
    EXPECT_EQ(proc::proc.running(), 0);
  }

  TEST(Lifecycle, AnEntryWithoutCommandRunsUntilTerminated) {
    app_dir_t dir {"proc-nocmd"};
    auto app = load_app(dir, {{"auto-detach", false}});
    ASSERT_EQ(proc::proc.launch_app(app, nullptr), 0);
    const auto id = proc::detail::id_number(app.id);
    EXPECT_EQ(proc::proc.running(), id);
    EXPECT_TRUE(proc::proc.placebo);
    proc::proc.terminate(false, false, false, false);
    EXPECT_EQ(proc::proc.running(), 0);
  }

  // Pause and resume run the state commands' halves on a thread of their
  // own, in order, with the application's status; the first failure ends
  // the run. An application set to end on pause is ended instead.
  TEST(Lifecycle, PauseAndResumeRunTheStateCommands) {
    app_dir_t dir {"proc-state"};
    const auto trace = dir.dir / "trace";
    const auto step = [&](const std::string &word) {
      return "sh -c \"echo " + word + " $VELTRA_APP_STATUS >> " + trace.string() + "\"";
    };
    const auto read_trace = [&] {
      std::ifstream in {trace};
      return std::string {std::istreambuf_iterator<char> {in}, {}};
    };
    auto app = load_app(dir, {{"state-cmd", json::array({{{"do", step("do1")}, {"undo", step("undo1")}},
                                                         {{"do", step("do2")}, {"undo", "sh -c \"exit 2\""}},
                                                         {{"do", ""}, {"undo", step("undo3")}}})},
                              {"exclude-global-state-cmd", true},
                              {"auto-detach", false}});
    ASSERT_EQ(proc::proc.launch_app(app, nullptr), 0);

    test_support::log_capture_t logs {0, "proc-log"};
    proc::proc.resume();
    EXPECT_TRUE(eventually([&] { return read_trace() == "do1 RESUMING\ndo2 RESUMING\n"; }, 10s)) << read_trace();
    std::filesystem::remove(trace);
    proc::proc.pause();
    EXPECT_TRUE(eventually([&] { return logged(logs.lines(), "failed with code [2]"); }, 10s));
    std::this_thread::sleep_for(200ms);
    logs.stop();
    EXPECT_EQ(read_trace(), "undo1 PAUSING\n") << "the run ends at the failing command";
    const auto lines = logs.lines();
    EXPECT_TRUE(logged(lines, "Session resuming for app [Game]."));
    EXPECT_TRUE(logged(lines, "Session pausing for app [Game]."));
    EXPECT_TRUE(logged(lines, "Executing Pause Cmd: [sh ...] elevated: 0"));
    EXPECT_GT(proc::proc.running_app_id.load(), 0) << "pausing leaves the application running";
    {
      std::lock_guard lock {proc::proc_mutex};
      EXPECT_NE(boost_process_shim::env_at(proc::proc.env, "VELTRA_APP_STATUS").value, "PAUSING") << "only the commands see the status";
    }

    proc::proc.terminate(false, false, false, false);
    test_support::log_capture_t idle {0, "proc-log"};
    proc::proc.pause();
    idle.stop();
    EXPECT_TRUE(logged(idle.lines(), "Session already stopped, do not run pause commands."));

    auto ending = load_app(dir, {{"state-cmd", json::array({{{"undo", step("never")}}})}, {"terminate-on-pause", true}, {"auto-detach", false}});
    ASSERT_EQ(proc::proc.launch_app(ending, nullptr), 0);
    test_support::log_capture_t end_logs {0, "proc-log"};
    proc::proc.pause();
    end_logs.stop();
    EXPECT_TRUE(logged(end_logs.lines(), "Terminating app [Game] when all clients are disconnected. Pause commands are skipped."));
    EXPECT_EQ(proc::proc.running(), 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(read_trace().find("never"), std::string::npos);
  }

  // What a pause command leaves running ("x &") ends with the state commands
  // at shutdown, not only the command itself.
  TEST(Lifecycle, StoppingTheStateCommandsEndsWhatTheyLeftRunning) {
    app_dir_t dir {"proc-state-tree"};
    auto app = load_app(dir, {{"state-cmd", json::array({{{"undo", "sh -c \"sleep 617 & exit 0\""}}})},
                              {"exclude-global-state-cmd", true},
                              {"auto-detach", false}});
    ASSERT_EQ(proc::proc.launch_app(app, nullptr), 0);
    proc::proc.pause();
    pid_t left = 0;
    ASSERT_TRUE(eventually([&] { return (left = process_running("sleep", "617")) != 0; }, 10s));
    proc::proc.stop_state_commands();
    EXPECT_TRUE(eventually([] { return process_running("sleep", "617") == 0; }, 5s)) << "left running: " << left;
    if (process_running("sleep", "617") != 0) {
      ::kill(left, SIGKILL);
    }
    proc::proc.terminate(false, false, false, false);
  }

  TEST(Lifecycle, TheCommandStartsInTheWorkingFolderWithoutAShell) {
    app_dir_t dir {"proc-workdir"};
    std::filesystem::create_directories(dir.dir / "work");
    // ";" and "$(...)" are plain words here, never shell syntax ("$$" is
    // the list file's own escape of "$").
    auto app = load_app(dir, {{"cmd", "touch marker ';' '$$(id)'"}, {"working-dir", (dir.dir / "work").string()}, {"auto-detach", false}});
    ASSERT_EQ(proc::proc.launch_app(app, nullptr), 0);
    EXPECT_TRUE(eventually([] { return proc::proc.running() == 0; }));
    EXPECT_TRUE(std::filesystem::exists(dir.dir / "work/marker"));
    EXPECT_TRUE(std::filesystem::exists(dir.dir / "work/;"));
    EXPECT_TRUE(std::filesystem::exists(dir.dir / "work/$(id)"));
  }

  TEST(Lifecycle, ACommandThatCannotStartFailsTheLaunch) {
    const char *commands[] = {"no-such-program-quillmere --x", "run \\", "/nonexistent/program", "   "};
    for (const char *cmd : commands) {
      app_dir_t dir {"proc-fail"};
      auto app = load_app(dir, {{"cmd", cmd}, {"auto-detach", false}});
      app.cmd = cmd;
      EXPECT_EQ(proc::proc.launch_app(app, nullptr), -1) << cmd;
      EXPECT_EQ(proc::proc.running(), 0) << cmd;
    }
  }

  TEST(Lifecycle, ALaunchEndsTheApplicationThatRuns) {
    app_dir_t dir {"proc-replace"};
    auto first = load_app(dir, {{"cmd", "sleep 615"}, {"auto-detach", false}});
    ASSERT_EQ(proc::proc.launch_app(first, nullptr), 0);
    pid_t pid = started_child("sleep", "615");
    ASSERT_GT(pid, 0);
    auto second = first;
    second.cmd.clear();
    ASSERT_EQ(proc::proc.launch_app(second, nullptr), 0);
    EXPECT_FALSE(group_exists(pid));
    EXPECT_EQ(proc::proc.running(), proc::detail::id_number(second.id));
  }

  TEST(Lifecycle, DestroyingTheSubsystemEndsTheApplication) {
    app_dir_t dir {"proc-deinit"};
    auto app = load_app(dir, {{"cmd", "sleep 616"}, {"auto-detach", false}});
    {
      proc::deinit_t lifetime;
      ASSERT_EQ(proc::proc.launch_app(app, nullptr), 0);
    }
    EXPECT_EQ(child_running("sleep", "616"), 0);
    EXPECT_EQ(proc::proc.running(), 0);
  }

  TEST(CommandLine, SplitIntoWords) {
    struct split_case_t {
      std::string line;
      std::optional<std::vector<std::string>> words;
    };
    using words_t = std::vector<std::string>;
    const split_case_t cases[] = {
      {"  run.sh   --fast  ", words_t {"run.sh", "--fast"}},
      {"play \"My Game.iso\" -x", words_t {"play", "My Game.iso", "-x"}},
      {"a 'b c' \"\" d", words_t {"a", "b c", "d"}},
      {"a\\ b c\\\"d", words_t {"a b", "c\"d"}},
      {"a\\nb", words_t {"a\nb"}},
      {"a 'b \"c\" d'", words_t {"a", "b c d"}},  // either quote character ends quoting
      {"run \\", std::nullopt},
      {"run \\x", std::nullopt},
      {"", words_t {}},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(proc::split_command_line(c.line), c.words) << c.line;
    }
  }

}  // namespace

namespace proc_test {

  namespace {
    // Before any test loads an application list, which takes the environment
    // its commands run with.
    [[maybe_unused]] const bool run_marked = (test_support::mark_test_run(), true);
  }  // namespace

  pid_t process_running(const std::string &program, const std::string &argument) {
    for (const auto &entry : proc::detail::list_processes()) {
      if (entry.state == 'Z') {
        continue;
      }
      // A process that ended meanwhile reads as nothing. The program may be
      // named by its path (the host starts what it found on PATH).
      const auto line = test_support::read_proc_file("/proc/" + std::to_string(entry.pid) + "/cmdline").value_or(std::string {});
      const auto end = line.find('\0');
      if (end == std::string::npos || line.substr(end + 1) != argument + '\0') {
        continue;
      }
      const auto first = line.substr(0, end);
      const bool named = first == program || (program.find('/') == std::string::npos && std::filesystem::path(first).filename() == program);
      // The same program run beside this one starts the same commands.
      if (named && test_support::carries_test_run_mark(entry.pid)) {
        return entry.pid;
      }
    }
    return 0;
  }

}  // namespace proc_test
