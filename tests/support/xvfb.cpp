// Starting and stopping a private Xvfb.
#include "support/xvfb.h"

#include "support/session_bus.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace test_support {

  namespace {
    constexpr auto start_timeout = std::chrono::seconds {20};
  }  // namespace

  bool xvfb_t::available() {
    const char *path = std::getenv("PATH");
    std::istringstream dirs {path ? path : "/usr/bin:/bin"};
    for (std::string dir; std::getline(dirs, dir, ':');) {
      if (!dir.empty() && ::access((dir + "/Xvfb").c_str(), X_OK) == 0) {
        return true;
      }
    }
    return false;
  }

  bool xvfb_t::start() {
    return start("1280x720x24", {});
  }

  bool xvfb_t::start(const std::string &screen, const std::vector<std::string> &extra_args) {
    screen_ = screen;
    extra_args_ = extra_args;
    return spawn({});
  }

  bool xvfb_t::start_apart(const std::string &screen, const std::vector<std::string> &extra_args) {
    screen_ = screen;
    extra_args_ = extra_args;
    // A number taken already makes Xvfb end at once: the next one is tried.
    const int first = 300 + static_cast<int>(::getpid() % 500);
    for (int n = first; n < first + 20; ++n) {
      if (spawn(":" + std::to_string(n))) {
        return true;
      }
    }
    return false;
  }

  bool xvfb_t::restart() {
    if (display_.empty()) {
      error_ = "Xvfb was never started";
      return false;
    }
    kill(SIGTERM);
    return spawn(display_);
  }

  void xvfb_t::kill(int signal) {
    if (pid_ <= 0) {
      return;
    }
    ::kill(pid_, signal);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

  bool xvfb_t::spawn(const std::string &display) {
    // Whatever runs on this server finds the test's own session bus.
    if (auto failure = bus_.set(); !failure.empty()) {
      error_ = failure;
      return false;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      error_ = std::string {"pipe: "} + std::strerror(errno);
      return false;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // With a number given, Xvfb still reports it on the descriptor once it
    // accepts clients.
    std::vector<std::string> args {"Xvfb"};
    if (!display.empty()) {
      args.push_back(display);
    }
    // -noreset: a bare server resets when its last client leaves, and a
    // test that closes one connection and opens the next at once would
    // find it refusing connections for that moment. A desktop always keeps
    // clients (its window manager), so the host never meets this there.
    args.insert(args.end(), {"-displayfd", "3", "-nolisten", "tcp", "-noreset", "-screen", "0", screen_});
    args.insert(args.end(), extra_args_.begin(), extra_args_.end());
    std::vector<char *> argv;
    for (auto &a : args) {
      argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const int err = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (err != 0) {
      ::close(fds[0]);
      pid_ = -1;
      error_ = std::string {"starting Xvfb: "} + std::strerror(err);
      return false;
    }

    // Xvfb writes the display number and a newline once it accepts clients.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + start_timeout;
    while (number.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        error_ = "Xvfb did not report its display in time";
        break;
      }
      pollfd p {fds[0], POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) {
        continue;
      }
      char buffer[32];
      const auto n = r > 0 ? ::read(fds[0], buffer, sizeof(buffer)) : 0;
      if (n <= 0) {
        error_ = "Xvfb ended before it reported its display";
        break;
      }
      number.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) {
      // Reaped here, so that another start can follow.
      kill(SIGKILL);
      return false;
    }
    display_ = ":" + number.substr(0, number.find('\n'));
    return true;
  }

  xvfb_t::~xvfb_t() {
    if (pid_ <= 0) {
      return;
    }
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Bounded: Xvfb ends at once on SIGTERM; SIGKILL after 10 seconds.
    for (int i = 0; i < 1000; ++i) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno != EINTR)) {
        return;
      }
      ::usleep(10'000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }

  process_options_t xvfb_t::child_options(std::chrono::seconds timeout) const {
    process_options_t o;
    o.env["DISPLAY"] = display_;
    o.unset_env = {"WAYLAND_DISPLAY", "GAMESCOPE_WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"};
    o.timeout = timeout;
    return o;
  }

}  // namespace test_support
