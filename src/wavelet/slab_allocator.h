// Fixed-size raw blocks from slabs of 64, 128, 256, ... blocks, taken back
// onto a free list, so objects made at a high rate (breadcrumb checkpoints)
// never go through the general heap one by one. Slabs live until the next
// init or the allocator's end.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace Util {

  class SlabAllocator {
  public:
    // Drops every slab (blocks handed out become invalid); not concurrent
    // with allocate or free.
    void init(std::size_t object_size);
    // An uninitialised block of the object size; null when no slab can be had.
    void *allocate();
    // The caller has destroyed its object already.
    void free(void *block);

    std::size_t slab_count() const {
      return slabs.size();
    }

    struct MallocDeleter {
      void operator()(void *p) const {
        std::free(p);
      }
    };

  private:
    std::vector<void *> free_list;  // guarded by lock
    std::vector<std::unique_ptr<void, MallocDeleter>> slabs;  // guarded by lock
    std::size_t object_size = 64;
    std::mutex lock;
  };

}  // namespace Util
