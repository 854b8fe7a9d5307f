// Device memory for buffers and images. Small and medium requests are carved
// from 32-sub-block heaps of four size classes per memory type and mode;
// large, dedicated and external requests get a VkDeviceMemory of their own.
// Freed heaps' memory is cached per Vulkan heap for identical requests, and
// each new VkDeviceMemory is checked against the heap's budget first.
// Every entry point expects the caller to hold the device's memory lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "wavelet/block_arena.h"
#include "wavelet/function_table.h"

namespace Vulkan {

  enum class MemoryMode : std::uint8_t {
    HostMapped = 0,
    DeviceLinear = 1,
    DeviceLinearHigh = 2,
    DeviceOptimal = 3,
    DeviceOptimalHigh = 4,
    External = 5,
    Unset = 6,
  };
  constexpr unsigned MEMORY_MODE_COUNT = 6;

  enum class SizeClass : std::uint8_t { Small = 0, Medium = 1, Large = 2, Huge = 3 };
  constexpr unsigned SIZE_CLASS_COUNT = 4;

  // A file descriptor to import (>= 0) or a request to export (< 0).
  struct ExternalHandle {
    int handle = -1;
    std::uint32_t memory_handle_type = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
    std::uint32_t semaphore_handle_type = VK_EXTERNAL_SEMAPHORE_HANDLE_TYPE_OPAQUE_FD_BIT;
  };

  class ClassAllocator;
  class DeviceAllocator;

  // Device memory held by one buffer or image (or one heap's backing).
  struct DeviceAllocation {
    VkDeviceMemory memory = VK_NULL_HANDLE;
    std::uint8_t *host = nullptr;  // first byte of the allocation, when mapped
    ClassAllocator *owner = nullptr;  // null for a whole allocation
    Util::LegionHeap<DeviceAllocation> *heap = nullptr;
    VkDeviceSize offset = 0;
    std::uint32_t mask = 0;
    VkDeviceSize size = 0;
    std::uint32_t export_type = 0;
    MemoryMode mode = MemoryMode::Unset;
    std::uint32_t memory_type = 0;

    std::uint8_t *host_pointer() const {
      return host;
    }
    // Frees at once: a run back to its class, a whole allocation to the driver.
    void release(DeviceAllocator &allocator);
  };

  using MemoryHeap = Util::LegionHeap<DeviceAllocation>;

  class ClassAllocator: public Util::BlockArena<ClassAllocator, DeviceAllocation> {
  public:
    void configure(DeviceAllocator *owner, std::uint32_t type, MemoryMode m) {
      global = owner;
      memory_type = type;
      mode = m;
    }
    MemoryMode get_mode() const {
      return mode;
    }

    // The arena's hooks.
    bool allocate_backing(DeviceAllocation &backing, std::uint32_t units);
    void free_backing(DeviceAllocation &backing);
    void prepare_allocation(DeviceAllocation &out, MemoryHeap *heap, std::uint32_t start, std::uint32_t count, std::uint32_t mask);

  private:
    DeviceAllocator *global = nullptr;
    std::uint32_t memory_type = 0;
    MemoryMode mode = MemoryMode::Unset;
  };

  // The class allocators of one memory type, [size class][mode].
  class Allocator {
  public:
    Allocator(DeviceAllocator *owner, std::uint32_t memory_type, bool prefer_dedicated_large, Util::NodePool<MemoryHeap> *pool);
    Allocator(const Allocator &) = delete;
    Allocator &operator=(const Allocator &) = delete;
    ~Allocator();

    bool suballocate(VkDeviceSize size, VkDeviceSize alignment, MemoryMode mode, DeviceAllocation &out);
    bool allocate_dedicated(VkDeviceSize size, MemoryMode mode, DeviceAllocation &out, VkObjectType type, std::uint64_t object,
                            const ExternalHandle *external, bool want_host);
    ClassAllocator &get_class(SizeClass c, MemoryMode mode) {
      return classes[unsigned(c)][unsigned(mode)];
    }

  private:
    DeviceAllocator *global;
    std::uint32_t memory_type;
    ClassAllocator classes[SIZE_CLASS_COUNT][MEMORY_MODE_COUNT];
  };

  struct MemoryHeapBudget {
    VkDeviceSize max_size = 0;
    VkDeviceSize budget_size = 0;
    VkDeviceSize tracked_usage = 0;
    VkDeviceSize device_usage = 0;
  };

  struct DeviceAllocatorOptions {
    bool memory_budget = false;  // VK_EXT_memory_budget is enabled
    bool memory_priority = false;  // the option is on and the device has the feature
    bool device_address = false;  // buffer device addresses are enabled
    bool prefer_dedicated_large = true;  // sizes above 4 MiB get their own memory
    VkPhysicalDevice gpu = VK_NULL_HANDLE;
    PFN_vkGetPhysicalDeviceMemoryProperties2 get_memory_properties2 = nullptr;
  };

  // Heaps whose device-local host-visible memory is smaller than both the
  // largest device-only and the largest host-only heap (a small BAR window).
  std::array<bool, VK_MAX_MEMORY_HEAPS> find_budget_critical_heaps(const VkPhysicalDeviceMemoryProperties &props);

  class DeviceAllocator {
  public:
    DeviceAllocator() = default;
    DeviceAllocator(const DeviceAllocator &) = delete;
    DeviceAllocator &operator=(const DeviceAllocator &) = delete;
    ~DeviceAllocator();

    void init(VkDevice device, const DeviceTable *table, const VkPhysicalDeviceMemoryProperties &props, const DeviceAllocatorOptions &options);
    // Frees cached blocks and drops the class allocators (with their leak
    // check); before the VkDevice goes.
    void teardown();

    bool allocate_for_buffer(VkDeviceSize size, VkDeviceSize alignment, MemoryMode mode, std::uint32_t memory_type, VkBuffer buffer,
                             DeviceAllocation &out, const ExternalHandle *external);
    bool allocate_device_memory(VkDeviceSize size, std::uint32_t memory_type, MemoryMode mode, VkDeviceMemory &out, std::uint8_t **host,
                                VkObjectType object_type, std::uint64_t dedicated, const ExternalHandle *external);
    void recycle_memory(VkDeviceSize size, std::uint32_t memory_type, MemoryMode mode, VkDeviceMemory memory, bool mapped);
    void query_budgets(MemoryHeapBudget *budgets);
    void free_whole(DeviceAllocation &allocation);
    void release_cached(std::uint32_t heap);
    // Every heap's cached blocks back to the driver (device idle).
    void release_all_cached();

    Allocator *get_allocator(std::uint32_t memory_type) {
      return memory_type < allocators.size() ? allocators[memory_type].get() : nullptr;
    }
    const VkPhysicalDeviceMemoryProperties &memory_properties() const {
      return props;
    }
    // Bytes of VkDeviceMemory held per Vulkan heap, cached blocks included.
    VkDeviceSize heap_size(std::uint32_t heap) const {
      return heap < heaps.size() ? heaps[heap].size : 0;
    }
    std::size_t cached_block_count(std::uint32_t heap) const {
      return heap < heaps.size() ? heaps[heap].blocks.size() : 0;
    }
    bool is_budget_critical(std::uint32_t heap) const {
      return heap < budget_critical.size() && budget_critical[heap];
    }

  private:
    struct CachedBlock {
      VkDeviceMemory memory;
      VkDeviceSize size;
      std::uint32_t memory_type;
      MemoryMode mode;
    };
    struct Heap {
      VkDeviceSize size = 0;
      std::vector<CachedBlock> blocks;  // oldest first
    };

    void drop_allocators();
    void print_heap_report(VkDeviceSize size, const MemoryHeapBudget &budget);

    VkDevice device = VK_NULL_HANDLE;
    const DeviceTable *table = nullptr;
    VkPhysicalDeviceMemoryProperties props {};
    DeviceAllocatorOptions options;
    std::vector<Heap> heaps;
    Util::NodePool<MemoryHeap> heap_pool;  // outlives the allocators that use it
    std::vector<std::unique_ptr<Allocator>> allocators;
    std::array<bool, VK_MAX_MEMORY_HEAPS> budget_critical {};
  };

}  // namespace Vulkan
