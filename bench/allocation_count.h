// Heap allocations of the whole benchmark program so far (the program
// replaces the global operator new in allocation_count.cpp).
#pragma once

#include <cstdint>

namespace bench {
  std::uint64_t allocations();
}  // namespace bench
