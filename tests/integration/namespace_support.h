// Helpers of the tests that run daemons in private namespaces: a started
// program that is killed with its owner, and bounded waits on conditions.
#pragma once

#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

extern char **environ;

namespace integration_test {

  // A program started in the background; SIGTERM, then SIGKILL, when it goes.
  class daemon_t {
  public:
    explicit daemon_t(const std::vector<std::string> &argv, const std::string &log_path = "/dev/null") {
      std::vector<char *> args;
      for (const auto &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
      }
      args.push_back(nullptr);
      const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      pid_ = ::fork();
      if (pid_ == 0) {
        // A test process that dies (a sanitizer stop) takes its daemons along.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (log >= 0) {
          ::dup2(log, 1);
          ::dup2(log, 2);
        }
        ::execvp(args[0], args.data());
        ::_exit(127);
      }
      if (log >= 0) {
        ::close(log);
      }
    }

    ~daemon_t() { stop(); }

    daemon_t(const daemon_t &) = delete;
    daemon_t &operator=(const daemon_t &) = delete;

    bool started() const { return pid_ > 0; }

    // True when it is still running.
    bool alive() {
      if (pid_ <= 0) {
        return false;
      }
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      return true;
    }

    void kill_now() {
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
      }
    }

    void stop() {
      if (pid_ <= 0) {
        return;
      }
      ::kill(pid_, SIGTERM);
      for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds {10});
      }
      kill_now();
    }

  private:
    pid_t pid_ = -1;
  };

  // Polls `condition` every 20 ms until it holds or `limit` passes.
  inline bool wait_until(const std::function<bool()> &condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > end) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds {20});
    }
    return true;
  }

  // Runs a command; true when it exited 0.
  inline bool run_ok(const std::vector<std::string> &argv, std::string *out = nullptr) {
    const auto r = test_support::run_process(argv, {{}, {}, {}, std::chrono::seconds {20}, {}});
    if (out) {
      *out = r.out + r.err;
    }
    return r.exit_code == 0;
  }

  // The test program's own path (for a child started through unshare).
  inline std::string self_path() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
  }

  // A private system bus for the daemons of a namespace test, listening at
  // the standard path (under a private /run).
  inline std::string write_bus_config(const std::string &dir, const char *type = "system") {
    const auto path = dir + "/bus.conf";
    std::ofstream {path} << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
                            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                            "<busconfig><type>"
                         << type
                         << "</type><listen>unix:path=/run/dbus/system_bus_socket</listen><auth>EXTERNAL</auth>"
                            "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
                            "<allow receive_sender=\"*\"/></policy></busconfig>\n";
    return path;
  }

}  // namespace integration_test
