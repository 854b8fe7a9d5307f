// Submission batches: where a new batch starts, what is dropped, how
// timeline waits merge, and that many batches all survive.
#include "wavelet/submit_batcher.h"

#include <gtest/gtest.h>

namespace {

  using namespace Vulkan;

  VkSemaphore semaphore(std::uintptr_t n) {
    return reinterpret_cast<VkSemaphore>(n);
  }
  VkCommandBuffer command_buffer(std::uintptr_t n) {
    return reinterpret_cast<VkCommandBuffer>(n);
  }

  TEST(wavelet_submit_batcher, batch_boundaries) {
    SubmitBatcher b;
    b.add_wait(semaphore(1), 0, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT);
    b.add_command_buffer(command_buffer(1));
    b.add_wait(semaphore(2), 0, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT);  // after a command buffer: new batch
    b.add_command_buffer(command_buffer(2));
    b.add_signal(semaphore(3), 4, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT);
    b.add_command_buffer(command_buffer(3));  // after a signal: new batch
    b.begin_batch();
    b.add_signal(semaphore(4), 0, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT);  // signal-only batch stays
    b.begin_batch();
    b.begin_batch();  // the current batch is empty: no new one
    const auto submits = b.build();
    ASSERT_EQ(submits.size(), 4u);
    EXPECT_EQ(submits[0].waitSemaphoreInfoCount, 1u);
    EXPECT_EQ(submits[0].commandBufferInfoCount, 1u);
    EXPECT_EQ(submits[1].waitSemaphoreInfoCount, 1u);
    EXPECT_EQ(submits[1].signalSemaphoreInfoCount, 1u);
    EXPECT_EQ(submits[1].pSignalSemaphoreInfos[0].value, 4u);
    EXPECT_EQ(submits[2].commandBufferInfoCount, 1u);
    EXPECT_EQ(submits[2].pCommandBufferInfos[0].commandBuffer, command_buffer(3));
    EXPECT_EQ(submits[3].commandBufferInfoCount, 0u);
    EXPECT_EQ(submits[3].signalSemaphoreInfoCount, 1u);
    EXPECT_TRUE(SubmitBatcher().build().empty());
  }

  TEST(wavelet_submit_batcher, more_than_eight_batches) {
    SubmitBatcher b;
    for (std::uintptr_t i = 1; i <= 9; ++i) {
      b.add_wait(semaphore(i), 0, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT);
      b.add_command_buffer(command_buffer(i));
    }
    const auto submits = b.build();
    ASSERT_EQ(submits.size(), 9u);
    EXPECT_EQ(submits[8].pWaitSemaphoreInfos[0].semaphore, semaphore(9));
    EXPECT_EQ(submits[8].pCommandBufferInfos[0].commandBuffer, command_buffer(9));
  }

  TEST(wavelet_submit_batcher, timeline_waits_merge_per_semaphore_and_stage) {
    WaitList waits;
    waits.add(semaphore(1), 5, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT);
    waits.add(semaphore(1), 9, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT);
    waits.add(semaphore(1), 3, VK_PIPELINE_STAGE_2_TRANSFER_BIT);
    waits.add(semaphore(2), 0, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT);
    ASSERT_EQ(waits.timeline.size(), 2u);
    EXPECT_EQ(waits.timeline[0].value, 9u);
    EXPECT_EQ(waits.timeline[1].value, 3u);
    ASSERT_EQ(waits.binary.size(), 1u);

    SubmitBatcher b;
    waits.append_to(b);
    const auto submits = b.build();
    ASSERT_EQ(submits.size(), 1u);
    ASSERT_EQ(submits[0].waitSemaphoreInfoCount, 3u);
    EXPECT_EQ(submits[0].pWaitSemaphoreInfos[0].semaphore, semaphore(2));  // binary first
  }

}  // namespace
