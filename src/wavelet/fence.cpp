// Fence holders: waits and recycling.
#include "wavelet/fence.h"

#include "wavelet/device.h"

namespace Vulkan {

  FenceHolder::FenceHolder(Device *device, VkFence fence):
      device(device),
      fence(fence) {}

  FenceHolder::FenceHolder(Device *device, VkSemaphore timeline, std::uint64_t value):
      device(device),
      timeline(timeline),
      value(value) {}

  bool FenceHolder::wait() {
    return wait_timeout(UINT64_MAX);
  }

  bool FenceHolder::wait_timeout(std::uint64_t timeout) {
    std::lock_guard lk {lock};
    if (observed) {
      return true;
    }
    const auto &table = device->get_device_table();
    VkResult r;
    if (value != 0) {
      VkSemaphoreWaitInfo info {VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
      info.semaphoreCount = 1;
      info.pSemaphores = &timeline;
      info.pValues = &value;
      r = table.vkWaitSemaphores(device->get_device(), &info, timeout);
    } else if (fence != VK_NULL_HANDLE) {
      r = table.vkWaitForFences(device->get_device(), 1, &fence, VK_TRUE, timeout);
    } else {
      return false;
    }
    if (r == VK_SUCCESS) {
      observed = true;
      return true;
    }
    return false;
  }

  void FenceHolderDeleter::operator()(FenceHolder *holder) {
    if (holder->fence != VK_NULL_HANDLE) {
      holder->device->recycle_fence_holder_fence(holder->fence, holder->observed);
    }
    delete holder;
  }

}  // namespace Vulkan
