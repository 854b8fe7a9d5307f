// Teardown of the private capture helper's client.
#include "platform/linux/capture/kms_capture_client.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <system_error>
#include <thread>
#include <utility>

namespace platf::kms_capture {

  namespace {
    using namespace std::chrono_literals;

    enum class reap_e {
      reaped,  // the child is gone, or no longer ours to reap
      running,
    };

    // A signal does not shorten the pause: the rest is slept after EINTR.
    void sleep_10ms() {
      timespec left {0, 10'000'000};
      while (nanosleep(&left, &left) != 0 && errno == EINTR) {
      }
    }

    // Polls the child until it is reaped or the phase's deadline passes.
    reap_e poll_phase(const process_calls_t &calls, pid_t pid, std::chrono::milliseconds budget) {
      const auto deadline = std::chrono::steady_clock::now() + budget;
      for (;;) {
        int status = 0;
        const pid_t result = calls.waitpid(pid, &status, WNOHANG);
        if (result == pid) {
          return reap_e::reaped;
        }
        if (result < 0 && errno != EINTR) {
          return reap_e::reaped;  // reaped elsewhere or never ours: nothing left to wait for
        }
        sleep_10ms();
        if (std::chrono::steady_clock::now() >= deadline) {
          return reap_e::running;
        }
      }
    }
  }  // namespace

  const process_calls_t &system_process_calls() {
    static const process_calls_t calls {
      .waitpid = [](pid_t pid, int *status, int options) { return ::waitpid(pid, status, options); },
      .kill = [](pid_t pid, int signal) { return ::kill(pid, signal); },
    };
    return calls;
  }

  client_t::client_t(int sock_, pid_t pid_, process_calls_t calls) noexcept:
      sock {sock_},
      pid {pid_},
      calls_ {std::move(calls)} {}

  client_t::~client_t() {
    teardown();
  }

  void client_t::teardown() noexcept {
    const int saved_errno = errno;
    if (sock >= 0) {
      shutdown(sock, SHUT_RDWR);
      close(sock);
      sock = -1;
    }
    if (pid > 0) {
      const pid_t child = pid;
      pid = -1;
      bool reaped = poll_phase(calls_, child, 100ms) == reap_e::reaped;
      if (!reaped) {
        calls_.kill(child, SIGTERM);
        reaped = poll_phase(calls_, child, 100ms) == reap_e::reaped;
      }
      if (!reaped) {
        calls_.kill(child, SIGKILL);
        reaped = poll_phase(calls_, child, 500ms) == reap_e::reaped;
      }
      if (!reaped) {
        // A child stuck in the kernel dies when it leaves it; nobody should
        // wait for that, so the reaper is detached and owns only the id.
        try {
          std::thread {[waitpid = calls_.waitpid, child] {
            int status = 0;
            while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
          }}.detach();
        } catch (...) {
          // Without a thread the child stays a zombie until the host exits.
        }
      }
    }
    errno = saved_errno;
  }

}  // namespace platf::kms_capture
