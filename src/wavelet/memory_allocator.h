// Device memory for buffers and images: one allocation per request, mapped
// at once when the memory type is host-visible. Sizes are 64-bit throughout.
#pragma once

#include <cstdint>
#include <vector>

#include "wavelet/function_table.h"

namespace Vulkan {

  enum class MemoryMode : std::uint32_t {
    HostMapped = 0,
    DeviceLinear = 1,
    DeviceLinearHigh = 2,
    OptimalImage = 3,
    OptimalImageHigh = 4,
    External = 5,
  };

  class DeviceAllocator;

  // Device memory owned by one buffer or image until released.
  struct DeviceAllocation {
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkDeviceSize offset = 0;
    VkDeviceSize size = 0;
    std::uint32_t memory_type = 0;
    std::uint8_t *host_base = nullptr;  // mapped pointer (host domains)
    MemoryMode mode = MemoryMode::HostMapped;

    std::uint8_t *host_pointer() const {
      return host_base ? host_base + offset : nullptr;
    }
    // Frees the memory (the caller holds the memory lock).
    void release(DeviceAllocator &allocator);
  };

  class DeviceAllocator {
  public:
    void init(VkDevice device, const DeviceTable *table, const VkPhysicalDeviceMemoryProperties &props, bool memory_budget, bool device_address);
    // Refuses a zero size; maps host-visible memory.
    bool allocate(VkDeviceSize size, VkDeviceSize alignment, MemoryMode mode, std::uint32_t memory_type, DeviceAllocation &out);
    void free(DeviceAllocation &allocation);

    const VkPhysicalDeviceMemoryProperties &memory_properties() const {
      return props;
    }
    // Bytes allocated per heap (guarded by the device's memory lock).
    const std::vector<VkDeviceSize> &heap_usage() const {
      return usage;
    }

  private:
    VkDevice device = VK_NULL_HANDLE;
    const DeviceTable *table = nullptr;
    VkPhysicalDeviceMemoryProperties props {};
    std::vector<VkDeviceSize> usage;
    bool device_address = false;  // memory may back buffers with device addresses
  };

}  // namespace Vulkan
