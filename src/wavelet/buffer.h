// Buffers of the device layer: a VkBuffer with its memory in the domain the
// caller asks for, optionally filled with caller bytes or zeros.
#pragma once

#include <cstdint>

#include "wavelet/intrusive_ptr.h"
#include "wavelet/memory_allocator.h"

namespace Vulkan {

  class Device;

  enum class BufferDomain : std::uint32_t {
    Device = 0,
    LinkedDeviceHost = 1,
    LinkedDeviceHostPreferDevice = 2,
    Host = 3,
    CachedHost = 4,
    HostCachedCoherentElseCoherent = 5,
    HostCachedCoherentElseCached = 6,
    DeviceCachedCoherentHost = 7,
    DeviceCoherentHost = 8,  // breadcrumb markers; needs the buffer-marker extension
  };

  enum BufferMiscFlagBits : std::uint32_t {
    BUFFER_MISC_ZERO_INITIALIZE_BIT = 1u << 0,
    BUFFER_MISC_EXTERNAL_MEMORY_BIT = 1u << 1,
  };

  struct AllocationRequirements {
    VkDeviceSize size = 0;
    VkDeviceSize alignment = 0;
    std::uint32_t memory_type_bits = ~0u;
  };

  struct BufferCreateInfo {
    BufferDomain domain = BufferDomain::Device;
    VkDeviceSize size = 0;
    std::uint64_t usage = 0;
    std::uint32_t misc = 0;
    AllocationRequirements allocation_requirements;
    ExternalHandle external;
    const void *pnext = nullptr;
  };

  // The last release hands the buffer to the device for deferred destruction.
  struct BufferDeleter {
    void operator()(class Buffer *buffer);
  };

  class Buffer : public Util::IntrusivePtrEnabled<Buffer, BufferDeleter> {
  public:
    Buffer(Device *device, VkBuffer buffer, const DeviceAllocation &allocation, const BufferCreateInfo &info, std::uint64_t cookie);

    VkBuffer get_buffer() const {
      return buffer;
    }
    const BufferCreateInfo &get_create_info() const {
      return info;
    }
    const DeviceAllocation &get_allocation() const {
      return allocation;
    }
    std::uint64_t get_cookie() const {
      return cookie;
    }
    VkDeviceAddress get_device_address() const {
      return device_address;
    }
    void set_device_address(VkDeviceAddress a) {
      device_address = a;
    }
    // Internally synchronised objects are released without the device lock.
    void set_internal_sync_object() {
      internal_sync = true;
    }
    bool is_internal_sync() const {
      return internal_sync;
    }
    Device *get_device() const {
      return device;
    }

  private:
    std::uint64_t cookie;
    bool internal_sync = false;
    Device *device;
    VkBuffer buffer;
    DeviceAllocation allocation;
    BufferCreateInfo info;
    VkDeviceAddress device_address = 0;
  };

  using BufferHandle = Util::IntrusivePtr<Buffer>;

  // The memory-type search of a domain over the allowed type bits: up to
  // three property masks tried in order; -1 when none fits.
  int find_memory_type(const VkPhysicalDeviceMemoryProperties &props, BufferDomain domain, std::uint32_t type_bits,
                       bool buffer_markers, bool integrated_gpu, bool force_host_cached);

}  // namespace Vulkan
