// Device memory: class choice, heaps' backing, the block cache per Vulkan
// heap, the budget check before each new VkDeviceMemory, and DMA-BUF import
// through a duplicate so the caller's descriptor stays the caller's.
#include "wavelet/memory_allocator.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "wavelet/vantile_log.h"

namespace Vulkan {

  namespace {

    constexpr std::uint32_t class_subblock_sizes[SIZE_CLASS_COUNT] = {128, 4096, 131072, 2097152};

    bool wants_host(MemoryMode mode) {
      return mode == MemoryMode::HostMapped || mode == MemoryMode::DeviceLinear || mode == MemoryMode::DeviceLinearHigh;
    }

    float priority_of(MemoryMode mode) {
      switch (mode) {
        case MemoryMode::DeviceLinear:
        case MemoryMode::DeviceOptimal:
          return 0.5f;
        case MemoryMode::DeviceLinearHigh:
        case MemoryMode::DeviceOptimalHigh:
          return 1.0f;
        default:
          return 0.0f;
      }
    }

    unsigned mib(VkDeviceSize bytes) {
      return unsigned(bytes >> 20);
    }

  }  // namespace

  // ---- allocations and class allocators ------------------------------------

  void DeviceAllocation::release(DeviceAllocator &allocator) {
    if (owner) {
      owner->free(heap, mask);
      owner = nullptr;
      memory = VK_NULL_HANDLE;
      offset = 0;
      mask = 0;
    } else if (memory != VK_NULL_HANDLE) {
      allocator.free_whole(*this);
    }
  }

  bool ClassAllocator::allocate_backing(DeviceAllocation &backing, std::uint32_t units) {
    backing = {};
    backing.mode = mode;
    backing.memory_type = memory_type;
    backing.size = units;  // the whole memory object
    return global->allocate_device_memory(units, memory_type, mode, backing.memory, wants_host(mode) ? &backing.host : nullptr,
                                          VK_OBJECT_TYPE_DEVICE, 0, nullptr);
  }

  void ClassAllocator::free_backing(DeviceAllocation &backing) {
    if (backing.memory != VK_NULL_HANDLE) {
      global->recycle_memory(VkDeviceSize(subblock_size) * 32, memory_type, mode, backing.memory, backing.host != nullptr);
    }
    backing.memory = VK_NULL_HANDLE;
    backing.host = nullptr;
    backing.offset = 0;
    backing.mask = 0;
  }

  void ClassAllocator::prepare_allocation(DeviceAllocation &out, MemoryHeap *heap, std::uint32_t start, std::uint32_t count, std::uint32_t mask) {
    const VkDeviceSize byte_offset = VkDeviceSize(start) << subblock_log2;
    out.memory = heap->backing.memory;
    out.host = heap->backing.host ? heap->backing.host + byte_offset : nullptr;
    out.offset = heap->backing.offset + byte_offset;
    out.size = VkDeviceSize(count) << subblock_log2;
    out.mask = mask;
    out.owner = this;
    out.heap = heap;
    out.mode = mode;
    out.memory_type = memory_type;
  }

  Allocator::Allocator(DeviceAllocator *owner, std::uint32_t type, bool prefer_dedicated_large, Util::NodePool<MemoryHeap> *pool):
      global(owner),
      memory_type(type) {
    for (unsigned m = 0; m < MEMORY_MODE_COUNT; ++m) {
      for (unsigned c = 0; c < SIZE_CLASS_COUNT; ++c) {
        auto &ca = classes[c][m];
        ca.configure(owner, type, MemoryMode(m));
        ca.set_heap_pool(pool);
      }
      classes[0][m].set_subblock_size(class_subblock_sizes[0]);
      classes[0][m].set_parent(&classes[1][m]);
      classes[1][m].set_subblock_size(class_subblock_sizes[1]);
      classes[1][m].set_parent(&classes[2][m]);
      classes[2][m].set_subblock_size(class_subblock_sizes[2]);
      // With large sizes dedicated, Huge stays at sub-block size 1 and
      // serves nothing; Large takes its heaps from device memory.
      if (!prefer_dedicated_large) {
        classes[2][m].set_parent(&classes[3][m]);
        classes[3][m].set_subblock_size(class_subblock_sizes[3]);
      }
    }
  }

  Allocator::~Allocator() {
    for (auto &row : classes) {
      for (auto &ca : row) {
        if (ca.has_heaps()) {
          Util::log_error("Memory leaked in class allocator!");
        }
      }
    }
  }

  bool Allocator::suballocate(VkDeviceSize size, VkDeviceSize alignment, MemoryMode mode, DeviceAllocation &out) {
    alignment = std::max<VkDeviceSize>(alignment, 1);
    for (unsigned c = 0; c < SIZE_CLASS_COUNT; ++c) {
      auto &ca = classes[c][unsigned(mode)];
      const VkDeviceSize s = ca.get_subblock_size();
      const VkDeviceSize largest = 32 * s;
      if (size > largest) {
        continue;
      }
      VkDeviceSize request = size;
      if (alignment > s) {
        request = size + alignment - s;
        if (request > largest) {
          continue;
        }
      }
      // A class that cannot serve fails the request: a bigger class would
      // only hide the shortage.
      if (!ca.allocate(std::uint32_t(request), out)) {
        return false;
      }
      const VkDeviceSize aligned = (out.offset + alignment - 1) & ~(alignment - 1);
      if (out.host) {
        out.host += aligned - out.offset;
      }
      out.offset = aligned;
      return true;
    }

    // No class serves it: a whole allocation, never cached.
    return allocate_dedicated(size, mode, out, VK_OBJECT_TYPE_DEVICE, 0, nullptr, wants_host(mode));
  }

  bool Allocator::allocate_dedicated(VkDeviceSize size, MemoryMode mode, DeviceAllocation &out, VkObjectType type, std::uint64_t object,
                                     const ExternalHandle *external, bool want_host) {
    out.host = nullptr;
    if (!global->allocate_device_memory(size, memory_type, mode, out.memory, want_host ? &out.host : nullptr, type, object, external)) {
      return false;
    }
    out.mode = mode;
    out.owner = nullptr;
    out.memory_type = memory_type;
    out.size = size;
    return true;
  }

  // ---- the device allocator --------------------------------------------------

  std::array<bool, VK_MAX_MEMORY_HEAPS> find_budget_critical_heaps(const VkPhysicalDeviceMemoryProperties &props) {
    std::array<bool, VK_MAX_MEMORY_HEAPS> critical {};
    std::array<VkMemoryPropertyFlags, VK_MAX_MEMORY_HEAPS> flags {};
    const std::uint32_t heap_count = std::min<std::uint32_t>(props.memoryHeapCount, VK_MAX_MEMORY_HEAPS);
    for (std::uint32_t i = 0; i < props.memoryTypeCount && i < VK_MAX_MEMORY_TYPES; ++i) {
      if (props.memoryTypes[i].heapIndex < heap_count) {
        flags[props.memoryTypes[i].heapIndex] |= props.memoryTypes[i].propertyFlags;
      }
    }
    constexpr VkMemoryPropertyFlags dl = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    constexpr VkMemoryPropertyFlags hv = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    VkDeviceSize device_only = 0;
    VkDeviceSize host_only = 0;
    bool has_device_only = false;
    bool has_host_only = false;
    for (std::uint32_t h = 0; h < heap_count; ++h) {
      const VkDeviceSize size = props.memoryHeaps[h].size;
      if ((flags[h] & (dl | hv)) == dl) {
        has_device_only = true;
        device_only = std::max(device_only, size);
      } else if ((flags[h] & (dl | hv)) == hv) {
        has_host_only = true;
        host_only = std::max(host_only, size);
      }
    }
    if (!has_device_only || !has_host_only) {
      return critical;
    }
    const VkDeviceSize limit = std::min(device_only, host_only);
    for (std::uint32_t h = 0; h < heap_count; ++h) {
      critical[h] = (flags[h] & (dl | hv)) == (dl | hv) && props.memoryHeaps[h].size < limit;
    }
    return critical;
  }

  DeviceAllocator::~DeviceAllocator() {
    teardown();
  }

  void DeviceAllocator::drop_allocators() {
    // Each Allocator reports its own leaks as it goes.
    allocators.clear();
  }

  void DeviceAllocator::init(VkDevice dev, const DeviceTable *t, const VkPhysicalDeviceMemoryProperties &p, const DeviceAllocatorOptions &o) {
    device = dev;
    table = t;
    props = p;
    options = o;
    heaps.clear();
    drop_allocators();
    heaps.resize(std::min<std::uint32_t>(props.memoryHeapCount, VK_MAX_MEMORY_HEAPS));
    for (std::uint32_t i = 0; i < props.memoryTypeCount && i < VK_MAX_MEMORY_TYPES; ++i) {
      allocators.push_back(std::make_unique<Allocator>(this, i, options.prefer_dedicated_large, &heap_pool));
    }
    budget_critical = find_budget_critical_heaps(props);
  }

  void DeviceAllocator::release_all_cached() {
    for (std::uint32_t h = 0; h < heaps.size(); ++h) {
      release_cached(h);
    }
  }

  void DeviceAllocator::teardown() {
    if (!table) {
      return;
    }
    release_all_cached();
    drop_allocators();
    heap_pool.release_blocks();
    heaps.clear();
  }

  void DeviceAllocator::query_budgets(MemoryHeapBudget *budgets) {
    VkPhysicalDeviceMemoryBudgetPropertiesEXT reported {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT};
    const bool from_driver = options.memory_budget && options.get_memory_properties2 && options.gpu != VK_NULL_HANDLE;
    if (from_driver) {
      VkPhysicalDeviceMemoryProperties2 p2 {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2};
      p2.pNext = &reported;
      options.get_memory_properties2(options.gpu, &p2);
    }
    for (std::uint32_t i = 0; i < heaps.size(); ++i) {
      auto &b = budgets[i];
      b.max_size = props.memoryHeaps[i].size;
      b.tracked_usage = heaps[i].size;
      if (from_driver) {
        b.budget_size = reported.heapBudget[i];
        b.device_usage = reported.heapUsage[i];
      } else {
        b.budget_size = b.max_size - b.max_size / 4;
        b.device_usage = heaps[i].size;
      }
    }
  }

  void DeviceAllocator::print_heap_report(VkDeviceSize size, const MemoryHeapBudget &b) {
    Util::log_warn("  Size: %u MiB.", mib(size));
    Util::log_warn("  Device usage: %u MiB.", mib(b.device_usage));
    Util::log_warn("  Tracked usage: %u MiB.", mib(b.tracked_usage));
    Util::log_warn("  Budget size: %u MiB.", mib(b.budget_size));
    Util::log_warn("  Max size: %u MiB.", mib(b.max_size));
  }

  void DeviceAllocator::release_cached(std::uint32_t h) {
    auto &heap = heaps[h];
    for (auto &block : heap.blocks) {
      table->vkFreeMemory(device, block.memory, nullptr);
      heap.size -= block.size;
    }
    heap.blocks.clear();
  }

  void DeviceAllocator::recycle_memory(VkDeviceSize size, std::uint32_t memory_type, MemoryMode mode, VkDeviceMemory memory, bool mapped) {
    if (mapped) {
      table->vkUnmapMemory(device, memory);
    }
    const std::uint32_t h = props.memoryTypes[memory_type].heapIndex;
    heaps[h].blocks.push_back({memory, size, memory_type, mode});
    if (budget_critical[h]) {
      release_cached(h);
    }
  }

  void DeviceAllocator::free_whole(DeviceAllocation &a) {
    table->vkFreeMemory(device, a.memory, nullptr);
    heaps[props.memoryTypes[a.memory_type].heapIndex].size -= a.size;
    a.memory = VK_NULL_HANDLE;
    a.host = nullptr;
  }

  bool DeviceAllocator::allocate_for_buffer(VkDeviceSize size, VkDeviceSize alignment, MemoryMode mode, std::uint32_t memory_type, VkBuffer buffer,
                                            DeviceAllocation &out, const ExternalHandle *external) {
    if (memory_type >= allocators.size()) {
      return false;
    }
    if (mode == MemoryMode::External) {
      if (!allocators[memory_type]->allocate_dedicated(size, mode, out, VK_OBJECT_TYPE_BUFFER, reinterpret_cast<std::uint64_t>(buffer), external,
                                                       false)) {
        return false;
      }
      if (external && external->handle < 0) {
        out.export_type = external->memory_handle_type;
      }
      return true;
    }
    return allocators[memory_type]->suballocate(size, alignment, mode, out);
  }

  bool DeviceAllocator::allocate_device_memory(VkDeviceSize size, std::uint32_t memory_type, MemoryMode mode, VkDeviceMemory &out,
                                               std::uint8_t **host, VkObjectType object_type, std::uint64_t dedicated,
                                               const ExternalHandle *external) {
    if (memory_type >= props.memoryTypeCount || size == 0) {
      return false;
    }
    const std::uint32_t h = props.memoryTypes[memory_type].heapIndex;
    auto &heap = heaps[h];
    const bool host_visible = (props.memoryTypes[memory_type].propertyFlags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) && host;

    if (!dedicated && !external) {
      auto it = std::find_if(heap.blocks.begin(), heap.blocks.end(), [&](const CachedBlock &b) {
        return b.size == size && b.memory_type == memory_type && b.mode == mode;
      });
      if (it != heap.blocks.end()) {
        if (host_visible) {
          void *ptr = nullptr;
          if (table->vkMapMemory(device, it->memory, 0, VK_WHOLE_SIZE, 0, &ptr) != VK_SUCCESS) {
            return false;
          }
          *host = static_cast<std::uint8_t *>(ptr);
        }
        out = it->memory;
        heap.blocks.erase(it);
        return true;
      }
    }

    if (!external) {
      MemoryHeapBudget budgets[VK_MAX_MEMORY_HEAPS];
      query_budgets(budgets);
      if (budgets[h].device_usage + size >= budgets[h].budget_size) {
        Util::log_warn("Will exceed memory budget, cleaning up ...");
        print_heap_report(size, budgets[h]);
        release_cached(h);
      }
      query_budgets(budgets);
      if (budgets[h].device_usage + size >= budgets[h].budget_size) {
        Util::log_warn("Even after garbage collection, we will exceed budget ...");
        if (budget_critical[h]) {
          return false;
        }
        print_heap_report(size, budgets[h]);
      }
    }

    VkMemoryAllocateInfo info {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    info.allocationSize = size;
    info.memoryTypeIndex = memory_type;
    const void **chain = &info.pNext;
    auto append = [&](auto &record) {
      *chain = &record;
      chain = const_cast<const void **>(&record.pNext);
    };

    VkMemoryDedicatedAllocateInfo dedicated_info {VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO};
    if (dedicated) {
      if (object_type == VK_OBJECT_TYPE_IMAGE) {
        dedicated_info.image = reinterpret_cast<VkImage>(dedicated);
      } else {
        dedicated_info.buffer = reinterpret_cast<VkBuffer>(dedicated);
      }
      append(dedicated_info);
    }

    VkExportMemoryAllocateInfo export_info {VK_STRUCTURE_TYPE_EXPORT_MEMORY_ALLOCATE_INFO};
    VkImportMemoryFdInfoKHR import_info {VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR};
    int duplicate = -1;
    if (external) {
      if (external->handle < 0) {
        export_info.handleTypes = external->memory_handle_type;
        append(export_info);
      } else {
        import_info.handleType = VkExternalMemoryHandleTypeFlagBits(external->memory_handle_type);
        import_info.fd = external->handle;
        // A DMA-BUF is imported through a duplicate: the driver takes that
        // one, and the caller keeps its own descriptor whatever happens.
        if (external->memory_handle_type == VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT) {
          duplicate = fcntl(external->handle, F_DUPFD_CLOEXEC, 0);
          if (duplicate < 0) {
            return false;
          }
          import_info.fd = duplicate;
        }
        append(import_info);
      }
    }

    VkMemoryPriorityAllocateInfoEXT priority_info {VK_STRUCTURE_TYPE_MEMORY_PRIORITY_ALLOCATE_INFO_EXT};
    if (!external && options.memory_priority) {
      priority_info.priority = priority_of(mode);
      append(priority_info);
    }

    VkMemoryAllocateFlagsInfo flags_info {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO};
    if (options.device_address && wants_host(mode)) {
      flags_info.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
      append(flags_info);
    }

    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkResult r = table->vkAllocateMemory(device, &info, nullptr, &memory);
    // Cached blocks go one at a time, oldest first, until the driver gives in.
    while (r != VK_SUCCESS && !heap.blocks.empty()) {
      table->vkFreeMemory(device, heap.blocks.front().memory, nullptr);
      heap.size -= heap.blocks.front().size;
      heap.blocks.erase(heap.blocks.begin());
      r = table->vkAllocateMemory(device, &info, nullptr, &memory);
    }
    if (r != VK_SUCCESS) {
      if (duplicate >= 0) {
        close(duplicate);
      }
      return false;
    }

    heap.size += size;
    if (host_visible) {
      void *ptr = nullptr;
      if (table->vkMapMemory(device, memory, 0, VK_WHOLE_SIZE, 0, &ptr) != VK_SUCCESS) {
        table->vkFreeMemory(device, memory, nullptr);
        heap.size -= size;
        return false;
      }
      *host = static_cast<std::uint8_t *>(ptr);
    }
    out = memory;
    return true;
  }

}  // namespace Vulkan
