// Teardown of the private capture helper's client.
#include "platform/linux/capture/kms_capture_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

  namespace {
    // Sets errno last, after whatever closing did.
    int fail(int error) {
      errno = error;
      return -1;
    }

    std::uint16_t read_u16_kind(const request_bytes_t &request) {
      return static_cast<std::uint16_t>(request[6] | request[7] << 8);
    }

    void close_all(std::vector<int> &fds) {
      for (int fd : fds) {
        close(fd);
      }
      fds.clear();
    }
  }  // namespace

  int client_t::transact(const request_bytes_t &request, reply_bytes_t &reply, std::vector<int> &descriptors) {
    std::lock_guard lock {request_lock};
    descriptors.clear();
    if (sock < 0) {
      teardown();
      return fail(ENOTCONN);
    }
    if (!valid_request(request)) {
      return fail(EINVAL);
    }
    ssize_t sent;
    do {
      sent = send(sock, request.data(), request.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(request.size())) {
      const int error = sent < 0 ? errno : EIO;
      teardown();
      return fail(error);
    }

    const auto timeout = read_u16_kind(request) == wait_presentation ? std::chrono::milliseconds {read_u32(request, 28)} : 0ms;
    const auto deadline = std::chrono::steady_clock::now() + timeout + 1500ms;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        teardown();
        return fail(ETIMEDOUT);
      }
      pollfd pfd {sock, POLLIN, 0};
      const int ready = poll(&pfd, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) {
        continue;
      }
      if (ready < 0) {
        const int error = errno;
        teardown();
        return fail(error);
      }
      if (ready == 0) {
        continue;  // the deadline check above ends the wait
      }
      if (!(pfd.revents & POLLIN)) {
        teardown();
        return fail(ECONNRESET);
      }
      break;
    }

    alignas(cmsghdr) char control[48];
    iovec iov {reply.data(), reply.size()};
    msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t received;
    do {
      received = recvmsg(sock, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (received < 0 && errno == EINTR);
    if (received < 0) {
      const int error = errno;
      teardown();
      return fail(error);
    }
    if (received == 0 && msg.msg_controllen == 0) {
      // Readable without data: the helper hung up.
      teardown();
      return fail(ECONNRESET);
    }
    std::vector<int> fds;
    bool well_formed = received == static_cast<ssize_t>(reply.size()) && !(msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC));
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
        well_formed = false;
        continue;
      }
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        if (fds.size() < max_descriptors) {
          fds.push_back(fd);
        } else {
          close(fd);
          well_formed = false;
        }
      }
    }
    std::vector<int> order;
    const int result = well_formed ? check_reply(request, reply, fds.size(), order) : EPROTO;
    if (result != 0) {
      close_all(fds);
      if (result == EPROTO) {
        teardown();
      }
      return fail(result);
    }
    for (int index : order) {
      descriptors.push_back(fds[static_cast<std::size_t>(index)]);
    }
    return 0;
  }

}  // namespace platf::kms_capture
