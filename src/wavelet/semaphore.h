// Semaphore holders: a VkSemaphore (binary or a value of a timeline) with
// what the device must know to recycle it once the last reference goes.
#pragma once

#include <cstdint>

#include "wavelet/intrusive_ptr.h"
#include "wavelet/vulkan_records.h"

namespace Vulkan {

  class Device;

  struct SemaphoreHolderDeleter {
    void operator()(class SemaphoreHolder *holder);
  };

  class SemaphoreHolder : public Util::IntrusivePtrEnabled<SemaphoreHolder, SemaphoreHolderDeleter> {
  public:
    enum class Type : std::uint32_t { Binary = 0, Timeline = 1 };

    SemaphoreHolder(Device *device, VkSemaphore semaphore, std::uint64_t value, Type type, bool owned);

    VkSemaphore get_semaphore() const {
      return semaphore;
    }
    std::uint64_t get_timeline_value() const {
      return value;
    }
    bool is_timeline() const {
      return type == Type::Timeline;
    }
    bool is_signalled() const {
      return signalled;
    }
    bool is_owned() const {
      return owned;
    }
    bool has_pending_wait() const {
      return pending_wait;
    }

    // A signal operation for it was submitted (or is in the submission being built).
    void signal() {
      signalled = true;
    }
    // Someone outside the device will wait on it.
    void set_pending_wait() {
      pending_wait = true;
    }
    // An owned semaphore that must be destroyed, not recycled, after its wait.
    void set_destroy_on_consume() {
      destroy_on_consume = true;
    }
    bool get_destroy_on_consume() const {
      return destroy_on_consume;
    }
    // Released without the device lock (its holder already has it).
    void set_internal_sync() {
      internal_sync = true;
    }
    bool is_internal_sync() const {
      return internal_sync;
    }
    // A file descriptor the semaphore was imported from or exported to
    // (-1: none). Such a semaphore is never handed out again.
    void set_external_handle(int handle) {
      external_handle = handle;
    }
    int get_external_handle() const {
      return external_handle;
    }

    // Hands the VkSemaphore to a wait: the holder keeps nothing to recycle.
    VkSemaphore consume() {
      const VkSemaphore s = semaphore;
      semaphore = VK_NULL_HANDLE;
      signalled = false;
      owned = false;
      return s;
    }

  private:
    friend struct SemaphoreHolderDeleter;
    friend class Device;
    Device *device;
    VkSemaphore semaphore;
    std::uint64_t value;
    Type type;
    bool signalled = false;
    bool pending_wait = false;
    bool owned;
    bool internal_sync = false;
    bool destroy_on_consume = false;
    int external_handle = -1;
  };

  using Semaphore = Util::IntrusivePtr<SemaphoreHolder>;

  // Where the last release of a holder puts its semaphore.
  enum class SemaphoreFate { Keep, Recycle, Destroy, Consume };
  SemaphoreFate semaphore_fate(const SemaphoreHolder &holder);

}  // namespace Vulkan
