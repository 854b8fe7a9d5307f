#pragma once

#include <chrono>

namespace stream::detail {

  // Milliseconds from one steady-clock point to another, for the latency logs.
  inline double ms_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
  }

}  // namespace stream::detail
