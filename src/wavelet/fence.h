// Something to wait on for submitted work: a fence, or a value of a queue's
// timeline semaphore.
#pragma once

#include <cstdint>
#include <mutex>

#include "wavelet/intrusive_ptr.h"
#include "wavelet/vulkan_records.h"

namespace Vulkan {

  class Device;

  struct FenceHolderDeleter {
    void operator()(class FenceHolder *holder);
  };

  class FenceHolder : public Util::IntrusivePtrEnabled<FenceHolder, FenceHolderDeleter> {
  public:
    FenceHolder(Device *device, VkFence fence);
    FenceHolder(Device *device, VkSemaphore timeline, std::uint64_t value);

    // Waits without a time limit; true once signalled (remembered, so a
    // second wait returns at once); false when the wait call fails.
    bool wait();
    // Waits up to the timeout; true when signalled.
    bool wait_timeout(std::uint64_t nanoseconds);

    VkFence get_fence() const {
      return fence;
    }
    VkSemaphore get_timeline_semaphore() const {
      return timeline;
    }
    std::uint64_t get_timeline_value() const {
      return value;
    }
    bool wait_observed() const {
      std::lock_guard lk {lock};
      return observed;
    }

  private:
    friend struct FenceHolderDeleter;
    Device *device;
    VkFence fence = VK_NULL_HANDLE;
    VkSemaphore timeline = VK_NULL_HANDLE;
    std::uint64_t value = 0;
    bool observed = false;  // guarded by lock
    mutable std::mutex lock;
  };

  using Fence = Util::IntrusivePtr<FenceHolder>;

}  // namespace Vulkan
