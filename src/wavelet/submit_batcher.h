// Groups the waits, command buffers and signals of one queue submission
// into batches (waits, then command buffers, then signals per batch) for
// one vkQueueSubmit2 call. Batches grow as needed; none are dropped but
// empty ones.
#pragma once

#include <cstdint>
#include <vector>

#include "wavelet/vulkan_records.h"

namespace Vulkan {

  class SubmitBatcher {
  public:
    SubmitBatcher();

    // Starts a new batch when the current one has anything.
    void begin_batch();
    void add_command_buffer(VkCommandBuffer cmd);
    // value 0 for a binary semaphore.
    void add_wait(VkSemaphore semaphore, std::uint64_t value, VkPipelineStageFlags2 stages);
    void add_signal(VkSemaphore semaphore, std::uint64_t value, VkPipelineStageFlags2 stages);

    // The non-empty batches, in order, pointing into this batcher.
    std::vector<VkSubmitInfo2> build();

    std::size_t batch_count() const {
      return batches.size();
    }
    bool empty() const;

  private:
    struct Batch {
      std::vector<VkSemaphoreSubmitInfo> waits;
      std::vector<VkCommandBufferSubmitInfo> command_buffers;
      std::vector<VkSemaphoreSubmitInfo> signals;
      bool any() const {
        return !waits.empty() || !command_buffers.empty() || !signals.empty();
      }
    };
    std::vector<Batch> batches;
  };

  // A queue's pending waits as wait entries: binary waits as they come,
  // timeline waits on one semaphore and stage merged to the highest value.
  struct WaitList {
    std::vector<VkSemaphoreSubmitInfo> binary;
    std::vector<VkSemaphoreSubmitInfo> timeline;

    void add(VkSemaphore semaphore, std::uint64_t value, VkPipelineStageFlags2 stages);
    // Both lists into the batcher's current batch, binary first.
    void append_to(SubmitBatcher &batcher) const;
  };

}  // namespace Vulkan
