// A program started in the background for tests that must act on it while it
// runs (read /proc/<pid>/status, send signals): output goes to files in the
// test's folder, every wait is bounded.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/proc_files.h"
#include "support/process.h"

namespace test_host {

  inline std::string read_file(const std::string &path) {
    std::ifstream in {path, std::ios::binary};
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  struct exit_t {
    bool exited = false;  // false: still running after the wait (then killed)
    int code = -1;  // exit status, or 128 + signal
    int signal = 0;  // the signal that ended it, 0 for a normal exit
  };

  class child_t {
  public:
    // Starts argv[0] (searched in PATH) with `env` added to the environment,
    // in `dir`, which also receives its standard output and error.
    child_t(const std::vector<std::string> &argv, const std::string &dir, const std::map<std::string, std::string> &env = {}):
        out_path_ {dir + "/stdout"},
        err_path_ {dir + "/stderr"} {
      pid_ = fork();
      if (pid_ < 0) {
        throw std::runtime_error("fork failed");
      }
      if (pid_ == 0) {
        int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int in = open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0 || chdir(dir.c_str()) != 0) {
          _exit(126);
        }
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (auto &[k, v] : env) {
          setenv(k.c_str(), v.c_str(), 1);
        }
        std::vector<char *> args;
        for (auto &a : argv) {
          args.push_back(const_cast<char *>(a.c_str()));
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
      }
    }

    child_t(const child_t &) = delete;
    child_t &operator=(const child_t &) = delete;

    ~child_t() {
      if (!reaped_) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
      }
      test_support::expect_loopback_only(read_file(out_path_) + read_file(err_path_));
    }

    pid_t pid() const { return pid_; }

    // One field of /proc/<pid>/status ("NoNewPrivs", "CapPrm", ...), trimmed.
    std::optional<std::string> status_field(const std::string &name) const {
      return test_support::proc_status_field("/proc/" + std::to_string(pid_) + "/status", name);
    }

    // Waits until the program named `name` runs with at least `threads`
    // threads (so it is past its start-up checks); false when it ended or
    // the time ran out.
    bool wait_started(const std::string &name, int threads, std::chrono::seconds limit = std::chrono::seconds {30}) {
      auto until = std::chrono::steady_clock::now() + limit;
      while (std::chrono::steady_clock::now() < until) {
        int status;
        if (!reaped_ && waitpid(pid_, &status, WNOHANG) == pid_) {
          reaped_ = true;
          early_ = decode(status);
          return false;
        }
        auto n = status_field("Name");
        auto t = status_field("Threads");
        if (n && *n == name && t && std::atoi(t->c_str()) >= threads) {
          return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds {20});
      }
      return false;
    }

    void signal(int sig) const { kill(pid_, sig); }

    // Whether it still runs; looks without reaping (a child that ended is a
    // zombie, which kill(pid, 0) still finds), so wait() keeps its status.
    bool running() const {
      if (reaped_) {
        return false;
      }
      siginfo_t info {};
      return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    }

    // Waits for the end, at most `limit` (then kills it).
    exit_t wait(std::chrono::seconds limit = std::chrono::seconds {30}) {
      if (reaped_) {
        return early_;
      }
      auto until = std::chrono::steady_clock::now() + limit;
      int status;
      while (std::chrono::steady_clock::now() < until) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          reaped_ = true;
          return decode(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds {20});
      }
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      reaped_ = true;
      return {};
    }

    std::string out() const { return read_file(out_path_); }
    std::string err() const { return read_file(err_path_); }

  private:
    static exit_t decode(int status) {
      exit_t e;
      e.exited = true;
      if (WIFEXITED(status)) {
        e.code = WEXITSTATUS(status);
      } else if (WIFSIGNALED(status)) {
        e.signal = WTERMSIG(status);
        e.code = 128 + e.signal;
      }
      return e;
    }

    std::string out_path_;
    std::string err_path_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    exit_t early_;
  };

  // Occurrences of `needle` in `text`.
  inline int count(const std::string &text, const std::string &needle) {
    int n = 0;
    for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size())) {
      ++n;
    }
    return n;
  }

}  // namespace test_host
