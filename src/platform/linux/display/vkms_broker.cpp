// The virtual-KMS control broker clients: one request per connection, one
// reply line, an 8-second deadline and strict checks on the reply.
#include "platform/linux/display/vkms_broker.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>
#include <sstream>

#include "foundation/logging.h"
#include "platform/linux/display/kscreen.h"
#include "platform/linux/display/shutdown_gate.h"

namespace platf::linux_private_display {

  namespace {
    constexpr auto exchange_deadline = std::chrono::seconds {8};
    constexpr std::size_t reply_limit = 128;
    constexpr std::size_t read_chunk = 64;

    std::mutex socket_path_mutex;
    std::string socket_path = "/run/kestrabel/vkms-control.sock";  // guarded by socket_path_mutex

    bool managed_connector(const std::string &name) {
      return name == "Virtual-1" || name == "Virtual-2" || name == "Virtual-3" || name == "Virtual-4";
    }

    // Closes the descriptor when the request ends, whatever the outcome.
    struct fd_t {
      int fd = -1;
      ~fd_t() {
        if (fd >= 0) {
          ::close(fd);
        }
      }
    };

    std::string error_text(int error) {
      return std::strerror(error);
    }

    // The path in a zeroed address of full size; false when it is too long.
    bool socket_address(const std::string &path, sockaddr_un &address) {
      std::memset(&address, 0, sizeof(address));
      address.sun_family = AF_UNIX;
      if (path.size() + 1 > sizeof(address.sun_path)) {
        return false;
      }
      std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
      return true;
    }

    // A line that is exactly one reply: its first newline is its last byte
    // and it holds no carriage return.
    bool well_formed(const std::string &buffer) {
      return buffer.find('\n') == buffer.size() - 1 && buffer.find('\r') == std::string::npos;
    }

  }  // namespace

  const char *broker_status_word(broker_status_e status) {
    switch (status) {
      case broker_status_e::success:
        return "success";
      case broker_status_e::invalid_request:
        return "invalid_request";
      case broker_status_e::transport_failed:
        return "transport_failed";
      case broker_status_e::timed_out:
        return "timed_out";
      case broker_status_e::protocol_error:
        return "protocol_error";
    }
    return "unknown";
  }

  int poll_status_until(int fd, short events, std::chrono::steady_clock::time_point deadline, int &error) {
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() < 1) {
        return 1;
      }
      pollfd p {fd, events, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
      if (r == 0) {
        return 1;
      }
      if (r < 0) {
        if (errno == EINTR) {
          continue;
        }
        error = errno;
        return 2;
      }
      const bool ready = (p.revents & events) || (events == POLLIN && (p.revents & POLLHUP));
      if ((p.revents & (POLLERR | POLLNVAL)) || !ready) {
        error = EIO;
        return 2;
      }
      return 0;
    }
  }

  namespace detail {
    std::string broker_socket_path() {
      std::lock_guard lk {socket_path_mutex};
      return socket_path;
    }

    void set_broker_socket_path(std::string path) {
      std::lock_guard lk {socket_path_mutex};
      socket_path = std::move(path);
    }

    broker_result_t connector_exchange(const std::string &connector, bool connect) {
      broker_result_t r;
      const auto fail = [&](broker_status_e status, std::string detail) {
        r.status = status;
        r.detail = std::move(detail);
        return r;
      };
      if (!managed_connector(connector)) {
        return fail(broker_status_e::invalid_request, "invalid broker request");
      }
      fd_t s {::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
      if (s.fd < 0) {
        return fail(broker_status_e::transport_failed, error_text(errno));
      }
      sockaddr_un address {};
      if (!socket_address(broker_socket_path(), address)) {
        return fail(broker_status_e::invalid_request, "socket path is too long");
      }
      const auto deadline = std::chrono::steady_clock::now() + exchange_deadline;
      int error = 0;
      if (::connect(s.fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN) {
          return fail(broker_status_e::transport_failed, error_text(errno));
        }
        const int w = poll_status_until(s.fd, POLLOUT, deadline, error);
        if (w != 0) {
          return fail(w == 1 ? broker_status_e::timed_out : broker_status_e::transport_failed, "broker connection did not become writable");
        }
        int pending = 0;
        socklen_t length = sizeof(pending);
        if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
          return fail(broker_status_e::transport_failed, error_text(errno));
        }
        if (pending != 0) {
          return fail(broker_status_e::transport_failed, error_text(pending));
        }
      }
      const std::string op = connect ? "connect" : "disconnect";
      const std::string request = op + " " + connector + "\n";
      std::size_t sent = 0;
      while (sent < request.size()) {
        const int w = poll_status_until(s.fd, POLLOUT, deadline, error);
        if (w != 0) {
          return fail(w == 1 ? broker_status_e::timed_out : broker_status_e::transport_failed, "broker request could not be written");
        }
        const auto n = ::send(s.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
          continue;
        }
        if (n <= 0) {
          return fail(broker_status_e::transport_failed, n == 0 ? "broker closed while the request was written" : error_text(errno));
        }
        sent += static_cast<std::size_t>(n);
      }
      std::string buffer;
      while (buffer.find('\n') == std::string::npos) {
        if (buffer.size() > reply_limit) {
          return fail(broker_status_e::protocol_error, "broker response is too large");
        }
        const int w = poll_status_until(s.fd, POLLIN, deadline, error);
        if (w != 0) {
          return fail(w == 1 ? broker_status_e::timed_out : broker_status_e::transport_failed, "broker response was not received");
        }
        std::array<char, read_chunk> chunk {};
        const auto n = ::recv(s.fd, chunk.data(), chunk.size(), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
          continue;
        }
        if (n == 0) {
          return fail(broker_status_e::transport_failed, "broker closed without a complete response");
        }
        if (n < 0) {
          return fail(broker_status_e::transport_failed, error_text(errno));
        }
        buffer.append(chunk.data(), static_cast<std::size_t>(n));
      }
      if (!well_formed(buffer)) {
        return fail(broker_status_e::protocol_error, "malformed broker response");
      }
      const auto line = buffer.substr(0, buffer.size() - 1);
      if (line == "STATUS connected " + connector || line == "OK connected " + connector) {
        r.state_known = true;
        r.connected = true;
      } else if (line == "STATUS disconnected " + connector || line == "OK disconnected " + connector) {
        r.state_known = true;
        r.connected = false;
      } else {
        return fail(broker_status_e::protocol_error, line);
      }
      if (r.connected != connect) {
        return fail(broker_status_e::protocol_error, "broker acknowledged the wrong connector state");
      }
      r.status = broker_status_e::success;
      return r;
    }
  }  // namespace detail

  bool set_connector_state(const std::string &connector, bool connect) {
    const auto r = detail::connector_exchange(connector, connect);
    if (r.status == broker_status_e::success) {
      return true;
    }
    QM_LOG(error) << "Linux private display: broker rejected " << (connect ? "connect" : "disconnect") << " for " << connector << ": "
                  << broker_status_word(r.status) << (r.detail.empty() ? "" : " (" + r.detail + ")");
    return false;
  }

  bool broker_socket_trusted() {
    struct stat st {};
    return ::lstat(detail::broker_socket_path().c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_IRWXO) == 0;
  }

  namespace {
    // The mode exchange; an empty result is the admission, else the message.
    std::string mode_exchange(const std::string &connector, std::int32_t width, std::int32_t height, std::int64_t mhz) {
      if (!managed_connector(connector) || width < 64 || width > 8192 || height < 64 || height > 8192 || mhz < 1000 || mhz > 1000000) {
        return "requested mode is outside the managed display limits";
      }
      const auto path = detail::broker_socket_path();
      if (!broker_socket_trusted()) {
        return "root-owned requested-mode broker socket is unavailable";
      }
      fd_t s {::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
      if (s.fd < 0) {
        return "could not create requested-mode broker connection";
      }
      sockaddr_un address {};
      const auto deadline = std::chrono::steady_clock::now() + exchange_deadline;
      if (!socket_address(path, address)) {
        return "could not connect to requested-mode broker";
      }
      if (::connect(s.fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0) {
        if ((errno != EINPROGRESS && errno != EAGAIN) || !poll_until(s.fd, POLLOUT, deadline)) {
          return "could not connect to requested-mode broker";
        }
        int pending = 0;
        socklen_t length = sizeof(pending);
        if (::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0 || pending != 0) {
          return "requested-mode broker connection failed";
        }
      }
      if (!managed_connector(connector)) {
        return "invalid managed connector or requested mode";
      }
      ucred peer {};
      socklen_t peer_length = sizeof(peer);
      if (::getsockopt(s.fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_length) != 0 || peer_length != sizeof(peer) || peer.uid != 0) {
        return "requested-mode broker has an unexpected peer identity";
      }
      const std::string fields = connector + " " + std::to_string(width) + " " + std::to_string(height) + " " + std::to_string(mhz);
      const std::string request = "mode " + fields + "\n";
      std::size_t sent = 0;
      while (sent < request.size()) {
        if (!poll_until(s.fd, POLLOUT, deadline)) {
          return "requested-mode broker write timed out or failed";
        }
        const auto n = ::send(s.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
          continue;
        }
        if (n <= 0) {
          return "requested-mode broker connection closed while writing";
        }
        sent += static_cast<std::size_t>(n);
      }
      std::string buffer;
      while (buffer.find('\n') == std::string::npos) {
        if (buffer.size() > reply_limit) {
          return "requested-mode broker reply exceeds its size limit";
        }
        if (!poll_until(s.fd, POLLIN, deadline)) {
          return "requested-mode broker reply timed out or failed";
        }
        std::array<char, read_chunk> chunk {};
        const auto n = ::recv(s.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
          continue;
        }
        if (n <= 0) {
          return "requested-mode broker closed without a complete reply";
        }
        buffer.append(chunk.data(), static_cast<std::size_t>(n));
        if (buffer.size() > reply_limit) {
          return "requested-mode broker reply exceeds its size limit";
        }
      }
      if (!well_formed(buffer)) {
        return "malformed requested-mode broker reply";
      }
      if (buffer != "OK mode " + fields + "\n") {
        return "requested-mode admission rejected: " + buffer.substr(0, buffer.size() - 1);
      }
      return {};
    }
  }  // namespace

  bool request_mode(std::optional<nlohmann::json> &kscreen, const std::string &connector, std::pair<std::int32_t, std::int32_t> size,
                    const refresh_rate_t &refresh) {
    const double hz = refresh_hz(refresh);
    if (!std::isfinite(hz) || hz < 1.0 || hz > 1000.0) {
      std::ostringstream value;
      value << hz;
      QM_LOG(error) << "Linux private display: requested refresh is outside the managed display limits: " << value.str();
      return false;
    }
    const auto mhz = static_cast<std::int64_t>(std::llround(hz * 1000.0));
    const auto [width, height] = size;
    QM_LOG(info) << "Linux private display: requesting " << width << "x" << height << "@" << mhz << " mHz on " << connector << ".";
    {
      auto gate = enter_guarded_step();
      if (!gate.owns_lock()) {
        return false;
      }
      const auto failure = mode_exchange(connector, width, height, mhz);
      if (!failure.empty()) {
        QM_LOG(error) << "Linux private display: " << failure;
        return false;
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds {3};
    const std::pair<std::int64_t, std::int64_t> wanted {width, height};
    while (true) {
      if (shutting_down.load()) {
        return false;
      }
      if (auto document = query_kscreen()) {
        const auto *output = find_kscreen_output(*document, connector);
        if (output && kjson::flag(*output, "connected")) {
          const auto id = select_mode_id(*output, wanted, refresh);
          if (!id.empty() && mode_matches_refresh(*output, id, refresh)) {
            kscreen = std::move(*document);
            return true;
          }
        }
      }
      pause_between_polls();
      if (std::chrono::steady_clock::now() >= deadline) {
        break;
      }
    }
    QM_LOG(error) << "Linux private display: KScreen did not publish the admitted " << width << "x" << height << "@" << mhz
                  << " mHz mode on " << connector << ".";
    return false;
  }

}  // namespace platf::linux_private_display
