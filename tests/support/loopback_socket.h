// A blocking TCP connection to a port on 127.0.0.1, optionally from a chosen
// loopback source address (127.0.0.x), as the tests' peers from "other
// machines" open it.
#pragma once

#include <cstdint>

namespace test_support {

  // The connected socket (close-on-exec), or -1.
  int connect_loopback(std::uint16_t port, const char *source = nullptr);

}  // namespace test_support
