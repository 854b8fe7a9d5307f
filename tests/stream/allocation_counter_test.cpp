// The test program's global operator new and delete, counting the
// allocations of a thread between allocation_counter_t::start and stop.
#include "stream/allocation_counter.h"

#include <cstdlib>
#include <new>

namespace {
  thread_local bool counting = false;
  thread_local std::size_t allocations = 0;
}  // namespace

#if QUILLMERE_COUNTS_ALLOCATIONS
void *operator new(std::size_t size) {
  if (counting) {
    ++allocations;
  }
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
#endif

namespace test_support {

  void allocation_counter_t::start() {
    allocations = 0;
    counting = true;
  }

  std::size_t allocation_counter_t::stop() {
    counting = false;
    return allocations;
  }

}  // namespace test_support
