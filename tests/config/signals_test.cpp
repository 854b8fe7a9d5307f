// Termination signals, the shutdown request, the shutdown watchdog and the
// restart after exit. The host is driven from outside where that shows the
// behaviour; the watchdog and the restart run in forked children of this test
// program, with a short watchdog limit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <pthread.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "config/host_child.h"
#include "config/shutdown.h"
#include "foundation/log_file.h"
#include "foundation/mail.h"
#include "support/host_config.h"
#include "support/process.h"

namespace {

  namespace fs = std::filesystem;
  using namespace std::chrono_literals;

  // Set when this program is started again by a restart test: it then only
  // reports what the new image received and ends.
  [[maybe_unused]] const bool restart_probe_ran = [] {
    const char *report = std::getenv("QM_RESTART_PROBE");
    if (!report) {
      return false;
    }
    std::string open_fds;
    for (int fd = 0; fd < 1024; ++fd) {
      if (fcntl(fd, F_GETFD) != -1) {
        open_fds += (open_fds.empty() ? "" : " ") + std::to_string(fd);
      }
    }
    std::ifstream cmdline {"/proc/self/cmdline", std::ios::binary};
    std::string args {std::istreambuf_iterator<char> {cmdline}, {}};
    std::ofstream out {report};
    out << "open: " << open_fds << "\nargs: " << args.substr(args.find('\0') + 1) << "\n";
    out.close();
    _exit(0);
  }();

  using test_support::temp_dir_t;

  struct child_result_t {
    test_host::exit_t exit;
    std::chrono::steady_clock::duration elapsed {};
    std::string out;
    std::string err;
  };

  // Runs body in a forked child with standard output and error in files of
  // dir; the child ends with 42 when body returns. No core dumps.
  child_result_t run_in_child(const std::string &dir, const std::function<void()> &body, std::chrono::seconds limit = 60s) {
    const std::string out_path = dir + "/child.out", err_path = dir + "/child.err";
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(err, 2);
      close(out);
      close(err);
      prctl(PR_SET_DUMPABLE, 0);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      body();
      _exit(42);
    }
    child_result_t r;
    int status = 0;
    bool done = false;
    while (std::chrono::steady_clock::now() - start < limit) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        done = true;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    r.elapsed = std::chrono::steady_clock::now() - start;
    if (!done) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    } else {
      r.exit.exited = true;
      if (WIFEXITED(status)) {
        r.exit.code = WEXITSTATUS(status);
      } else if (WIFSIGNALED(status)) {
        r.exit.signal = WTERMSIG(status);
        r.exit.code = 128 + r.exit.signal;
      }
    }
    r.out = test_host::read_file(out_path);
    r.err = test_host::read_file(err_path);
    return r;
  }

  const std::string forcing_line = "1 seconds passed, yet Quillmere's still running: Forcing shutdown";

}  // namespace

// ---- the host, driven from outside --------------------------------------

TEST(termination_signals, each_signal_ends_the_host_in_order) {
  struct case_t {
    int signal;
    const char *machine_host;  // value of QUILLMERE_MACHINE_HOST, null for none
    const char *line;
    const char *other_line;
  };
  const std::vector<case_t> cases {
    {SIGINT, nullptr, "Interrupt handler called", "Terminate handler called"},
    {SIGTERM, nullptr, "Terminate handler called", "Interrupt handler called"},
    {SIGTERM, "1", "Terminate handler called", "Interrupt handler called"},
    {SIGINT, "1 ", "Interrupt handler called", "Terminate handler called"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string {c.line} + " machine_host=" + (c.machine_host ? c.machine_host : "(unset)"));
    test_support::host_config_dir_t dir {"signals"};
    auto env = dir.env();
    if (c.machine_host) {
      env["QUILLMERE_MACHINE_HOST"] = c.machine_host;
    }
    test_host::child_t host {test_support::quillmere_argv({}), dir.base, env};
    ASSERT_TRUE(host.wait_started("quillmere", 3)) << host.err();
    host.signal(c.signal);
    auto e = host.wait();
    EXPECT_EQ(e.code, 0) << host.err();
    auto all = host.out() + host.err();
    EXPECT_EQ(test_host::count(all, c.line), 1) << all;
    EXPECT_EQ(test_host::count(all, c.other_line), 0) << all;
    EXPECT_EQ(all.find("Forcing shutdown"), std::string::npos) << all;
  }
}

// Only the first signal is taken; a second one stays pending and changes
// nothing.
TEST(termination_signals, a_second_signal_changes_nothing) {
  test_support::host_config_dir_t dir {"signals-twice"};
  test_host::child_t host {test_support::quillmere_argv({}), dir.base, dir.env()};
  ASSERT_TRUE(host.wait_started("quillmere", 3)) << host.err();
  host.signal(SIGINT);
  host.signal(SIGTERM);
  auto e = host.wait();
  EXPECT_EQ(e.code, 0) << host.err();
  auto all = host.out() + host.err();
  EXPECT_EQ(test_host::count(all, "Interrupt handler called"), 1) << all;
  EXPECT_EQ(test_host::count(all, "Terminate handler called"), 0) << all;
}

// ---- the monitor and the shutdown request, in this process ---------------

class signal_monitor: public ::testing::Test {
protected:
  void SetUp() override {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &signals_, &old_mask_), 0);
    mail::process_mail = std::make_shared<safe::mail_raw_t>();
    event_ = mail::process_mail->event<bool>(mail::shutdown);
  }

  void TearDown() override {
    event_.reset();
    mail::process_mail.reset();
    // Drain a wake-up that reached a monitor after it had already ended.
    timespec zero {};
    while (sigtimedwait(&signals_, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  }

  sigset_t signals_ {};
  sigset_t old_mask_ {};
  safe::mail_raw_t::event_t<bool> event_;
};

// A shutdown asked for by the web console or the tray: the monitor is still
// waiting, is woken by stop_signal_monitor and neither arms the watchdog nor
// raises the event a second time.
TEST_F(signal_monitor, request_while_waiting_is_woken_quietly) {
  termination_monitor_t monitor {signals_, *event_, false};
  start_signal_monitor(monitor);

  std::thread console {[] {
    shutdown::request();
  }};
  console.join();
  EXPECT_TRUE(event_->view(10s));
  EXPECT_EQ(event_->raise_count(), 1u);
  EXPECT_EQ(shutdown_exit_code.load(), 0);

  stop_signal_monitor(monitor.thread, monitor.stop_requested, monitor.monitor_exited);
  EXPECT_FALSE(monitor.thread.joinable());
  EXPECT_TRUE(monitor.monitor_exited.load());
  EXPECT_FALSE(monitor.signal_seen.load());
  EXPECT_EQ(event_->raise_count(), 1u);

  // Stopping twice is harmless.
  stop_signal_monitor(monitor.thread, monitor.stop_requested, monitor.monitor_exited);
}

TEST_F(signal_monitor, a_signal_raises_the_event_and_sets_the_trigger) {
  termination_monitor_t monitor {signals_, *event_, false};
  start_signal_monitor(monitor);
  ASSERT_EQ(pthread_kill(monitor.thread.native_handle(), SIGINT), 0);

  EXPECT_TRUE(event_->view(10s));
  for (int i = 0; i < 500 && !monitor.monitor_exited.load(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(monitor.monitor_exited.load());
  EXPECT_TRUE(monitor.signal_seen.load());
  EXPECT_EQ(event_->raise_count(), 1u);
  stop_signal_monitor(monitor.thread, monitor.stop_requested, monitor.monitor_exited);
  EXPECT_FALSE(monitor.thread.joinable());
}

TEST(shutdown_request, without_the_process_mail_ends_the_process_like_ctrl_c) {
  temp_dir_t dir {"request-early"};
  auto r = run_in_child(dir.path, [] {
    mail::process_mail.reset();
    shutdown::request();
  });
  EXPECT_EQ(r.exit.signal, SIGINT) << r.exit.code;
}

// ---- the watchdog ----------------------------------------------------------

TEST(shutdown_deadline, an_expired_watchdog_forces_the_exit) {
  struct case_t {
    const char *name;
    bool machine_host;
    bool by_trigger;  // armed by the signal-seen flag instead of arm()
  };
  const std::vector<case_t> cases {
    {"armed by main", false, false},
    {"armed by a signal", false, true},
    {"machine host, armed by main", true, false},
    {"machine host, armed by a signal", true, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir_t dir {"watchdog"};
    const std::string log_path = dir.path + "/quillmere.log";
    auto r = run_in_child(dir.path, [&] {
      auto guard = logging::init(2, log_path);
      std::atomic<bool> trigger {false};
      shutdown_deadline_t watchdog {&trigger, c.machine_host, 1s};
      if (c.by_trigger) {
        trigger = true;
      } else {
        watchdog.arm();
      }
      // A teardown that hangs.
      std::this_thread::sleep_for(30s);
    });
    ASSERT_TRUE(r.exit.exited);
    EXPECT_GE(r.elapsed, 1s);
    if (c.machine_host) {
      // Silent, but a failure the service manager sees.
      EXPECT_EQ(r.exit.code, 1);
      EXPECT_EQ(r.out.find("Forcing shutdown"), std::string::npos) << r.out;
    } else {
      EXPECT_TRUE(r.exit.signal == SIGTRAP || r.exit.signal == SIGABRT) << r.exit.code;
      EXPECT_EQ(test_host::count(r.out, "Fatal: " + forcing_line), 1) << r.out << r.err;
    }
  }
}

TEST(shutdown_deadline, a_finished_teardown_ends_the_watchdog_quietly) {
  struct case_t {
    const char *name;
    bool arm;
    std::chrono::seconds limit;
    std::chrono::milliseconds before_destruction;
  };
  const std::vector<case_t> cases {
    // Idle longer than the limit: an idle watchdog never fires.
    {"never armed", false, 1s, 2500ms},
    {"armed, teardown done in time", true, 5s, 100ms},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir_t dir {"watchdog-quiet"};
    auto r = run_in_child(dir.path, [&] {
      std::atomic<bool> trigger {false};
      shutdown_deadline_t watchdog {&trigger, false, c.limit};
      if (c.arm) {
        watchdog.arm();
      }
      std::this_thread::sleep_for(c.before_destruction);
    });
    EXPECT_EQ(r.exit.code, 42);
    // The destructor does not wait for the limit.
    EXPECT_LT(r.elapsed, c.before_destruction + c.limit);
    EXPECT_EQ((r.out + r.err).find("Forcing shutdown"), std::string::npos) << r.out << r.err;
  }
}

// A stage that waits on an outside party with limits of its own moves the
// deadline out by them while it runs; once it ends, only the time it took
// stays added, and the host's own stages after it keep what they had left.
TEST(shutdown_deadline, an_outside_wait_moves_the_deadline_by_its_own_bound) {
  struct case_t {
    const char *name;
    std::chrono::milliseconds bound;
    std::chrono::milliseconds waits;  // how long the outside party takes
    bool hangs_after;  // the host's own stages then hang
    std::chrono::milliseconds fired_after;  // at least; zero: never fires
  };
  const std::vector<case_t> cases {
    {"within its bound, past the host's limit", 3000ms, 1500ms, false, 0ms},
    {"within its bound, then the host hangs", 3000ms, 1500ms, true, 2500ms},
    {"past its bound", 1000ms, 30000ms, false, 2000ms},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir_t dir {"watchdog-outside"};
    const std::string log_path = dir.path + "/quillmere.log";
    auto r = run_in_child(dir.path, [&] {
      auto guard = logging::init(2, log_path);
      shutdown_deadline_t watchdog {nullptr, false, 1s};
      watchdog.arm();
      {
        const shutdown_deadline_t::outside_wait_t outside {&watchdog, c.bound};
        std::this_thread::sleep_for(c.waits);
      }
      if (c.hangs_after) {
        std::this_thread::sleep_for(30s);
      }
    });
    if (c.fired_after == 0ms) {
      EXPECT_EQ(r.exit.code, 42) << r.out << r.err;
      EXPECT_EQ((r.out + r.err).find("Forcing shutdown"), std::string::npos) << r.out << r.err;
    } else {
      EXPECT_TRUE(r.exit.signal == SIGTRAP || r.exit.signal == SIGABRT) << r.exit.code;
      EXPECT_GE(r.elapsed, c.fired_after);
      EXPECT_LT(r.elapsed, 25s) << "the wait's bound did not end it";
      EXPECT_NE(r.out.find("seconds passed, yet Quillmere's still running: Forcing shutdown"), std::string::npos) << r.out << r.err;
    }
  }
}

TEST(shutdown_deadline, real_limits) {
  EXPECT_EQ(shutdown_deadline_t::limit_for(false), 10s);
  EXPECT_EQ(shutdown_deadline_t::limit_for(true), 15s);
}

// ---- restart ---------------------------------------------------------------

TEST(restart, starts_the_program_again_with_the_standard_descriptors_only) {
  struct case_t {
    const char *machine_host;
    bool restarts;
  };
  const std::vector<case_t> cases {{nullptr, true}, {"yes", true}, {"1", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.machine_host ? c.machine_host : "(unset)");
    temp_dir_t dir {"restart"};
    const std::string report = dir.path + "/report";
    auto r = run_in_child(dir.path, [&] {
      // Descriptors the new image must not see.
      int extra = open("/dev/null", O_RDONLY);
      dup2(extra, 7);
      dup2(extra, 100);
      static std::string self = fs::read_symlink("/proc/self/exe");
      static std::string word = "again";
      static char *args[] {self.data(), word.data(), nullptr};
      platf::saved_argv = args;
      setenv("QM_RESTART_PROBE", report.c_str(), 1);
      if (c.machine_host) {
        setenv("QUILLMERE_MACHINE_HOST", c.machine_host, 1);
      } else {
        unsetenv("QUILLMERE_MACHINE_HOST");
      }
      mail::process_mail = std::make_shared<safe::mail_raw_t>();
      auto event = mail::process_mail->event<bool>(mail::shutdown);
      shutdown::request_restart();
      // The process ends normally; the exit handler takes over from here.
      std::exit(event->peek() ? 0 : 5);
    });
    EXPECT_EQ(r.exit.code, 0) << r.err;
    if (c.restarts) {
      EXPECT_EQ(test_host::read_file(report), std::string {"open: 0 1 2\nargs: again"} + '\0' + "\n");
    } else {
      EXPECT_FALSE(fs::exists(report));
    }
  }
}
