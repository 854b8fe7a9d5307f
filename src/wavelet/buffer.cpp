// Buffers: the memory-type search of a domain and the buffer object.
#include "wavelet/buffer.h"

#include "wavelet/device.h"

namespace Vulkan {

  Buffer::Buffer(Device *device, VkBuffer buffer, const DeviceAllocation &allocation, const BufferCreateInfo &info, std::uint64_t cookie):
      cookie(cookie),
      device(device),
      buffer(buffer),
      allocation(allocation),
      info(info) {}

  void BufferDeleter::operator()(Buffer *buffer) {
    buffer->get_device()->destroy_buffer_deferred(buffer);
  }

  int find_memory_type(const VkPhysicalDeviceMemoryProperties &props, BufferDomain domain, std::uint32_t type_bits,
                       bool buffer_markers, bool integrated_gpu, bool force_host_cached) {
    std::array<std::uint32_t, 3> tries {};
    std::size_t n = 3;
    switch (domain) {
      case BufferDomain::Device:
        tries = {0x1, 0, 0};
        n = 2;
        break;
      case BufferDomain::LinkedDeviceHost:
        tries = force_host_cached ? std::array<std::uint32_t, 3> {0xE, 0xA, 0x2} : std::array<std::uint32_t, 3> {0x7, 0x6, 0x6};
        break;
      case BufferDomain::LinkedDeviceHostPreferDevice:
        if (force_host_cached) {
          tries = {0x1, 0, 0};
          n = 1;
        } else {
          tries = {0x7, 0x1, 0x1};
        }
        break;
      case BufferDomain::Host:
        tries = force_host_cached ? std::array<std::uint32_t, 3> {0xE, 0xA, 0x2} : std::array<std::uint32_t, 3> {0x6, 0x2, 0x2};
        break;
      case BufferDomain::CachedHost:
        tries = {0xA, 0x2, 0x2};
        break;
      case BufferDomain::HostCachedCoherentElseCoherent:
        tries = force_host_cached ? std::array<std::uint32_t, 3> {0xE, 0xA, 0x2} : std::array<std::uint32_t, 3> {0xE, 0x6, 0x2};
        break;
      case BufferDomain::HostCachedCoherentElseCached:
        tries = {0xE, 0xA, 0x2};
        break;
      case BufferDomain::DeviceCachedCoherentHost:
        tries = {0xF, 0xB, integrated_gpu ? 0xAu : 0x1u};
        break;
      case BufferDomain::DeviceCoherentHost:
        if (!buffer_markers) {
          return -1;
        }
        tries = {0x8, 0xC6, 0x2};
        break;
      default:
        return -1;
    }
    for (std::size_t t = 0; t < n; ++t) {
      const std::uint32_t required = tries[t];
      int best_any = -1;
      int best_host_only = -1;
      for (std::uint32_t i = 0; i < props.memoryTypeCount; ++i) {
        if (!(type_bits & (1u << i)) || (props.memoryTypes[i].propertyFlags & required) != required) {
          continue;
        }
        if (best_any < 0) {
          best_any = int(i);
        }
        if (best_host_only < 0 && !(props.memoryTypes[i].propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT)) {
          best_host_only = int(i);
        }
      }
      // Without device-local asked for, a type that is not device-local wins.
      if (!(required & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) && best_host_only >= 0) {
        return best_host_only;
      }
      if (best_any >= 0) {
        return best_any;
      }
    }
    return -1;
  }

}  // namespace Vulkan
