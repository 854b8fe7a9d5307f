// Dispatches through the device's command buffers on lavapipe: programs
// from SPIR-V and their layout records, pipelines found by the state's
// hash, descriptor sets written through templates, and what each dispatch
// records (counted by wrapping entries of the device table).
#include <gtest/gtest.h>

#include <cstring>

#include "vulkan_fixture.h"
#include "wavelet/device.h"

namespace {
#include "scaled.comp.spv.h"
#include "square.comp.spv.h"
#include "squares.comp.spv.h"
}  // namespace

namespace {

  using namespace Vulkan;

  using wavelet_test::storage_buffer_layout;

  // What the flush recorded, counted around the real driver.
  struct counts_t {
    int push_constants = 0;
    int bind_sets = 0;
    int update_sets = 0;
    int bind_pipeline = 0;
    int dispatches = 0;
  };
  counts_t counts;
  DeviceTable real;

  VKAPI_ATTR void VKAPI_CALL count_push(VkCommandBuffer c, VkPipelineLayout l, VkShaderStageFlags s, std::uint32_t o, std::uint32_t n, const void *d) {
    counts.push_constants++;
    real.vkCmdPushConstants(c, l, s, o, n, d);
  }
  VKAPI_ATTR void VKAPI_CALL count_bind_sets(VkCommandBuffer c, VkPipelineBindPoint p, VkPipelineLayout l, std::uint32_t f, std::uint32_t n,
                                             const VkDescriptorSet *s, std::uint32_t dn, const std::uint32_t *d) {
    counts.bind_sets++;
    real.vkCmdBindDescriptorSets(c, p, l, f, n, s, dn, d);
  }
  VKAPI_ATTR void VKAPI_CALL count_update(VkDevice dev, VkDescriptorSet s, VkDescriptorUpdateTemplate t, const void *d) {
    counts.update_sets++;
    real.vkUpdateDescriptorSetWithTemplate(dev, s, t, d);
  }
  VKAPI_ATTR void VKAPI_CALL count_bind_pipeline(VkCommandBuffer c, VkPipelineBindPoint p, VkPipeline pl) {
    counts.bind_pipeline++;
    real.vkCmdBindPipeline(c, p, pl);
  }
  VKAPI_ATTR void VKAPI_CALL count_dispatch(VkCommandBuffer c, std::uint32_t x, std::uint32_t y, std::uint32_t z) {
    counts.dispatches++;
    real.vkCmdDispatch(c, x, y, z);
  }

  struct wavelet_compute_dispatch: wavelet_test::device_fixture {
    void SetUp() override {
      device_fixture::SetUp();
      if (IsSkipped() || HasFatalFailure()) {
        return;
      }
      auto &t = const_cast<DeviceTable &>(vk.context->device_table());
      real = t;
      t.vkCmdPushConstants = count_push;
      t.vkCmdBindDescriptorSets = count_bind_sets;
      t.vkUpdateDescriptorSetWithTemplate = count_update;
      t.vkCmdBindPipeline = count_bind_pipeline;
      t.vkCmdDispatch = count_dispatch;
      counts = {};
    }
    void TearDown() override {
      if (vk.context) {
        const_cast<DeviceTable &>(vk.context->device_table()) = real;
      }
      device_fixture::TearDown();
    }

    // Submits with a fence and waits.
    void run(CommandBufferHandle &cmd) {
      cmd->memory_barrier(VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
      Fence fence;
      device->submit(cmd, &fence);
      ASSERT_TRUE(fence);
      fence->wait();
    }
  };

  TEST_F(wavelet_compute_dispatch, squares_from_a_layout_record_and_promotion) {
    const auto layout_struct = storage_buffer_layout();
    std::vector<std::uint8_t> blob(RESOURCE_LAYOUT_BLOB_SIZE);
    std::memcpy(blob.data(), RESOURCE_LAYOUT_MAGIC, 8);
    std::memcpy(blob.data() + 8, &layout_struct, sizeof(layout_struct));
    ASSERT_EQ(blob.size(), 348u);
    ShaderResourceLayout layout;
    ASSERT_TRUE(unserialize_resource_layout(layout, blob.data(), blob.size()));

    Program *program = device->get_program(wavelet_square_spirv, sizeof(wavelet_square_spirv), &layout);
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(device->get_program(wavelet_square_spirv, sizeof(wavelet_square_spirv), &layout), program);

    auto out = host_buffer(256 * 4);
    ASSERT_TRUE(out);
    std::memset(out->get_allocation().host_pointer(), 0xff, 256 * 4);
    auto cmd = device->request_command_buffer();
    ASSERT_TRUE(cmd);
    cmd->set_program(program);
    cmd->set_storage_buffer(0, 0, *out, 0, 256 * 4);
    cmd->dispatch(4, 1);
    run(cmd);
    const auto *values = reinterpret_cast<const std::uint32_t *>(out->get_allocation().host_pointer());
    for (std::uint32_t i = 0; i < 256; i++) {
      ASSERT_EQ(values[i], i * i) << i;
    }
    EXPECT_EQ(counts.dispatches, 1);
    EXPECT_EQ(counts.update_sets, 1);

    // An advance with no live command buffer promotes what was made.
    device->advance_frame_context();
    auto *objects = device->get_objects();
    EXPECT_EQ(objects->programs().read_only_table().size(), 1u);
    EXPECT_EQ(objects->shaders().read_write_table().size(), 0u);
    EXPECT_EQ(program->get_pipelines().read_only_table().size(), 1u);
    EXPECT_EQ(device->get_program(wavelet_square_spirv, sizeof(wavelet_square_spirv), &layout), program);
  }

  TEST_F(wavelet_compute_dispatch, constants_and_what_each_dispatch_records) {
    auto layout = storage_buffer_layout(4, 0x1);
    Program *program = device->get_program(wavelet_scaled_spirv, sizeof(wavelet_scaled_spirv), &layout);
    ASSERT_NE(program, nullptr);
    auto out = host_buffer(64 * 4);
    ASSERT_TRUE(out);

    auto cmd = device->request_command_buffer();
    ASSERT_TRUE(cmd);
    cmd->set_program(program);
    cmd->set_storage_buffer(0, 0, *out, 0, 64 * 4);
    cmd->set_specialization_constant(0, 3);
    const std::uint32_t offset = 1000;
    cmd->push_constants(&offset, 0, 4);
    cmd->dispatch(1, 1);
    EXPECT_EQ(counts.bind_pipeline, 1);
    EXPECT_EQ(counts.update_sets, 1);
    EXPECT_EQ(counts.bind_sets, 1);
    EXPECT_EQ(counts.push_constants, 1);

    // A constant the program does not use keeps the pipeline's hash.
    const std::uint64_t hash = cmd->compute_pipeline_hash();
    cmd->set_specialization_constant(5, 42);
    EXPECT_EQ(cmd->compute_pipeline_hash(), hash);
    cmd->set_specialization_constant(0, 4);
    EXPECT_NE(cmd->compute_pipeline_hash(), hash);
    cmd->set_specialization_constant(0, 3);

    // Only the push constants changed: one push, no descriptor work, the
    // same pipeline (found, not built).
    const std::uint32_t second = 2000;
    cmd->push_constants(&second, 0, 4);
    cmd->dispatch(1, 1);
    EXPECT_EQ(counts.bind_pipeline, 1);
    EXPECT_EQ(counts.update_sets, 1);
    EXPECT_EQ(counts.bind_sets, 1);
    EXPECT_EQ(counts.push_constants, 2);
    EXPECT_EQ(counts.dispatches, 2);
    run(cmd);
    const auto *values = reinterpret_cast<const std::uint32_t *>(out->get_allocation().host_pointer());
    for (std::uint32_t i = 0; i < 64; i++) {
      ASSERT_EQ(values[i], i * 3 + 2000) << i;
    }
  }

  TEST_F(wavelet_compute_dispatch, sixty_fifth_set_of_a_frame_takes_a_second_pool) {
    auto layout = storage_buffer_layout();
    Program *program = device->get_program(wavelet_square_spirv, sizeof(wavelet_square_spirv), &layout);
    ASSERT_NE(program, nullptr);
    std::vector<BufferHandle> buffers;
    auto cmd = device->request_command_buffer();
    ASSERT_TRUE(cmd);
    cmd->set_program(program);
    for (int i = 0; i < 65; ++i) {
      buffers.push_back(host_buffer(64 * 4));
      ASSERT_TRUE(buffers.back());
      cmd->set_storage_buffer(0, 0, *buffers.back(), 0, 64 * 4);
      cmd->dispatch(1, 1);
    }
    EXPECT_EQ(counts.update_sets, 65);
    auto *sets = program->get_pipeline_layout()->get_allocator(0);
    EXPECT_EQ(sets->pool_count(0, device->frame_index()), 2u);
    run(cmd);
    for (const auto &b : buffers) {
      const auto *values = reinterpret_cast<const std::uint32_t *>(b->get_allocation().host_pointer());
      ASSERT_EQ(values[63], 63u * 63u);
    }
  }

  TEST_F(wavelet_compute_dispatch, program_changes_mark_only_what_differs) {
    // Two layouts that differ only in set 2 (both with the push range the
    // second program's code reads).
    auto a = storage_buffer_layout(4);
    a.sets[2].storage_buffer_mask = 1;
    a.sets[2].array_size[0] = 1;
    auto b = a;
    b.sets[2].storage_buffer_mask = 0x3;
    b.sets[2].array_size[1] = 1;
    Program *pa = device->get_program(wavelet_square_spirv, sizeof(wavelet_square_spirv), &a);
    // A program is keyed by its code, so the second layout needs other code.
    Program *pb = device->get_program(wavelet_squares_spirv, sizeof(wavelet_squares_spirv), &b);
    ASSERT_NE(pa, nullptr);
    ASSERT_NE(pb, nullptr);
    ASSERT_NE(pa, pb);

    auto out = host_buffer(256);
    auto cmd = device->request_command_buffer();
    ASSERT_TRUE(cmd);
    cmd->set_program(pa);
    cmd->set_storage_buffer(0, 0, *out, 0, 256);
    cmd->set_storage_buffer(2, 0, *out, 0, 256);
    cmd->set_storage_buffer(2, 1, *out, 0, 256);
    cmd->dispatch(1, 1);
    constexpr std::uint32_t flushed = COMMAND_BUFFER_DIRTY_STATIC_STATE_BIT | COMMAND_BUFFER_DIRTY_PIPELINE_BIT | COMMAND_BUFFER_DIRTY_PUSH_CONSTANTS_BIT;
    EXPECT_EQ(cmd->get_dirty() & flushed, 0u);

    // The same program again changes nothing.
    cmd->set_program(pa);
    EXPECT_EQ(cmd->get_dirty() & flushed, 0u);
    EXPECT_EQ(cmd->get_dirty_sets_realloc(), 0u);
    EXPECT_EQ(cmd->get_dirty_sets_rebind(), 0u);

    cmd->set_program(pb);
    EXPECT_EQ(cmd->get_dirty_sets_realloc(), 0x4u);
    EXPECT_EQ(cmd->get_dirty_sets_rebind(), 0xCu);
    EXPECT_EQ(cmd->get_dirty() & flushed, std::uint32_t(COMMAND_BUFFER_DIRTY_PIPELINE_BIT));
    cmd->dispatch(1, 1);
    run(cmd);
  }

  TEST_F(wavelet_compute_dispatch, without_a_program_the_dispatch_is_dropped) {
    auto cmd = device->request_command_buffer();
    ASSERT_TRUE(cmd);
    testing::internal::CaptureStderr();
    cmd->dispatch(1, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ERROR]: Failed to flush render state, dispatch will be dropped.\n");
    EXPECT_EQ(counts.dispatches, 0);
    device->submit(cmd);
  }

}  // namespace
