// Submission batches and wait lists.
#include "wavelet/submit_batcher.h"

#include <algorithm>

namespace Vulkan {

  namespace {
    VkSemaphoreSubmitInfo semaphore_info(VkSemaphore semaphore, std::uint64_t value, VkPipelineStageFlags2 stages) {
      VkSemaphoreSubmitInfo info {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
      info.semaphore = semaphore;
      info.value = value;
      info.stageMask = stages;
      return info;
    }
  }  // namespace

  SubmitBatcher::SubmitBatcher():
      batches(1) {}

  void SubmitBatcher::begin_batch() {
    if (batches.back().any()) {
      batches.emplace_back();
    }
  }

  void SubmitBatcher::add_command_buffer(VkCommandBuffer cmd) {
    if (!batches.back().signals.empty()) {
      begin_batch();
    }
    VkCommandBufferSubmitInfo info {VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
    info.commandBuffer = cmd;
    batches.back().command_buffers.push_back(info);
  }

  void SubmitBatcher::add_wait(VkSemaphore semaphore, std::uint64_t value, VkPipelineStageFlags2 stages) {
    if (!batches.back().command_buffers.empty() || !batches.back().signals.empty()) {
      begin_batch();
    }
    batches.back().waits.push_back(semaphore_info(semaphore, value, stages));
  }

  void SubmitBatcher::add_signal(VkSemaphore semaphore, std::uint64_t value, VkPipelineStageFlags2 stages) {
    batches.back().signals.push_back(semaphore_info(semaphore, value, stages));
  }

  bool SubmitBatcher::empty() const {
    return std::none_of(batches.begin(), batches.end(), [](const Batch &b) { return b.any(); });
  }

  std::vector<VkSubmitInfo2> SubmitBatcher::build() {
    std::vector<VkSubmitInfo2> submits;
    for (const auto &b : batches) {
      if (!b.any()) {
        continue;
      }
      VkSubmitInfo2 info {VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
      info.waitSemaphoreInfoCount = static_cast<std::uint32_t>(b.waits.size());
      info.pWaitSemaphoreInfos = b.waits.data();
      info.commandBufferInfoCount = static_cast<std::uint32_t>(b.command_buffers.size());
      info.pCommandBufferInfos = b.command_buffers.data();
      info.signalSemaphoreInfoCount = static_cast<std::uint32_t>(b.signals.size());
      info.pSignalSemaphoreInfos = b.signals.data();
      submits.push_back(info);
    }
    return submits;
  }

  void WaitList::add(VkSemaphore semaphore, std::uint64_t value, VkPipelineStageFlags2 stages) {
    if (value == 0) {
      binary.push_back(semaphore_info(semaphore, 0, stages));
      return;
    }
    for (auto &w : timeline) {
      if (w.semaphore == semaphore && w.stageMask == stages) {
        w.value = std::max(w.value, value);
        return;
      }
    }
    timeline.push_back(semaphore_info(semaphore, value, stages));
  }

  void WaitList::append_to(SubmitBatcher &batcher) const {
    for (const auto &w : binary) {
      batcher.add_wait(w.semaphore, 0, w.stageMask);
    }
    for (const auto &w : timeline) {
      batcher.add_wait(w.semaphore, w.value, w.stageMask);
    }
  }

}  // namespace Vulkan
