// Command buffers handed out per thread and frame context, and queue
// submission with timeline semaphores (or fences where there are none).
#include "wavelet/device.h"

#include "wavelet/submit_batcher.h"
#include "wavelet/vantile_log.h"

namespace Vulkan {

  unsigned Device::queue_type_of(CommandBuffer::Type type) {
    switch (type) {
      case CommandBuffer::Type::Generic:
        return QUEUE_INDEX_GRAPHICS;
      case CommandBuffer::Type::AsyncTransfer:
        return QUEUE_INDEX_TRANSFER;
      case CommandBuffer::Type::AsyncCompute:
      default:
        return QUEUE_INDEX_COMPUTE;
    }
  }

  CommandBufferHandle Device::request_command_buffer(CommandBuffer::Type type) {
    return acquire_command_buffer(queue_type_of(type));
  }

  CommandBufferHandle Device::acquire_command_buffer(unsigned queue_type) {
    unsigned thread = current_thread_index();
    if (thread >= num_thread_indices) {
      Util::log_error("Thread index %u is not below %u.", thread, num_thread_indices);
      return {};
    }
    std::lock_guard lk {lock};
    if (per_frame.empty() || queue_type >= QUEUE_INDEX_COUNT) {
      return {};
    }
    auto &pool = frame().command_pools[queue_type][thread];
    VkCommandBuffer vkcmd = pool.request_command_buffer();
    if (vkcmd == VK_NULL_HANDLE) {
      Util::log_error("Failed to allocate command buffer.");
      return {};
    }
    VkCommandBufferBeginInfo info {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (table->vkBeginCommandBuffer(vkcmd, &info) != VK_SUCCESS) {
      Util::log_error("Failed to begin command buffer.");
      return {};
    }
    outstanding++;
    CommandBufferHandle cmd(new CommandBuffer(this, vkcmd, queue_type, thread, frame_context_index));
    if (breadcrumbs.enabled) {
      begin_breadcrumbs(*cmd);
    }
    return cmd;
  }

  void CommandBufferDeleter::operator()(CommandBuffer *cmd) {
    // Dropped without submission: no longer outstanding, or advancing the
    // frame context would wait for it forever.
    if (!cmd->submitted) {
      std::lock_guard lk {cmd->device->lock};
      cmd->finish_recording();
      cmd->device->outstanding--;
      cmd->device->cond.notify_all();
    }
    delete cmd;
  }

  void Device::submit(CommandBufferHandle &cmd, Fence *fence) {
    std::lock_guard lk {lock};
    submit_locked(cmd, fence);
  }

  void Device::submit_locked(CommandBufferHandle &cmd, Fence *fence) {
    if (!cmd) {
      return;
    }
    const unsigned type = cmd->get_queue_type();
    cmd->finish_recording();
    cmd->submitted = true;
    frame().submissions[type].push_back(std::move(cmd));
    if (fence) {
      // A holder the caller still had is dropped outside the device lock
      // by its owner; only an empty fence out is filled here.
      submit_queue(type, fence);
    }
    outstanding--;
    cond.notify_all();
  }

  void Device::flush_frame() {
    std::lock_guard lk {lock};
    for (unsigned t : {QUEUE_INDEX_TRANSFER, QUEUE_INDEX_GRAPHICS, QUEUE_INDEX_COMPUTE}) {
      flush_queue(t, VK_NULL_HANDLE, nullptr);
    }
  }

  VkFence Device::request_fence() {
    if (!fence_cache.empty()) {
      VkFence f = fence_cache.back();
      fence_cache.pop_back();
      return f;
    }
    VkFenceCreateInfo info {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    VkFence fence = VK_NULL_HANDLE;
    if (table->vkCreateFence(device, &info, nullptr, &fence) != VK_SUCCESS) {
      Util::log_error("Failed to create fence.");
      return VK_NULL_HANDLE;
    }
    return fence;
  }

  void Device::recycle_fence(VkFence fence) {
    fence_cache.push_back(fence);
  }

  void Device::recycle_fence_holder_fence(VkFence fence, bool observed) {
    std::lock_guard lk {lock};
    if (observed) {
      table->vkResetFences(device, 1, &fence);
      fence_cache.push_back(fence);
    } else {
      frame().wait_and_recycle_fences.push_back(fence);
    }
  }

  VkSemaphore Device::request_semaphore() {
    if (!semaphore_cache.empty()) {
      VkSemaphore s = semaphore_cache.back();
      semaphore_cache.pop_back();
      return s;
    }
    VkSemaphoreCreateInfo info {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    VkSemaphore semaphore = VK_NULL_HANDLE;
    if (table->vkCreateSemaphore(device, &info, nullptr, &semaphore) != VK_SUCCESS) {
      Util::log_error("Failed to create semaphore.");
      return VK_NULL_HANDLE;
    }
    return semaphore;
  }

  VkResult Device::flush_queue(unsigned type, VkFence fence, std::uint64_t *signalled_value) {
    auto &f = frame();
    auto &cmds = f.submissions[type];
    auto &waits = pending_waits[type];
    if (cmds.empty() && waits.empty() && fence == VK_NULL_HANDLE) {
      return VK_SUCCESS;
    }
    const VkQueue queue = queue_info.queues[type];
    if (queue == VK_NULL_HANDLE) {
      return VK_ERROR_INITIALIZATION_FAILED;
    }

    WaitList wait_list;
    for (const auto &w : waits) {
      wait_list.add(w.semaphore, w.value, w.stages);
    }
    SubmitBatcher batcher;
    wait_list.append_to(batcher);
    for (const auto &c : cmds) {
      batcher.add_command_buffer(c->get_command_buffer());
    }
    const bool timeline = timeline_semaphores[type] != VK_NULL_HANDLE;
    const std::uint64_t value = timeline_counters[type] + 1;
    if (timeline) {
      batcher.add_signal(timeline_semaphores[type], value, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT);
    }
    const auto submits = batcher.build();
    const VkResult r = table->vkQueueSubmit2(queue, static_cast<std::uint32_t>(submits.size()), submits.data(), fence);
    // The command buffers are spent either way: a failed batch is not retried.
    cmds.clear();
    if (r != VK_SUCCESS) {
      Util::log_error("vkQueueSubmit2 failed (code: %d).", r);
      if (r == VK_ERROR_DEVICE_LOST) {
        report_device_lost();
      }
      return r;
    }
    counters.submissions++;
    for (const auto &w : waits) {
      if (w.value == 0) {
        // A waited binary semaphore is unsignalled again once this work is done.
        f.recycled_semaphores.push_back(w.semaphore);
      }
    }
    waits.clear();
    if (timeline) {
      timeline_counters[type] = value;
      f.timeline_values[type] = value;
      if (signalled_value) {
        *signalled_value = value;
      }
    } else if (fence == VK_NULL_HANDLE) {
      queue_needs_fence[type] = true;
    }
    return VK_SUCCESS;
  }

  VkResult Device::submit_queue(unsigned type, Fence *fence) {
    const bool timeline = timeline_semaphores[type] != VK_NULL_HANDLE;
    if (timeline) {
      std::uint64_t value = 0;
      const VkResult r = flush_queue(type, VK_NULL_HANDLE, &value);
      if (r == VK_SUCCESS && fence) {
        if (value == 0) {
          // Nothing new was submitted: the last value covers everything so far.
          value = timeline_counters[type];
        }
        if (value != 0) {
          *fence = Fence(new FenceHolder(this, timeline_semaphores[type], value));
        } else {
          // Nothing was ever submitted on this queue: an empty batch gives
          // the holder something that will be signalled.
          VkFence vkfence = request_fence();
          if (vkfence != VK_NULL_HANDLE) {
            if (flush_queue(type, vkfence, nullptr) == VK_SUCCESS) {
              *fence = Fence(new FenceHolder(this, vkfence));
            } else {
              fence_cache.push_back(vkfence);
            }
          }
        }
      }
      return r;
    }
    VkFence vkfence = fence ? request_fence() : VK_NULL_HANDLE;
    if (fence && vkfence == VK_NULL_HANDLE) {
      return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    const VkResult r = flush_queue(type, vkfence, nullptr);
    if (vkfence != VK_NULL_HANDLE) {
      if (r == VK_SUCCESS) {
        *fence = Fence(new FenceHolder(this, vkfence));
      } else {
        fence_cache.push_back(vkfence);
      }
    }
    return r;
  }

  bool Device::submit_staging(CommandBufferHandle &cmd, std::uint32_t consumer_queues) {
    std::lock_guard lk {lock};
    const unsigned type = cmd->get_queue_type();
    cmd->finish_recording();
    cmd->submitted = true;
    frame().submissions[type].push_back(std::move(cmd));
    outstanding--;
    cond.notify_all();

    if (timeline_semaphores[type] != VK_NULL_HANDLE) {
      std::uint64_t value = 0;
      if (flush_queue(type, VK_NULL_HANDLE, &value) != VK_SUCCESS) {
        return false;
      }
      for (unsigned t = 0; t < QUEUE_INDEX_COUNT; ++t) {
        if ((consumer_queues & (1u << t)) && t != type) {
          pending_waits[t].push_back({timeline_semaphores[type], value, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT});
        }
      }
      return true;
    }

    // Binary semaphores, one per consumer queue, recycled after their wait.
    std::vector<std::pair<unsigned, VkSemaphore>> consumers;
    bool have_all = true;
    for (unsigned t = 0; t < QUEUE_INDEX_COUNT; ++t) {
      if ((consumer_queues & (1u << t)) && t != type && queue_info.queues[t] != VK_NULL_HANDLE) {
        VkSemaphore s = request_semaphore();
        if (s == VK_NULL_HANDLE) {
          have_all = false;
          break;
        }
        consumers.emplace_back(t, s);
      }
    }
    if (!have_all) {
      // No semaphore to hand over: the consumers are safe once the copy is
      // waited for here.
      for (auto &c : consumers) {
        semaphore_cache.push_back(c.second);
      }
      VkFence fence = request_fence();
      if (fence == VK_NULL_HANDLE || flush_queue(type, fence, nullptr) != VK_SUCCESS) {
        if (fence != VK_NULL_HANDLE) {
          fence_cache.push_back(fence);
        }
        return false;
      }
      const bool ok = table->vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX) == VK_SUCCESS;
      table->vkResetFences(device, 1, &fence);
      fence_cache.push_back(fence);
      return ok;
    }

    auto &f = frame();
    SubmitBatcher batcher;
    WaitList wait_list;
    for (const auto &w : pending_waits[type]) {
      wait_list.add(w.semaphore, w.value, w.stages);
    }
    wait_list.append_to(batcher);
    for (const auto &c : f.submissions[type]) {
      batcher.add_command_buffer(c->get_command_buffer());
    }
    for (const auto &c : consumers) {
      batcher.add_signal(c.second, 0, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT);
    }
    const auto submits = batcher.build();
    const VkResult r = table->vkQueueSubmit2(queue_info.queues[type], static_cast<std::uint32_t>(submits.size()), submits.data(), VK_NULL_HANDLE);
    f.submissions[type].clear();
    if (r != VK_SUCCESS) {
      Util::log_error("vkQueueSubmit2 failed (code: %d).", r);
      for (auto &c : consumers) {
        // Never signalled: nothing may wait on it.
        f.destroyed_semaphores.push_back(c.second);
      }
      if (r == VK_ERROR_DEVICE_LOST) {
        report_device_lost();
      }
      return false;
    }
    counters.submissions++;
    for (const auto &w : pending_waits[type]) {
      f.recycled_semaphores.push_back(w.semaphore);
    }
    pending_waits[type].clear();
    queue_needs_fence[type] = true;
    for (auto &c : consumers) {
      pending_waits[c.first].push_back({c.second, 0, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT});
    }
    return true;
  }


}  // namespace Vulkan
