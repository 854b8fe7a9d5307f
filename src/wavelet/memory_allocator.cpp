// Device memory: one allocation per request, mapped when host-visible.
#include "wavelet/memory_allocator.h"

#include "wavelet/vantile_log.h"

namespace Vulkan {

  void DeviceAllocation::release(DeviceAllocator &allocator) {
    allocator.free(*this);
  }

  void DeviceAllocator::init(VkDevice dev, const DeviceTable *t, const VkPhysicalDeviceMemoryProperties &p, bool, bool address) {
    device_address = address;
    device = dev;
    table = t;
    props = p;
    usage.assign(props.memoryHeapCount, 0);
  }

  bool DeviceAllocator::allocate(VkDeviceSize size, VkDeviceSize, MemoryMode mode, std::uint32_t memory_type, DeviceAllocation &out) {
    if (size == 0 || memory_type >= props.memoryTypeCount) {
      return false;
    }
    VkMemoryAllocateInfo info {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    info.allocationSize = size;
    info.memoryTypeIndex = memory_type;
    VkMemoryAllocateFlagsInfo flags {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO};
    if (device_address) {
      flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
      info.pNext = &flags;
    }
    VkDeviceMemory memory = VK_NULL_HANDLE;
    if (table->vkAllocateMemory(device, &info, nullptr, &memory) != VK_SUCCESS) {
      return false;
    }
    out = {};
    out.memory = memory;
    out.size = size;
    out.memory_type = memory_type;
    out.mode = mode;
    if (props.memoryTypes[memory_type].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) {
      void *ptr = nullptr;
      if (table->vkMapMemory(device, memory, 0, VK_WHOLE_SIZE, 0, &ptr) != VK_SUCCESS) {
        table->vkFreeMemory(device, memory, nullptr);
        out = {};
        return false;
      }
      out.host_base = static_cast<std::uint8_t *>(ptr);
    }
    usage[props.memoryTypes[memory_type].heapIndex] += size;
    return true;
  }

  void DeviceAllocator::free(DeviceAllocation &a) {
    if (a.memory == VK_NULL_HANDLE) {
      return;
    }
    if (a.host_base) {
      table->vkUnmapMemory(device, a.memory);
    }
    table->vkFreeMemory(device, a.memory, nullptr);
    usage[props.memoryTypes[a.memory_type].heapIndex] -= a.size;
    a = {};
  }

}  // namespace Vulkan
