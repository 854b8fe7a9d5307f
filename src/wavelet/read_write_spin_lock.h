// The Vulkan layer's reader-writer spin lock: one word, bit 0 the writer,
// readers counting in steps of 2. Writers never block readers that are
// already inside, so a reader may re-enter while it holds the lock.
#pragma once

#include <atomic>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
  #include <immintrin.h>
#endif

namespace Util {

  class ReadWriteSpinLock {
  public:
    void lock_read() {
      std::uint32_t v = word.fetch_add(2, std::memory_order_acquire);
      while (v & 1u) {
        pause();
        v = word.load(std::memory_order_acquire);
      }
    }

    void unlock_read() {
      word.fetch_sub(2, std::memory_order_release);
    }

    void lock_write() {
      std::uint32_t expected = 0;
      while (!word.compare_exchange_weak(expected, 1u, std::memory_order_acquire, std::memory_order_relaxed)) {
        expected = 0;
        pause();
      }
    }

    // One compare-and-swap; false when any reader or writer is inside.
    bool try_lock_write() {
      std::uint32_t expected = 0;
      return word.compare_exchange_strong(expected, 1u, std::memory_order_acquire, std::memory_order_relaxed);
    }

    void unlock_write() {
      word.fetch_and(~1u, std::memory_order_release);
    }

    std::uint32_t raw() const {
      return word.load(std::memory_order_relaxed);
    }

  private:
    static void pause() {
#if defined(__x86_64__) || defined(__i386__)
      _mm_pause();
#endif
    }

    std::atomic<std::uint32_t> word {0};
  };

  // Scoped read hold.
  class ReadHold {
  public:
    explicit ReadHold(ReadWriteSpinLock &l): lock(l) {
      lock.lock_read();
    }
    ~ReadHold() {
      lock.unlock_read();
    }
    ReadHold(const ReadHold &) = delete;
    ReadHold &operator=(const ReadHold &) = delete;

  private:
    ReadWriteSpinLock &lock;
  };

  // Scoped write hold.
  class WriteHold {
  public:
    explicit WriteHold(ReadWriteSpinLock &l): lock(l) {
      lock.lock_write();
    }
    ~WriteHold() {
      lock.unlock_write();
    }
    WriteHold(const WriteHold &) = delete;
    WriteHold &operator=(const WriteHold &) = delete;

  private:
    ReadWriteSpinLock &lock;
  };

}  // namespace Util
