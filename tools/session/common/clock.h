// The monotonic milliseconds and the signal-proof sleep that every bounded
// wait of the session programs is built from.
#pragma once

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace session_clock {

  inline std::int64_t monotonic_ms() {
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  }

  inline void sleep_ms(int ms) {
    timespec delay {ms / 1000, (ms % 1000) * 1000000L};
    while (::nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
  }

}  // namespace session_clock
