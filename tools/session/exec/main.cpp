// quillmere-session-exec: asks the session broker to run one command in the
// desktop session and passes its output and exit status on as its own.
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/frame.h"

namespace {

  constexpr int local_failure = 126;

  [[noreturn]] void fail(const char *message) {
    if (errno) {
      std::fprintf(stderr, "quillmere-session-exec: %s: %s\n", message, std::strerror(errno));
    } else {
      std::fprintf(stderr, "quillmere-session-exec: %s\n", message);
    }
    std::exit(local_failure);
  }

  bool discard_capabilities() {
    if (cap_reset_ambient() != 0) {
      return false;
    }
    cap_t none = cap_init();
    if (!none) {
      return false;
    }
    const bool cleared = cap_clear(none) == 0 && cap_set_proc(none) == 0;
    cap_free(none);
    return cleared && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
  }

  bool restore_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      if (::signal(sig, SIG_DFL) == SIG_ERR) {
        return false;
      }
      sigaddset(&set, sig);
    }
    return ::sigprocmask(SIG_UNBLOCK, &set, nullptr) == 0;
  }

  bool read_generation(std::uint64_t &generation) {
    const char *text = std::getenv("QUILLMERE_SESSION_GENERATION");
    if (!text || !*text) {
      return false;
    }
    std::uint64_t value = 0;
    for (const char *p = text; *p; ++p) {
      if (*p < '0' || *p > '9') {
        return false;
      }
      const auto digit = static_cast<std::uint64_t>(*p - '0');
      if (value > (UINT64_MAX - digit) / 10) {
        return false;
      }
      value = value * 10 + digit;
    }
    generation = value;
    return value != 0;
  }

  int connect_broker() {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return -1;
    }
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, session_frame::socket_path, sizeof session_frame::socket_path);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
      const int error = errno;
      ::close(fd);
      errno = error;
      return -1;
    }
    // Only root may serve this socket: anyone else could feed us output.
    ucred peer {};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof peer || peer.pid <= 0 ||
        peer.uid != 0 || peer.gid != 0) {
      ::close(fd);
      errno = EPERM;
      return -1;
    }
    return fd;
  }

  bool write_all(int fd, const std::uint8_t *data, std::size_t length) {
    while (length > 0) {
      const ssize_t n = ::write(fd, data, length);
      if (n < 0) {
        if (errno == EINTR) {
          continue;
        }
        return false;
      }
      data += n;
      length -= static_cast<std::size_t>(n);
    }
    return true;
  }

}  // namespace

int main(int argc, char **argv) {
  using namespace session_frame;
  errno = 0;
  if (!discard_capabilities()) {
    fail("could not discard inherited capabilities");
  }
  if (!restore_signals()) {
    fail("could not restore termination signals");
  }
  if (argc < 2) {
    return 2;
  }
  std::uint64_t generation = 0;
  if (!read_generation(generation)) {
    errno = 0;
    fail("missing or invalid QUILLMERE_SESSION_GENERATION");
  }

  const int fd = connect_broker();
  if (fd < 0) {
    fail("could not connect to the session broker");
  }
  std::vector<std::string_view> strings(argv + 1, argv + argc);
  // Refused here rather than by the broker, which would drop the connection
  // without saying why.
  if (const int error = check_request_strings(strings)) {
    errno = error;
    fail("could not send request to the session broker");
  }
  const auto frame = build_request(generation, strings);
  ssize_t sent;
  do {
    sent = ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0 && (errno == EPIPE || errno == ECONNRESET)) {
    // The broker rejected us before reading: the same end as a close after it.
    errno = ECONNRESET;
    fail("broker disconnected before reporting completion");
  }
  if (sent < 0 || static_cast<std::size_t>(sent) != frame.size()) {
    if (sent >= 0) {
      errno = EIO;
    }
    fail("could not send request to the session broker");
  }

  static std::uint8_t buffer[reply_buffer_size];
  while (true) {
    iovec part {buffer, sizeof buffer};
    msghdr message {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    const ssize_t got = ::recvmsg(fd, &message, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno != ECONNRESET) {
        fail("could not receive broker response");
      }
    }
    if (got <= 0) {
      errno = ECONNRESET;
      fail("broker disconnected before reporting completion");
    }
    const auto reply = check_reply(buffer, static_cast<std::size_t>(got),
                                   (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0, generation);
    switch (reply.kind) {
      case reply_e::output:
        if (!write_all(reply.type == output_stdout ? 1 : 2, reply.payload, reply.payload_length)) {
          fail("could not forward broker output");
        }
        break;
      case reply_e::exit:
        return static_cast<int>(reply.status);
      case reply_e::invalid_response:
        errno = EPROTO;
        fail("invalid broker response");
      case reply_e::invalid_output:
        errno = EPROTO;
        fail("invalid broker output frame");
      case reply_e::invalid_exit:
        errno = EPROTO;
        fail("invalid broker exit frame");
      case reply_e::unknown:
        errno = EPROTO;
        fail("unknown broker response");
    }
  }
}
