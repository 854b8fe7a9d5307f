// The application supervisor run as the unit runs it: its standard input a
// pipe whose write end the test holds, its program real shell commands.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "broker_fixture.h"
#include "support/process.h"

namespace {

  using clock_type = std::chrono::steady_clock;

  // The supervisor with `input` as its standard input; output to `log`.
  pid_t start_supervisor(const std::vector<std::string> &args, int input, const std::string &log = "/dev/null") {
    std::vector<std::string> argv {QUILLMERE_APP_SUPERVISOR};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || ::dup2(input, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) {
        ::_exit(99);
      }
      ::close_range(3, ~0u, 0);
      std::vector<char *> pointers;
      for (auto &a : argv) {
        pointers.push_back(a.data());
      }
      pointers.push_back(nullptr);
      ::execv(pointers[0], pointers.data());
      ::_exit(98);
    }
    return pid;
  }

  // Exit status (128 + signal when killed); -1 when it did not end in time.
  int wait_status(pid_t pid, std::chrono::seconds bound = std::chrono::seconds {30}) {
    const auto deadline = clock_type::now() + bound;
    while (clock_type::now() < deadline) {
      int status = 0;
      const pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid) {
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds {10});
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }

  bool exists(const std::string &path) {
    return ::access(path.c_str(), F_OK) == 0;
  }

  pid_t read_pid(const std::string &path) {
    const auto text = test_support::slurp(path);
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
  }

  // A control pipe whose write end stays with the test.
  struct control_t {
    int read_end = -1;
    int write_end = -1;
    control_t() {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) == 0) {
        read_end = fds[0];
        write_end = fds[1];
      }
    }
    ~control_t() {
      close_write();
      if (read_end >= 0) {
        ::close(read_end);
      }
    }
    void close_write() {
      if (write_end >= 0) {
        ::close(write_end);
        write_end = -1;
      }
    }
  };

  struct exit_case_t {
    const char *name;
    std::vector<std::string> args;
    int expected;
  };

  TEST(app_supervisor, exit_status_follows_the_program_and_the_command_line) {
    std::vector<std::string> too_many {"--", "/bin/true"};
    too_many.resize(2 + 64, "x");
    const std::vector<exit_case_t> cases {
      {"exit code passed on", {"--", "/bin/sh", "-c", "exit 3"}, 3},
      {"success", {"--", "/bin/true"}, 0},
      {"killed by a signal", {"--", "/bin/sh", "-c", "kill -9 $$"}, 137},
      {"program missing", {"--", "/nonexistent/program"}, 127},
      {"program not executable", {"--", "/etc/passwd"}, 126},
      {"relative program", {"--", "sh", "-c", "exit 0"}, 2},
      {"no separator", {"/bin/true"}, 2},
      {"wrong separator", {"-x", "/bin/true"}, 2},
      {"no program", {"--"}, 2},
      {"65 strings", too_many, 2},
      {"string of 65536 bytes", {"--", "/bin/echo", std::string(65536, 'a')}, 2},
    };
    for (const auto &c : cases) {
      control_t control;
      const pid_t pid = start_supervisor(c.args, control.read_end);
      EXPECT_EQ(wait_status(pid), c.expected) << c.name;
    }
    // 64 strings is the limit, not a fault.
    std::vector<std::string> sixty_four {"--", "/bin/true"};
    sixty_four.resize(1 + 64, "x");
    control_t control;
    EXPECT_EQ(wait_status(start_supervisor(sixty_four, control.read_end)), 0);
  }

  TEST(app_supervisor, standard_input_must_be_a_read_only_pipe) {
    test_support::temp_dir_t dir {"supervisor-input"};
    const std::string marker = dir.path + "/ran";
    const std::vector<std::string> args {"--", "/usr/bin/touch", marker};

    const int file = ::open((dir.path + "/input").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(wait_status(start_supervisor(args, file)), 126) << "regular file";
    ::close(file);

    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(wait_status(start_supervisor(args, slave)), 126) << "terminal";
    ::close(master);
    ::close(slave);

    control_t control;
    EXPECT_EQ(wait_status(start_supervisor(args, control.write_end)), 126) << "write end of a pipe";
    EXPECT_FALSE(exists(marker));
  }

  TEST(app_supervisor, closed_control_pipe_before_the_start_never_runs_the_program) {
    test_support::temp_dir_t dir {"supervisor-early"};
    control_t control;
    control.close_write();
    const auto marker = dir.path + "/ran";
    EXPECT_EQ(wait_status(start_supervisor({"--", "/usr/bin/touch", marker}, control.read_end)), 143);
    EXPECT_FALSE(exists(marker));
  }

  TEST(app_supervisor, closing_the_control_pipe_ends_the_group_with_143) {
    test_support::temp_dir_t dir {"supervisor-stop"};
    const auto pid_file = dir.path + "/pid";
    control_t control;
    const pid_t pid = start_supervisor({"--", "/bin/sh", "-c", "echo $$ > " + pid_file + "; exec sleep 100"},
                                       control.read_end);
    ASSERT_TRUE(broker_test::wait_until([&] { return read_pid(pid_file) > 0; }));
    const pid_t app = read_pid(pid_file);
    EXPECT_EQ(::getpgid(app), app) << "the program leads its own group";
    control.close_write();
    EXPECT_EQ(wait_status(pid), 143);
    EXPECT_NE(::kill(app, 0), 0) << "the application is gone";
  }

  TEST(app_supervisor, a_pipe_that_closes_after_three_seconds_stops_after_three_seconds) {
    // sleep 3 | quillmere-app-supervisor -- /bin/sh -c 'exec sleep 100'
    control_t control;
    const pid_t writer = ::fork();
    if (writer == 0) {
      ::dup2(control.write_end, 1);
      ::execl("/bin/sleep", "sleep", "3", static_cast<char *>(nullptr));
      ::_exit(98);
    }
    control.close_write();
    const auto start = clock_type::now();
    const pid_t pid = start_supervisor({"--", "/bin/sh", "-c", "exec sleep 100"}, control.read_end);
    EXPECT_EQ(wait_status(pid), 143);
    EXPECT_GE(clock_type::now() - start, std::chrono::milliseconds {2900});
    ::waitpid(writer, nullptr, 0);
  }

  TEST(app_supervisor, a_byte_on_the_control_pipe_is_a_fault) {
    test_support::temp_dir_t dir {"supervisor-byte"};
    const auto pid_file = dir.path + "/pid";
    control_t control;
    const pid_t pid = start_supervisor({"--", "/bin/sh", "-c", "echo $$ > " + pid_file + "; exec sleep 100"},
                                       control.read_end);
    ASSERT_TRUE(broker_test::wait_until([&] { return read_pid(pid_file) > 0; }));
    ASSERT_EQ(::write(control.write_end, "x", 1), 1);
    EXPECT_EQ(wait_status(pid), 126);
    EXPECT_NE(::kill(read_pid(pid_file), 0), 0);
  }

  TEST(app_supervisor, termination_signals_give_128_plus_their_number) {
    for (const int sig : {SIGHUP, SIGINT, SIGTERM}) {
      test_support::temp_dir_t dir {"supervisor-signal"};
      const auto pid_file = dir.path + "/pid";
      control_t control;
      const pid_t pid = start_supervisor({"--", "/bin/sh", "-c", "echo $$ > " + pid_file + "; exec sleep 100"},
                                         control.read_end);
      ASSERT_TRUE(broker_test::wait_until([&] { return read_pid(pid_file) > 0; }));
      ::kill(pid, sig);
      EXPECT_EQ(wait_status(pid), 128 + sig) << strsignal(sig);
    }
  }

  TEST(app_supervisor, helpers_left_in_the_group_are_ended_after_the_program_exits) {
    test_support::temp_dir_t dir {"supervisor-helper"};
    const auto pid_file = dir.path + "/helper";
    control_t control;
    const pid_t pid =
      start_supervisor({"--", "/bin/sh", "-c", "sleep 100 & echo $! > " + pid_file + "; exit 0"}, control.read_end);
    EXPECT_EQ(wait_status(pid), 0);
    const pid_t helper = read_pid(pid_file);
    ASSERT_GT(helper, 0);
    EXPECT_NE(::kill(helper, 0), 0);
  }

  TEST(app_supervisor, a_helper_ignoring_sigterm_is_killed_after_the_grace_period) {
    test_support::temp_dir_t dir {"supervisor-stubborn"};
    const auto pid_file = dir.path + "/helper";
    control_t control;
    const auto start = clock_type::now();
    const pid_t pid = start_supervisor(
      {"--", "/bin/sh", "-c",
       "(trap '' TERM; touch " + dir.path + "/armed; exec sleep 100) & until [ -e " + dir.path +
         "/armed ]; do sleep 0.01; done; echo $! > " + pid_file + "; exit 4"},
      control.read_end);
    EXPECT_EQ(wait_status(pid), 4);
    EXPECT_GE(clock_type::now() - start, std::chrono::milliseconds {1900});
    EXPECT_NE(::kill(read_pid(pid_file), 0), 0);
  }

  TEST(app_supervisor, a_descendant_in_its_own_session_is_left_to_the_unit_and_fails_the_run) {
    test_support::temp_dir_t dir {"supervisor-setsid"};
    const auto pid_file = dir.path + "/escaped";
    control_t control;
    const auto start = clock_type::now();
    const pid_t pid = start_supervisor(
      {"--", "/bin/sh", "-c", "setsid sh -c 'echo $$ > " + pid_file + "; exec sleep 100' & sleep 0.2; exit 0"},
      control.read_end);
    EXPECT_EQ(wait_status(pid), 126);
    EXPECT_GE(clock_type::now() - start, std::chrono::milliseconds {2900});
    const pid_t escaped = read_pid(pid_file);
    ASSERT_GT(escaped, 0);
    EXPECT_EQ(::kill(escaped, 0), 0) << "not signalled: it left the group";
    ::kill(escaped, SIGKILL);
  }

}  // namespace
