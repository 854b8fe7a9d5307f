// Slabs of fixed-size blocks behind one mutex.
#include "wavelet/slab_allocator.h"

#include <cstdint>

namespace Util {

  void SlabAllocator::init(std::size_t size) {
    free_list.clear();
    slabs.clear();
    object_size = size;
  }

  void *SlabAllocator::allocate() {
    std::lock_guard lk {lock};
    if (free_list.empty()) {
      const std::size_t count = std::size_t(64) << slabs.size();
      // aligned_alloc wants a multiple of the alignment.
      const std::size_t bytes = (object_size * count + 63) & ~std::size_t(63);
      void *slab = std::aligned_alloc(64, bytes);
      if (!slab) {
        return nullptr;
      }
      slabs.emplace_back(slab);
      free_list.reserve(free_list.size() + count);
      auto *base = static_cast<std::uint8_t *>(slab);
      for (std::size_t k = 0; k < count; ++k) {
        free_list.push_back(base + k * object_size);
      }
    }
    void *block = free_list.back();
    free_list.pop_back();
    return block;
  }

  void SlabAllocator::free(void *block) {
    std::lock_guard lk {lock};
    free_list.push_back(block);
  }

}  // namespace Util
