// Teardown of the private capture helper's client against scripted children:
// which signals each kind of child gets and when, EINTR, errno, and a child
// that outlives SIGKILL (through the process-call seam).
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/linux/capture/kms_capture_client.h"

namespace {

  using namespace std::chrono_literals;
  using clock_type = std::chrono::steady_clock;
  using platf::kms_capture::client_t;
  using platf::kms_capture::process_calls_t;

  enum class helper_child_e {
    leaves_on_eof,
    honours_sigterm,  // ignores end-of-file
    ignores_sigterm,
  };

  [[noreturn]] void run_child(int fd, helper_child_e kind) {
    if (kind == helper_child_e::ignores_sigterm) {
      signal(SIGTERM, SIG_IGN);
    }
    const char ready = 'r';
    if (write(fd, &ready, 1) != 1) {
      _exit(2);
    }
    char byte;
    while (read(fd, &byte, 1) > 0) {
    }
    if (kind == helper_child_e::leaves_on_eof) {
      _exit(0);
    }
    for (;;) {
      pause();
    }
  }

  // A forked helper with its socket; the host end goes to the client.
  struct scripted_helper_t {
    int sock = -1;
    pid_t pid = -1;
  };

  scripted_helper_t start_helper(helper_child_e kind) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
      ADD_FAILURE() << "socketpair failed";
      return {};
    }
    const pid_t pid = fork();
    if (pid == 0) {
      close(sv[0]);
      run_child(sv[1], kind);
    }
    close(sv[1]);
    char ready = 0;
    EXPECT_EQ(read(sv[0], &ready, 1), 1) << "the helper did not start";
    return {sv[0], pid};
  }

  // Real process calls, recorded; a SIGKILL can be swallowed to stand in for
  // a child stuck in uninterruptible sleep.
  struct helper_calls_recorder_t {
    struct signal_t {
      int signal;
      clock_type::duration after;
    };

    std::mutex mutex;
    std::condition_variable changed;
    clock_type::time_point start = clock_type::now();
    std::vector<signal_t> signals;
    int waitpid_calls = 0;
    int kill_calls = 0;
    bool swallow_sigkill = false;
    bool interrupt_every_other_waitpid = false;
    bool reaped_by_blocking_wait = false;

    process_calls_t calls() {
      return {
        .waitpid =
          [this](pid_t pid, int *status, int options) {
            {
              std::lock_guard lock {mutex};
              ++waitpid_calls;
              if (interrupt_every_other_waitpid && waitpid_calls % 2 == 1) {
                errno = EINTR;
                return pid_t {-1};
              }
            }
            const pid_t result = ::waitpid(pid, status, options);
            const int saved = errno;
            if (result == pid && (options & WNOHANG) == 0) {
              std::lock_guard lock {mutex};
              reaped_by_blocking_wait = true;
              changed.notify_all();
            }
            errno = saved;
            return result;
          },
        .kill =
          [this](pid_t pid, int signal) {
            {
              std::lock_guard lock {mutex};
              ++kill_calls;
              signals.push_back({signal, clock_type::now() - start});
              if (signal == SIGKILL && swallow_sigkill) {
                return 0;
              }
            }
            return ::kill(pid, signal);
          },
      };
    }
  };

  bool still_ours(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) >= 0;
  }

  struct helper_signal_case_t {
    const char *name;
    helper_child_e child;
    std::vector<int> expected_signals;
  };

  class helper_teardown_test: public ::testing::TestWithParam<helper_signal_case_t> {};

  TEST_P(helper_teardown_test, signals_follow_the_childs_behaviour) {
    const auto &param = GetParam();
    auto helper = start_helper(param.child);
    helper_calls_recorder_t recorder;
    client_t client {helper.sock, helper.pid, recorder.calls()};

    errno = EDOM;
    recorder.start = clock_type::now();
    client.teardown();
    const auto took = clock_type::now() - recorder.start;
    EXPECT_EQ(errno, EDOM);

    EXPECT_EQ(client.sock, -1);
    EXPECT_EQ(client.pid, -1);
    std::vector<int> sent;
    for (const auto &s : recorder.signals) {
      sent.push_back(s.signal);
    }
    EXPECT_EQ(sent, param.expected_signals);
    // Each signal waits for its phase: SIGTERM after 100 ms, SIGKILL after 200.
    for (const auto &s : recorder.signals) {
      EXPECT_GE(s.after, s.signal == SIGTERM ? 100ms : 200ms) << "signal " << s.signal;
    }
    EXPECT_LT(took, 700ms + 2s) << "the teardown must stay bounded";
    EXPECT_FALSE(still_ours(helper.pid)) << "the helper was not reaped";
  }

  INSTANTIATE_TEST_SUITE_P(kinds, helper_teardown_test,
                           ::testing::Values(helper_signal_case_t {"leaves_on_eof", helper_child_e::leaves_on_eof, {}},
                                             helper_signal_case_t {"honours_sigterm", helper_child_e::honours_sigterm, {SIGTERM}},
                                             helper_signal_case_t {"ignores_sigterm", helper_child_e::ignores_sigterm, {SIGTERM, SIGKILL}}),
                           [](const auto &info) { return std::string {info.param.name}; });

  TEST(helper_teardown, a_child_that_outlives_sigkill_is_left_to_the_reaper) {
    auto helper = start_helper(helper_child_e::ignores_sigterm);
    helper_calls_recorder_t recorder;
    recorder.swallow_sigkill = true;
    client_t client {helper.sock, helper.pid, recorder.calls()};

    errno = EDOM;
    recorder.start = clock_type::now();
    client.teardown();
    const auto took = clock_type::now() - recorder.start;
    EXPECT_EQ(errno, EDOM);
    EXPECT_GE(took, 700ms);
    EXPECT_LT(took, 700ms + 2s);

    // The child "wakes up" and dies; the reaper thread collects it.
    ASSERT_EQ(::kill(helper.pid, SIGKILL), 0);
    std::unique_lock lock {recorder.mutex};
    EXPECT_TRUE(recorder.changed.wait_for(lock, 30s, [&] { return recorder.reaped_by_blocking_wait; }));
  }

  extern "C" void note_interrupt(int) {}

  TEST(helper_teardown, interruptions_neither_shorten_the_waits_nor_end_the_teardown) {
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = note_interrupt;  // no SA_RESTART: sleeps and waits see EINTR
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    auto helper = start_helper(helper_child_e::ignores_sigterm);
    helper_calls_recorder_t recorder;
    recorder.interrupt_every_other_waitpid = true;
    client_t client {helper.sock, helper.pid, recorder.calls()};

    std::atomic<bool> done {false};
    const pthread_t target = pthread_self();
    std::thread interrupter {[&] {
      for (int i = 0; i < 2000 && !done; ++i) {
        pthread_kill(target, SIGUSR1);
        std::this_thread::sleep_for(3ms);
      }
    }};
    errno = EDOM;
    recorder.start = clock_type::now();
    client.teardown();
    const int after = errno;
    done = true;
    interrupter.join();
    sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_EQ(after, EDOM);
    ASSERT_EQ(recorder.signals.size(), 2u);
    EXPECT_EQ(recorder.signals[0].signal, SIGTERM);
    EXPECT_GE(recorder.signals[0].after, 100ms);
    EXPECT_EQ(recorder.signals[1].signal, SIGKILL);
    EXPECT_GE(recorder.signals[1].after, 200ms);
    EXPECT_FALSE(still_ours(helper.pid));
  }

  TEST(helper_teardown, a_child_reaped_elsewhere_ends_the_teardown_at_once) {
    auto helper = start_helper(helper_child_e::leaves_on_eof);
    shutdown(helper.sock, SHUT_RDWR);
    int status = 0;
    ASSERT_EQ(::waitpid(helper.pid, &status, 0), helper.pid);

    helper_calls_recorder_t recorder;
    client_t client {helper.sock, helper.pid, recorder.calls()};
    errno = EDOM;
    client.teardown();
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(recorder.waitpid_calls, 1);
    EXPECT_EQ(recorder.kill_calls, 0);
  }

  TEST(helper_teardown, a_second_teardown_makes_no_call) {
    auto helper = start_helper(helper_child_e::leaves_on_eof);
    helper_calls_recorder_t recorder;
    {
      client_t client {helper.sock, helper.pid, recorder.calls()};
      client.teardown();
      const int waits = recorder.waitpid_calls;
      errno = EDOM;
      client.teardown();
      EXPECT_EQ(errno, EDOM);
      EXPECT_EQ(recorder.waitpid_calls, waits);
      EXPECT_EQ(recorder.kill_calls, 0);
    }  // the destructor is a third teardown
    EXPECT_EQ(recorder.kill_calls, 0);

    helper_calls_recorder_t untouched;
    { client_t empty {-1, -1, untouched.calls()}; }
    EXPECT_EQ(untouched.waitpid_calls, 0);
    EXPECT_EQ(untouched.kill_calls, 0);
  }

}  // namespace
