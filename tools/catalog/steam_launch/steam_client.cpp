// Making sure the Steam client runs and accepts commands before a launch:
// its pid file, its name on the session bus, and a start as a transient
// user unit when it does not run.
#include "steam_launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>

#include "platform/linux/catalog/keyvalues.h"
#include "platform/linux/catalog/steam_lifecycle.h"

namespace steam_launch {

  namespace {

    constexpr int ready_polls = 180;
    constexpr long poll_ms = 500;
    constexpr long settle_ms = 2000;
    constexpr std::size_t busctl_kept = 1048576;

    // Variables a started client gets, each when set.
    constexpr const char *handed_over[] {
      "HOME", "USER", "LOGNAME", "PATH", "LANG", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
      "DBUS_SESSION_BUS_ADDRESS", "XDG_SESSION_TYPE", "WAYLAND_DISPLAY", "DISPLAY", "XAUTHORITY",
    };

    // In a forked child: standard input, output and error on /dev/null
    // (output on `out` when given).
    bool quiet_descriptors(int out) {
      const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null < 0) {
        return false;
      }
      return ::dup2(null, STDIN_FILENO) >= 0 && ::dup2(out >= 0 ? out : null, STDOUT_FILENO) >= 0 && ::dup2(null, STDERR_FILENO) >= 0;
    }

    bool exited_zero(pid_t pid) {
      int status = 0;
      pid_t got;
      do {
        got = ::waitpid(pid, &status, 0);
      } while (got < 0 && errno == EINTR);
      return got == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    std::string read_link(const std::string &path) {
      char buffer[4096];
      const ssize_t got = ::readlink(path.c_str(), buffer, sizeof buffer);
      return got > 0 && static_cast<std::size_t>(got) < sizeof buffer ? std::string(buffer, static_cast<std::size_t>(got)) : std::string {};
    }

    bool start_client() {
      const std::string unit = "--unit=quillmere-steam-client-" + std::to_string(static_cast<long long>(::time(nullptr)));
      std::vector<std::string> args {"systemd-run", "--user", "--quiet", "--collect", unit, "--description=Steam client started by Quillmere",
                                     "--property=KillMode=process"};
      for (const char *name : handed_over) {
        if (const char *value = std::getenv(name)) {
          args.push_back("--setenv=" + std::string {name} + "=" + value);
        }
      }
      args.emplace_back(steam_program);
      args.emplace_back("-silent");
      std::vector<char *> argv;
      for (auto &arg : args) {
        argv.push_back(arg.data());
      }
      argv.push_back(nullptr);
      const pid_t pid = ::fork();
      if (pid < 0) {
        return false;
      }
      if (pid == 0) {
        if (!quiet_descriptors(-1)) {
          ::_exit(126);
        }
        ::alarm(15);
        ::execv(systemd_run_program, argv.data());
        ::_exit(errno == ENOENT ? 127 : 126);
      }
      return exited_zero(pid);
    }

  }  // namespace

  void sleep_ms(long milliseconds) {
    timespec left {milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }

  bool steam_client_running(const std::string &steam_dir) {
    if (steam_dir.empty()) {
      return false;
    }
    std::ifstream file {steam_dir + "/steam.pid"};
    std::string word;
    if (!(file >> word)) {
      return false;
    }
    std::uint32_t pid = 0;
    if (!platf::steam::parse_u32(word, pid) || pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX) ||
        ::kill(static_cast<pid_t>(pid), 0) != 0) {
      return false;
    }
    // Only a Steam client program counts: a pid file left behind may name
    // a reused pid, and "steam" anywhere in a command line also matches
    // this launcher or a game started by Steam.
    const std::string proc = "/proc/" + std::to_string(pid);
    if (platf::steam::lifecycle::is_steam_client_process(read_link(proc + "/exe"))) {
      return true;
    }
    std::ifstream cmdline {proc + "/cmdline", std::ios::binary};
    std::string first;
    return std::getline(cmdline, first, '\0') && !first.empty() && platf::steam::lifecycle::is_steam_client_process(first);
  }

  bool steam_client_ready() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      return false;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return false;
    }
    if (pid == 0) {
      if (!quiet_descriptors(fds[1])) {
        ::_exit(126);
      }
      ::alarm(10);
      ::execl(busctl_program, "busctl", "--user", "--no-pager", "--no-legend", "list", static_cast<char *>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string listing;
    char buffer[4096];
    while (true) {
      const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0) {
        break;
      }
      if (listing.size() < busctl_kept) {
        listing.append(buffer, static_cast<std::size_t>(got));
      }
    }
    ::close(fds[0]);
    return exited_zero(pid) && listing.find(steam_ready_name) != std::string::npos;
  }

  void ensure_steam_client() {
    const char *home = std::getenv("HOME");
    if (!home || !*home) {
      return;
    }
    const std::string steam_dir = std::string {home} + "/.steam";
    if (steam_client_running(steam_dir) && steam_client_ready()) {
      return;
    }
    if (steam_client_running(steam_dir)) {
      report(LOG_INFO, "Steam client is starting; waiting for it to accept commands");
    } else {
      report(LOG_WARNING, "Steam client is not running; starting it before the direct launch");
      if (!start_client()) {
        report(LOG_ERR, "could not start the Steam client; launching anyway");
        return;
      }
    }
    for (int poll = 1; poll <= ready_polls; ++poll) {
      sleep_ms(poll_ms);
      if (steam_client_running(steam_dir) && steam_client_ready()) {
        report(LOG_INFO, "Steam client is ready after " + std::to_string(poll_ms * poll) + " ms");
        sleep_ms(settle_ms);
        return;
      }
    }
    report(LOG_WARNING, "Steam client did not signal readiness within 90 s; launching anyway");
  }

}  // namespace steam_launch
