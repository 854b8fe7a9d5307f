// A UDP socket on loopback for the tests' peers of the host's media
// sockets: bound to a port the kernel picks, sending to and receiving from
// loopback ports.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace test_support {

  // A UDP socket bound to a loopback address of IPv4 (any 127.x) or ::1.
  struct udp_peer_t {
    int fd = -1;
    bool v6 = false;

    explicit udp_peer_t(const char *address = "127.0.0.1") {
      v6 = std::string {address}.find(':') != std::string::npos;
      fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (v6) {
        sockaddr_in6 a {};
        a.sin6_family = AF_INET6;
        inet_pton(AF_INET6, address, &a.sin6_addr);
        ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
      } else {
        sockaddr_in a {};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, address, &a.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
      }
      timeval tv {0, 500000};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }

    ~udp_peer_t() { ::close(fd); }

    udp_peer_t(const udp_peer_t &) = delete;
    udp_peer_t &operator=(const udp_peer_t &) = delete;

    // Room for a burst of datagrams (a key frame's shards) beyond the
    // system's limit; the tests run as root.
    void force_receive_buffer(int bytes) const { ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)); }

    std::uint16_t local_port() const {
      sockaddr_storage s {};
      socklen_t len = sizeof(s);
      getsockname(fd, reinterpret_cast<sockaddr *>(&s), &len);
      return ntohs(s.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 &>(s).sin6_port : reinterpret_cast<sockaddr_in &>(s).sin_port);
    }

    void send_to(std::uint16_t port, const std::string &bytes) const {
      if (v6) {
        sockaddr_in6 a {};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_loopback;
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof(a));
      } else {
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof(a));
      }
    }

    // One datagram, or empty after the receive time-out.
    std::string receive() const {
      char buf[4096];
      const auto n = ::recv(fd, buf, sizeof(buf), 0);
      return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string {};
    }
  };

}  // namespace test_support
