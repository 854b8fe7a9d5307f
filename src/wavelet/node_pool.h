// Pool of fixed-size objects: a stack of vacant slots refilled by blocks of
// 64 << (blocks so far) objects, so a warm pool never allocates.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace Util {

  template <typename T>
  class NodePool {
  public:
    NodePool() = default;
    NodePool(const NodePool &) = delete;
    NodePool &operator=(const NodePool &) = delete;
    // Objects still out are the owner's to free first; blocks go regardless.
    ~NodePool() = default;

    // Null when no block can be had.
    template <typename... Args>
    T *allocate(Args &&...args) {
      if (vacant.empty() && !add_block()) {
        return nullptr;
      }
      void *slot = vacant.back();
      vacant.pop_back();
      return new (slot) T(std::forward<Args>(args)...);
    }

    void free(T *object) {
      object->~T();
      vacant.push_back(object);
    }

    // Drops every block; no object may be alive.
    void release_blocks() {
      vacant.clear();
      vacant.shrink_to_fit();
      blocks.clear();
    }

    std::size_t block_count() const {
      return blocks.size();
    }

  private:
    struct block_deleter_t {
      void operator()(T *p) const {
        ::operator delete(static_cast<void *>(p), std::align_val_t(alignof(T)));
      }
    };

    bool add_block() {
      const std::size_t n = std::size_t(64) << blocks.size();
      try {
        void *raw = ::operator new(n * sizeof(T), std::align_val_t(alignof(T)), std::nothrow);
        if (!raw) {
          return false;
        }
        std::unique_ptr<T, block_deleter_t> block(static_cast<T *>(raw));
        blocks.push_back(std::move(block));
        vacant.reserve(vacant.size() + n);
        // Lowest address handed out first.
        for (std::size_t i = n; i-- > 0;) {
          vacant.push_back(blocks.back().get() + i);
        }
      }
      catch (const std::bad_alloc &) {
        return false;
      }
      return true;
    }

    std::vector<void *> vacant;
    std::vector<std::unique_ptr<T, block_deleter_t>> blocks;
  };

}  // namespace Util
