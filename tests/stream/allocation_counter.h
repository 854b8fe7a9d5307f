// Counts this thread's heap allocations while switched on: the test program
// replaces the global operator new (allocation_counter_test.cpp).
#pragma once

#include <cstddef>

namespace test_support {

  struct allocation_counter_t {
    static void start();
    // Allocations since start(); counting stops.
    static std::size_t stop();
  };

}  // namespace test_support
