// A blocking TCP connection to a port on 127.0.0.1, optionally from a chosen
// loopback source address (127.0.0.x), as the tests' peers from "other
// machines" open it.
#pragma once

#include <cstdint>

namespace test_support {

  // The connected socket (close-on-exec), or -1.
  int connect_loopback(std::uint16_t port, const char *source = nullptr);

  // The same to [::1], optionally from a chosen IPv6 source address: any
  // address of a prefix routed to the loopback ("ip -6 route add local"),
  // which needs no address of its own on the interface.
  // With `receive_buffer`, the socket's receive buffer is held to about
  // that many bytes from before the connect (so the window stays small).
  int connect_loopback6(std::uint16_t port, const char *source = nullptr, int receive_buffer = 0);

}  // namespace test_support
