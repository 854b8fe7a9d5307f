// The device on lavapipe: set-up from the context, command buffers,
// submission with fences and timelines, buffers, deferred release and
// timestamps.
#include "wavelet/device.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <optional>

#include "vulkan_fixture.h"

namespace {

  using namespace Vulkan;

  using wavelet_device = wavelet_test::device_fixture;

  TEST_F(wavelet_device, set_up_from_context) {
    for (unsigned t = 0; t < QUEUE_INDEX_COUNT; ++t) {
      EXPECT_NE(device->get_timeline_semaphore(t), VK_NULL_HANDLE) << t;
    }
    // Two frame contexts, used in turn.
    EXPECT_EQ(device->frame_index(), 0u);
    device->advance_frame_context();
    EXPECT_EQ(device->frame_index(), 1u);
    device->advance_frame_context();
    EXPECT_EQ(device->frame_index(), 0u);
    const auto &uniform = device->get_block_pool(BLOCK_POOL_UNIFORM);
    EXPECT_EQ(uniform.block_size, 262144u);
    EXPECT_EQ(uniform.max_free, 64u);
    EXPECT_EQ(device->get_block_pool(BLOCK_POOL_STAGING).usage, 0x21u);
    EXPECT_EQ(device->get_block_pool(BLOCK_POOL_VERTEX).usage, 0x80u);
    EXPECT_EQ(device->get_block_pool(BLOCK_POOL_INDEX).usage, 0x40u);
    for (unsigned i = 0; i < 10; ++i) {
      EXPECT_NE(device->get_stock_sampler(i), VK_NULL_HANDLE) << i;
    }
    // Ten descriptions, ten members of the immutable-sampler cache.
    const auto &samplers = device->get_objects()->immutable_samplers();
    EXPECT_EQ(samplers.read_write_table().size() + samplers.read_only_table().size(), 10u);
    // Lavapipe allows anisotropy 16; the stock samplers stop at 8.
    EXPECT_EQ(vk.context->get_gpu_props().limits.maxSamplerAnisotropy, 16.0f);
    EXPECT_EQ(device->get_stock_sampler_anisotropy(8), 8.0f);
    EXPECT_EQ(device->get_stock_sampler_anisotropy(9), 8.0f);
    EXPECT_EQ(device->get_stock_sampler_anisotropy(7), 0.0f);
    // Lavapipe has only the EXT form of calibrated timestamps.
    EXPECT_TRUE(device->calibrated_timestamps_usable());
  }

  TEST_F(wavelet_device, fill_copy_and_read_back_across_frame_contexts) {
    std::vector<std::uint32_t> data(1024);
    std::iota(data.begin(), data.end(), 7u);
    auto src = host_buffer(data.size() * 4, data.data());
    auto filled = host_buffer(4096);
    auto copied = host_buffer(data.size() * 4);
    ASSERT_TRUE(src && filled && copied);
    // Small buffers are carved from one VkDeviceMemory at their own offsets.
    EXPECT_EQ(src->get_allocation().memory, copied->get_allocation().memory);
    EXPECT_NE(src->get_allocation().offset, copied->get_allocation().offset);

    auto cmd = device->request_command_buffer();
    ASSERT_TRUE(cmd);
    cmd->fill_buffer(*filled, 0xabcdef01u, 0, VK_WHOLE_SIZE);
    cmd->copy_whole_buffer(*copied, *src);
    cmd->memory_barrier(VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    device->submit(cmd);
    EXPECT_FALSE(cmd);
    for (int i = 0; i < 3; ++i) {
      device->advance_frame_context();
    }
    const auto *fill_bytes = reinterpret_cast<const std::uint32_t *>(filled->get_allocation().host_pointer());
    for (unsigned i = 0; i < 1024; ++i) {
      ASSERT_EQ(fill_bytes[i], 0xabcdef01u) << i;
    }
    EXPECT_EQ(std::memcmp(copied->get_allocation().host_pointer(), data.data(), data.size() * 4), 0);
  }

  TEST_F(wavelet_device, released_buffer_is_destroyed_two_advances_later) {
    auto buffer = host_buffer(256);
    ASSERT_TRUE(buffer);
    const auto before = device->stats().buffers_destroyed;
    buffer.reset();
    EXPECT_EQ(device->stats().buffers_destroyed, before);
    device->advance_frame_context();
    EXPECT_EQ(device->stats().buffers_destroyed, before);
    device->advance_frame_context();
    EXPECT_EQ(device->stats().buffers_destroyed, before + 1);
  }

  TEST_F(wavelet_device, fence_holders_and_timeline_values) {
    auto first = device->request_command_buffer();
    Fence a;
    device->submit(first, &a);
    ASSERT_TRUE(a);
    auto second = device->request_command_buffer();
    Fence b;
    device->submit(second, &b);
    ASSERT_TRUE(b);
    // One timeline per queue type: consecutive submissions signal n+1, n+2.
    EXPECT_EQ(a->get_fence(), VK_NULL_HANDLE);
    EXPECT_EQ(a->get_timeline_semaphore(), device->get_timeline_semaphore(QUEUE_INDEX_COMPUTE));
    EXPECT_EQ(b->get_timeline_value(), a->get_timeline_value() + 1);
    EXPECT_TRUE(b->wait());
    EXPECT_TRUE(b->wait_observed());
    EXPECT_TRUE(b->wait());
    EXPECT_TRUE(a->wait());
    EXPECT_EQ(device->outstanding_command_buffers(), 0u);
  }

  // An empty submission signals a timeline holder at the holder's own value;
  // a holder already signalled is refused (signalling again before a wait
  // is invalid usage, which the validation layer would report).
  TEST_F(wavelet_device, empty_submission_signals_a_timeline_holder_at_its_value) {
    const auto &t = device->get_device_table();
    VkSemaphoreTypeCreateInfo type {VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
    type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
    VkSemaphoreCreateInfo info {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    info.pNext = &type;
    VkSemaphore timeline = VK_NULL_HANDLE;
    ASSERT_EQ(t.vkCreateSemaphore(device->get_device(), &info, nullptr, &timeline), VK_SUCCESS);
    {
      Semaphore holder = device->request_semaphore_holder(timeline, 5, SemaphoreHolder::Type::Timeline, false);
      ASSERT_TRUE(holder);
      device->submit_empty(QUEUE_INDEX_COMPUTE, nullptr, holder.get());
      EXPECT_TRUE(holder->is_signalled());
      VkSemaphoreWaitInfo wait {VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
      const std::uint64_t value = 5;
      wait.semaphoreCount = 1;
      wait.pSemaphores = &timeline;
      wait.pValues = &value;
      EXPECT_EQ(t.vkWaitSemaphores(device->get_device(), &wait, UINT64_MAX), VK_SUCCESS);

      const std::uint64_t submissions = device->stats().submissions;
      testing::internal::CaptureStderr();
      device->submit_empty(QUEUE_INDEX_COMPUTE, nullptr, holder.get());
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ERROR]: Cannot signal a semaphore that is already signalled or has no VkSemaphore.\n");
      EXPECT_EQ(device->stats().submissions, submissions);
    }
    device->wait_idle();
    t.vkDestroySemaphore(device->get_device(), timeline, nullptr);
  }

  TEST_F(wavelet_device, first_advance_waits_for_nothing) {
    device->advance_frame_context();
    EXPECT_EQ(device->stats().waits, 0u);
    auto cmd = device->request_command_buffer();
    device->submit(cmd);
    device->advance_frame_context();
    device->advance_frame_context();
    EXPECT_EQ(device->stats().waits, 1u);
  }

  TEST_F(wavelet_device, dropped_command_buffer_is_no_longer_outstanding) {
    auto cmd = device->request_command_buffer();
    EXPECT_EQ(device->outstanding_command_buffers(), 1u);
    cmd.reset();
    EXPECT_EQ(device->outstanding_command_buffers(), 0u);
    device->advance_frame_context();
  }

  TEST_F(wavelet_device, buffer_creation_errors) {
    BufferCreateInfo info;
    info.domain = BufferDomain::Host;
    info.size = 64;
    info.misc = BUFFER_MISC_ZERO_INITIALIZE_BIT;
    const std::uint8_t bytes[64] = {};
    testing::internal::CaptureStderr();
    EXPECT_FALSE(device->create_buffer(info, bytes));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ERROR]: Cannot initialize buffer with data and clear.\n");

    info.misc = 0;
    info.domain = BufferDomain::DeviceCoherentHost;  // no buffer markers on lavapipe
    testing::internal::CaptureStderr();
    EXPECT_FALSE(device->create_buffer(info));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ERROR]: Failed to find memory type.\n");

    // Sizes past 32 bits are carried whole, not truncated.
    info.domain = BufferDomain::Device;
    info.size = (VkDeviceSize(1) << 32) + 64;
    auto big = device->create_buffer(info);
    if (big) {
      EXPECT_EQ(big->get_create_info().size, info.size);
      EXPECT_GE(big->get_allocation().size, info.size);
    }
  }

  // A caller's extra allocation requirements count only with a size.
  TEST_F(wavelet_device, allocation_requirements_widen_size_and_alignment) {
    BufferCreateInfo info;
    info.domain = BufferDomain::Host;
    info.size = 64;
    info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    auto plain = device->create_buffer(info);
    ASSERT_TRUE(plain);
    struct case_t {
      const char *what;
      AllocationRequirements extra;
      VkDeviceSize size, alignment;
    } cases[] = {
      {"size 0: nothing changes", {0, 65536, 0}, plain->get_allocation().size, 16},
      {"4096 at 65536", {4096, 65536, ~0u}, 4096, 65536},
      {"larger size, smaller alignment", {8192, 4, ~0u}, 8192, 16},
    };
    std::vector<BufferHandle> held;
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      info.allocation_requirements = c.extra;
      held.push_back(device->create_buffer(info));
      ASSERT_TRUE(held.back());
      const auto &a = held.back()->get_allocation();
      EXPECT_GE(a.size, c.size);
      EXPECT_EQ(a.offset % c.alignment, 0u) << a.offset;
      if (c.extra.size == 0) {
        EXPECT_EQ(a.size, c.size);
      }
    }
  }

  TEST_F(wavelet_device, device_buffer_with_data_and_zeroes) {
    std::vector<std::uint8_t> data(512);
    std::iota(data.begin(), data.end(), 0);
    BufferCreateInfo info;
    info.domain = BufferDomain::Device;
    info.size = data.size();
    info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    auto with_data = device->create_buffer(info, data.data());
    ASSERT_TRUE(with_data);
    // Lavapipe's one memory type is host-visible: no staging copy.
    EXPECT_EQ(device->stats().staging_copies, 0u);
    EXPECT_EQ(with_data->get_create_info().usage & 0x3u, 0x3u);
    EXPECT_EQ(std::memcmp(with_data->get_allocation().host_pointer(), data.data(), data.size()), 0);

    // Device addresses are on: the buffer has one, but the recorded usage
    // gains only the transfer bits.
    ASSERT_TRUE(vk.context->get_features().vk12.bufferDeviceAddress);
    EXPECT_NE(with_data->get_device_address(), 0u);
    EXPECT_EQ(with_data->get_create_info().usage, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | 0x3u);

    info.misc = BUFFER_MISC_ZERO_INITIALIZE_BIT;
    auto zeroed = device->create_buffer(info);
    ASSERT_TRUE(zeroed);
    const auto *p = zeroed->get_allocation().host_pointer();
    EXPECT_TRUE(std::all_of(p, p + data.size(), [](std::uint8_t b) { return b == 0; }));
  }

  TEST_F(wavelet_device, timestamps_report_at_destruction) {
    for (int frame = 0; frame < 2; ++frame) {
      auto cmd = device->request_command_buffer();
      auto start = device->write_timestamp(cmd->get_command_buffer(), VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT);
      auto end = device->write_timestamp(cmd->get_command_buffer(), VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT);
      ASSERT_TRUE(start && end);
      device->register_time_interval("gpu", start, end, "smoke");
      device->submit(cmd);
      device->advance_frame_context();
    }
    // The GPU's tag and the CPU time of the submissions themselves.
    std::vector<std::string> tags;
    for (const auto &i : device->get_timestamp_intervals()) {
      tags.push_back(i->get_tag());
    }
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ(tags, (std::vector<std::string> {"smoke", "submit"}));
    testing::internal::CaptureStderr();
    device.reset();
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[INFO]: Timestamp tag report: smoke\n[INFO]:   "), std::string::npos) << err;
    EXPECT_NE(err.find("[INFO]: Timestamp tag report: submit\n[INFO]:   "), std::string::npos) << err;
    EXPECT_NE(err.find(" ms / iteration\n"), std::string::npos) << err;
    EXPECT_NE(err.find(" ms / frame context\n"), std::string::npos) << err;
    EXPECT_NE(err.find(" iterations / frame context\n"), std::string::npos) << err;
  }

}  // namespace

namespace {
#include "squares.comp.spv.h"
}  // namespace

#include "raw_compute.h"

namespace {

  using namespace Vulkan;

  TEST_F(wavelet_device, smoke_dispatch_with_fence_and_timestamps) {
    constexpr std::uint32_t count = 1000;
    auto out = host_buffer(count * 4);
    ASSERT_TRUE(out);
    std::optional<wavelet_test::raw_compute_t> kernel;
    kernel.emplace();
    ASSERT_TRUE(kernel->init(*device, {std::begin(wavelet_squares_spirv), std::end(wavelet_squares_spirv)}, out->get_buffer(), count * 4));

    auto cmd = device->request_command_buffer();
    ASSERT_TRUE(cmd);
    auto start = device->write_timestamp(cmd->get_command_buffer(), VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT);
    kernel->bind(cmd->get_command_buffer());
    kernel->dispatch(cmd->get_command_buffer(), count);
    auto end = device->write_timestamp(cmd->get_command_buffer(), VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT);
    device->register_time_interval("gpu", start, end, "smoke");
    cmd->memory_barrier(VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
    Fence fence;
    device->submit(cmd, &fence);
    ASSERT_TRUE(fence);
    ASSERT_TRUE(fence->wait());
    const auto *values = reinterpret_cast<const std::uint32_t *>(out->get_allocation().host_pointer());
    for (std::uint32_t i = 0; i < count; ++i) {
      ASSERT_EQ(values[i], i * i) << i;
    }
    device->advance_frame_context();
    device->advance_frame_context();

    testing::internal::CaptureStderr();
    out.reset();
    fence.reset();
    kernel.reset();  // its objects go before the device
    device.reset();
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[INFO]: Timestamp tag report: smoke\n[INFO]:   "), std::string::npos) << err;
  }

}  // namespace

#include <atomic>
#include <thread>

namespace {

  using namespace Vulkan;

  // Two threads record and submit while a third advances the frame ring.
  TEST(wavelet_device_threads, two_recorders_and_an_advancer) {
    WAVELET_REQUIRE_VULKAN();
    wavelet_test::lavapipe_t vk;
    ASSERT_TRUE(vk.open_device());
    {
      Device device;
      device.set_num_thread_indices(3);
      ASSERT_TRUE(device.init_from_context(vk.context.get(), {}));
      std::atomic<bool> failed {false};
      auto recorder = [&](unsigned index) {
        set_current_thread_index(index);
        BufferCreateInfo info;
        info.domain = BufferDomain::Host;
        info.size = 256;
        for (int i = 0; i < 50; ++i) {
          auto buffer = device.create_buffer(info);
          auto cmd = device.request_command_buffer();
          if (!buffer || !cmd) {
            failed = true;
            return;
          }
          cmd->fill_buffer(*buffer, std::uint32_t(i), 0, VK_WHOLE_SIZE);
          Fence fence;
          device.submit(cmd, i % 5 == 0 ? &fence : nullptr);
          if (fence && !fence->wait()) {
            failed = true;
          }
        }
      };
      std::thread a(recorder, 1);
      std::thread b(recorder, 2);
      for (int i = 0; i < 20; ++i) {
        device.advance_frame_context();
      }
      a.join();
      b.join();
      EXPECT_FALSE(failed);
      device.wait_idle();
      EXPECT_EQ(device.outstanding_command_buffers(), 0u);
    }
    vk.context->destroy();
    EXPECT_EQ(vk.validation_messages(), "");
  }

}  // namespace

namespace {

  using namespace Vulkan;

  TEST_F(wavelet_device, transient_blocks_go_back_by_their_use) {
    const auto &staging = device->get_block_pool(BLOCK_POOL_STAGING);
    auto pooled = [&] { return staging.free_blocks.size(); };

    BufferBlock unused;
    device->cycle_buffer_block(unused, 16, BLOCK_POOL_STAGING);
    ASSERT_TRUE(unused.buffer);
    EXPECT_EQ(unused.size, 65536u);
    device->cycle_buffer_block(unused, 0, BLOCK_POOL_STAGING);
    EXPECT_FALSE(unused.buffer);
    EXPECT_EQ(pooled(), 1u);  // nothing written: straight back

    // Written through a command buffer: back only once its frame is done.
    auto cmd = device->request_command_buffer();
    const Buffer *buffer = nullptr;
    VkDeviceSize offset = 1;
    auto *p = static_cast<std::uint8_t *>(cmd->allocate_transient(BLOCK_POOL_STAGING, 100, &buffer, &offset));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(offset, 0u);
    EXPECT_EQ(pooled(), 0u);  // the pooled block was taken
    device->submit(cmd);
    EXPECT_EQ(pooled(), 0u);
    device->advance_frame_context();
    device->advance_frame_context();
    EXPECT_EQ(pooled(), 1u);

    BufferBlock oversize;
    device->cycle_buffer_block(oversize, 100000, BLOCK_POOL_STAGING);
    EXPECT_EQ(oversize.size, 100000u);
    oversize.offset = 8;
    device->cycle_buffer_block(oversize, 0, BLOCK_POOL_STAGING);
    device->advance_frame_context();
    device->advance_frame_context();
    EXPECT_EQ(pooled(), 1u);  // not of the pool's size: dropped

    std::vector<BufferBlock> many(33);
    for (auto &b : many) {
      device->cycle_buffer_block(b, 16, BLOCK_POOL_STAGING);
    }
    for (auto &b : many) {
      device->cycle_buffer_block(b, 0, BLOCK_POOL_STAGING);
    }
    EXPECT_EQ(pooled(), 32u);  // the staging pool keeps 32

    // Waiting idle gives retained blocks back to the driver.
    device->wait_idle();
    EXPECT_EQ(pooled(), 0u);
  }

}  // namespace

namespace {

  using namespace Vulkan;

  TEST_F(wavelet_device, timestamp_pools_grow_by_64) {
    auto cmd = device->request_command_buffer();
    auto &queries = device->frame().timestamp_queries;
    EXPECT_EQ(queries.pool_count(), 1u);
    std::vector<QueryPoolResultHandle> results;
    for (int i = 0; i < 129; ++i) {
      results.push_back(device->write_timestamp(cmd->get_command_buffer(), VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT));
      ASSERT_TRUE(results.back());
      if (i == 63) {
        EXPECT_EQ(queries.pool_count(), 1u);
      }
      if (i == 64) {
        EXPECT_EQ(queries.pool_count(), 2u);
      }
    }
    EXPECT_EQ(queries.pool_count(), 3u);
    device->submit(cmd);
    device->advance_frame_context();
    device->advance_frame_context();
    for (const auto &r : results) {
      EXPECT_TRUE(r->is_signalled());
    }
  }

}  // namespace
