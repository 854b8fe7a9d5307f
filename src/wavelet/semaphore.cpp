// Semaphore holders: where a semaphore goes once nothing refers to it.
#include "wavelet/semaphore.h"

#include "wavelet/device.h"

namespace Vulkan {

  SemaphoreHolder::SemaphoreHolder(Device *device, VkSemaphore semaphore, std::uint64_t value, Type type, bool owned):
      device(device),
      semaphore(semaphore),
      value(value),
      type(type),
      owned(owned) {}

  SemaphoreFate semaphore_fate(const SemaphoreHolder &h) {
    if (!h.is_owned() || h.get_semaphore() == VK_NULL_HANDLE) {
      return SemaphoreFate::Keep;
    }
    // A timeline's value, or an external payload, cannot be reset for reuse.
    if (h.is_timeline() || h.get_external_handle() >= 0) {
      return SemaphoreFate::Destroy;
    }
    if (!h.is_signalled()) {
      return SemaphoreFate::Recycle;
    }
    // Signalled and never waited on: the next submission waits on it, so
    // that it can be signalled again.
    return h.has_pending_wait() ? SemaphoreFate::Consume : SemaphoreFate::Destroy;
  }

  void SemaphoreHolderDeleter::operator()(SemaphoreHolder *holder) {
    holder->device->recycle_semaphore_holder(holder);
  }

}  // namespace Vulkan
