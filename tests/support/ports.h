// Ports for the tests: whether one can be bound or takes a connection now,
// and a base port whose derived ports are all free.
#pragma once

#include <cstdint>
#include <string>

namespace test_support {

  // Whether a socket of `type` (SOCK_STREAM or SOCK_DGRAM) can bind `port`
  // on every IPv4 address now; one held on any of them (loopback included)
  // makes it taken.
  bool port_free(int type, std::uint16_t port);

  // Whether something takes a TCP connection on 127.0.0.1:`port` now (a
  // probe by bind could race with the server's own bind).
  bool tcp_port_listening(std::uint16_t port);
  // The same on another local IPv4 address (dotted text).
  bool tcp_port_listening(std::uint16_t port, const std::string &address);

  // A listening TCP socket on 127.0.0.1 that keeps `port` taken while it
  // lives.
  class port_holder_t {
  public:
    explicit port_holder_t(std::uint16_t port);
    ~port_holder_t();
    port_holder_t(const port_holder_t &) = delete;
    port_holder_t &operator=(const port_holder_t &) = delete;

    bool ok() const { return ok_; }

  private:
    int fd_ = -1;
    bool ok_ = false;
  };

  // A base port whose derived ports (base - 5 to base + 21) are free for TCP
  // and UDP now; throws when none is found.
  std::uint16_t free_base_port();

}  // namespace test_support
