// The game-tracking building blocks: the /proc snapshot, path predicates,
// Steam client names, children-first order and the signal controller,
// against this test's own processes.
#include "platform/linux/catalog/steam_lifecycle.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include "support/skip.h"

namespace {

  namespace lc = platf::steam::lifecycle;
  using namespace std::chrono_literals;

  // A child that sleeps until it is killed; reaped by the destructor.
  struct sleeper_t {
    pid_t pid = -1;
    sleeper_t() {
      pid = ::fork();
      if (pid == 0) {
        ::execlp("sleep", "sleep", "631", static_cast<char *>(nullptr));
        ::_exit(127);
      }
    }
    ~sleeper_t() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
      }
    }
  };

  TEST(SteamLifecycle, SnapshotHoldsThisProcessWithItsArguments) {
    sleeper_t child;
    // Until the child has run exec its command line is this program's.
    std::optional<lc::process_snapshot> snapshot;
    for (int i = 0; i < 200; ++i) {
      snapshot = lc::scan_procfs();
      ASSERT_TRUE(snapshot);
      auto it = snapshot->processes.find(static_cast<std::uint64_t>(child.pid));
      if (it != snapshot->processes.end() && it->second.argv == std::vector<std::string> {"sleep", "631"}) {
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    const auto &me = snapshot->processes.at(static_cast<std::uint64_t>(::getpid()));
    EXPECT_EQ(me.parent_pid, static_cast<std::uint64_t>(::getppid()));
    EXPECT_NE(me.start_time, 0u);
    EXPECT_EQ(me.exe, std::filesystem::read_symlink("/proc/self/exe"));
    EXPECT_EQ(me.cwd, std::filesystem::current_path());
    const auto &sleeping = snapshot->processes.at(static_cast<std::uint64_t>(child.pid));
    EXPECT_EQ(sleeping.argv, (std::vector<std::string> {"sleep", "631"}));
    EXPECT_EQ(sleeping.parent_pid, static_cast<std::uint64_t>(::getpid()));
    const auto stat = lc::read_proc_stat(static_cast<std::uint64_t>(child.pid));
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->second, sleeping.start_time);
  }

  TEST(SteamLifecycle, PathsAndSteamNames) {
    const auto base = std::filesystem::temp_directory_path() / ("lc-paths-" + std::to_string(::getpid()));
    std::filesystem::create_directories(base / "real/bin");
    std::filesystem::create_directory_symlink(base / "real", base / "link");
    struct within_case_t {
      std::filesystem::path candidate;
      std::filesystem::path directory;
      bool inside;
    };
    const within_case_t cases[] = {
      {"/games/a/bin/x", "/games/a", true},
      {"/games/ab", "/games/a", false},
      {"/games/a", "/games/a", true},
      {"/games/a", "/games/a/", true},
      {"/games", "/games/a", false},
      {"", "/games/a", false},
      {"/games/a", "", false},
      {"/games/a/../b/x", "/games/a", false},
      {base / "real/bin", base / "link", true},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(lc::path_within(c.candidate, c.directory), c.inside) << c.candidate << " in " << c.directory;
    }
    lc::process_info_t info;
    info.argv = {"wine", (base / "link/bin/game.exe").string()};
    EXPECT_TRUE(info.argv_within(base / "real"));
    info.argv.clear();
    EXPECT_FALSE(info.argv_within(base / "real"));

    for (const char *name : {"steam", "/x/y/STEAMWEBHELPER", "steam.exe", "steam-runtime-sniper", "/usr/lib/steam-launch-wrapper"}) {
      EXPECT_TRUE(lc::is_steam_client_process(name)) << name;
    }
    for (const char *name : {"steam.sh", "steamapps", "/steam/game", ""}) {
      EXPECT_FALSE(lc::is_steam_client_process(name)) << name;
    }
    std::filesystem::remove_all(base);
  }

  TEST(SteamLifecycle, ChildrenFirstOrder) {
    lc::tracked_tree_t tree;
    const auto add = [&](std::uint64_t pid, std::uint64_t parent) {
      tree.processes[pid] = lc::process_info_t {pid, parent, {}, {}, {}, 1};
    };
    add(100, 1);
    add(200, 100);
    add(300, 200);
    add(10, 1);
    add(20, 1);
    // A cycle of parent links ends the walk.
    add(500, 501);
    add(501, 500);
    std::vector<std::uint64_t> chain {100, 200, 300};
    lc::sort_children_first(chain, tree);
    EXPECT_EQ(chain, (std::vector<std::uint64_t> {300, 200, 100}));
    std::vector<std::uint64_t> roots {10, 20, 999};
    lc::sort_children_first(roots, tree);
    EXPECT_EQ(roots, (std::vector<std::uint64_t> {999, 20, 10}));
    std::vector<std::uint64_t> cycle {500, 501};
    lc::sort_children_first(cycle, tree);
    EXPECT_EQ(cycle.size(), 2u);
  }

  TEST(SteamLifecycle, ControllerKnowsTheSameProcessAndItsEnd) {
    auto controller = lc::make_native_controller();
    auto child = std::make_unique<sleeper_t>();
    const auto pid = static_cast<std::uint64_t>(child->pid);
    const auto stat = lc::read_proc_stat(pid);
    ASSERT_TRUE(stat);
    lc::tracked_tree_t tree;
    tree.processes[pid] = lc::process_info_t {pid, 0, {}, {}, {}, stat->second};
    EXPECT_TRUE(lc::still_running(tree, *controller, pid));
    auto reused = tree;
    reused.processes[pid].start_time += 1;
    EXPECT_FALSE(lc::still_running(reused, *controller, pid)) << "another start time is another process";
    EXPECT_FALSE(lc::still_running(tree, *controller, pid + 100000)) << "a pid outside the tree is not running";

    // Killed but not reaped yet: it has ended all the same.
    ASSERT_TRUE(controller->signal(pid, true));
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      gone = !controller->exists(pid);
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone);
    child.reset();
    EXPECT_TRUE(controller->same_process(pid, lc::process_info_t {pid, 0, {}, {}, {}, 0})) << "start time 0 compares equal";
    EXPECT_FALSE(controller->same_process(pid, tree.processes[pid]));
    EXPECT_TRUE(controller->exists(1)) << "another user's or our own init";

    const auto before = std::chrono::steady_clock::now();
    controller->sleep_ms(-5);
    controller->sleep_ms(0);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 20ms);
    controller->sleep_ms(25);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 25ms);
  }

  TEST(SteamLifecycle, TrackerResetKeepsItsProvider) {
    lc::game_tracker_t fresh;
    ASSERT_TRUE(fresh.provider);
    auto provider = lc::make_procfs_provider();
    lc::game_tracker_t tracker {provider};
    tracker.started = true;
    tracker.install_dir = "/games/a";
    tracker.baseline.complete = false;
    tracker.baseline.processes[1] = {};
    tracker.tree.root_pid = 7;
    tracker.excluded_pids = {3};
    tracker.reset();
    EXPECT_EQ(tracker.provider, provider);
    EXPECT_FALSE(tracker.started);
    EXPECT_TRUE(tracker.install_dir.empty());
    EXPECT_TRUE(tracker.baseline.complete);
    EXPECT_TRUE(tracker.baseline.processes.empty());
    EXPECT_EQ(tracker.tree.root_pid, 0u);
    EXPECT_TRUE(tracker.excluded_pids.empty());
  }

  // A copy of sleep started from <tmp>/games/a/bin/ whose child is another
  // copy: the game's tree as the tracker sees it.
  TEST(SteamLifecycle, RealGameTreeIsFoundOrderedAndEnded) {
    const auto base = std::filesystem::temp_directory_path() / ("lc-game-" + std::to_string(::getpid()));
    const auto bin = base / "games/a/bin";
    std::filesystem::create_directories(bin);
    const auto sleep_path = std::filesystem::path {"/bin/sleep"};
    std::filesystem::copy_file(std::filesystem::canonical(sleep_path), bin / "game");
    std::filesystem::permissions(bin / "game", std::filesystem::perms::owner_all);
    const std::string script = "'" + (bin / "game").string() + "' 632 & exec '" + (bin / "game").string() + "' 633";
    const pid_t parent = ::fork();
    if (parent == 0) {
      if (::chdir(bin.c_str()) != 0) {
        ::_exit(126);
      }
      ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char *>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(parent, 0);
    // Wait until both copies run (the parent has run exec, the child exists).
    std::optional<lc::process_snapshot> snapshot;
    std::uint64_t child = 0;
    for (int i = 0; i < 500 && child == 0; ++i) {
      snapshot = lc::scan_procfs();
      ASSERT_TRUE(snapshot);
      const auto me = snapshot->processes.find(static_cast<std::uint64_t>(parent));
      if (me != snapshot->processes.end() && me->second.argv == std::vector<std::string> {(bin / "game").string(), "633"}) {
        for (const auto &[pid, info] : snapshot->processes) {
          if (info.parent_pid == static_cast<std::uint64_t>(parent) && info.argv.size() == 2 && info.argv[1] == "632") {
            child = pid;
          }
        }
      }
      if (child == 0) {
        std::this_thread::sleep_for(10ms);
      }
    }
    ASSERT_NE(child, 0u) << "the game and its child did not start";
    lc::tracked_tree_t tree;
    tree.install_dir = lc::normalize_path(base / "games/a");
    for (const auto pid : {static_cast<std::uint64_t>(parent), child}) {
      const auto &info = snapshot->processes.at(pid);
      EXPECT_EQ(info.exe, bin / "game");
      EXPECT_EQ(info.cwd, bin);
      EXPECT_NE(info.start_time, 0u);
      EXPECT_TRUE(lc::path_within(info.exe, tree.install_dir));
      EXPECT_TRUE(info.argv_within(tree.install_dir));
      EXPECT_FALSE(lc::is_steam_client_process(info.exe.string()));
      tree.processes[pid] = info;
    }
    std::vector<std::uint64_t> order {static_cast<std::uint64_t>(parent), child};
    lc::sort_children_first(order, tree);
    EXPECT_EQ(order, (std::vector<std::uint64_t> {child, static_cast<std::uint64_t>(parent)}));

    // A record with another start time is another process: left alone.
    auto controller = lc::make_native_controller();
    auto reused = tree.processes.at(child);
    reused.start_time += 1;
    EXPECT_FALSE(controller->signal_tracked(child, reused, false));
    EXPECT_TRUE(lc::still_running(tree, *controller, child));
    EXPECT_FALSE(lc::still_running(tree, *controller, 999999999)) << "a pid outside the tree";

    for (const auto pid : order) {
      EXPECT_TRUE(controller->signal_tracked(pid, tree.processes.at(pid), false));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(parent, &status, 0), parent);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
      gone = !lc::still_running(tree, *controller, child);
      if (!gone) {
        std::this_thread::sleep_for(10ms);
      }
    }
    EXPECT_TRUE(gone);
    EXPECT_FALSE(controller->signal_tracked(static_cast<std::uint64_t>(parent), tree.processes.at(static_cast<std::uint64_t>(parent)), true))
      << "an ended process is not signalled";
    std::filesystem::remove_all(base);
  }

  TEST(SteamLifecycle, OtherUsersProcessesAreAbsent) {
    if (::getuid() != 0) {
      QM_SKIP_MACHINE() << "starting a process as another user needs root";
    }
    const pid_t other = ::fork();
    if (other == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
        ::_exit(126);
      }
      ::execlp("sleep", "sleep", "634", static_cast<char *>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(other, 0);
    bool switched = false;
    for (int i = 0; i < 500 && !switched; ++i) {
      struct stat st {};
      switched = ::stat(("/proc/" + std::to_string(other)).c_str(), &st) == 0 && st.st_uid == 65534;
      if (!switched) {
        std::this_thread::sleep_for(10ms);
      }
    }
    const auto snapshot = lc::scan_procfs();
    ::kill(other, SIGKILL);
    int status = 0;
    ::waitpid(other, &status, 0);
    ASSERT_TRUE(switched);
    ASSERT_TRUE(snapshot);
    EXPECT_FALSE(snapshot->processes.contains(static_cast<std::uint64_t>(other)));
    EXPECT_TRUE(snapshot->processes.contains(static_cast<std::uint64_t>(::getpid())));
  }

  void lc_ignore_usr1(int) {}

  TEST(SteamLifecycle, SleepOutlastsSignalsAndOddNamesParse) {
    struct sigaction action {};
    struct sigaction old {};
    action.sa_handler = lc_ignore_usr1;  // no SA_RESTART: nanosleep is interrupted
    ::sigaction(SIGUSR1, &action, &old);
    auto controller = lc::make_native_controller();
    const pthread_t sleeper = ::pthread_self();
    std::atomic<bool> done {false};
    std::thread poker {[&] {
      for (int i = 0; i < 400 && !done; ++i) {
        ::pthread_kill(sleeper, SIGUSR1);
        std::this_thread::sleep_for(5ms);
      }
    }};
    const auto before = std::chrono::steady_clock::now();
    controller->sleep_ms(200);
    const auto slept = std::chrono::steady_clock::now() - before;
    done = true;
    poker.join();
    ::sigaction(SIGUSR1, &old, nullptr);
    EXPECT_GE(slept, 200ms);

    // A command name holding ")" and blanks: the stat line is read from its
    // last ")".
    const pid_t child = ::fork();
    if (child == 0) {
      ::prctl(PR_SET_NAME, "a) b 1 (c", 0, 0, 0);
      ::pause();
      ::_exit(0);
    }
    ASSERT_GT(child, 0);
    bool renamed = false;
    for (int i = 0; i < 500 && !renamed; ++i) {
      std::ifstream comm {"/proc/" + std::to_string(child) + "/comm"};
      std::string name;
      std::getline(comm, name);
      renamed = name == "a) b 1 (c";
      if (!renamed) {
        std::this_thread::sleep_for(10ms);
      }
    }
    const auto stat = lc::read_proc_stat(static_cast<std::uint64_t>(child));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(renamed);
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->first, static_cast<std::uint64_t>(::getpid()));
    EXPECT_NE(stat->second, 0u);
  }


}  // namespace
