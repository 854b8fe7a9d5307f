// Detached launches of the console's Steam and Lutris endpoints.
#include "confighttp/detail/detached_launch.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/exec_signals.h"

namespace confighttp::detail {

  namespace {

    // Only async-signal-safe calls from here to the exec: the console has
    // other threads whose locks a forked child must not touch.
    [[noreturn]] void report_and_exit(int fd, int error) {
      [[maybe_unused]] auto n = ::write(fd, &error, sizeof(error));
      ::_exit(127);
    }

    // Every descriptor but standard input, output, error and `keep` closed,
    // so a launched Steam never holds the console's socket or keys.
    void close_other_descriptors(int keep) {
      if (keep > 3) {
        ::close_range(3, static_cast<unsigned>(keep - 1), 0);
      }
      ::close_range(static_cast<unsigned>(keep + 1), UINT_MAX, 0);
      if (keep < 3) {
        ::close_range(3, UINT_MAX, 0);
      }
    }

  }  // namespace

  bool launch_detached(const std::string &program, const std::vector<std::string> &argv, bool new_session) {
    std::vector<char *> args;
    for (const auto &arg : argv) {
      args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      return false;
    }
    // No handler of the host may run in the children before the exec; the
    // program starts with default dispositions and nothing blocked, not
    // with the host's blocked SIGINT and SIGTERM.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t child = ::fork();
    if (child < 0) {
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
      ::close(fds[0]);
      ::close(fds[1]);
      return false;
    }
    if (child == 0) {
      ::close(fds[0]);
      const pid_t grandchild = ::fork();
      if (grandchild < 0) {
        report_and_exit(fds[1], errno);
      }
      if (grandchild > 0) {
        ::_exit(0);
      }
      if (new_session) {
        ::setsid();
      }
      close_other_descriptors(fds[1]);
      util::reset_signals_before_exec();
      ::execv(program.c_str(), args.data());
      report_and_exit(fds[1], errno);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(fds[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int reported = 0;
    ssize_t n;
    while ((n = ::read(fds[0], &reported, sizeof(reported))) < 0 && errno == EINTR) {
    }
    ::close(fds[0]);
    return n == 0 && (status & ~0x80) == 0;
  }

}  // namespace confighttp::detail
