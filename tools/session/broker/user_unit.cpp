// Transient user units: start under systemd-run, stop, and the check that a
// unit is really gone (no main process, an empty control group).
#include "user_unit.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string_view>

#include "command_table.h"
#include "common/clock.h"

namespace session_broker {

  namespace {

    volatile sig_atomic_t recorded_signal = 0;

    void record_signal(int sig) {
      if (recorded_signal == 0) {
        recorded_signal = sig;
      }
    }


    bool all_digits(const std::string &text, std::size_t from, std::size_t to) {
      if (from >= to) {
        return false;
      }
      for (std::size_t i = from; i < to; ++i) {
        if (text[i] < '0' || text[i] > '9') {
          return false;
        }
      }
      return true;
    }

    bool has_control_bytes(const std::string &text) {
      for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) {
          return true;
        }
      }
      return false;
    }

    [[noreturn]] void exec_child(const char *program, std::vector<std::string> &argv, int out_fd) {
      for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGPIPE}) {
        std::signal(sig, SIG_DFL);
      }
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null_fd < 0 || ::dup2(null_fd, 2) < 0 || ::dup2(out_fd >= 0 ? out_fd : null_fd, 1) < 0) {
        ::_exit(126);
      }
      std::vector<char *> pointers;
      for (auto &a : argv) {
        pointers.push_back(a.data());
      }
      pointers.push_back(nullptr);
      ::execv(program, pointers.data());
      ::_exit(errno == ENOENT ? 127 : 126);
    }

    int status_of(int wait_status) {
      if (WIFEXITED(wait_status)) {
        return WEXITSTATUS(wait_status);
      }
      if (WIFSIGNALED(wait_status)) {
        return 128 + WTERMSIG(wait_status);
      }
      return 126;
    }

    // Waits up to `ms` for `pid`, checking every 20 ms: 1 ended, 0 not yet,
    // -1 waiting failed.
    int wait_child(pid_t pid, int ms, int &status) {
      const std::int64_t deadline = session_clock::monotonic_ms() + ms;
      while (true) {
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) {
          return 1;
        }
        if (got < 0 && errno != EINTR) {
          return -1;
        }
        if (session_clock::monotonic_ms() >= deadline) {
          return 0;
        }
        session_clock::sleep_ms(20);
      }
    }

    // Runs `program` with standard error (and output unless captured) on
    // /dev/null, bounded by `ms`: its status, -1 or -2 as for systemctl.
    int run_bounded(const char *program, std::vector<std::string> argv, std::string *output, std::size_t limit,
                    int ms) {
      int pipe_fds[2] = {-1, -1};
      if (output && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return -1;
      }
      const pid_t pid = ::fork();
      if (pid < 0) {
        for (int fd : pipe_fds) {
          if (fd >= 0) {
            ::close(fd);
          }
        }
        return -1;
      }
      if (pid == 0) {
        exec_child(program, argv, pipe_fds[1]);
      }
      if (output) {
        ::close(pipe_fds[1]);
      }
      int status = 0;
      int ended = wait_child(pid, ms, status);
      if (ended != 1) {
        ::kill(pid, SIGKILL);
        if (ended == 0) {
          wait_child(pid, 250, status);
        }
        if (output) {
          ::close(pipe_fds[0]);
        }
        return ended == 0 ? -2 : -1;
      }
      int result = status_of(status);
      if (output) {
        // The child has ended, so the pipe holds all it wrote.
        ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
        output->clear();
        char buffer[256];
        while (true) {
          const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
          if (n > 0) {
            if (output->size() + static_cast<std::size_t>(n) > limit) {
              result = -1;
              break;
            }
            output->append(buffer, static_cast<std::size_t>(n));
            continue;
          }
          if (n < 0 && errno == EINTR) {
            continue;
          }
          if (n < 0 && errno != EAGAIN) {
            result = -1;
          }
          break;
        }
        ::close(pipe_fds[0]);
      }
      return result;
    }

    bool valid_control_group(const std::string &group) {
      if (group.empty() || group[0] != '/' || group.find("//") != std::string::npos) {
        return false;
      }
      std::size_t start = 1;
      while (start <= group.size()) {
        std::size_t end = group.find('/', start);
        if (end == std::string::npos) {
          end = group.size();
        }
        const auto part = group.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") {
          return false;
        }
        for (unsigned char c : part) {
          const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          std::strchr("-.:@\\_", c) != nullptr;
          if (!ok) {
            return false;
          }
        }
        start = end + 1;
      }
      return true;
    }

    // The cgroup's event file says nothing is left in it.
    bool control_group_empty(const std::string &group) {
      char mountinfo[65536];
      const int info_fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
      if (info_fd < 0) {
        return false;
      }
      std::string info;
      ssize_t n;
      while ((n = ::read(info_fd, mountinfo, sizeof mountinfo)) > 0) {
        info.append(mountinfo, static_cast<std::size_t>(n));
        if (info.size() > (1u << 22)) {
          break;
        }
      }
      ::close(info_fd);
      const auto root = cgroup2_mount_point(info);
      if (root.empty()) {
        return false;
      }
      const auto path = (root == "/" ? std::string {} : root) + group + "/cgroup.events";
      const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        return false;
      }
      char buffer[4096];
      std::size_t used = 0;
      while (used < sizeof buffer) {
        const ssize_t got = ::read(fd, buffer + used, sizeof buffer - used);
        if (got < 0 && errno == EINTR) {
          continue;
        }
        if (got <= 0) {
          if (got < 0) {
            used = sizeof buffer;
          }
          break;
        }
        used += static_cast<std::size_t>(got);
      }
      ::close(fd);
      if (used == 0 || used >= 4095) {
        return false;
      }
      const std::string text(buffer, used);
      int populated_lines = 0;
      bool empty = false;
      std::size_t start = 0;
      while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
          end = text.size();
        }
        const auto line = text.substr(start, end - start);
        if (line.rfind("populated ", 0) == 0) {
          ++populated_lines;
          empty = line == "populated 0";
        }
        start = end + 1;
      }
      return populated_lines == 1 && empty;
    }

    // The identity of systemd-run's file as the probe record writes it.
    bool systemd_run_key(std::string &key) {
      struct stat st {};
      if (::stat(systemd_run_path, &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
      }
      char text[160];
      std::snprintf(text, sizeof text, "%llu %llu %lld %lld.%09ld %lld.%09ld", static_cast<unsigned long long>(st.st_dev),
                    static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_size),
                    static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec, static_cast<long long>(st.st_ctim.tv_sec),
                    st.st_ctim.tv_nsec);
      key = text;
      return true;
    }

    // The folder of the record may hold it only when no one but root can
    // have put it there.
    bool private_root_folder(const std::string &file) {
      const auto slash = file.rfind('/');
      if (slash == std::string::npos || slash == 0) {
        return false;
      }
      struct stat st {};
      return ::lstat(file.substr(0, slash).c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
             (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    }

    // The record's answer for `key`: 1 takes the option, 0 does not, -1
    // no usable record.
    int read_probe(const char *path, const std::string &key) {
      const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) {
        return -1;
      }
      struct stat st {};
      char buffer[256];
      ssize_t n = -1;
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 0644 &&
          st.st_size < static_cast<off_t>(sizeof buffer)) {
        while ((n = ::read(fd, buffer, sizeof buffer)) < 0 && errno == EINTR) {
        }
      }
      ::close(fd);
      if (n <= 0) {
        return -1;
      }
      const std::string text(buffer, static_cast<std::size_t>(n));
      if (text == key + " 1\n") {
        return 1;
      }
      if (text == key + " 0\n") {
        return 0;
      }
      return -1;
    }

    // Replaces the record in one step; a failure only costs the next
    // request another probe.
    void write_probe(const char *path, const std::string &key, bool takes_option) {
      const std::string temporary = std::string {path} + ".tmp-" + std::to_string(::getpid());
      const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd < 0) {
        return;
      }
      const std::string text = key + (takes_option ? " 1\n" : " 0\n");
      const bool written = ::fchmod(fd, 0644) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      ::close(fd);
      if (!written || ::rename(temporary.c_str(), path) != 0) {
        ::unlink(temporary.c_str());
      }
    }

    void print_cleanup(const std::string &name, const char *runner, const char *unit, bool worker_error) {
      std::fprintf(stderr, "quillmere-session-broker: user service %s cleanup failed (runner=%s, unit=%s, worker=%s)\n",
                   name.c_str(), runner, unit, worker_error ? "error" : "ok");
      std::fflush(stderr);
    }

  }  // namespace

  bool broker_expansion_can_be_disabled(const char *probe_path) {
    std::string key;
    const bool keyed = systemd_run_key(key);
    const bool cached = keyed && ::geteuid() == 0 && private_root_folder(probe_path);
    if (cached) {
      if (const int known = read_probe(probe_path, key); known >= 0) {
        return known == 1;
      }
    }
    // 252 refuses the unknown option with 1; other failures (no program,
    // too slow) say nothing about it and are not kept.
    const int probed = run_bounded(systemd_run_path, {"systemd-run", "--expand-environment=no", "--version"}, nullptr, 0, 2000);
    std::string after;
    if (cached && (probed == 0 || probed == 1) && systemd_run_key(after) && after == key) {
      write_probe(probe_path, key, probed == 0);
    }
    return probed == 0;
  }

  bool broker_valid_unit_name(const std::string &name) {
    constexpr std::string_view prefix = "quillmere-app-";
    constexpr std::string_view suffix = ".service";
    if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
      return false;
    }
    const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    int parts = 0;
    std::size_t start = 0;
    while (true) {
      const std::size_t end = middle.find('-', start);
      const std::size_t stop = end == std::string::npos ? middle.size() : end;
      if (!all_digits(middle, start, stop)) {
        return false;
      }
      ++parts;
      if (end == std::string::npos) {
        break;
      }
      start = end + 1;
    }
    return parts == 2 || parts == 3;
  }

  std::string cgroup2_mount_point(const std::string &mountinfo) {
    std::size_t start = 0;
    while (start < mountinfo.size()) {
      std::size_t end = mountinfo.find('\n', start);
      if (end == std::string::npos) {
        end = mountinfo.size();
      }
      const auto line = mountinfo.substr(start, end - start);
      start = end + 1;
      const auto separator = line.find(" - ");
      if (separator == std::string::npos || line.compare(separator + 3, 8, "cgroup2 ") != 0) {
        continue;
      }
      // Fields: id, parent, major:minor, root, mount point, ...
      std::vector<std::string> fields;
      std::size_t f = 0;
      while (fields.size() < 5 && f < separator) {
        const std::size_t space = line.find(' ', f);
        const std::size_t stop = space == std::string::npos || space > separator ? separator : space;
        fields.push_back(line.substr(f, stop - f));
        f = stop + 1;
      }
      // Only the hierarchy's own root maps ControlGroup paths one to one; a
      // mount point with escaped bytes is not worth decoding here.
      if (fields.size() == 5 && fields[3] == "/" && !fields[4].empty() && fields[4][0] == '/' &&
          fields[4].find('\\') == std::string::npos) {
        return fields[4];
      }
    }
    return {};
  }

  std::string escape_for_expansion(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
      out += c;
      if (c == '$') {
        out += '$';
      }
    }
    return out;
  }

  int broker_run_systemctl(const std::vector<std::string> &args, std::string *output, std::size_t limit) {
    std::vector<std::string> argv {"systemctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_bounded(systemctl_path, std::move(argv), output, limit, 250);
  }

  bool broker_unit_is_clean(const std::string &name) {
    std::string output;
    const int shown = broker_run_systemctl(
      {"--user", "--quiet", "show", "--property=LoadState", "--property=MainPID", "--property=ControlGroup", name},
      &output);
    if (shown < 0) {
      return false;  // could not run, too much output, or slower than allowed
    }
    if (shown != 0) {
      return broker_run_systemctl({"--user", "--quiet", "is-active", name}) == 4;
    }
    // Each property once, in whatever order this systemctl prints them.
    std::string load_state, main_pid, control_group;
    bool seen[3] = {false, false, false};
    std::size_t start = 0;
    while (start < output.size()) {
      std::size_t end = output.find('\n', start);
      if (end == std::string::npos) {
        end = output.size();
      }
      const auto line = output.substr(start, end - start);
      start = end + 1;
      const auto eq = line.find('=');
      if (eq == std::string::npos) {
        return false;
      }
      const auto key = line.substr(0, eq);
      const auto value = line.substr(eq + 1);
      int index = key == "LoadState" ? 0 : key == "MainPID" ? 1 : key == "ControlGroup" ? 2 : -1;
      if (index < 0 || seen[index]) {
        return false;
      }
      seen[index] = true;
      (index == 0 ? load_state : index == 1 ? main_pid : control_group) = value;
    }
    if (!seen[0] || !seen[1] || !seen[2]) {
      return false;
    }
    if (load_state.empty() || load_state.size() > 31 || has_control_bytes(load_state) ||
        !all_digits(main_pid, 0, main_pid.size()) || main_pid.size() > 10 ||
        std::stoull(main_pid) > 2147483647ull || control_group.size() > 2047 || has_control_bytes(control_group)) {
      return false;
    }
    if (std::stoull(main_pid) != 0) {
      return false;
    }
    if (load_state == "not-found") {
      return control_group.empty();
    }
    if (load_state != "loaded" || !valid_control_group(control_group)) {
      return false;
    }
    return control_group_empty(control_group);
  }

  bool broker_stop_unit(const std::string &name) {
    if (!broker_valid_unit_name(name)) {
      return false;
    }
    const std::vector<std::string> stop {"--user", "--quiet", "--no-block", "stop", name};
    broker_run_systemctl(stop);
    int clean_in_a_row = 0;
    for (int check = 0; check < 100; ++check) {
      if (check > 0) {
        session_clock::sleep_ms(50);
      }
      if (broker_unit_is_clean(name)) {
        // A unit can look gone for a moment while the manager still tears it
        // down; only a run of clean checks counts.
        if (++clean_in_a_row == 10) {
          return true;
        }
      } else {
        clean_in_a_row = 0;
        broker_run_systemctl(stop);
      }
    }
    return false;
  }

  int broker_run_app_unit(const broker_session &s, const std::string &workdir, const std::vector<std::string> &argv,
                          bool hdr, const std::vector<std::string> &env, bool expansion_off) {
    const std::string home {s.home};
    const std::string runtime {s.runtime};
    if (!env.empty() && !broker_validate_app_environment(env.size(), env.data())) {
      return 126;
    }
    std::vector<std::string> unit_env {
      "HOME=" + home,
      std::string {"USER="} + s.user,
      std::string {"LOGNAME="} + s.user,
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "XDG_RUNTIME_DIR=" + runtime,
      "XDG_CONFIG_HOME=" + home + "/.config",
      "XDG_DATA_HOME=" + home + "/.local/share",
      "PIPEWIRE_RUNTIME_DIR=" + runtime,
      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime + "/bus",
      "XDG_SESSION_TYPE=wayland",
      std::string {"WAYLAND_DISPLAY="} + s.display,
    };

    recorded_signal = 0;
    char name_buffer[96];
    std::snprintf(name_buffer, sizeof name_buffer, "quillmere-app-%lu-%ld.service",
                  static_cast<unsigned long>(s.generation), static_cast<long>(::getpid()));
    const std::string name {name_buffer};

    std::vector<std::string> run {"systemd-run", "--user", "--quiet", "--wait", "--pipe", "--collect",
                                  "--service-type=exec"};
    if (expansion_off) {
      run.push_back("--expand-environment=no");
    }
    for (const char *property : {"--property=ExitType=main", "--property=KillMode=control-group",
                                 "--property=TimeoutStopSec=5s", "--property=Restart=no",
                                 "--property=RemainAfterExit=no"}) {
      run.push_back(property);
    }
    run.push_back("--unit");
    run.push_back(name);
    for (const auto &entry : unit_env) {
      run.push_back("--setenv");
      run.push_back(entry);
    }
    if (hdr) {
      run.push_back("--setenv");
      run.push_back("ENABLE_HDR_WSI=1");
    }
    for (const auto &entry : env) {
      run.push_back("--setenv");
      run.push_back(entry);
    }
    if (s.xdisplay[0]) {
      run.push_back("--setenv");
      run.push_back(std::string {"DISPLAY="} + s.xdisplay);
    }
    if (s.xauthority[0]) {
      run.push_back("--setenv");
      run.push_back(std::string {"XAUTHORITY="} + s.xauthority);
    }
    if (!workdir.empty()) {
      run.push_back("--working-directory");
      run.push_back(workdir);
    }
    run.push_back("--");
    run.push_back(supervisor_path);
    run.push_back("--");
    for (const auto &a : argv) {
      // systemd 252's manager expands "$" in the command and cannot be told
      // not to; doubled, each reaches the program as written.
      run.push_back(expansion_off ? a : escape_for_expansion(a));
    }

    if (recorded_signal) {
      return 128 + recorded_signal;
    }
    struct sigaction record {};
    record.sa_handler = record_signal;
    sigemptyset(&record.sa_mask);
    sigset_t termination;
    sigemptyset(&termination);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      if (::sigaction(sig, &record, nullptr) != 0) {
        return 126;
      }
      sigaddset(&termination, sig);
    }
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    if (::sigaction(SIGCHLD, &standard, nullptr) != 0 || ::sigprocmask(SIG_UNBLOCK, &termination, nullptr) != 0) {
      return 126;
    }

    int control[2];
    if (::pipe2(control, O_CLOEXEC) != 0) {
      return 126;
    }
    if ((::fcntl(control[0], F_GETFL) & O_ACCMODE) != O_RDONLY ||
        (::fcntl(control[1], F_GETFL) & O_ACCMODE) != O_WRONLY) {
      ::close(control[0]);
      ::close(control[1]);
      return 126;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t runner = ::fork();
    if (runner < 0) {
      ::close(control[0]);
      ::close(control[1]);
      broker_stop_unit(name);
      return 126;
    }
    if (runner == 0) {
      ::close(control[1]);
      if (::dup2(control[0], 0) < 0) {
        ::_exit(126);
      }
      for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGPIPE}) {
        std::signal(sig, SIG_DFL);
      }
      std::vector<char *> pointers;
      for (auto &a : run) {
        pointers.push_back(a.data());
      }
      pointers.push_back(nullptr);
      ::execv(systemd_run_path, pointers.data());
      ::_exit(errno == ENOENT ? 127 : 126);
    }
    ::close(control[0]);

    int status = 0;
    bool ended = false;
    bool known = true;
    bool wait_failed = false;
    while (!recorded_signal) {
      const pid_t got = ::waitpid(runner, &status, WNOHANG);
      if (got == runner) {
        ended = true;
        break;
      }
      if (got < 0 && errno != EINTR) {
        if (errno == ECHILD) {
          ended = true;
          known = false;
        } else {
          wait_failed = true;
        }
        break;
      }
      session_clock::sleep_ms(20);
    }
    // The supervisor reads a hang-up here as "stop".
    ::close(control[1]);

    if (!ended) {
      broker_stop_unit(name);
      ::kill(runner, SIGTERM);
      int r = wait_child(runner, 500, status);
      if (r == 0) {
        ::kill(runner, SIGKILL);
        r = wait_child(runner, 250, status);
      }
      if (r != 1) {
        if (r < 0 && errno == ECHILD) {
          known = false;
        } else {
          print_cleanup(name, "running", "not-stopped", wait_failed);
          return recorded_signal ? 128 + recorded_signal : 126;
        }
      }
      ended = true;
    }

    const bool gone = broker_stop_unit(name);
    if (!gone || !known) {
      print_cleanup(name, "exited", gone ? "stopped" : "not-stopped", !known);
      return recorded_signal ? 128 + recorded_signal : 126;
    }
    if (recorded_signal) {
      return 128 + recorded_signal;
    }
    return status_of(status);
  }

}  // namespace session_broker
