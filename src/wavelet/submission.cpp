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
    // An old holder's last release takes the device lock: it goes first.
    if (fence) {
      fence->reset();
    }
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
    if (fence && *fence) {
      // Replacing it would release the old holder under the device lock
      // its deleter takes.
      Util::log_error("A fence out must be empty when the device lock is held.");
    } else if (fence) {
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

  // ---- semaphore holders ------------------------------------------------

  Semaphore Device::request_semaphore_holder(VkSemaphore semaphore, std::uint64_t value, SemaphoreHolder::Type type, bool owned) {
    std::lock_guard lk {semaphore_holder_lock};
    return Semaphore(semaphore_holders.allocate(this, semaphore, value, type, owned));
  }

  Semaphore Device::request_binary_semaphore() {
    std::lock_guard lk {lock};
    return request_binary_semaphore_locked();
  }

  Semaphore Device::request_binary_semaphore_locked() {
    const VkSemaphore s = request_semaphore();
    if (s == VK_NULL_HANDLE) {
      return {};
    }
    Semaphore holder = request_semaphore_holder(s, 0, SemaphoreHolder::Type::Binary, true);
    if (!holder) {
      semaphore_cache.push_back(s);
    }
    return holder;
  }

  void Device::recycle_semaphore_holder(SemaphoreHolder *holder) {
    if (holder->is_internal_sync()) {
      recycle_semaphore_holder_locked(holder);
      return;
    }
    std::lock_guard lk {lock};
    recycle_semaphore_holder_locked(holder);
  }

  void Device::recycle_semaphore_holder_locked(SemaphoreHolder *holder) {
    const VkSemaphore s = holder->get_semaphore();
    const SemaphoreFate fate = semaphore_fate(*holder);
    if (fate != SemaphoreFate::Keep && per_frame.empty()) {
      // No frame context left to defer to: the device is idle.
      table->vkDestroySemaphore(device, s, nullptr);
    } else if (fate == SemaphoreFate::Recycle) {
      frame().recycled_semaphores.push_back(s);
    } else if (fate == SemaphoreFate::Destroy) {
      frame().destroyed_semaphores.push_back(s);
    } else if (fate == SemaphoreFate::Consume) {
      frame().consumed_semaphores.push_back(s);
    }
    std::lock_guard lk {semaphore_holder_lock};
    semaphore_holders.free(holder);
  }

  void Device::release_holder_locked(Semaphore &holder) {
    if (SemaphoreHolder *h = holder.release(); h && h->drop_reference()) {
      recycle_semaphore_holder_locked(h);
    }
  }

  void Device::consume_pending_waits(unsigned type) {
    auto &f = frame();
    for (auto &w : pending_waits[type]) {
      SemaphoreHolder &h = *w.holder;
      const bool owned_binary = h.is_owned() && !h.is_timeline();
      const bool destroy = h.get_destroy_on_consume();
      const VkSemaphore s = h.consume();
      if (owned_binary) {
        // Unsignalled again once this submission's work is done.
        (destroy ? f.destroyed_semaphores : f.recycled_semaphores).push_back(s);
      }
      release_holder_locked(w.holder);
    }
    pending_waits[type].clear();
  }

  void Device::add_wait_semaphore(unsigned type, Semaphore semaphore, VkPipelineStageFlags2 stages) {
    if (!semaphore || type >= QUEUE_INDEX_COUNT) {
      return;
    }
    std::lock_guard lk {lock};
    pending_waits[type].push_back({std::move(semaphore), stages});
  }

  void Device::submit_empty(unsigned type, Fence *fence, SemaphoreHolder *signal) {
    if (type >= QUEUE_INDEX_COUNT) {
      return;
    }
    if (fence) {
      fence->reset();
    }
    std::lock_guard lk {lock};
    // Signalling a semaphore twice without a wait between is invalid usage.
    if (signal && (signal->is_signalled() || signal->get_semaphore() == VK_NULL_HANDLE)) {
      Util::log_error("Cannot signal a semaphore that is already signalled or has no VkSemaphore.");
      return;
    }
    std::vector<SemaphoreHolder *> signals;
    if (signal) {
      signals.push_back(signal);
    }
    if (fence) {
      submit_queue(type, fence, &signals);
    } else {
      flush_queue(type, VK_NULL_HANDLE, nullptr, &signals);
    }
  }

  // ---- submission ---------------------------------------------------------

  VkResult Device::flush_queue(unsigned type, VkFence fence, std::uint64_t *signalled_value, const std::vector<SemaphoreHolder *> *signals) {
    // Work of other queues that this queue must wait for goes first, so
    // that its waits are already in flight. A queue being flushed further
    // up is skipped: its work is on its way.
    if (const std::uint32_t sources = implicit_sync_sources[type] & ~flushing_queues) {
      flushing_queues |= 1u << type;
      for (unsigned q = 0; q < QUEUE_INDEX_COUNT; ++q) {
        if (sources & (1u << q)) {
          flush_queue(q, VK_NULL_HANDLE, nullptr);
        }
      }
      flushing_queues &= ~(1u << type);
    }
    auto &f = frame();
    auto &cmds = f.submissions[type];
    auto &waits = pending_waits[type];
    const bool any_signal = signals && !signals->empty();
    if (cmds.empty() && waits.empty() && fence == VK_NULL_HANDLE && !any_signal && implicit_sync_targets[type] == 0) {
      return VK_SUCCESS;
    }
    const VkQueue queue = queue_info.queues[type];
    if (queue == VK_NULL_HANDLE) {
      return VK_ERROR_INITIALIZATION_FAILED;
    }

    WaitList wait_list;
    for (const auto &w : waits) {
      const SemaphoreHolder &h = *w.holder;
      wait_list.add(h.get_semaphore(), h.is_timeline() ? h.get_timeline_value() : 0, w.stages);
    }
    SubmitBatcher batcher;
    wait_list.append_to(batcher);
    for (const auto &c : cmds) {
      batcher.add_command_buffer(c->get_command_buffer());
    }
    // Semaphores signalled and never waited on: waiting on them here makes
    // them fit to be signalled again.
    for (VkSemaphore s : f.consumed_semaphores) {
      batcher.add_wait(s, 0, VK_PIPELINE_STAGE_2_NONE);
    }
    const bool timeline = timeline_semaphores[type] != VK_NULL_HANDLE;
    const std::uint64_t value = timeline_counters[type] + 1;
    if (timeline) {
      batcher.add_signal(timeline_semaphores[type], value, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT);
    }
    if (signals) {
      for (SemaphoreHolder *h : *signals) {
        batcher.add_signal(h->get_semaphore(), h->is_timeline() ? h->get_timeline_value() : 0, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT);
      }
    }
    const auto submits = batcher.build();
    // The CPU time of the submission call, in the device's timing report.
    QueryPoolResultHandle submit_start(new QueryPoolResult(false));
    submit_start->signal_timestamp(static_cast<std::uint64_t>(Util::monotonic_time_ns()));
    const VkResult r = table->vkQueueSubmit2(queue, static_cast<std::uint32_t>(submits.size()), submits.data(), fence);
    QueryPoolResultHandle submit_end(new QueryPoolResult(false));
    submit_end->signal_timestamp(static_cast<std::uint64_t>(Util::monotonic_time_ns()));
    register_time_interval_locked("CPU", std::move(submit_start), std::move(submit_end), "submit");
    // The command buffers are spent either way: a failed batch is not retried.
    cmds.clear();
    if (r != VK_SUCCESS) {
      // The waits stay pending: nothing waited on their semaphores.
      Util::log_error("vkQueueSubmit2 failed (code: %d).", r);
      if (r == VK_ERROR_DEVICE_LOST) {
        report_device_lost();
      }
      return r;
    }
    counters.submissions++;
    consume_pending_waits(type);
    f.recycled_semaphores.insert(f.recycled_semaphores.end(), f.consumed_semaphores.begin(), f.consumed_semaphores.end());
    f.consumed_semaphores.clear();
    if (signals) {
      for (SemaphoreHolder *h : *signals) {
        h->signal();
      }
    }
    if (timeline) {
      timeline_counters[type] = value;
      f.timeline_values[type] = value;
      if (signalled_value) {
        *signalled_value = value;
      }
    } else if (fence == VK_NULL_HANDLE) {
      queue_needs_fence[type] = true;
    }
    return emit_implicit_sync(type);
  }

  VkResult Device::emit_implicit_sync(unsigned type) {
    const std::uint32_t targets = implicit_sync_targets[type];
    if (targets == 0) {
      return VK_SUCCESS;
    }
    implicit_sync_targets[type] = 0;
    const bool timeline = timeline_semaphores[type] != VK_NULL_HANDLE;
    std::vector<std::pair<unsigned, Semaphore>> consumers;
    bool have_all = true;
    for (unsigned q = 0; q < QUEUE_INDEX_COUNT; ++q) {
      if (!(targets & (1u << q))) {
        continue;
      }
      implicit_sync_sources[q] &= ~(1u << type);
      // The queue's own timeline at the value just signalled: not ours to
      // recycle. Without timelines, a binary semaphore per waiting queue.
      Semaphore h = timeline ? request_semaphore_holder(timeline_semaphores[type], timeline_counters[type], SemaphoreHolder::Type::Timeline, false)
                             : request_binary_semaphore_locked();
      if (!h) {
        have_all = false;
        break;
      }
      consumers.emplace_back(q, std::move(h));
    }

    VkResult r = VK_SUCCESS;
    if (have_all && timeline) {
      for (auto &c : consumers) {
        c.second->signal();
      }
    } else if (have_all) {
      std::vector<SemaphoreHolder *> signals;
      for (auto &c : consumers) {
        signals.push_back(c.second.get());
      }
      r = flush_queue(type, VK_NULL_HANDLE, nullptr, &signals);
    }
    if (!have_all || r != VK_SUCCESS) {
      // No semaphore to hand over (a null one is never waited on): the
      // waiting queues are safe once this queue's work is waited for here.
      // Unsignalled semaphores go back for reuse.
      for (auto &c : consumers) {
        release_holder_locked(c.second);
      }
      VkFence fence = request_fence();
      r = fence == VK_NULL_HANDLE ? VK_ERROR_OUT_OF_HOST_MEMORY : flush_queue(type, fence, nullptr);
      if (r == VK_SUCCESS) {
        r = table->vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX);
        table->vkResetFences(device, 1, &fence);
      }
      if (fence != VK_NULL_HANDLE) {
        fence_cache.push_back(fence);
      }
      return r;
    }
    for (auto &c : consumers) {
      pending_waits[c.first].push_back({std::move(c.second), VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT});
    }
    return VK_SUCCESS;
  }

  VkResult Device::submit_queue(unsigned type, Fence *fence, const std::vector<SemaphoreHolder *> *signals) {
    const bool timeline = timeline_semaphores[type] != VK_NULL_HANDLE;
    if (timeline) {
      std::uint64_t value = 0;
      const VkResult r = flush_queue(type, VK_NULL_HANDLE, &value, signals);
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
    const VkResult r = flush_queue(type, vkfence, nullptr, signals);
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
    std::uint32_t consumers = 0;
    for (unsigned q = 0; q < QUEUE_INDEX_COUNT; ++q) {
      if ((consumer_queues & (1u << q)) && q != type && queue_info.queues[q] != VK_NULL_HANDLE) {
        consumers |= 1u << q;
      }
    }
    // A consumer whose work this queue already waits for is submitted
    // first: the new dependency runs the other way.
    for (unsigned q = 0; q < QUEUE_INDEX_COUNT; ++q) {
      if (consumers & implicit_sync_sources[type] & (1u << q)) {
        flush_queue(q, VK_NULL_HANDLE, nullptr);
      }
    }
    cmd->finish_recording();
    cmd->submitted = true;
    frame().submissions[type].push_back(std::move(cmd));
    outstanding--;
    cond.notify_all();

    implicit_sync_targets[type] |= consumers;
    for (unsigned q = 0; q < QUEUE_INDEX_COUNT; ++q) {
      if (consumers & (1u << q)) {
        implicit_sync_sources[q] |= 1u << type;
      }
    }
    // Submitted now, so that a failure reaches the object's creator; the
    // consumers' waits follow from the masks.
    return flush_queue(type, VK_NULL_HANDLE, nullptr) == VK_SUCCESS;
  }

}  // namespace Vulkan
