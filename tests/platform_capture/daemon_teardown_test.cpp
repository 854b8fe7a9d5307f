// The daemons the capture tests start (PipeWire with WirePlumber, sway, a
// KWin session with its PipeWire) go with a test program that is killed
// outright, as a ctest time-out or a crash ends it: nothing they started
// outlives it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pipewire_producer.h"
#include "support/kwin_session.h"
#include "support/proc_files.h"
#include "support/process.h"
#include "support/self_child.h"
#include "support/skip.h"
#include "sway_session.h"

namespace {

  using namespace std::chrono_literals;

  // Parent and start time (clock ticks since boot) of a process: the start
  // time tells a process from a later one that got its pid.
  struct identity_t {
    pid_t parent = 0;
    char state = 0;
    unsigned long long start = 0;
  };

  std::optional<identity_t> identity(pid_t pid) {
    const auto stat = test_support::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) {
      return std::nullopt;
    }
    // The command name may hold blanks and parentheses: fields follow the last ')'.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) {
      return std::nullopt;
    }
    std::istringstream in {stat->substr(close + 2)};
    identity_t id;
    std::string field;
    in >> id.state >> id.parent;
    // Fields 5 to 21, then the start time (field 22).
    for (int i = 5; i <= 21 && in >> field; ++i) {
    }
    if (!(in >> id.start)) {
      return std::nullopt;
    }
    return id;
  }

  // Every running descendant of `root`, with its start time.
  std::map<pid_t, unsigned long long> descendants(pid_t root) {
    std::map<pid_t, identity_t> all;
    for (const pid_t pid : test_support::proc_numbered_entries()) {
      if (const auto id = identity(pid)) {
        all[pid] = *id;
      }
    }
    std::map<pid_t, unsigned long long> found;
    std::vector<pid_t> parents {root};
    while (!parents.empty()) {
      const pid_t parent = parents.back();
      parents.pop_back();
      for (const auto &[pid, id] : all) {
        if (id.parent == parent && id.state != 'Z' && !found.contains(pid)) {
          found[pid] = id.start;
          parents.push_back(pid);
        }
      }
    }
    return found;
  }

  // The same processes, still running (a zombie has ended).
  std::set<pid_t> still_running(const std::map<pid_t, unsigned long long> &processes) {
    std::set<pid_t> running;
    for (const auto &[pid, start] : processes) {
      const auto id = identity(pid);
      if (id && id->start == start && id->state != 'Z') {
        running.insert(pid);
      }
    }
    return running;
  }

  std::string describe(const std::set<pid_t> &pids) {
    std::string text;
    for (const pid_t pid : pids) {
      auto cmdline = test_support::read_proc_file("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
      for (auto &c : cmdline) {
        c = c == '\0' ? ' ' : c;
      }
      text += std::to_string(pid) + ": " + cmdline + "\n";
    }
    return text;
  }

  // The program killed: it starts every daemon it can, says so in the file
  // its scenario names, and waits to be killed.
  TEST(daemon_teardown, DISABLED_program_that_is_killed) {
    const auto ready_file = test_support::child_scenario();
    if (ready_file.empty()) {
      QM_SKIP_CHILD_ONLY() << "run by daemon_teardown.nothing_outlives_a_killed_test_program";
    }
    std::string started;
    pipewire_test::daemon_t pipewire;
    if (pipewire.problem().empty()) {
      started += "pipewire ";
    }
    wayland_test::sway_session_t sway;
    if (wayland_test::sway_session_t::available() && sway.start()) {
      started += "sway ";
    }
    test_support::kwin_session_t kwin;
    if (test_support::kwin_session_t::unavailable().empty()) {
      test_support::kwin_session_t::options_t options;
      options.companions = {{{"sh", "-c", pipewire_test::daemon_script()}, kwin.runtime_dir() + "/pipewire-0"}};
      if (kwin.start(options)) {
        started += "kwin ";
      }
    }
    std::ofstream {ready_file + ".tmp"} << started;
    std::filesystem::rename(ready_file + ".tmp", ready_file);
    std::this_thread::sleep_for(300s);  // killed long before
  }

  TEST(daemon_teardown, nothing_outlives_a_killed_test_program) {
    test_support::temp_dir_t dir {"teardown"};
    const auto ready_file = dir.path + "/ready";
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    const pid_t child = test_support::spawn_logged({"env", std::string {test_support::child_scenario_variable} + "=" + ready_file, self, "--gtest_also_run_disabled_tests",
                                                    "--gtest_filter=daemon_teardown.DISABLED_program_that_is_killed"},
                                                   dir.path + "/child.log");
    ASSERT_GT(child, 0);
    const auto started_by = std::chrono::steady_clock::now() + 240s;
    int status = 0;
    while (!std::filesystem::exists(ready_file) && std::chrono::steady_clock::now() < started_by && waitpid(child, &status, WNOHANG) == 0) {
      std::this_thread::sleep_for(50ms);
    }
    const auto started = test_support::slurp(ready_file);
    const auto processes = descendants(child);
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    ASSERT_TRUE(std::filesystem::exists(ready_file)) << test_support::slurp(dir.path + "/child.log");
    // Each helper that could run here must have started.
    for (const char *name : {"pipewire", "sway", "kwin"}) {
      if (std::string {name} == "sway" && !wayland_test::sway_session_t::available()) {
        continue;
      }
      if (std::string {name} == "kwin" && !test_support::kwin_session_t::unavailable().empty()) {
        continue;
      }
      EXPECT_NE(started.find(name), std::string::npos) << name << " did not start: " << test_support::slurp(dir.path + "/child.log");
    }
    EXPECT_GE(processes.size(), 3u) << "too few daemons to tell anything";
    const auto end = std::chrono::steady_clock::now() + 30s;
    auto left = still_running(processes);
    while (!left.empty() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(50ms);
      left = still_running(processes);
    }
    EXPECT_TRUE(left.empty()) << "outlived the killed program:\n" << describe(left);
    for (const pid_t pid : left) {
      kill(pid, SIGKILL);
    }
  }

}  // namespace
