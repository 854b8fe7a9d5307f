// Whether the application still runs: the launcher rule, the group wait,
// the busy gate, one look at /proc per 100 ms, and the game tree a Steam
// launch is followed by.
#include "proc/proc.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "foundation/log_capture.h"
#include "proc/detail/lifecycle.h"
#include "proc_fixture.h"

namespace {

  using namespace std::chrono_literals;
  using nlohmann::json;
  using proc_test::app_dir_t;
  using proc_test::eventually;
  using proc_test::load_app;
  using proc_test::logged;
  using proc_test::process_running;
  namespace lc = platf::steam::lifecycle;

  // Hands out the snapshot it is given and counts the requests.
  class scripted_provider_t: public lc::process_snapshot_provider {
  public:
    std::optional<lc::process_snapshot> snapshot() override {
      std::lock_guard lock {mutex};
      ++count;
      if (real) {
        return lc::scan_procfs();
      }
      return next;
    }

    std::mutex mutex;
    bool real = false;
    std::optional<lc::process_snapshot> next;
    int count = 0;
  };

  // Installs the provider in the manager's tracker for the test's life.
  struct provider_scope_t {
    std::shared_ptr<scripted_provider_t> provider = std::make_shared<scripted_provider_t>();
    std::shared_ptr<lc::process_snapshot_provider> saved = proc::proc.game_tracker.provider;
    provider_scope_t() {
      proc::proc.game_tracker.provider = provider;
    }
    ~provider_scope_t() {
      proc::proc.game_tracker.provider = saved;
    }
    void set(std::optional<lc::process_snapshot> snapshot) {
      std::lock_guard lock {provider->mutex};
      provider->next = std::move(snapshot);
    }
    int count() {
      std::lock_guard lock {provider->mutex};
      return provider->count;
    }
  };

  lc::process_info_t process(std::uint64_t pid, std::uint64_t parent, std::filesystem::path exe, std::uint64_t start = 1) {
    lc::process_info_t info;
    info.pid = pid;
    info.parent_pid = parent;
    info.exe = std::move(exe);
    info.start_time = start;
    return info;
  }

  lc::process_snapshot snapshot_of(std::initializer_list<lc::process_info_t> processes, bool complete = true) {
    lc::process_snapshot snapshot;
    snapshot.complete = complete;
    for (const auto &info : processes) {
      snapshot.processes[info.pid] = info;
    }
    return snapshot;
  }

  TEST(Tracking, OneLookPerHundredMilliseconds) {
    app_dir_t dir {"proc-looks"};
    provider_scope_t scope;
    scope.provider->real = true;
    auto app = load_app(dir, {{"cmd", "sleep 635"}, {"auto-detach", false}});
    ASSERT_EQ(proc::proc.launch_app(app, nullptr), 0);
    const int before = scope.count();
    const auto started = std::chrono::steady_clock::now();
    // Many calls, however long they take on a loaded machine: the looks
    // are bounded by the time they spanned, not by their number.
    for (int calls = 0; calls < 200 || std::chrono::steady_clock::now() - started < 250ms; ++calls) {
      EXPECT_GT(proc::proc.running(), 0);
    }
    const auto spanned = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    const int looks = scope.count() - before;
    EXPECT_GE(looks, 1);
    EXPECT_LE(looks, static_cast<int>(spanned / 100ms) + 2) << "between looks running() reads no /proc (" << spanned.count() << " ms)";
  }

  // A game tree appears from the install folder, is followed (merged, kept
  // through an incomplete snapshot), and its end leaves the stream running
  // as a detached one.
  TEST(Tracking, ASteamGameTreeIsFollowed) {
    app_dir_t dir {"proc-steam"};
    provider_scope_t scope;
    const auto game = dir.dir / "game";
    std::filesystem::create_directories(game / "bin");
    scope.set(snapshot_of({process(1, 0, "/sbin/init")}));
    auto app = load_app(dir, {{"cmd", "true"}, {"steam-id", "570"}, {"steam-install-dir", game.string()}, {"auto-detach", false}});
    test_support::log_capture_t logs {0, "proc-log"};
    ASSERT_EQ(proc::proc.launch_app(app, nullptr), 0);
    const auto id = proc::detail::id_number(app.id);
    EXPECT_TRUE(proc::proc.tracking_pending);
    const auto look = [&](std::optional<lc::process_snapshot> snapshot) {
      scope.set(std::move(snapshot));
      std::this_thread::sleep_for(110ms);
      return proc::proc.running();
    };

    EXPECT_EQ(look(snapshot_of({process(1, 0, "/sbin/init"), process(40, 1, "/usr/bin/steam")})), id) << "Steam itself is no evidence";
    EXPECT_FALSE(proc::proc.tracking_associated);
    EXPECT_EQ(look(snapshot_of({process(1, 0, "/sbin/init"), process(50, 1, game / "bin/game"), process(51, 50, "/usr/bin/helper")})), id);
    EXPECT_TRUE(proc::proc.tracking_associated);
    EXPECT_EQ(proc::proc.game_tracker.tree.root_pid, 50u);
    EXPECT_EQ(proc::proc.game_tracker.tree.processes.size(), 2u);

    // A reused pid replaces its record; a child of a tracked one joins.
    EXPECT_EQ(look(snapshot_of({process(1, 0, "/sbin/init"), process(50, 1, game / "bin/game"), process(51, 50, game / "bin/x", 9),
                                process(52, 51, "/usr/bin/worker")})),
              id);
    EXPECT_EQ(proc::proc.game_tracker.tree.processes.at(51).start_time, 9u);
    EXPECT_TRUE(proc::proc.game_tracker.tree.processes.contains(52));

    // Nothing of the tree visible, but the snapshot is incomplete: kept.
    EXPECT_EQ(look(snapshot_of({process(1, 0, "/sbin/init")}, false)), id);
    EXPECT_TRUE(proc::proc.tracking_associated);
    EXPECT_EQ(look(std::nullopt), id) << "an unavailable snapshot does not end the following";
    EXPECT_TRUE(proc::proc.tracking_associated);

    // The game has gone: the window is over, so the stream stays detached.
    proc::proc.tracking_deadline = std::chrono::steady_clock::now() - 1s;
    EXPECT_EQ(look(snapshot_of({process(1, 0, "/sbin/init")})), id);
    EXPECT_FALSE(proc::proc.tracking_pending);
    EXPECT_TRUE(proc::proc.placebo);
    EXPECT_EQ(proc::proc.running(), id);
    logs.stop();
    const auto lines = logs.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string &line) {
                return line.find("Steam app 570 associated with 2 tracked process(es).") != std::string::npos;
              }),
              1);
    EXPECT_TRUE(logged(lines, "Steam app 570 process tree remained untrackable after the 15 second launch window; retaining detached streaming behavior."));
  }

  TEST(Tracking, NoEvidenceWithinTheWindowLeavesItDetached) {
    app_dir_t dir {"proc-untracked"};
    provider_scope_t scope;
    scope.set(snapshot_of({process(1, 0, "/sbin/init")}));
    auto app = load_app(dir, {{"cmd", "true"}, {"lutris-id", "7"}, {"lutris-directory", dir.dir.string()}, {"auto-detach", false}});
    ASSERT_EQ(proc::proc.launch_app(app, nullptr), 0);
    const auto id = proc::detail::id_number(app.id);
    scope.set(snapshot_of({process(1, 0, "/sbin/init"), process(60, 1, "/usr/bin/other")}));
    test_support::log_capture_t logs {0, "proc-log"};
    EXPECT_EQ(proc::proc.running(), id);
    proc::proc.tracking_deadline = std::chrono::steady_clock::now() - 1s;
    std::this_thread::sleep_for(110ms);
    EXPECT_EQ(proc::proc.running(), id);
    EXPECT_EQ(proc::proc.running(), id);
    logs.stop();
    const auto lines = logs.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string &line) {
                return line.find("Lutris app 7 process tree remained untrackable") != std::string::npos;
              }),
              1);
    EXPECT_TRUE(proc::proc.placebo);
  }

  // A real Steam entry whose command starts the game script in the
  // background and exits: the game is found and ended with TERM alone.
  TEST(Tracking, ARealGameTreeIsEndedChildrenFirst) {
    app_dir_t dir {"proc-game"};
    const auto game = dir.dir / "game";
    // No command substitution: its subshell would count as a game process
    // when a look catches it.
    proc_test::write_file(game / "run.sh", "cd '" + game.string() + "'\nexec sleep 636\n");
    auto app = load_app(dir, {{"cmd", "sh -c \"sh " + (game / "run.sh").string() + " & exit 0\""},
                              {"steam-id", "570"},
                              {"steam-install-dir", game.string()},
                              {"exit-timeout", 5},
                              {"auto-detach", false}});
    test_support::log_capture_t logs {0, "proc-log"};
    ASSERT_EQ(proc::proc.launch_app(app, nullptr), 0);
    const auto id = proc::detail::id_number(app.id);
    ASSERT_TRUE(eventually([&] { return proc::proc.running() == id && proc::proc.tracking_associated && process_running("sleep", "636") > 0; }));
    EXPECT_EQ(proc::proc.game_tracker.tree.processes.size(), 1u);
    const auto started = std::chrono::steady_clock::now();
    proc::proc.terminate(false, false, false, false);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "TERM was enough; no grace period was waited for";
    EXPECT_EQ(process_running("sleep", "636"), 0);
    // The sink writes on its own thread: wait for the lines, not a moment.
    EXPECT_TRUE(test_support::wait_logged(logs, "Steam app 570 associated with 1 tracked process(es).")) << logs.out();
    EXPECT_TRUE(test_support::wait_logged(logs, "Steam tracked tree termination requested: TERM=1, KILL=0, skipped=0, complete=yes"))
      << logs.out();
    logs.stop();
  }

  // The launcher rule: an exit within 5 s keeps the stream as a detached
  // command; a later one ends the application.
  TEST(Tracking, TheLauncherRule) {
    struct launcher_case_t {
      std::chrono::seconds age;
      std::int32_t result_is_id;
      const char *line;
    };
    const launcher_case_t cases[] = {
      {2s, 1, "App exited with code [1] within 5 seconds of launch. Treating the app as a detached command."},
      {6s, 0, "[running] _process.running() is false; calling terminate(). App exited with code [1] for app 'Game'"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.age.count());
      app_dir_t dir {"proc-launcher"};
      auto app = load_app(dir, {{"cmd", "sh -c \"exit 1\""}, {"auto-detach", true}});
      test_support::log_capture_t logs {0, "proc-log"};
      ASSERT_EQ(proc::proc.launch_app(app, nullptr), 0);
      const auto id = proc::detail::id_number(app.id);
      std::this_thread::sleep_for(300ms);  // the command has exited by then
      {
        std::lock_guard lock {proc::proc_mutex};
        proc::proc.launch_time = std::chrono::steady_clock::now() - c.age;
      }
      // The first look reaps the command through the group wait (wait-all
      // is on by default) and still counts it; the next one decides.
      EXPECT_EQ(proc::proc.running(), id);
      const auto result = proc::proc.running();
      logs.stop();
      EXPECT_EQ(result, c.result_is_id ? id : 0);
      EXPECT_TRUE(logged(logs.lines(), c.line));
      EXPECT_EQ(proc::proc.running(), c.result_is_id ? id : 0) << "a later call answers the same";
    }
  }

  // While a stream teardown holds the gate, the exit is left to it.
  TEST(Tracking, ABusyGateDefersTheEnd) {
    app_dir_t dir {"proc-gate"};
    std::mutex gate;
    proc::set_lifecycle_gate(&gate);
    auto app = load_app(dir, {{"cmd", "true"}, {"auto-detach", false}});
    test_support::log_capture_t logs {0, "proc-log"};
    ASSERT_EQ(proc::proc.launch_app(app, nullptr), 0);
    std::this_thread::sleep_for(300ms);
    EXPECT_GT(proc::proc.running(), 0);  // the group wait reaps the command first
    std::promise<void> held;
    std::promise<void> release;
    std::thread owner {[&] {
      std::lock_guard lock {gate};
      held.set_value();
      release.get_future().wait();
    }};
    held.get_future().wait();
    EXPECT_EQ(proc::proc.running(), 0);
    logs.stop();
    EXPECT_TRUE(logged(logs.lines(), "[running] App exited but stream teardown is already in flight; deferring cleanup to the gate owner."));
    EXPECT_GT(proc::proc.running_app_id.load(), 0) << "nothing was ended by this call";
    release.set_value();
    owner.join();
    EXPECT_EQ(proc::proc.running(), 0);
    EXPECT_EQ(proc::proc.running_app_id.load(), -1);
    proc::set_lifecycle_gate(nullptr);
  }

}  // namespace
