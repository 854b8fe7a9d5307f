#include "support/loopback_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support {

  int connect_loopback(std::uint16_t port, const char *source) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return -1;
    }
    if (source) {
      sockaddr_in from {};
      from.sin_family = AF_INET;
      if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 || ::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
        ::close(fd);
        return -1;
      }
    }
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  int connect_loopback6(std::uint16_t port, const char *source, int receive_buffer) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return -1;
    }
    if (receive_buffer > 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer) != 0) {
      ::close(fd);
      return -1;
    }
    if (source) {
      // A local route lets IPv6 sockets send from its addresses only when
      // they may bind an address the interface does not hold.
      const int on = 1;
      sockaddr_in6 from {};
      from.sin6_family = AF_INET6;
      if (::setsockopt(fd, IPPROTO_IPV6, IPV6_FREEBIND, &on, sizeof on) != 0 || ::inet_pton(AF_INET6, source, &from.sin6_addr) != 1 ||
          ::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
        ::close(fd);
        return -1;
      }
    }
    sockaddr_in6 to {};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port);
    to.sin6_addr = in6addr_loopback;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

}  // namespace test_support
