// The layer's log lines, and the debugger trap: an error stops a traced
// process with SIGTRAP, an untraced one runs on; warnings never stop.
#include "wavelet/vantile_log.h"

#include <gtest/gtest.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

namespace {

  TEST(wavelet_log, prefixes) {
    testing::internal::CaptureStderr();
    Util::log_warn("w %d", 1);
    Util::log_info("i %s", "x");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[WARN]: w 1\n[INFO]: i x\n");
  }

  // The child: one error or one warning line, then a normal end.
  TEST(wavelet_log, DISABLED_child) {
    const char *what = std::getenv("VANTILE_LOG_CHILD");
    ASSERT_NE(what, nullptr);
    if (std::string(what) == "error") {
      Util::log_error("layer error");
    } else {
      Util::log_warn("layer warning");
    }
  }

  // Runs the child program fresh (the tracer state is read once per
  // process), traced by this process when asked; returns the signal that
  // stopped it after its start, 0 when it ended normally, -1 otherwise.
  int stop_signal_of_child(bool traced, const char *what) {
    const pid_t pid = fork();
    if (pid == 0) {
      if (traced) {
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        // LeakSanitizer cannot run under a tracer and fails the exit of a
        // traced process: its leak check stays with the untraced runs.
        const char *asan = std::getenv("ASAN_OPTIONS");
        setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":detect_leaks=0").c_str(), 1);
      }
      setenv("VANTILE_LOG_CHILD", what, 1);
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      execl("/proc/self/exe", "wavelet_test", "--gtest_also_run_disabled_tests", "--gtest_filter=wavelet_log.DISABLED_child", nullptr);
      _exit(127);
    }
    int status = 0;
    bool exec_stop_seen = !traced;
    for (int rounds = 0; rounds < 16; ++rounds) {
      if (waitpid(pid, &status, 0) != pid) {
        return -1;
      }
      if (!WIFSTOPPED(status)) {
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
      }
      const int sig = WSTOPSIG(status);
      if (sig == SIGTRAP && !exec_stop_seen) {
        // The stop at exec of a traced child.
        exec_stop_seen = true;
        ptrace(PTRACE_CONT, pid, nullptr, nullptr);
        continue;
      }
      if (sig == SIGTRAP) {
        kill(pid, SIGKILL);
        ptrace(PTRACE_CONT, pid, nullptr, nullptr);
        waitpid(pid, &status, 0);
        return SIGTRAP;
      }
      ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void *>(static_cast<long>(sig)));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }

  TEST(wavelet_log, error_traps_only_under_a_tracer) {
    EXPECT_EQ(stop_signal_of_child(false, "error"), 0);
    EXPECT_EQ(stop_signal_of_child(true, "error"), SIGTRAP);
    EXPECT_EQ(stop_signal_of_child(true, "warning"), 0);
  }

}  // namespace
