// A long-running host child for tests.
#include "support/host_process.h"

#include "support/process.h"
#include "support/process_group.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

namespace test_support {

  namespace {

    std::string slurp(const std::string &path) {
      std::ifstream in {path, std::ios::binary};
      return {std::istreambuf_iterator<char> {in}, std::istreambuf_iterator<char> {}};
    }

    std::string ending(int code, int status) {
      if (code == CLD_EXITED) {
        return "exited with status " + std::to_string(status);
      }
      const char *name = ::sigabbrev_np(status);
      return std::string {code == CLD_DUMPED ? "dumped core on signal " : "was killed by signal "} + std::to_string(status) + " (SIG" +
             (name ? name : "?") + ")";
    }

    // The last `count` lines of `text`.
    std::string tail(const std::string &text, std::size_t count) {
      // A final newline ends the last line rather than starting another.
      auto at = text.size() > 0 && text.back() == '\n' ? text.size() - 1 : text.size();
      for (std::size_t lines = 0; lines < count; ++lines) {
        at = at == 0 ? std::string::npos : text.rfind('\n', at - 1);
        if (at == std::string::npos) {
          return text;
        }
      }
      return text.substr(at + 1);
    }

  }  // namespace

  host_process_t::host_process_t(const std::vector<std::string> &argv, const std::string &dir, const host_process_options_t &options):
      dir_ {dir} {
    int pipe_fds[2] {-1, -1};
    if (options.stdin_pipe && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      return;
    }
    int out_fds[2] {-1, -1};
    if (options.stdout_pipe && ::pipe2(out_fds, O_CLOEXEC) != 0) {
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      const int in = options.stdin_pipe ? pipe_fds[0] : ::open("/dev/null", O_RDONLY);
      const int out = options.stdout_pipe ? out_fds[1] : ::open((dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open((dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (in < 0 || out < 0 || err < 0 || ::chdir(dir.c_str()) != 0) {
        _exit(126);
      }
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::setpgid(0, 0);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      for (const auto &name : options.unset_env) {
        ::unsetenv(name.c_str());
      }
      ::setenv("CONFIGURATION_DIRECTORY", dir.c_str(), 1);
      for (const auto &[name, value] : options.env) {
        ::setenv(name.c_str(), value.c_str(), 1);
      }
      std::vector<char *> args;
      for (const auto &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
      }
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      _exit(127);
    }
    if (pid_ > 0) {
      // A test program killed outright (a time-out's SIGKILL) takes its host
      // along, also one that runs as another user.
      ::setpgid(pid_, pid_);
      end_group_with_this_program(pid_);
    }
    if (options.stdin_pipe) {
      ::close(pipe_fds[0]);
      stdin_fd_ = pipe_fds[1];
    }
    if (options.stdout_pipe) {
      ::close(out_fds[1]);
      stdout_fd_ = out_fds[0];
    }
  }

  void host_process_t::close_stdout() {
    if (stdout_fd_ >= 0) {
      ::close(stdout_fd_);
      stdout_fd_ = -1;
    }
  }

  bool host_process_t::write_line(const std::string &line) {
    const auto text = line + "\n";
    return stdin_fd_ >= 0 && ::write(stdin_fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  host_process_t::~host_process_t() {
    if (stdin_fd_ >= 0) {
      ::close(stdin_fd_);
    }
    close_stdout();
    if (pid_ > 0 && !reaped_) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    if (pid_ > 0) {
      expect_loopback_only(out() + err());
    }
  }

  int host_process_t::wait_exit(std::chrono::seconds limit) {
    if (reaped_) {
      return exit_code_;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        end_ = WIFEXITED(status) ? ending(CLD_EXITED, WEXITSTATUS(status)) : ending(WCOREDUMP(status) ? CLD_DUMPED : CLD_KILLED, WTERMSIG(status));
        return exit_code_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds {20});
    }
    return -1;
  }

  int host_process_t::stop(std::chrono::seconds limit) {
    if (!reaped_) {
      ::kill(pid_, SIGTERM);
    }
    return wait_exit(limit);
  }

  bool host_process_t::alive() const {
    if (reaped_) {
      return false;
    }
    // Looks without reaping, so stop() still gets the exit code.
    siginfo_t info {};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }

  std::string host_process_t::report() const {
    std::ostringstream text;
    text << "the host (pid " << pid_ << ") ";
    siginfo_t info {};
    if (pid_ <= 0) {
      text << "did not start";
    } else if (reaped_) {
      text << end_;
    } else if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) {
      text << ending(info.si_code, info.si_status);
    } else {
      text << "is still running";
    }
    constexpr std::size_t lines = 60;
    text << "\n--- last " << lines << " lines of its standard output ---\n" << tail(out(), lines)
         << "\n--- last " << lines << " lines of its standard error ---\n" << tail(err(), lines) << "\n";
    return text.str();
  }

  std::string host_process_t::out() const {
    return slurp(dir_ + "/stdout");
  }

  std::string host_process_t::err() const {
    return slurp(dir_ + "/stderr");
  }

  bool host_process_t::wait_output(const std::string &text, std::chrono::seconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (out().find(text) != std::string::npos) {
        return true;
      }
      if (!alive()) {
        return out().find(text) != std::string::npos;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds {20});
    }
    return out().find(text) != std::string::npos;
  }

}  // namespace test_support
