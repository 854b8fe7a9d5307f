// The request worker and the broker's relay, watch and cancellation.
#include "execution.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/clock.h"
#include "common/frame.h"
#include "capabilities.h"
#include "command_table.h"
#include "user_unit.h"

namespace session_broker {

  namespace {

    constexpr int session_check_ms = 250;
    constexpr int poll_ms = 200;
    // How long one frame may wait for a client that does not read; past it
    // the client counts as gone and the command is cancelled.
    constexpr int send_bound_ms = 5000;
    constexpr char session_changed[] = "Quillmere session changed; request cancelled.\n";

    using session_clock::monotonic_ms;
    using session_clock::sleep_ms;

    [[noreturn]] void worker_fail(const char *what = nullptr) {
      if (what) {
        std::perror(what);
      }
      std::fflush(stderr);
      ::_exit(126);
    }

    bool is_socket_of(const std::string &path, uid_t uid) {
      struct stat st {};
      return path.size() <= 4095 && ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == uid;
    }

    // What the user's session really has, checked without following links.
    bool session_is_present(const broker_session &s) {
      struct stat st {};
      if (::lstat(s.runtime, &st) != 0) {
        return false;
      }
      if (!S_ISDIR(st.st_mode) || st.st_uid != s.uid || (st.st_mode & 07777) != 0700) {
        errno = EPERM;
        return false;
      }
      const std::string runtime {s.runtime};
      if (!is_socket_of(runtime + "/" + s.display, s.uid) || !is_socket_of(runtime + "/bus", s.uid)) {
        if (errno == 0 || errno == EEXIST) {
          errno = EPERM;
        }
        return false;
      }
      const std::string xauthority {s.xauthority};
      if (xauthority.empty()) {
        if (!is_greeter(s)) {
          errno = EPERM;
          return false;
        }
        return true;
      }
      const bool below = xauthority.size() > runtime.size() + 1 && xauthority.compare(0, runtime.size(), runtime) == 0 &&
                         xauthority[runtime.size()] == '/' && xauthority.find("/../") == std::string::npos &&
                         !(xauthority.size() >= 3 && xauthority.compare(xauthority.size() - 3, 3, "/..") == 0);
      if (!below) {
        errno = EPERM;
        return false;
      }
      if (::lstat(xauthority.c_str(), &st) != 0) {
        return false;
      }
      if (!S_ISREG(st.st_mode) || st.st_uid != s.uid || (st.st_mode & 077) != 0) {
        errno = EPERM;
        return false;
      }
      return true;
    }

    bool become_user(const broker_session &s) {
      const cap_value_t ids[] = {CAP_SETGID, CAP_SETUID};
      if (!broker_set_effective_caps(ids, 2)) {
        return false;
      }
      gid_t groups[max_session_groups];
      for (std::size_t i = 0; i < s.group_count; ++i) {
        groups[i] = s.groups[i];
      }
      if (::setgroups(s.group_count, groups) != 0 || ::setresgid(s.gid, s.gid, s.gid) != 0 ||
          ::setresuid(s.uid, s.uid, s.uid) != 0) {
        const int error = errno;
        broker_set_effective_caps(nullptr, 0);
        errno = error;
        return false;
      }
      cap_t none = cap_init();
      if (!none) {
        return false;
      }
      const bool cleared = cap_clear(none) == 0 && cap_set_proc(none) == 0 && cap_reset_ambient() == 0;
      cap_free(none);
      return cleared && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
    }

    std::vector<std::string> session_environment(const broker_session &s) {
      std::vector<std::string> env {
        std::string {"HOME="} + s.home,
        std::string {"USER="} + s.user,
        std::string {"LOGNAME="} + s.user,
        "PATH=/usr/local/bin:/usr/bin:/bin",
        "LANG=C.UTF-8",
        "SHELL=/bin/sh",
        std::string {"XDG_DATA_HOME="} + s.home + "/.local/share",
        std::string {"XDG_RUNTIME_DIR="} + s.runtime,
        std::string {"PIPEWIRE_RUNTIME_DIR="} + s.runtime,
        "XDG_SESSION_TYPE=wayland",
        std::string {"WAYLAND_DISPLAY="} + s.display,
        std::string {"DBUS_SESSION_BUS_ADDRESS=unix:path="} + s.runtime + "/bus",
      };
      if (s.xdisplay[0]) {
        env.push_back(std::string {"DISPLAY="} + s.xdisplay);
      }
      if (s.xauthority[0]) {
        env.push_back(std::string {"XAUTHORITY="} + s.xauthority);
      }
      return env;
    }

    std::vector<char *> pointers(std::vector<std::string> &strings) {
      std::vector<char *> out;
      out.reserve(strings.size() + 1);
      for (auto &s : strings) {
        out.push_back(s.data());
      }
      out.push_back(nullptr);
      return out;
    }

    [[noreturn]] void worker_main(request_context_t &context, const int out_pipe[2], const int err_pipe[2]) {
      ::setpgid(0, 0);
      ::close(out_pipe[0]);
      ::close(err_pipe[0]);
      const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(out_pipe[1], 1) < 0 || ::dup2(err_pipe[1], 2) < 0) {
        ::_exit(126);
      }
      ::close_range(3, ~0u, 0);

      struct sigaction standard {};
      standard.sa_handler = SIG_DFL;
      sigset_t set;
      sigemptyset(&set);
      for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) {
        if (::sigaction(sig, &standard, nullptr) != 0) {
          worker_fail();
        }
        sigaddset(&set, sig);
      }
      if (::sigprocmask(SIG_UNBLOCK, &set, nullptr) != 0) {
        worker_fail();
      }

      broker_session again {};
      if (!broker_load_session(again, context.service_gid, context.generation) ||
          !same_session(again, context.snapshot)) {
        worker_fail();
      }
      const auto &s = context.snapshot;

      auto command = broker_validate_command(context.argv, s, context.service_gid);
      if (command.outcome == outcome_e::rejected) {
        std::fprintf(stderr, "quillmere-session-broker: rejected request '%s' (argc=%d, role=%s)\n",
                     context.argv[1].c_str(), static_cast<int>(context.argv.size()), s.role);
        worker_fail();
      }
      if (command.outcome == outcome_e::refused) {
        worker_fail();
      }

      // Asked while still root: only root may keep the answer for the next
      // request.
      const bool expansion_off = command.outcome == outcome_e::unit && broker_expansion_can_be_disabled();
      if (!become_user(s)) {
        worker_fail("quillmere-session-broker");
      }
      auto environment = session_environment(s);
      if (environment[6].size() - std::strlen("XDG_DATA_HOME=") > 4095 ||
          environment[11].size() - std::strlen("DBUS_SESSION_BUS_ADDRESS=") > 4095) {
        errno = ENAMETOOLONG;
        worker_fail("quillmere-session-broker");
      }
      errno = 0;
      if (!session_is_present(s)) {
        worker_fail("quillmere-session-broker");
      }

      if (command.outcome == outcome_e::unit) {
        if (!command.lutris_id.empty() && lutris_url(command.lutris_id).empty()) {
          worker_fail();
        }
        auto argv = command.argv;
        if (!command.lutris_id.empty()) {
          argv.push_back(lutris_url(command.lutris_id));
        }
        // systemd-run and systemctl find the user's manager through this
        // environment.
        ::clearenv();
        for (auto &entry : environment) {
          ::putenv(entry.data());
        }
        std::fflush(stderr);
        ::_exit(broker_run_app_unit(s, command.workdir, argv, command.hdr, command.environment, expansion_off));
      }

      auto argv = pointers(command.argv);
      auto envp = pointers(environment);
      ::execve(command.program.c_str(), argv.data(), envp.data());
      const int error = errno;
      std::perror("quillmere-session-broker");
      std::fflush(stderr);
      ::_exit(error == ENOENT ? 127 : 126);
    }

    // One chunk of a pipe as one frame; false for a read or send failure.
    bool broker_forward_output(int &pipe_fd, std::uint16_t type, int connection, std::uint64_t generation,
                               std::uint8_t *buffer) {
      const ssize_t n = ::read(pipe_fd, buffer, session_frame::max_output_payload);
      if (n < 0) {
        return errno == EAGAIN || errno == EINTR;
      }
      if (n == 0) {
        ::close(pipe_fd);
        pipe_fd = -1;
        return true;
      }
      return session_frame::send_frame(connection, type, generation, 0, buffer, static_cast<std::size_t>(n),
                                       send_bound_ms) == 0;
    }

    // 1 reaped, 0 still running, -1 error.
    int collect(pid_t worker, int &status) {
      const pid_t got = ::waitpid(worker, &status, WNOHANG);
      if (got == worker || (got < 0 && errno == ECHILD)) {
        return 1;
      }
      if (got == 0 || (got < 0 && errno == EINTR)) {
        return 0;
      }
      return -1;
    }

    void cancel(pid_t worker, int &status, bool &reaped) {
      if (reaped || !broker_kill(worker, SIGTERM)) {
        return;
      }
      for (int i = 0; i < 240; ++i) {
        const int r = collect(worker, status);
        if (r != 0) {
          reaped = r == 1;
          return;
        }
        sleep_ms(50);
      }
      broker_kill(-worker, SIGKILL);
      broker_kill(worker, SIGKILL);
      for (int i = 0; i < 50; ++i) {
        const int r = collect(worker, status);
        if (r != 0) {
          reaped = r == 1;
          return;
        }
        sleep_ms(20);
      }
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

  }  // namespace

  bool broker_send_refusal(int connection, std::uint64_t generation, const char *text) {
    const std::size_t length = std::strlen(text);
    if (length > 0 && length <= session_frame::max_output_payload &&
        session_frame::send_frame(connection, session_frame::output_stderr, generation, 0, text, length,
                                  send_bound_ms) != 0) {
      return false;
    }
    return session_frame::send_frame(connection, session_frame::exit_status, generation, 126, nullptr, 0,
                                     send_bound_ms) == 0;
  }

  int run_request(request_context_t &context) {
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
      for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
        if (fd >= 0) {
          ::close(fd);
        }
      }
      broker_send_refusal(context.connection, context.generation, "Quillmere could not start the session request.\n");
      return 126;
    }
    // The worker's end wakes the relay at once instead of after a poll period.
    sigset_t child_set;
    sigemptyset(&child_set);
    sigaddset(&child_set, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &child_set, nullptr);
    const int child_fd = ::signalfd(-1, &child_set, SFD_CLOEXEC | SFD_NONBLOCK);
    std::fflush(stderr);
    const pid_t worker = ::fork();
    if (worker < 0) {
      for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], child_fd}) {
        if (fd >= 0) {
          ::close(fd);
        }
      }
      broker_send_refusal(context.connection, context.generation, "Quillmere could not start the session request.\n");
      return 126;
    }
    if (worker == 0) {
      worker_main(context, out_pipe, err_pipe);
    }

    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ::setpgid(worker, worker);
    int out_fd = out_pipe[0];
    int err_fd = err_pipe[0];
    ::fcntl(out_fd, F_SETFL, ::fcntl(out_fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(err_fd, F_SETFL, ::fcntl(err_fd, F_GETFL) | O_NONBLOCK);

    int wait_status = 126 << 8;
    bool reaped = false;
    bool frames = true;
    const char *refusal = nullptr;
    std::int64_t last_check = monotonic_ms();
    std::vector<std::uint8_t> buffer(session_frame::max_output_payload);

    while (true) {
      if (monotonic_ms() - last_check >= session_check_ms) {
        last_check = monotonic_ms();
        broker_session now {};
        if (!broker_load_session(now, context.service_gid, context.generation) ||
            !same_session(now, context.snapshot)) {
          refusal = session_changed;
          cancel(worker, wait_status, reaped);
          break;
        }
      }
      pollfd fds[4] = {
        {context.connection, POLLIN | POLLRDHUP, 0},
        {out_fd, POLLIN, 0},
        {err_fd, POLLIN, 0},
        {reaped ? -1 : child_fd, POLLIN, 0},
      };
      const int ready = ::poll(fds, 4, poll_ms);
      if (ready < 0) {
        if (errno == EINTR) {
          continue;
        }
        frames = false;
        cancel(worker, wait_status, reaped);
        break;
      }
      bool client_gone = (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL | POLLRDHUP)) != 0;
      if (!client_gone && (fds[0].revents & POLLIN)) {
        char byte;
        const ssize_t n = ::recv(context.connection, &byte, 1, MSG_DONTWAIT);
        client_gone = n >= 0 || (errno != EAGAIN && errno != EINTR);
      }
      if (client_gone) {
        frames = false;
        cancel(worker, wait_status, reaped);
        break;
      }
      bool forwarded = true;
      if (out_fd >= 0 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP))) {
        forwarded = broker_forward_output(out_fd, session_frame::output_stdout, context.connection,
                                          context.generation, buffer.data());
      }
      if (forwarded && err_fd >= 0 && (fds[2].revents & (POLLIN | POLLERR | POLLHUP))) {
        forwarded = broker_forward_output(err_fd, session_frame::output_stderr, context.connection,
                                          context.generation, buffer.data());
      }
      if (!forwarded) {
        frames = false;
        cancel(worker, wait_status, reaped);
        break;
      }
      if (fds[3].revents & POLLIN) {
        signalfd_siginfo info;
        while (::read(child_fd, &info, sizeof info) > 0) {
        }
      }
      if (reaped && out_fd < 0 && err_fd < 0) {
        break;
      }
      if (!reaped) {
        const int r = collect(worker, wait_status);
        if (r < 0) {
          frames = false;
          cancel(worker, wait_status, reaped);
          break;
        }
        reaped = r == 1;
        if (reaped && out_fd < 0 && err_fd < 0) {
          break;
        }
      }
    }

    for (int fd : {out_fd, err_fd, child_fd}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
    if (!frames) {
      return 126;
    }
    if (refusal) {
      broker_send_refusal(context.connection, context.generation, refusal);
      return 126;
    }
    const int status = status_of(wait_status);
    if (session_frame::send_frame(context.connection, session_frame::exit_status, context.generation,
                                  static_cast<std::uint32_t>(status), nullptr, 0, send_bound_ms) != 0) {
      return 126;
    }
    return status;
  }

}  // namespace session_broker
