// The game-tracking building blocks: the /proc snapshot, path predicates,
// Steam client names, children-first order and the signal controller,
// against this test's own processes.
#include "platform/linux/catalog/steam_lifecycle.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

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
    EXPECT_THROW(lc::still_running(tree, *controller, pid + 100000), std::out_of_range);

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

}  // namespace
