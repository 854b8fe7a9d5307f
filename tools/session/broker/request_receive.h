// Receiving the one request datagram of a connection.
#pragma once

#include <cstdint>

#include "common/frame.h"

namespace session_broker {

  // Waits at most `timeout_ms` for the request and receives it whole into
  // `buffer` (max_request_size bytes); false for a missing, late, truncated
  // or malformed request or one with control data (whose descriptors are closed).
  bool receive_request(int fd, int timeout_ms, std::uint8_t *buffer, session_frame::request_t &request);

}  // namespace session_broker
