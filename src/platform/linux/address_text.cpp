// Numeric text forms of IPv4 and IPv6 socket addresses.
#include "platform/linux/services.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

namespace platf {

  namespace {
    // Address text of the two families, "" for any other.
    std::string address_text(const sockaddr *addr) {
      char buffer[INET6_ADDRSTRLEN] {};
      if (addr->sa_family == AF_INET6) {
        sockaddr_in6 in6 {};
        std::memcpy(&in6, addr, sizeof(in6));
        inet_ntop(AF_INET6, &in6.sin6_addr, buffer, sizeof(buffer));
      } else if (addr->sa_family == AF_INET) {
        sockaddr_in in4 {};
        std::memcpy(&in4, addr, sizeof(in4));
        inet_ntop(AF_INET, &in4.sin_addr, buffer, sizeof(buffer));
      }
      return std::string {buffer};
    }
  }  // namespace

  std::string sockaddr_to_string(const sockaddr *addr) {
    return address_text(addr);
  }

  std::pair<std::uint16_t, std::string> sockaddr_to_port_and_string(const sockaddr *addr) {
    if (addr->sa_family == AF_INET6) {
      sockaddr_in6 in6 {};
      std::memcpy(&in6, addr, sizeof(in6));
      return {in6.sin6_port, address_text(addr)};
    }
    if (addr->sa_family == AF_INET) {
      sockaddr_in in4 {};
      std::memcpy(&in4, addr, sizeof(in4));
      return {in4.sin_port, address_text(addr)};
    }
    return {0, {}};
  }

}  // namespace platf
