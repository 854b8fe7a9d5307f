// Global operator new and delete of a benchmark program, counting every
// allocation, so a benchmark can report allocations per operation.
#include "allocation_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
  std::atomic<std::uint64_t> count {0};
}  // namespace

void *operator new(std::size_t size) {
  count.fetch_add(1, std::memory_order_relaxed);
  if (void *p = std::malloc(size ? size : 1)) {
    return p;
  }
  throw std::bad_alloc {};
}

void operator delete(void *p) noexcept {
  std::free(p);
}

void operator delete(void *p, std::size_t) noexcept {
  std::free(p);
}

namespace bench {
  std::uint64_t allocations() {
    return count.load(std::memory_order_relaxed);
  }
}  // namespace bench
