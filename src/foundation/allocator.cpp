#include "foundation/allocator.h"

#include <malloc.h>

#include <chrono>

#include "foundation/logging.h"

namespace allocator {

  void set_bounds() {
    // Before logging starts; glibc takes any positive count.
    (void) mallopt(M_ARENA_MAX, arena_limit);
  }

  void give_back_free_memory() {
    const auto from = std::chrono::steady_clock::now();
    malloc_trim(0);
    QM_LOG(debug) << "Free allocator memory handed back in "
                  << std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - from).count() << " us";
  }

}  // namespace allocator
