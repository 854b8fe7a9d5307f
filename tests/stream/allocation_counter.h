// Counts this thread's heap allocations while switched on: the test program
// replaces the global operator new (allocation_counter_test.cpp).
#pragma once

#include <cstddef>

// clang's ThreadSanitizer runtime defines the global operator new itself, so
// a test program of that tree cannot replace it and counts nothing.
#if defined(QUILLMERE_SANITIZE_THREAD) && defined(__clang__)
  #define QUILLMERE_COUNTS_ALLOCATIONS 0
#else
  #define QUILLMERE_COUNTS_ALLOCATIONS 1
#endif

namespace test_support {

  struct allocation_counter_t {
    static constexpr bool available = QUILLMERE_COUNTS_ALLOCATIONS;
    static void start();
    // Allocations since start(); counting stops.
    static std::size_t stop();
  };

}  // namespace test_support
