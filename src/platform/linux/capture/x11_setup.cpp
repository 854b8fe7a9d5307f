// X connection set-up: the early XInitThreads, the set-up lock, and the
// bounded probe of the X server (a connection set-up request of our own,
// answered or not within a deadline, before Xlib waits without one).
#include "platform/linux/capture/x11_setup.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/capture/detail/x11_libs.h"

namespace platf {

  namespace {
    using clock = std::chrono::steady_clock;

    struct x11_target_t {
      std::string host;  // empty or "unix": this machine's sockets
      int number = 0;
    };

    // "[host]:number[.screen]"; nothing for forms Xlib alone knows.
    std::optional<x11_target_t> parse_display(std::string_view name) {
      const auto colon = name.rfind(':');
      if (colon == std::string_view::npos || name.find('/') != std::string_view::npos) {
        return std::nullopt;
      }
      x11_target_t target;
      target.host = std::string {name.substr(0, colon)};
      if (!target.host.empty() && target.host.back() == ':') {
        return std::nullopt;  // DECnet
      }
      auto rest = name.substr(colon + 1);
      if (const auto dot = rest.find('.'); dot != std::string_view::npos) {
        rest = rest.substr(0, dot);
      }
      if (rest.empty() || rest.size() > 5) {
        return std::nullopt;
      }
      int number = 0;
      for (const char c : rest) {
        if (c < '0' || c > '9') {
          return std::nullopt;
        }
        number = number * 10 + (c - '0');
      }
      target.number = number;
      return target;
    }

    int left_ms(clock::time_point deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
      return left < 0 ? 0 : static_cast<int>(left);
    }

    // A connected descriptor or -1; the connect itself is bounded too.
    int finish_connect(int fd, int rc, clock::time_point deadline) {
      if (rc == 0) {
        return fd;
      }
      if (errno != EINPROGRESS && errno != EAGAIN) {
        ::close(fd);
        return -1;
      }
      pollfd p {fd, POLLOUT, 0};
      int error = 0;
      socklen_t length = sizeof error;
      while ((rc = ::poll(&p, 1, left_ms(deadline))) < 0 && errno == EINTR) {
      }
      if (rc <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        ::close(fd);
        return -1;
      }
      return fd;
    }

    int connect_unix(int number, bool abstract, clock::time_point deadline) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) {
        return -1;
      }
      sockaddr_un address {};
      address.sun_family = AF_UNIX;
      const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
      std::memcpy(address.sun_path + (abstract ? 1 : 0), path.data(), path.size());
      const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 1 : 0));
      return finish_connect(fd, ::connect(fd, reinterpret_cast<sockaddr *>(&address), length), deadline);
    }

    int connect_tcp(const std::string &host, int number, clock::time_point deadline) {
      addrinfo hints {};
      hints.ai_socktype = SOCK_STREAM;
      addrinfo *found = nullptr;
      const std::string port = std::to_string(6000 + number);
      if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) {
        return -1;
      }
      int fd = -1;
      for (auto *a = found; a && fd < 0; a = a->ai_next) {
        const int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (s >= 0) {
          fd = finish_connect(s, ::connect(s, a->ai_addr, a->ai_addrlen), deadline);
        }
      }
      ::freeaddrinfo(found);
      return fd;
    }
  }  // namespace

  void x11_init_threads() {
    if (x11_libs::load_x11() == 0) {
      x11_libs::x11::InitThreads();
    }
  }

  setup_lock_t &x11_setup_mutex() {
    static setup_lock_t mutex;
    return mutex;
  }

  x11_server_e x11_probe_server(const char *display, std::chrono::milliseconds bound) {
    if (display == nullptr) {
      display = std::getenv("DISPLAY");
    }
    if (display == nullptr || *display == '\0') {
      return x11_server_e::unreachable;
    }
    const auto target = parse_display(display);
    if (!target) {
      return x11_server_e::answers;
    }
    const auto deadline = clock::now() + bound;
    int fd = -1;
    if (target->host.empty() || target->host == "unix") {
      fd = connect_unix(target->number, true, deadline);
      if (fd < 0) {
        fd = connect_unix(target->number, false, deadline);
      }
    }
    if (fd < 0 && target->host != "unix") {
      // As Xlib does: without a local socket, the TCP port on this machine.
      fd = connect_tcp(target->host.empty() ? "localhost" : target->host, target->number, deadline);
    }
    if (fd < 0) {
      return x11_server_e::unreachable;
    }
    // Byte order, protocol 11.0, no authorisation: any server answers it,
    // if only with a refusal.
    const unsigned char request[12] {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    x11_server_e result = x11_server_e::silent;
    if (::send(fd, request, sizeof request, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request)) {
      pollfd p {fd, POLLIN, 0};
      int rc;
      while ((rc = ::poll(&p, 1, left_ms(deadline))) < 0 && errno == EINTR) {
      }
      if (rc > 0) {
        result = x11_server_e::answers;
      }
    } else {
      result = x11_server_e::unreachable;
    }
    ::close(fd);
    return result;
  }

}  // namespace platf
