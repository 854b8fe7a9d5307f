// A host configuration for tests that run the real broadcast context: a
// free base port, loopback only, a short ping time-out, the process mail,
// and a control thread kept alive as if launches were pending.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>

#include "config/records/config.h"
#include "foundation/mail.h"
#include "foundation/net.h"
#include "stream/control_hooks.h"
#include "support/ports.h"

namespace test_support {

  struct broadcast_fixture_t: testing::Test {
    std::uint16_t base = 0;

    void SetUp() override {
      if (!mail::process_mail) {
        mail::process_mail = std::make_shared<safe::mail_raw_t>();
      }
      base = free_base_port();
      configure("ipv4", "127.0.0.1", 400);
      stream::control_hooks.launch_activity = [] {
        return true;
      };
    }

    void TearDown() override {
      stream::control_hooks = {};
    }

    void configure(const char *family, const char *bind, std::int64_t ping_timeout_ms) {
      std::unique_lock lock {config::config_lock};
      config::marrowby.port = base;
      config::marrowby.address_family = family;
      config::marrowby.bind_address = bind;
      config::stream.ping_timeout = ping_timeout_ms;
    }

    std::uint16_t port(int offset) const { return static_cast<std::uint16_t>(base + offset); }
  };

  // A UDP socket bound to a loopback address of IPv4 (any 127.x) or ::1.
  struct udp_peer_t {
    int fd = -1;
    bool v6 = false;

    explicit udp_peer_t(const char *address = "127.0.0.1") {
      v6 = std::string {address}.find(':') != std::string::npos;
      fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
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
