// Runs a piece of the test in a child as the desktop session's user, as the
// host runs on a desktop: the portal and KWin tell their clients apart by
// the /proc entry of the calling process, which they cannot read of a root
// process.
#pragma once

#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "support/account_reach.h"

namespace session_user {

  inline constexpr uid_t nobody = 65534;

  // A folder the child may write its findings to.
  inline std::string make_output_dir(const std::string &path) {
    std::filesystem::create_directories(path);
    if (geteuid() == 0 && chown(path.c_str(), nobody, nobody) != 0) {
      return {};
    }
    return path;
  }

  // The body's exit code (0..125), or -1 when the child could not change
  // user, died or outlived `bound` (then it is killed).
  inline int run(const std::function<int()> &body, std::chrono::seconds bound = std::chrono::seconds {180}) {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
      if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 || setresuid(nobody, nobody, nobody) != 0)) {
        _exit(126);
      }
      // A change of user leaves the process undumpable, its /proc entry root's.
      prctl(PR_SET_DUMPABLE, 1);
      // Gone with the test program (set after the change of user, which
      // clears it).
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) {
        _exit(125);
      }
      _exit(body());
    }
    if (pid < 0) {
      return -1;
    }
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + bound;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds {20});
    }
    return WIFEXITED(status) && WEXITSTATUS(status) <= 125 ? WEXITSTATUS(status) : -1;
  }

  inline constexpr const char *child_output_variable = "QM_SESSION_CHILD_OUT";

  // Runs the disabled test `test` (its full gtest name) of this program as
  // the session's user in a fresh process, its output folder in
  // QM_SESSION_CHILD_OUT: the desktop tells its clients apart by the
  // program they run, which must be one the session's user can read. A
  // checkout out of that user's reach (under a home folder of mode 0700)
  // runs a copy of this program staged where it can; `why` says why
  // neither could run. The exit code as run() gives it, the body's being
  // the child's.
  inline int run_test(const std::string &test, const std::string &out, std::string &why, std::chrono::seconds bound = std::chrono::seconds {180}) {
    const auto self = test_support::reachable_copy(nobody, nobody, std::filesystem::read_symlink("/proc/self/exe").string(), &why);
    if (self.empty()) {
      return -1;
    }
    return run(
      [&] {
        setenv(child_output_variable, out.c_str(), 1);
        // Client libraries the desktop's protocols load in the child leave
        // allocations a leak check cannot name: in a sanitizer build that
        // would fail the child, not our code. The test program keeps its check.
        for (const char *name : {"LSAN_OPTIONS", "ASAN_OPTIONS"}) {
          const char *value = std::getenv(name);
          setenv(name, (std::string {value != nullptr ? value : ""} + ":detect_leaks=0").c_str(), 1);
        }
        const std::string filter = "--gtest_filter=" + test;
        execl(self.c_str(), self.c_str(), "--gtest_also_run_disabled_tests", filter.c_str(), static_cast<char *>(nullptr));
        return 124;
      },
      bound);
  }

}  // namespace session_user
