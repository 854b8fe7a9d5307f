// Failures the driver reports, injected by swapping entries of the device
// function table: they reach the caller and leave nothing waiting on work
// that was never submitted.
#include <gtest/gtest.h>

#include "vulkan_fixture.h"
#include "wavelet/device.h"

namespace {

  using namespace Vulkan;

  using wavelet_test::table_patch_t;
  using wavelet_test::writable;

  VKAPI_ATTR VkResult VKAPI_CALL submit_out_of_memory(VkQueue, std::uint32_t, const VkSubmitInfo2 *, VkFence) {
    return VK_ERROR_OUT_OF_HOST_MEMORY;
  }
  VKAPI_ATTR VkResult VKAPI_CALL allocate_out_of_memory(VkDevice, const VkCommandBufferAllocateInfo *, VkCommandBuffer *) {
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  }
  VKAPI_ATTR VkResult VKAPI_CALL semaphore_out_of_memory(VkDevice, const VkSemaphoreCreateInfo *, const VkAllocationCallbacks *, VkSemaphore *) {
    return VK_ERROR_OUT_OF_HOST_MEMORY;
  }

  struct wavelet_device_failures: testing::Test {
    wavelet_test::lavapipe_t vk;
    void SetUp() override {
      WAVELET_REQUIRE_VULKAN();
      unsetenv("VANTILE_VULKAN_POST_MORTEM");
      ASSERT_TRUE(vk.open_device());
    }
    void TearDown() override {
      if (vk.context) {
        vk.context->destroy();
        EXPECT_EQ(vk.validation_messages(), "");
      }
    }
  };

  TEST_F(wavelet_device_failures, failed_submission_gives_no_fence_and_hangs_nothing) {
    Device device;
    ASSERT_TRUE(device.init_from_context(vk.context.get(), {}));
    auto cmd = device.request_command_buffer();
    Fence fence;
    {
      table_patch_t patch(writable(*vk.context).vkQueueSubmit2, &submit_out_of_memory);
      testing::internal::CaptureStderr();
      device.submit(cmd, &fence);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ERROR]: vkQueueSubmit2 failed (code: -1).\n");
    }
    EXPECT_FALSE(fence);
    EXPECT_EQ(device.outstanding_command_buffers(), 0u);
    // No timeline value was promised: the ring comes round without waiting.
    device.advance_frame_context();
    device.advance_frame_context();
    EXPECT_EQ(device.stats().waits, 0u);

    auto next = device.request_command_buffer();
    device.submit(next, &fence);
    ASSERT_TRUE(fence);
    EXPECT_TRUE(fence->wait());
  }

  TEST_F(wavelet_device_failures, failed_command_buffer_allocation) {
    Device device;
    ASSERT_TRUE(device.init_from_context(vk.context.get(), {}));
    table_patch_t patch(writable(*vk.context).vkAllocateCommandBuffers, &allocate_out_of_memory);
    testing::internal::CaptureStderr();
    auto cmd = device.request_command_buffer();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ERROR]: Failed to allocate command buffer.\n");
    EXPECT_FALSE(cmd);
    EXPECT_EQ(device.outstanding_command_buffers(), 0u);
  }

  TEST_F(wavelet_device_failures, without_timeline_semaphores_frames_wait_on_fences) {
    Device device;
    {
      table_patch_t patch(writable(*vk.context).vkCreateSemaphore, &semaphore_out_of_memory);
      testing::internal::CaptureStderr();
      EXPECT_FALSE(device.init_from_context(vk.context.get(), {}));
      const auto err = testing::internal::GetCapturedStderr();
      EXPECT_NE(err.find("[ERROR]: Failed to create timeline semaphore.\n"), std::string::npos) << err;
    }
    for (unsigned t = 0; t < QUEUE_INDEX_COUNT; ++t) {
      EXPECT_EQ(device.get_timeline_semaphore(t), VK_NULL_HANDLE);
    }
    BufferCreateInfo info;
    info.domain = BufferDomain::Host;
    info.size = 64;
    auto buffer = device.create_buffer(info);
    ASSERT_TRUE(buffer);
    auto cmd = device.request_command_buffer();
    cmd->fill_buffer(*buffer, 0x01020304u, 0, VK_WHOLE_SIZE);
    Fence fence;
    device.submit(cmd, &fence);
    ASSERT_TRUE(fence);
    EXPECT_NE(fence->get_fence(), VK_NULL_HANDLE);
    EXPECT_TRUE(fence->wait());
    EXPECT_EQ(*reinterpret_cast<const std::uint32_t *>(buffer->get_allocation().host_pointer()), 0x01020304u);
    fence.reset();

    auto plain = device.request_command_buffer();
    device.submit(plain);
    device.advance_frame_context();
    device.advance_frame_context();
    EXPECT_EQ(device.stats().waits, 1u);  // the frame's fence
  }

}  // namespace

namespace {

  VKAPI_ATTR VkResult VKAPI_CALL query_pool_out_of_memory(VkDevice, const VkQueryPoolCreateInfo *, const VkAllocationCallbacks *, VkQueryPool *) {
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  }

  TEST_F(wavelet_device_failures, query_pool_that_could_not_be_made_is_not_live) {
    Vulkan::Device device;
    {
      table_patch_t patch(writable(*vk.context).vkCreateQueryPool, &query_pool_out_of_memory);
      ASSERT_TRUE(device.init_from_context(vk.context.get(), {}));
    }
    EXPECT_FALSE(device.frame().timestamp_queries.is_supported());
    auto cmd = device.request_command_buffer();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(device.write_timestamp(cmd->get_command_buffer(), VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[INFO]: Timestamps are not supported on this implementation.\n");
    device.submit(cmd);
  }

}  // namespace

namespace {

  VKAPI_ATTR VkResult VKAPI_CALL wait_out_of_memory(VkDevice, const VkSemaphoreWaitInfo *, std::uint64_t) {
    return VK_ERROR_OUT_OF_HOST_MEMORY;
  }

  TEST_F(wavelet_device_failures, failed_frame_wait_keeps_what_the_gpu_may_use) {
    Vulkan::Device device;
    ASSERT_TRUE(device.init_from_context(vk.context.get(), {}));
    Vulkan::BufferCreateInfo info;
    info.domain = Vulkan::BufferDomain::Host;
    info.size = 64;
    auto buffer = device.create_buffer(info);
    auto cmd = device.request_command_buffer();
    cmd->fill_buffer(*buffer, 1, 0, VK_WHOLE_SIZE);
    device.submit(cmd);
    buffer.reset();
    {
      table_patch_t patch(writable(*vk.context).vkWaitSemaphores, &wait_out_of_memory);
      device.advance_frame_context();
      device.advance_frame_context();  // this frame's wait fails
      EXPECT_EQ(device.stats().buffers_destroyed, 0u);
    }
    device.advance_frame_context();
    device.advance_frame_context();  // waited now: released
    EXPECT_EQ(device.stats().buffers_destroyed, 1u);
  }

}  // namespace

namespace {

  PFN_vkAllocateMemory real_allocate_memory = nullptr;
  int allocations_to_refuse = 0;

  VKAPI_ATTR VkResult VKAPI_CALL allocate_memory_refusing(VkDevice device, const VkMemoryAllocateInfo *info, const VkAllocationCallbacks *callbacks,
                                                          VkDeviceMemory *memory) {
    if (allocations_to_refuse > 0) {
      allocations_to_refuse--;
      return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    return real_allocate_memory(device, info, callbacks, memory);
  }

  // Memory that cannot be had in a linked domain is taken from its
  // fallback domain with one warning, and the buffer still reports the
  // domain asked for; other domains have no fallback.
  TEST_F(wavelet_device_failures, exhausted_memory_falls_back_by_domain) {
    Vulkan::Device device;
    ASSERT_TRUE(device.init_from_context(vk.context.get(), {}));
    struct case_t {
      const char *what;
      Vulkan::BufferDomain domain;
      bool made;
      const char *log;
    } cases[] = {
      {"linked device-host", Vulkan::BufferDomain::LinkedDeviceHost, true, "[WARN]: Exhausted LinkedDeviceHost memory, falling back to host.\n"},
      {"linked, device preferred", Vulkan::BufferDomain::LinkedDeviceHostPreferDevice, true,
       "[WARN]: Exhausted LinkedDeviceHostPreferDevice memory, falling back to device.\n"},
      {"host", Vulkan::BufferDomain::Host, false, "[ERROR]: Failed to allocate fallback memory.\n"},
    };
    real_allocate_memory = vk.context->device_table().vkAllocateMemory;
    table_patch_t patch(writable(*vk.context).vkAllocateMemory, &allocate_memory_refusing);
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      // No cached blocks to give back: one refused call fails the first try.
      device.wait_idle();
      Vulkan::BufferCreateInfo info;
      info.domain = c.domain;
      info.size = 8u << 20;
      info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
      allocations_to_refuse = 1;
      testing::internal::CaptureStderr();
      auto buffer = device.create_buffer(info);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log);
      EXPECT_EQ(allocations_to_refuse, 0);
      ASSERT_EQ(bool(buffer), c.made);
      if (buffer) {
        EXPECT_EQ(buffer->get_create_info().domain, c.domain);
      }
    }
    allocations_to_refuse = 0;
  }

}  // namespace
