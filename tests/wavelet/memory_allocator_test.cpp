// Device memory without a GPU: the sub-block bitmap and arena over a
// counting backing, the slab, and the device allocator over a scripted
// driver (allocations, the cache, the budget, DMA-BUF import).
#include "wavelet/memory_allocator.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "wavelet/slab_allocator.h"

namespace {

  // ---- the arena over a backing that counts -----------------------------

  struct test_backing_t {
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    std::uint32_t mask = 0;
    Util::LegionHeap<test_backing_t> *heap = nullptr;
    int id = 0;
  };

  struct test_arena_t: Util::BlockArena<test_arena_t, test_backing_t> {
    int backings_made = 0;
    int backings_freed = 0;
    bool refuse_backing = false;

    bool allocate_backing(test_backing_t &b, std::uint32_t) {
      if (refuse_backing) {
        return false;
      }
      b = {};
      b.offset = 1000u * std::uint32_t(++backings_made);
      b.id = backings_made;
      return true;
    }
    void free_backing(test_backing_t &) {
      backings_freed++;
    }
    void prepare_allocation(test_backing_t &out, Heap *heap, std::uint32_t start, std::uint32_t count, std::uint32_t mask) {
      out.offset = heap->backing.offset + (start << subblock_log2);
      out.size = count << subblock_log2;
      out.mask = mask;
      out.heap = heap;
      out.id = heap->backing.id;
    }
  };

  struct wavelet_block_arena: testing::Test {
    Util::NodePool<test_arena_t::Heap> pool;
    test_arena_t arena;
    void SetUp() override {
      arena.set_heap_pool(&pool);
      arena.set_subblock_size(16);
    }
  };

  TEST(wavelet_sub_block_bitmap, runs_and_lowest_fit) {
    Util::SubBlockBitmap b;
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.longest_run, 32u);
    std::uint32_t mask = 0;
    EXPECT_EQ(b.allocate(32, mask), 0u);
    EXPECT_EQ(mask, ~0u);
    EXPECT_TRUE(b.full());
    EXPECT_EQ(b.longest_run, 0u);
    // Free runs 0-2 and 10-14: a 4 run comes from 10-13, leaving 0-2 and 14.
    b.free(0x7u | (0x1Fu << 10));
    EXPECT_EQ(b.longest_run, 5u);
    EXPECT_EQ(b.allocate(4, mask), 10u);
    EXPECT_EQ(mask, 0xFu << 10);
    EXPECT_EQ(b.longest_run, 3u);
    EXPECT_EQ(b.free_mask, 0x7u | (1u << 14));
    // Runs of two start at sub-blocks 0 and 1 only.
    EXPECT_EQ(b.runs(2), 0x3u);
    EXPECT_EQ(b.runs(3), 0x1u);
    EXPECT_EQ(b.runs(4), 0u);
  }

  TEST_F(wavelet_block_arena, heap_refiled_by_longest_run) {
    // One heap whose free runs are 0-2 and 10-14.
    test_backing_t all;
    ASSERT_TRUE(arena.allocate(32 * 16, all));
    EXPECT_EQ(all.mask, ~0u);
    EXPECT_FALSE(arena.get_full().empty());
    arena.free(all.heap, 0x7u | (0x1Fu << 10));
    EXPECT_EQ(arena.get_availability(), 1u << 4);

    test_backing_t four;
    ASSERT_TRUE(arena.allocate(4 * 16, four));
    EXPECT_EQ(four.heap, all.heap);
    EXPECT_EQ(four.offset, 1000u + 10 * 16);
    EXPECT_EQ(four.size, 64u);
    EXPECT_EQ(arena.get_availability(), 1u << 2);
    EXPECT_EQ(arena.get_list(2).head, all.heap);
    EXPECT_EQ(arena.backings_made, 1);
  }

  TEST_F(wavelet_block_arena, last_run_freed_releases_heap_and_backing) {
    test_backing_t a, b;
    ASSERT_TRUE(arena.allocate(1, a));
    ASSERT_TRUE(arena.allocate(17, b));  // rounds up to two sub-blocks
    EXPECT_EQ(a.heap, b.heap);
    EXPECT_EQ(b.size, 32u);
    EXPECT_EQ(b.offset, a.offset + 16);
    arena.free(a.heap, a.mask);
    EXPECT_EQ(arena.backings_freed, 0);
    arena.free(b.heap, b.mask);
    EXPECT_EQ(arena.backings_freed, 1);
    EXPECT_FALSE(arena.has_heaps());
    EXPECT_EQ(arena.get_availability(), 0u);
    // The next request makes a new heap.
    ASSERT_TRUE(arena.allocate(1, a));
    EXPECT_EQ(arena.backings_made, 2);
    arena.free(a.heap, a.mask);
  }

  TEST_F(wavelet_block_arena, newest_heap_of_a_list_is_used_first) {
    test_backing_t first, second, small;
    ASSERT_TRUE(arena.allocate(16 * 16, first));
    ASSERT_TRUE(arena.allocate(20 * 16, second));  // does not fit the first heap
    EXPECT_NE(first.heap, second.heap);
    arena.free(second.heap, 0xFFFFu);  // both heaps now have a longest run of 16
    EXPECT_EQ(arena.get_availability(), 1u << 15);
    ASSERT_TRUE(arena.allocate(16, small));
    EXPECT_EQ(small.heap, second.heap);
    arena.free(small.heap, small.mask);
    arena.free(first.heap, first.mask);
    arena.free(second.heap, second.heap->bitmap.free_mask ^ ~0u);
    EXPECT_FALSE(arena.has_heaps());
  }

  TEST_F(wavelet_block_arena, refused_backing_leaves_lists_untouched) {
    arena.refuse_backing = true;
    test_backing_t a;
    EXPECT_FALSE(arena.allocate(16, a));
    EXPECT_FALSE(arena.has_heaps());
    EXPECT_EQ(arena.get_availability(), 0u);
  }

  TEST(wavelet_slab_allocator, highest_block_first_and_doubling_slabs) {
    Util::SlabAllocator slab;
    slab.init(64);
    auto *first = static_cast<std::uint8_t *>(slab.allocate());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % 64, 0u);
    EXPECT_EQ(slab.slab_count(), 1u);
    std::uint8_t *last = first;
    for (int i = 1; i < 64; ++i) {
      last = static_cast<std::uint8_t *>(slab.allocate());
    }
    // The 64th block is the slab's first: 63 blocks below the first one handed out.
    EXPECT_EQ(last, first - 63 * 64);
    EXPECT_EQ(slab.slab_count(), 1u);
    void *next = slab.allocate();
    EXPECT_EQ(slab.slab_count(), 2u);
    slab.free(next);
    EXPECT_EQ(slab.allocate(), next);
    slab.init(64);
    EXPECT_EQ(slab.slab_count(), 0u);
  }

  // ---- the device allocator over a scripted driver --------------------------

  struct driver_t {
    std::uint64_t next_handle = 0x1000;
    std::set<std::uint64_t> live;
    int allocate_calls = 0;
    int free_calls = 0;
    int fail_allocations = 0;  // this many calls fail, then success
    bool fail_map = false;
    int imported_fd = -1;
    std::vector<VkStructureType> chain;
    std::vector<std::uint8_t> host_memory = std::vector<std::uint8_t>(1 << 20);
  };
  driver_t *driver = nullptr;

  VKAPI_ATTR VkResult VKAPI_CALL fake_allocate(VkDevice, const VkMemoryAllocateInfo *info, const VkAllocationCallbacks *, VkDeviceMemory *out) {
    driver->allocate_calls++;
    driver->chain.clear();
    for (auto *p = static_cast<const VkBaseInStructure *>(info->pNext); p; p = p->pNext) {
      driver->chain.push_back(p->sType);
      if (p->sType == VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR) {
        driver->imported_fd = reinterpret_cast<const VkImportMemoryFdInfoKHR *>(p)->fd;
      }
    }
    if (driver->fail_allocations > 0) {
      driver->fail_allocations--;
      return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    const std::uint64_t h = driver->next_handle++;
    driver->live.insert(h);
    *out = reinterpret_cast<VkDeviceMemory>(h);
    return VK_SUCCESS;
  }
  VKAPI_ATTR void VKAPI_CALL fake_free(VkDevice, VkDeviceMemory memory, const VkAllocationCallbacks *) {
    driver->free_calls++;
    EXPECT_EQ(driver->live.erase(reinterpret_cast<std::uint64_t>(memory)), 1u);
  }
  VKAPI_ATTR VkResult VKAPI_CALL fake_map(VkDevice, VkDeviceMemory, VkDeviceSize, VkDeviceSize, VkMemoryMapFlags, void **out) {
    if (driver->fail_map) {
      return VK_ERROR_MEMORY_MAP_FAILED;
    }
    *out = driver->host_memory.data();
    return VK_SUCCESS;
  }
  VKAPI_ATTR void VKAPI_CALL fake_unmap(VkDevice, VkDeviceMemory) {}

  // One memory type per heap: {heap size, type flags}.
  VkPhysicalDeviceMemoryProperties memory_layout(std::initializer_list<std::pair<VkDeviceSize, VkMemoryPropertyFlags>> heaps) {
    VkPhysicalDeviceMemoryProperties p {};
    for (auto [size, flags] : heaps) {
      p.memoryHeaps[p.memoryHeapCount].size = size;
      p.memoryTypes[p.memoryTypeCount] = {flags, p.memoryHeapCount};
      p.memoryHeapCount++;
      p.memoryTypeCount++;
    }
    return p;
  }

  constexpr VkDeviceSize MiB = 1024 * 1024;
  constexpr VkMemoryPropertyFlags all_host = 0xF;

  struct wavelet_device_allocator: testing::Test {
    driver_t fake;
    Vulkan::DeviceTable table;
    Vulkan::DeviceAllocator allocator;

    void SetUp() override {
      driver = &fake;
      table.vkAllocateMemory = fake_allocate;
      table.vkFreeMemory = fake_free;
      table.vkMapMemory = fake_map;
      table.vkUnmapMemory = fake_unmap;
      init(memory_layout({{1024 * MiB, all_host}}));
    }
    void TearDown() override {
      allocator.teardown();
      EXPECT_TRUE(fake.live.empty());
      driver = nullptr;
    }
    void init(const VkPhysicalDeviceMemoryProperties &props, bool prefer_dedicated = true) {
      Vulkan::DeviceAllocatorOptions o;
      o.prefer_dedicated_large = prefer_dedicated;
      allocator.init(reinterpret_cast<VkDevice>(std::uintptr_t(1)), &table, props, o);
    }
    bool allocate(VkDeviceSize size, VkDeviceSize alignment, Vulkan::DeviceAllocation &out,
                  Vulkan::MemoryMode mode = Vulkan::MemoryMode::DeviceLinear) {
      out = {};
      return allocator.allocate_for_buffer(size, alignment, mode, 0, VK_NULL_HANDLE, out, nullptr);
    }
  };

  TEST_F(wavelet_device_allocator, class_choice_by_size_and_alignment) {
    using Vulkan::MemoryMode;
    using Vulkan::SizeClass;
    auto *types = allocator.get_allocator(0);
    ASSERT_NE(types, nullptr);

    // 4096 at alignment 128: a whole Small heap.
    Vulkan::DeviceAllocation small;
    ASSERT_TRUE(allocate(4096, 128, small));
    EXPECT_EQ(small.owner, &types->get_class(SizeClass::Small, MemoryMode::DeviceLinear));
    EXPECT_EQ(small.mask, ~0u);
    EXPECT_EQ(small.size, 4096u);

    // At alignment 256 the padded 4224 bytes do not fit Small: Medium, unpadded.
    Vulkan::DeviceAllocation medium;
    ASSERT_TRUE(allocate(4096, 256, medium));
    EXPECT_EQ(medium.owner, &types->get_class(SizeClass::Medium, MemoryMode::DeviceLinear));
    EXPECT_EQ(medium.mask, 0x2u);  // the Small heap took sub-block 0
    EXPECT_EQ(medium.size, 4096u);
    EXPECT_EQ(medium.offset % 256, 0u);

    // Padding: alignment 1024 in Small takes 1024 + 1024 - 128 bytes.
    Vulkan::DeviceAllocation padded;
    ASSERT_TRUE(allocate(1024, 1024, padded));
    EXPECT_EQ(padded.offset % 1024, 0u);
    EXPECT_EQ(padded.size, 1920u);
    ASSERT_NE(padded.host, nullptr);

    // One VkDeviceMemory (a 4 MiB Large heap) under all three.
    EXPECT_EQ(small.memory, medium.memory);
    EXPECT_EQ(padded.memory, small.memory);
    EXPECT_EQ(fake.allocate_calls, 1);
    EXPECT_EQ(allocator.heap_size(0), 4 * MiB);
    // Host pointers follow the offsets within the mapping.
    EXPECT_EQ(medium.host - small.host, std::ptrdiff_t(medium.offset - small.offset));

    for (auto *a : {&small, &medium, &padded}) {
      a->release(allocator);
    }
    // The Large heap went back to the cache, not to the driver.
    EXPECT_EQ(fake.free_calls, 0);
    EXPECT_EQ(allocator.cached_block_count(0), 1u);
    EXPECT_EQ(allocator.heap_size(0), 4 * MiB);
  }

  TEST_F(wavelet_device_allocator, large_requests_are_whole_allocations) {
    init(memory_layout({{16384 * MiB, all_host}}));
    Vulkan::DeviceAllocation big;
    ASSERT_TRUE(allocate(4 * MiB + 1, 256, big));
    EXPECT_EQ(big.owner, nullptr);
    EXPECT_EQ(big.offset, 0u);
    EXPECT_EQ(big.size, 4 * MiB + 1);
    EXPECT_EQ(allocator.heap_size(0), 4 * MiB + 1);
    big.release(allocator);
    EXPECT_EQ(fake.free_calls, 1);
    EXPECT_EQ(allocator.cached_block_count(0), 0u);
    EXPECT_EQ(allocator.heap_size(0), 0u);

    // Sizes past 32 bits are carried whole, never truncated.
    ASSERT_TRUE(allocate(5ull << 30, 256, big));
    EXPECT_EQ(big.size, 5ull << 30);
    big.release(allocator);
  }

  TEST_F(wavelet_device_allocator, without_dedicated_large_heaps_come_from_huge) {
    init(memory_layout({{1024 * MiB, all_host}}), false);
    Vulkan::DeviceAllocation a, b;
    ASSERT_TRUE(allocate(8 * MiB, 256, a));
    EXPECT_NE(a.owner, nullptr);
    ASSERT_TRUE(allocate(64, 16, b));
    EXPECT_EQ(a.memory, b.memory);
    EXPECT_EQ(allocator.heap_size(0), 64 * MiB);
    a.release(allocator);
    b.release(allocator);
  }

  TEST_F(wavelet_device_allocator, cache_serves_only_exact_matches) {
    Vulkan::DeviceAllocation a;
    ASSERT_TRUE(allocate(64, 16, a, Vulkan::MemoryMode::HostMapped));
    a.release(allocator);
    ASSERT_EQ(allocator.cached_block_count(0), 1u);
    // Same heap size, other mode: a new block.
    ASSERT_TRUE(allocate(64, 16, a, Vulkan::MemoryMode::DeviceLinear));
    EXPECT_EQ(fake.allocate_calls, 2);
    a.release(allocator);
    // The first mode again: taken from the cache, mapped again.
    ASSERT_TRUE(allocate(64, 16, a, Vulkan::MemoryMode::HostMapped));
    EXPECT_EQ(fake.allocate_calls, 2);
    EXPECT_NE(a.host, nullptr);
    EXPECT_EQ(allocator.cached_block_count(0), 1u);
    a.release(allocator);
  }

  TEST_F(wavelet_device_allocator, failed_allocation_frees_cached_blocks_oldest_first) {
    // Three cached blocks of three modes.
    for (auto mode : {Vulkan::MemoryMode::HostMapped, Vulkan::MemoryMode::DeviceLinear, Vulkan::MemoryMode::DeviceLinearHigh}) {
      Vulkan::DeviceAllocation a;
      ASSERT_TRUE(allocate(64, 16, a, mode));
      a.release(allocator);
    }
    ASSERT_EQ(allocator.cached_block_count(0), 3u);
    // The driver refuses until the second cached block is gone.
    fake.fail_allocations = 2;
    Vulkan::DeviceAllocation big;
    ASSERT_TRUE(allocate(16 * MiB, 256, big));
    EXPECT_EQ(allocator.cached_block_count(0), 1u);
    EXPECT_EQ(allocator.heap_size(0), 4 * MiB + 16 * MiB);
    // The one left is the newest (DeviceLinearHigh): a request of it needs no driver.
    const int calls = fake.allocate_calls;
    Vulkan::DeviceAllocation again;
    ASSERT_TRUE(allocate(64, 16, again, Vulkan::MemoryMode::DeviceLinearHigh));
    EXPECT_EQ(fake.allocate_calls, calls);
    again.release(allocator);
    big.release(allocator);

    // A class failure fails the request; no bigger class or whole
    // allocation is tried after it.
    fake.fail_allocations = 100;
    allocator.release_cached(0);
    const int before = fake.allocate_calls;
    Vulkan::DeviceAllocation none;
    EXPECT_FALSE(allocate(64, 16, none));
    EXPECT_EQ(fake.allocate_calls, before + 1);
    EXPECT_EQ(none.memory, VkDeviceMemory(VK_NULL_HANDLE));
    fake.fail_allocations = 0;
  }

  TEST_F(wavelet_device_allocator, budget_warnings_and_report) {
    // 64 MiB heap without the budget extension: budget 48 MiB.
    init(memory_layout({{64 * MiB, all_host}}));
    std::vector<Vulkan::DeviceAllocation> held(7);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(allocate(8 * MiB, 256, held[i]));
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // 40 + 8 reaches the budget: both warnings, the report twice, still made.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(allocate(8 * MiB, 256, held[5]));
    const std::string report = "[WARN]:   Size: 8 MiB.\n"
                               "[WARN]:   Device usage: 40 MiB.\n"
                               "[WARN]:   Tracked usage: 40 MiB.\n"
                               "[WARN]:   Budget size: 48 MiB.\n"
                               "[WARN]:   Max size: 64 MiB.\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[WARN]: Will exceed memory budget, cleaning up ...\n" + report +
                                                          "[WARN]: Even after garbage collection, we will exceed budget ...\n" + report);
    for (auto &a : held) {
      a.release(allocator);
    }
  }

  TEST_F(wavelet_device_allocator, budget_clean_up_frees_the_cache) {
    init(memory_layout({{64 * MiB, all_host}}));
    Vulkan::DeviceAllocation small, big;
    ASSERT_TRUE(allocate(64, 16, small));
    small.release(allocator);
    ASSERT_EQ(allocator.cached_block_count(0), 1u);
    testing::internal::CaptureStderr();
    // 4 + 44 = 48: over; the clean-up frees the cached 4 MiB and 44 fits.
    ASSERT_TRUE(allocate(44 * MiB, 256, big));
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Will exceed memory budget, cleaning up ..."), std::string::npos);
    EXPECT_EQ(out.find("Even after garbage collection"), std::string::npos);
    EXPECT_EQ(allocator.cached_block_count(0), 0u);
    EXPECT_EQ(allocator.heap_size(0), 44 * MiB);
    big.release(allocator);
  }

  TEST(wavelet_budget_critical, small_host_visible_device_heap_between_larger_ones) {
    struct case_t {
      const char *name;
      VkPhysicalDeviceMemoryProperties props;
      std::vector<bool> expected;
    } cases[] = {
      {"256 MiB BAR beside larger device and host heaps",
       memory_layout({{8192 * MiB, 0x1}, {256 * MiB, 0x7}, {16384 * MiB, 0x6}}),
       {false, true, false}},
      {"full-size BAR", memory_layout({{8192 * MiB, 0x1}, {8192 * MiB, 0x7}, {16384 * MiB, 0x6}}), {false, false, false}},
      {"no host-only heap", memory_layout({{8192 * MiB, 0x1}, {256 * MiB, 0x7}}), {false, false}},
      {"one unified heap", memory_layout({{1024 * MiB, 0xF}}), {false}},
    };
    for (const auto &c : cases) {
      const auto critical = Vulkan::find_budget_critical_heaps(c.props);
      for (std::size_t h = 0; h < c.expected.size(); ++h) {
        EXPECT_EQ(critical[h], c.expected[h]) << c.name << ", heap " << h;
      }
    }
  }

  TEST_F(wavelet_device_allocator, budget_critical_heap_keeps_no_cache_and_refuses_past_budget) {
    init(memory_layout({{8192 * MiB, 0x1}, {64 * MiB, 0x7}, {16384 * MiB, 0x6}}));
    ASSERT_TRUE(allocator.is_budget_critical(1));
    Vulkan::DeviceAllocation a;
    a = {};
    ASSERT_TRUE(allocator.allocate_for_buffer(64, 16, Vulkan::MemoryMode::HostMapped, 1, VK_NULL_HANDLE, a, nullptr));
    a.release(allocator);
    EXPECT_EQ(allocator.cached_block_count(1), 0u);
    EXPECT_EQ(fake.free_calls, 1);
    testing::internal::CaptureStderr();
    a = {};
    EXPECT_FALSE(allocator.allocate_for_buffer(60 * MiB, 256, Vulkan::MemoryMode::HostMapped, 1, VK_NULL_HANDLE, a, nullptr));
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("Even after garbage collection, we will exceed budget ..."), std::string::npos);
  }

  bool fd_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
  }

  TEST_F(wavelet_device_allocator, dma_buf_import_goes_through_a_duplicate) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const auto buffer = reinterpret_cast<VkBuffer>(std::uintptr_t(0x55));
    Vulkan::ExternalHandle handle;
    handle.handle = pipe_fds[0];
    handle.memory_handle_type = VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT;

    // A refused import closes its duplicate only.
    fake.fail_allocations = 1;
    Vulkan::DeviceAllocation a;
    EXPECT_FALSE(allocator.allocate_for_buffer(4096, 256, Vulkan::MemoryMode::External, 0, buffer, a, &handle));
    ASSERT_GE(fake.imported_fd, 0);
    EXPECT_NE(fake.imported_fd, pipe_fds[0]);
    EXPECT_FALSE(fd_open(fake.imported_fd));
    EXPECT_TRUE(fd_open(pipe_fds[0]));
    // Imports skip the budget and the cache, and chain the dedicated buffer first.
    EXPECT_EQ(fake.chain, (std::vector<VkStructureType> {VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO,
                                                         VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR}));

    // A successful import leaves the duplicate to the driver (here: the test).
    ASSERT_TRUE(allocator.allocate_for_buffer(4096, 256, Vulkan::MemoryMode::External, 0, buffer, a, &handle));
    EXPECT_NE(fake.imported_fd, pipe_fds[0]);
    EXPECT_TRUE(fd_open(fake.imported_fd));
    EXPECT_EQ(a.export_type, 0u);
    close(fake.imported_fd);
    a.release(allocator);

    // An opaque descriptor is handed over as it is.
    handle.memory_handle_type = VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT;
    ASSERT_TRUE(allocator.allocate_for_buffer(4096, 256, Vulkan::MemoryMode::External, 0, buffer, a, &handle));
    EXPECT_EQ(fake.imported_fd, pipe_fds[0]);
    a.release(allocator);

    // Export: the allocation remembers the handle type.
    handle.handle = -1;
    ASSERT_TRUE(allocator.allocate_for_buffer(4096, 256, Vulkan::MemoryMode::External, 0, buffer, a, &handle));
    EXPECT_EQ(a.export_type, std::uint32_t(VK_EXTERNAL_MEMORY_HANDLE_TYPE_OPAQUE_FD_BIT));
    a.release(allocator);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
  }

  TEST_F(wavelet_device_allocator, failed_mapping_frees_the_new_memory) {
    fake.fail_map = true;
    Vulkan::DeviceAllocation a;
    EXPECT_FALSE(allocate(64, 16, a, Vulkan::MemoryMode::HostMapped));
    EXPECT_EQ(fake.free_calls, 1);
    EXPECT_EQ(allocator.heap_size(0), 0u);
    // Optimal images ask for no mapping at all.
    a = {};
    EXPECT_TRUE(allocator.get_allocator(0)->suballocate(64, 16, Vulkan::MemoryMode::DeviceOptimal, a));
    EXPECT_EQ(a.host, nullptr);
    a.release(allocator);
  }

  TEST_F(wavelet_device_allocator, teardown_reports_leaked_classes) {
    Vulkan::DeviceAllocation a;
    ASSERT_TRUE(allocate(64, 16, a));
    testing::internal::CaptureStderr();
    allocator.teardown();
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("[ERROR]: Memory leaked in class allocator!"), std::string::npos);
    // The leaked backing stays with the driver; the test frees it.
    fake.live.clear();
  }

}  // namespace
