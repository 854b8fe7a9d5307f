// Open-addressed table of intrusive nodes keyed by their own 64-bit hash:
// power-of-two slots, linear probing bounded by a probe limit, and a list
// of all members (newest first) that growth re-inserts from. Unsynchronised:
// the object caches wrap it in their locks.
#pragma once

#include <cstdint>
#include <vector>

namespace Util {

  // Members carry their list links and their hash.
  struct IntrusiveHashNode {
    IntrusiveHashNode *list_prev = nullptr;
    IntrusiveHashNode *list_next = nullptr;
    std::uint64_t hash = 0;
  };

  template <typename T>
  class ProbedHashTable {
  public:
    T *find(std::uint64_t hash) const {
      if (slots.empty()) {
        return nullptr;
      }
      const std::size_t mask = slots.size() - 1;
      // A lookup does not stop at an empty slot: it always looks at every probe.
      for (std::uint32_t i = 0; i < limit; i++) {
        T *node = slots[(hash + i) & mask];
        if (node && node->hash == hash) {
          return node;
        }
      }
      return nullptr;
    }

    // Answers the member now under node->hash: node itself, or the one that
    // was there first (node then stays out of the table).
    T *insert(T *node) {
      if (slots.empty()) {
        grow();
      }
      for (;;) {
        if (T *present = find(node->hash)) {
          return present;
        }
        if (place(node)) {
          link_front(node);
          return node;
        }
        grow();
      }
    }

    // Empties the table (its slots stay allocated) and hands every former
    // member, unlinked, to fn in list order.
    template <typename F>
    void drain(F &&fn) {
      for (auto &slot : slots) {
        slot = nullptr;
      }
      IntrusiveHashNode *node = head;
      head = nullptr;
      count = 0;
      while (node) {
        IntrusiveHashNode *next = node->list_next;
        node->list_prev = node->list_next = nullptr;
        fn(static_cast<T *>(node));
        node = next;
      }
    }

    // drain, then give back the slots: no slots, probe limit 0.
    template <typename F>
    void clear(F &&fn) {
      drain(fn);
      slots.clear();
      slots.shrink_to_fit();
      limit = 0;
    }

    template <typename F>
    void for_each(F &&fn) const {
      for (IntrusiveHashNode *node = head; node; node = node->list_next) {
        fn(static_cast<T *>(node));
      }
    }

    std::size_t size() const {
      return count;
    }
    std::size_t slot_count() const {
      return slots.size();
    }
    std::uint32_t probe_limit() const {
      return limit;
    }

  private:
    bool place(T *node) {
      const std::size_t mask = slots.size() - 1;
      for (std::uint32_t i = 0; i < limit; i++) {
        T *&slot = slots[(node->hash + i) & mask];
        if (!slot) {
          slot = node;
          return true;
        }
      }
      return false;
    }

    void link_front(T *node) {
      node->list_prev = nullptr;
      node->list_next = head;
      if (head) {
        head->list_prev = node;
      }
      head = node;
      count++;
    }

    void grow() {
      for (;;) {
        if (slots.empty()) {
          slots.assign(16, nullptr);
          limit = 3;
        }
        else {
          const std::size_t doubled = slots.size() * 2;
          slots.assign(doubled, nullptr);
          limit++;
        }
        bool fits = true;
        for (IntrusiveHashNode *n = head; n && fits; n = n->list_next) {
          fits = place(static_cast<T *>(n));
        }
        if (fits) {
          return;
        }
      }
    }

    std::vector<T *> slots;
    std::uint32_t limit = 0;
    IntrusiveHashNode *head = nullptr;
    std::size_t count = 0;
  };

}  // namespace Util
