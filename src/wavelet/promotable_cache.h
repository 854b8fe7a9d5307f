// An object cache of the Vulkan layer: content hash → one object for the
// life of the device. New objects enter a locked read-write table; the
// device's promotion moves them in bulk into a read-only table, whose
// lookups take no lock (the device's promotion lock, held for reading by
// every request, keeps that table still while anyone looks).
#pragma once

#include <cstdint>
#include <utility>

#include "wavelet/node_pool.h"
#include "wavelet/probed_hash_table.h"
#include "wavelet/read_write_spin_lock.h"

namespace Vulkan {

  template <typename T>
  class PromotableCache {
  public:
    PromotableCache() = default;
    PromotableCache(const PromotableCache &) = delete;
    PromotableCache &operator=(const PromotableCache &) = delete;
    ~PromotableCache() {
      destroy_all();
    }

    T *find(std::uint64_t hash) const {
      if (T *t = read_only.find(hash)) {
        return t;
      }
      lock.lock_read();
      T *t = read_write.find(hash);
      lock.unlock_read();
      return t;
    }

    // Constructed under the cache's write lock; in no table yet.
    template <typename... Args>
    T *allocate(Args &&...args) {
      Util::WriteHold hold(lock);
      return pool.allocate(std::forward<Args>(args)...);
    }

    // The object in the cache afterwards: object, or the one inserted first
    // under the same hash (object is then destroyed).
    T *insert(std::uint64_t hash, T *object) {
      object->hash = hash;
      Util::WriteHold hold(lock);
      T *present = read_write.insert(object);
      if (present != object) {
        pool.free(object);
      }
      return present;
    }

    // Gives back an object that never reached a table.
    void free(T *object) {
      Util::WriteHold hold(lock);
      pool.free(object);
    }

    // Caller holds the device's promotion lock for writing: nobody else is
    // inside the cache. A hash already read-only keeps its read-only object;
    // the newcomer is handed to release (for what its destructor does not
    // own) and destroyed.
    template <typename F>
    void move_to_read_only(F &&release) {
      read_write.drain([&](T *t) {
        if (read_only.insert(t) != t) {
          release(t);
          pool.free(t);
        }
      });
    }
    void move_to_read_only() {
      move_to_read_only([](T *) {});
    }

    // Device teardown: every member destroyed, tables emptied, blocks freed.
    void destroy_all() {
      auto destroy = [this](T *t) {
        pool.free(t);
      };
      read_write.clear(destroy);
      read_only.clear(destroy);
      pool.release_blocks();
    }

    template <typename F>
    void for_each(F &&fn) const {
      read_only.for_each(fn);
      read_write.for_each(fn);
    }

    const Util::ProbedHashTable<T> &read_only_table() const {
      return read_only;
    }
    const Util::ProbedHashTable<T> &read_write_table() const {
      return read_write;
    }

  private:
    Util::ProbedHashTable<T> read_only;
    Util::ProbedHashTable<T> read_write;
    Util::NodePool<T> pool;
    mutable Util::ReadWriteSpinLock lock;
  };

}  // namespace Vulkan

namespace Util {

  // A plain value kept in a PromotableCache (the programs' pipelines).
  template <typename V>
  struct IntrusivePODWrapper: IntrusiveHashNode {
    IntrusivePODWrapper() = default;
    explicit IntrusivePODWrapper(const V &v): value(v) {}
    V value {};
  };

}  // namespace Util
