// quillmere-app-supervisor: the main process of an application unit. Starts
// one program in its own process group, adopts what it leaves behind and ends
// the whole group when the program exits, when standard input (the broker's
// control pipe) closes, or on a termination signal.
#include <fcntl.h>
#include <poll.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "common/clock.h"
#include "common/sanitizer_options.h"

namespace {

  constexpr int max_strings = 64;
  constexpr std::size_t max_string = 65536;
  constexpr std::size_t max_total = 1048576;

  enum class control_e { none, stop, stop_error };

  [[noreturn]] void harden_fail() {
    std::perror("quillmere-app-supervisor");
    ::_exit(126);
  }

  void harden() {
    cap_t empty = cap_init();
    if (!empty || cap_clear(empty) != 0 || cap_set_proc(empty) != 0) {
      harden_fail();
    }
    cap_t now = cap_get_proc();
    if (!now) {
      harden_fail();
    }
    const bool same = cap_compare(now, empty) == 0;
    cap_free(now);
    cap_free(empty);
    if (!same) {
      errno = EPERM;
      harden_fail();
    }
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) {
      harden_fail();
    }
    // Prove the ambient set empty: every capability number the kernel knows.
    for (int cap = 0;; ++cap) {
      if (cap >= 4096) {
        errno = EOVERFLOW;
        harden_fail();
      }
      const int set = ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0);
      if (set < 0 && errno == EINVAL) {
        break;
      }
      if (set != 0) {
        if (set > 0) {
          errno = EPERM;
        }
        harden_fail();
      }
    }
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
      harden_fail();
    }
    if (::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) != 1) {
      errno = errno ? errno : EPERM;
      harden_fail();
    }
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
      harden_fail();
    }
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) {
      errno = errno ? errno : EPERM;
      harden_fail();
    }
    int subreaper = 0;
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_GET_CHILD_SUBREAPER, &subreaper, 0, 0, 0) != 0) {
      harden_fail();
    }
    if (subreaper != 1) {
      errno = EPERM;
      harden_fail();
    }
  }

  bool valid_command_line(int argc, char **argv) {
    if (argc < 3 || argc - 2 > max_strings || std::strcmp(argv[1], "--") != 0 || argv[2][0] != '/') {
      return false;
    }
    std::size_t total = 0;
    for (int i = 2; i < argc; ++i) {
      const std::size_t length = std::strlen(argv[i]);
      if (length >= max_string) {
        return false;
      }
      total += length + 1;
    }
    return total <= max_total;
  }

  bool valid_control_input() {
    const int flags = ::fcntl(0, F_GETFL);
    struct stat st {};
    if (flags < 0 || (flags & O_ACCMODE) != O_RDONLY || ::fstat(0, &st) != 0 || !S_ISFIFO(st.st_mode)) {
      return false;
    }
    return ::fcntl(0, F_SETFL, flags | O_NONBLOCK) == 0;
  }

  // Drains the control pipe after a poll reported `revents` on it. The broker
  // never writes: end of file or a hang-up is the stop, anything else is a
  // fault.
  control_e drain_control(short revents) {
    bool bytes = false;
    char buffer[64];
    while (true) {
      const ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n > 0) {
        bytes = true;
        continue;
      }
      if (n == 0) {
        return control_e::stop;
      }
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN) {
        if (bytes || (revents & (POLLERR | POLLNVAL))) {
          return control_e::stop_error;
        }
        return (revents & POLLHUP) ? control_e::stop : control_e::none;
      }
      return control_e::stop_error;
    }
  }

  control_e check_control_now() {
    pollfd p {0, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&p, 1, 0)) < 0 && errno == EINTR) {
    }
    if (ready < 0) {
      return control_e::stop_error;
    }
    return ready == 0 ? control_e::none : drain_control(p.revents);
  }

  using session_clock::monotonic_ms;
  using session_clock::sleep_ms;

  struct main_child_t {
    pid_t pid = -1;
    int status = 126 << 8;
    bool reaped = false;
  };

  // Reaps every exited descendant without blocking. Returns false when none
  // is left at all (ECHILD), true otherwise; -1 on another error via `error`.
  bool reap_all(main_child_t &child, bool &error) {
    while (true) {
      int status = 0;
      const pid_t got = ::waitpid(-1, &status, WNOHANG);
      if (got > 0) {
        if (got == child.pid && !child.reaped) {
          child.reaped = true;
          child.status = status;
        }
        continue;
      }
      if (got == 0) {
        return true;
      }
      if (errno == EINTR) {
        continue;
      }
      if (errno != ECHILD) {
        error = true;
        return true;
      }
      return false;
    }
  }

  // Reaps every 20 ms until no descendant is left or `ms` passed; true when
  // none is left.
  bool reap_until_empty(main_child_t &child, int ms) {
    const std::int64_t deadline = monotonic_ms() + ms;
    while (true) {
      bool error = false;
      if (!reap_all(child, error)) {
        return true;
      }
      if (monotonic_ms() >= deadline) {
        return false;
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

  [[noreturn]] void child_main(int go_fd, char **program) {
    ::setpgid(0, 0);
    unsigned char byte = 0;
    ssize_t n;
    while ((n = ::read(go_fd, &byte, 1)) < 0 && errno == EINTR) {
    }
    ::close(go_fd);
    if (n != 1 || byte != 1) {
      ::_exit(126);
    }
    pollfd p {0, POLLIN, 0};
    if (::poll(&p, 1, 0) != 0) {
      ::_exit(126);
    }
    sigset_t all;
    sigemptyset(&all);
    if (::sigprocmask(SIG_SETMASK, &all, nullptr) != 0) {
      ::_exit(126);
    }
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGPIPE}) {
      if (std::signal(sig, SIG_DFL) == SIG_ERR) {
        ::_exit(126);
      }
    }
    const int null_fd = ::open("/dev/null", O_RDONLY | O_NOCTTY);
    if (null_fd < 0 || ::dup2(null_fd, 0) < 0) {
      ::_exit(126);
    }
    if (::close_range(3, ~0u, 0) != 0) {
      ::_exit(126);
    }
    ::execv(program[0], program);
    ::_exit(errno == ENOENT ? 127 : 126);
  }

}  // namespace

int main(int argc, char **argv) {
  harden();
  if (!valid_command_line(argc, argv)) {
    return 2;
  }
  if (!valid_control_input()) {
    return 126;
  }

  sigset_t handled;
  sigemptyset(&handled);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGPIPE}) {
    sigaddset(&handled, sig);
  }
  if (::sigprocmask(SIG_BLOCK, &handled, nullptr) != 0) {
    return 126;
  }
  const int signal_fd = ::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd < 0) {
    return 126;
  }

  switch (check_control_now()) {
    case control_e::stop:
      return 143;
    case control_e::stop_error:
      return 126;
    case control_e::none:
      break;
  }

  int go[2];
  if (::pipe2(go, O_CLOEXEC) != 0) {
    return 126;
  }
  main_child_t child;
  child.pid = ::fork();
  if (child.pid < 0) {
    return 126;
  }
  if (child.pid == 0) {
    ::close(go[1]);
    child_main(go[0], argv + 2);
  }
  ::close(go[0]);

  // The program may only start once its group is certain, so that the
  // group's termination always reaches it.
  if ((::setpgid(child.pid, child.pid) != 0 && errno != EACCES && errno != ESRCH) ||
      ::getpgid(child.pid) != child.pid) {
    ::close(go[1]);
    ::kill(child.pid, SIGKILL);
    while (::waitpid(child.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return 126;
  }

  int stop = 0;
  bool error = false;
  switch (check_control_now()) {
    case control_e::stop_error:
      error = true;
      [[fallthrough]];
    case control_e::stop:
      stop = SIGTERM;
      break;
    case control_e::none: {
      const unsigned char byte = 1;
      ssize_t n;
      while ((n = ::write(go[1], &byte, 1)) < 0 && errno == EINTR) {
      }
      if (n != 1) {
        error = true;
      }
      break;
    }
  }
  ::close(go[1]);

  while (stop == 0 && !error) {
    if (!reap_all(child, error) && !child.reaped) {
      error = true;
      break;
    }
    if (child.reaped || error) {
      break;
    }
    pollfd fds[2] = {{0, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      error = true;
      break;
    }
    if (fds[0].revents) {
      switch (drain_control(fds[0].revents)) {
        case control_e::stop_error:
          error = true;
          [[fallthrough]];
        case control_e::stop:
          stop = SIGTERM;
          break;
        case control_e::none:
          break;
      }
    }
    if (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      error = true;
    }
    if (fds[1].revents & POLLIN) {
      while (true) {
        signalfd_siginfo info;
        const ssize_t n = ::read(signal_fd, &info, sizeof info);
        if (n == static_cast<ssize_t>(sizeof info)) {
          if (info.ssi_signo == SIGHUP || info.ssi_signo == SIGINT || info.ssi_signo == SIGTERM) {
            stop = static_cast<int>(info.ssi_signo);
          }
          continue;
        }
        if (n < 0 && errno == EINTR) {
          continue;
        }
        if (!(n < 0 && errno == EAGAIN)) {
          error = true;
        }
        break;
      }
    }
  }

  if (::kill(-child.pid, SIGTERM) != 0 && errno != ESRCH) {
    return 126;
  }
  bool empty = reap_until_empty(child, 2000);
  if (!empty) {
    if (::kill(-child.pid, SIGKILL) != 0 && errno != ESRCH) {
      return 126;
    }
    empty = reap_until_empty(child, 1000);
  }
  if (!empty || error || !child.reaped) {
    return 126;
  }
  return stop ? 128 + stop : status_of(child.status);
}
