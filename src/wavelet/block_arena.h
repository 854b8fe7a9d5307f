// Heaps of 32 power-of-two sub-blocks with a free-run bitmap, and the arena
// that files them by their longest free run, so a request finds a heap with
// a mask test and a lowest-bit search. The backing of a heap comes from the
// arena one size step up or, at the top, from the derived arena's source.
#pragma once

#include <cstdint>

#include "wavelet/node_pool.h"

namespace Util {

  // Bit i of the free mask is set when sub-block i is free. The words
  // "run k" (bit i set when sub-blocks i .. i+k are all free) are derived
  // on demand in log(k) steps rather than kept, and the longest free run
  // is recounted run by run: both cost a few instructions per free run.
  struct SubBlockBitmap {
    std::uint32_t free_mask;
    std::uint32_t longest_run;

    SubBlockBitmap() {
      reset();
    }
    void reset() {
      free_mask = ~0u;
      longest_run = 32;
    }
    bool full() const {
      return free_mask == 0;
    }
    bool empty() const {
      return free_mask == ~0u;
    }

    // Bit i set when sub-blocks i .. i+k-1 are all free (k >= 1).
    std::uint32_t runs(std::uint32_t k) const {
      std::uint32_t y = free_mask;
      std::uint32_t have = 1;
      while (have < k && y) {
        const std::uint32_t step = have < k - have ? have : k - have;
        y &= y >> step;
        have += step;
      }
      return y;
    }

    // Takes the lowest-addressed free run of k sub-blocks (1 <= k <= longest_run).
    std::uint32_t allocate(std::uint32_t k, std::uint32_t &mask) {
      const std::uint32_t start = std::uint32_t(__builtin_ctz(runs(k)));
      mask = (k == 32 ? ~0u : ((1u << k) - 1u)) << start;
      free_mask &= ~mask;
      recompute();
      return start;
    }

    void free(std::uint32_t mask) {
      free_mask |= mask;
      recompute();
    }

    void recompute() {
      std::uint32_t longest = 0;
      std::uint64_t x = free_mask;
      while (x) {
        x >>= __builtin_ctzll(x);
        const std::uint32_t length = std::uint32_t(__builtin_ctzll(~x));
        longest = length > longest ? length : longest;
        x >>= length;
      }
      longest_run = longest;
    }
  };

  template <typename Backing>
  struct LegionHeap {
    LegionHeap *prev = nullptr;
    LegionHeap *next = nullptr;
    Backing backing {};
    SubBlockBitmap bitmap;
  };

  template <typename Backing>
  struct HeapList {
    LegionHeap<Backing> *head = nullptr;

    bool empty() const {
      return head == nullptr;
    }
    void push_front(LegionHeap<Backing> *h) {
      h->prev = nullptr;
      h->next = head;
      if (head) {
        head->prev = h;
      }
      head = h;
    }
    void erase(LegionHeap<Backing> *h) {
      if (h->prev) {
        h->prev->next = h->next;
      } else {
        head = h->next;
      }
      if (h->next) {
        h->next->prev = h->prev;
      }
      h->prev = h->next = nullptr;
    }
  };

  // Derived supplies, for a heap without parent:
  //   bool allocate_backing(Backing &backing, std::uint32_t units);
  //   void free_backing(Backing &backing);
  // and, for every suballocation, fills the result from the heap's backing:
  //   void prepare_allocation(Backing &out, LegionHeap<Backing> *heap,
  //                           std::uint32_t start, std::uint32_t count, std::uint32_t mask);
  // Backing carries `heap`, `mask` and `owner` fields for the parent's return.
  template <typename Derived, typename Backing>
  class BlockArena {
  public:
    using Heap = LegionHeap<Backing>;

    BlockArena() = default;
    BlockArena(const BlockArena &) = delete;
    BlockArena &operator=(const BlockArena &) = delete;

    void set_subblock_size(std::uint32_t size) {
      subblock_size = size;
      subblock_log2 = std::uint32_t(__builtin_ctz(size));
    }
    std::uint32_t get_subblock_size() const {
      return subblock_size;
    }
    void set_parent(Derived *p) {
      parent = p;
    }
    Derived *get_parent() const {
      return parent;
    }
    void set_heap_pool(NodePool<Heap> *pool) {
      heap_pool = pool;
    }
    // True while any heap lives in this arena.
    bool has_heaps() const {
      if (!full.empty()) {
        return true;
      }
      for (const auto &l : lists) {
        if (!l.empty()) {
          return true;
        }
      }
      return false;
    }
    std::uint32_t get_availability() const {
      return availability;
    }
    const HeapList<Backing> &get_list(std::uint32_t i) const {
      return lists[i];
    }
    const HeapList<Backing> &get_full() const {
      return full;
    }

    // count is in units (bytes for device memory), at most 32 sub-blocks.
    bool allocate(std::uint32_t count, Backing &out) {
      const std::uint32_t k = (count + subblock_size - 1) >> subblock_log2;
      if (k == 0 || k > 32) {
        return false;
      }
      const std::uint32_t candidates = availability & ~((1u << (k - 1)) - 1u);
      Heap *heap = nullptr;
      bool is_new = false;
      std::uint32_t old_run = 0;
      if (candidates) {
        heap = lists[__builtin_ctz(candidates)].head;
        old_run = heap->bitmap.longest_run;
      } else {
        heap = heap_pool->allocate();
        if (!heap) {
          return false;
        }
        if (!obtain_backing(*heap)) {
          heap_pool->free(heap);
          return false;
        }
        is_new = true;
      }

      std::uint32_t mask = 0;
      const std::uint32_t start = heap->bitmap.allocate(k, mask);
      static_cast<Derived *>(this)->prepare_allocation(out, heap, start, k, mask);

      if (!is_new) {
        unlink(heap, false, old_run);
      }
      file(heap);
      return true;
    }

    void free(Heap *heap, std::uint32_t mask) {
      const bool was_full = heap->bitmap.full();
      const std::uint32_t old_run = heap->bitmap.longest_run;
      heap->bitmap.free(mask);
      if (heap->bitmap.empty()) {
        // Empty heaps are never kept: the backing goes back at once.
        give_back_backing(*heap);
        unlink(heap, was_full, old_run);
        heap_pool->free(heap);
      } else if (was_full || heap->bitmap.longest_run != old_run) {
        unlink(heap, was_full, old_run);
        file(heap);
      }
    }

  protected:
    std::uint32_t subblock_size = 1;
    std::uint32_t subblock_log2 = 0;

  private:
    bool obtain_backing(Heap &heap) {
      heap.bitmap.reset();
      const std::uint32_t units = subblock_size * 32u;
      if (parent) {
        return parent->allocate(units, heap.backing);
      }
      return static_cast<Derived *>(this)->allocate_backing(heap.backing, units);
    }

    void give_back_backing(Heap &heap) {
      if (parent) {
        parent->free(heap.backing.heap, heap.backing.mask);
      } else {
        static_cast<Derived *>(this)->free_backing(heap.backing);
      }
    }

    void unlink(Heap *heap, bool was_full, std::uint32_t old_run) {
      if (was_full) {
        full.erase(heap);
        return;
      }
      auto &list = lists[old_run - 1];
      list.erase(heap);
      if (list.empty()) {
        availability &= ~(1u << (old_run - 1));
      }
    }

    void file(Heap *heap) {
      if (heap->bitmap.full()) {
        full.push_front(heap);
        return;
      }
      const std::uint32_t i = heap->bitmap.longest_run - 1;
      lists[i].push_front(heap);
      availability |= 1u << i;
    }

    HeapList<Backing> lists[32];
    HeapList<Backing> full;
    std::uint32_t availability = 0;
    NodePool<Heap> *heap_pool = nullptr;
    Derived *parent = nullptr;
  };

}  // namespace Util
