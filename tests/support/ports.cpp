// Ports for the tests: bind and connect probes, and the choice of a base port.
#include "support/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <stdexcept>

namespace test_support {

  namespace {
    // An IPv4 socket of `type` that no child started meanwhile inherits.
    class probe_socket_t {
    public:
      explicit probe_socket_t(int type): fd {::socket(AF_INET, type | SOCK_CLOEXEC, 0)} {}
      ~probe_socket_t() {
        if (fd >= 0) {
          ::close(fd);
        }
      }
      probe_socket_t(const probe_socket_t &) = delete;
      probe_socket_t &operator=(const probe_socket_t &) = delete;
      const int fd;
    };

    sockaddr_in ipv4(std::uint32_t address, std::uint16_t port) {
      sockaddr_in a {};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(address);
      return a;
    }
  }  // namespace

  bool port_free(int type, std::uint16_t port) {
    const probe_socket_t probe {type};
    const auto a = ipv4(INADDR_ANY, port);
    return probe.fd >= 0 && ::bind(probe.fd, reinterpret_cast<const sockaddr *>(&a), sizeof(a)) == 0;
  }

  bool tcp_port_listening(std::uint16_t port) {
    const probe_socket_t probe {SOCK_STREAM};
    const auto a = ipv4(INADDR_LOOPBACK, port);
    return probe.fd >= 0 && ::connect(probe.fd, reinterpret_cast<const sockaddr *>(&a), sizeof(a)) == 0;
  }

  bool tcp_port_listening(std::uint16_t port, const std::string &address) {
    const probe_socket_t probe {SOCK_STREAM};
    auto a = ipv4(INADDR_ANY, port);
    return probe.fd >= 0 && ::inet_pton(AF_INET, address.c_str(), &a.sin_addr) == 1 &&
           ::connect(probe.fd, reinterpret_cast<const sockaddr *>(&a), sizeof(a)) == 0;
  }

  port_holder_t::port_holder_t(std::uint16_t port):
      fd_ {::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)} {
    const auto a = ipv4(INADDR_LOOPBACK, port);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr *>(&a), sizeof(a)) == 0 && ::listen(fd_, 4) == 0;
  }

  port_holder_t::~port_holder_t() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  std::uint16_t free_base_port() {
    std::mt19937 rng {std::random_device {}()};
    // The whole span base-5 .. base+21 below the kernel's ephemeral range
    // (32768 up), whose ports any outgoing connection may take meanwhile.
    std::uniform_int_distribution<int> pick {20000, 32000};
    for (int attempt = 0; attempt < 200; ++attempt) {
      const int base = pick(rng);
      bool free = true;
      for (int offset = -5; offset <= 21 && free; ++offset) {
        const auto port = static_cast<std::uint16_t>(base + offset);
        free = port_free(SOCK_STREAM, port) && port_free(SOCK_DGRAM, port);
      }
      if (free) {
        return static_cast<std::uint16_t>(base);
      }
    }
    throw std::runtime_error {"no free base port"};
  }

}  // namespace test_support
