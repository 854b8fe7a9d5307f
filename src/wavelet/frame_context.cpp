// Frame contexts: command pools per thread, deferred releases, and the
// reclaim that runs when a context comes round again.
#include "wavelet/device.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

#include "wavelet/vantile_log.h"

namespace Vulkan {

  namespace {
    // Until every semaphore reaches its value, or the timeout.
    VkResult wait_timelines(const DeviceTable &table, VkDevice device, const std::vector<VkSemaphore> &semaphores, const std::vector<std::uint64_t> &values,
                            std::uint64_t timeout) {
      VkSemaphoreWaitInfo info {VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
      info.semaphoreCount = static_cast<std::uint32_t>(semaphores.size());
      info.pSemaphores = semaphores.data();
      info.pValues = values.data();
      return table.vkWaitSemaphores(device, &info, timeout);
    }
  }  // namespace

  // ---- command pools --------------------------------------------------------

  CommandPool::CommandPool(VkDevice device, const DeviceTable &table, std::uint32_t family):
      device(device),
      table(&table) {
    if (family != no_queue_family) {
      VkCommandPoolCreateInfo info {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
      info.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
      info.queueFamilyIndex = family;
      if (table.vkCreateCommandPool(device, &info, nullptr, &pool) != VK_SUCCESS) {
        pool = VK_NULL_HANDLE;
      }
    }
  }

  CommandPool::CommandPool(CommandPool &&o) noexcept:
      device(o.device),
      table(o.table),
      pool(std::exchange(o.pool, VK_NULL_HANDLE)),
      buffers(std::move(o.buffers)),
      index(o.index) {}

  CommandPool::~CommandPool() {
    if (pool == VK_NULL_HANDLE) {
      return;
    }
    if (!buffers.empty()) {
      table->vkFreeCommandBuffers(device, pool, static_cast<std::uint32_t>(buffers.size()), buffers.data());
    }
    table->vkDestroyCommandPool(device, pool, nullptr);
  }

  VkCommandBuffer CommandPool::request_command_buffer() {
    if (pool == VK_NULL_HANDLE) {
      return VK_NULL_HANDLE;
    }
    if (index < buffers.size()) {
      return buffers[index++];
    }
    VkCommandBufferAllocateInfo info {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    info.commandPool = pool;
    info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    info.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    if (table->vkAllocateCommandBuffers(device, &info, &cmd) != VK_SUCCESS) {
      return VK_NULL_HANDLE;
    }
    buffers.push_back(cmd);
    index++;
    return cmd;
  }

  void CommandPool::reset_for_frame() {
    if (pool != VK_NULL_HANDLE && index != 0) {
      table->vkResetCommandPool(device, pool, 0);
    }
    index = 0;
  }

  void CommandPool::release_all() {
    if (pool == VK_NULL_HANDLE) {
      return;
    }
    table->vkResetCommandPool(device, pool, VK_COMMAND_POOL_RESET_RELEASE_RESOURCES_BIT);
    if (!buffers.empty()) {
      table->vkFreeCommandBuffers(device, pool, static_cast<std::uint32_t>(buffers.size()), buffers.data());
    }
    buffers.clear();
    index = 0;
    table->vkTrimCommandPool(device, pool, 0);
  }

  // ---- frame contexts ---------------------------------------------------

  Device::PerFrame::PerFrame(Device &device, unsigned index):
      device(device),
      frame_index(index),
      timestamp_queries(device.device, *device.table, VK_QUERY_TYPE_TIMESTAMP, device.gpu_props.limits.timestampComputeAndGraphics,
                        device.features->vk12.hostQueryReset) {
    for (unsigned t = 0; t < QUEUE_INDEX_COUNT; ++t) {
      for (unsigned i = 0; i < device.num_thread_indices; ++i) {
        command_pools[t].emplace_back(device.device, *device.table, device.queue_info.family_indices[t]);
      }
      timeline_semaphores[t] = device.timeline_semaphores[t];
    }
  }

  Device::PerFrame::~PerFrame() {
    reclaim();
    // Signalled and never waited on: nothing will submit again.
    for (VkSemaphore s : consumed_semaphores) {
      device.table->vkDestroySemaphore(device.device, s, nullptr);
    }
  }

  VkResult Device::PerFrame::post_mortem_wait(const std::function<VkResult(std::uint64_t)> &wait) {
    if (!device.breadcrumbs.enabled) {
      return wait(UINT64_MAX);
    }
    // A GPU that needs longer than a second is taken for hung.
    const VkResult r = wait(1'000'000'000);
    return r == VK_TIMEOUT ? wait(0) : r;
  }

  void Device::PerFrame::reclaim() {
    const auto &table = *device.table;
    const VkDevice vkdevice = device.device;

    const bool timelines = std::all_of(timeline_semaphores.begin(), timeline_semaphores.end(), [](VkSemaphore s) { return s != VK_NULL_HANDLE; });
    if (timelines && device.features->vk12.timelineSemaphore) {
      std::vector<VkSemaphore> semaphores;
      std::vector<std::uint64_t> values;
      for (unsigned t = 0; t < QUEUE_INDEX_COUNT; ++t) {
        if (timeline_values[t]) {
          semaphores.push_back(timeline_semaphores[t]);
          values.push_back(timeline_values[t]);
        }
      }
      if (!semaphores.empty()) {
        const VkResult r = post_mortem_wait([&](std::uint64_t timeout) { return wait_timelines(table, vkdevice, semaphores, values, timeout); });
        if (r == VK_ERROR_DEVICE_LOST) {
          // A lost device runs nothing more: what is listed can go.
          device.report_device_lost();
        } else if (r != VK_SUCCESS) {
          // In post-mortem mode a GPU that did not finish within 1 s is
          // reported (and the process ends); otherwise the GPU may still use
          // everything listed: keep it for the next reclaim.
          if (device.breadcrumbs.enabled) {
            device.report_device_lost();
          }
          return;
        } else {
          device.counters.waits++;
        }
      }
    }

    if (!wait_and_recycle_fences.empty()) {
      const auto wait_fences = [&](std::uint64_t timeout) {
        return table.vkWaitForFences(vkdevice, static_cast<std::uint32_t>(wait_and_recycle_fences.size()), wait_and_recycle_fences.data(), VK_TRUE, timeout);
      };
      VkResult r = VK_SUCCESS;
      if (device.breadcrumbs.enabled) {
        r = post_mortem_wait(wait_fences);
        if (r != VK_SUCCESS && r != VK_ERROR_DEVICE_LOST) {
          device.report_device_lost();
        }
      }
      if (r == VK_SUCCESS) {
        r = wait_fences(UINT64_MAX);
      }
      if (r == VK_ERROR_DEVICE_LOST) {
        device.report_device_lost();
      } else if (r != VK_SUCCESS) {
        return;
      } else {
        device.counters.waits++;
      }
      table.vkResetFences(vkdevice, static_cast<std::uint32_t>(wait_and_recycle_fences.size()), wait_and_recycle_fences.data());
      device.fence_cache.insert(device.fence_cache.end(), wait_and_recycle_fences.begin(), wait_and_recycle_fences.end());
      wait_and_recycle_fences.clear();
    }
    timeline_values.fill(0);

    for (auto &pools : command_pools) {
      for (auto &pool : pools) {
        pool.reset_for_frame();
      }
    }
    timestamp_queries.collect_results();

    for (unsigned k = 0; k < BLOCK_POOL_COUNT; ++k) {
      for (auto &block : buffer_blocks[k]) {
        device.block_pools[k].recycle(std::move(block));
      }
      buffer_blocks[k].clear();
    }

    for (VkSampler s : destroyed_samplers) {
      table.vkDestroySampler(vkdevice, s, nullptr);
    }
    for (const auto &v : destroyed_image_views) {
      if (v.view != VK_NULL_HANDLE) {
        table.vkDestroyImageView(vkdevice, v.view, nullptr);
      }
      for (const auto &payload : v.payloads) {
        release_descriptor_payload(device.descriptor_payloads, payload);
      }
    }
    for (VkImage i : destroyed_images) {
      table.vkDestroyImage(vkdevice, i, nullptr);
    }
    for (VkBuffer b : destroyed_buffers) {
      table.vkDestroyBuffer(vkdevice, b, nullptr);
    }
    device.counters.buffers_destroyed += destroyed_buffers.size();
    for (VkSemaphore s : destroyed_semaphores) {
      table.vkDestroySemaphore(vkdevice, s, nullptr);
    }
    for (VkSemaphore s : recycled_semaphores) {
      if (s != VK_NULL_HANDLE) {
        device.semaphore_cache.push_back(s);
      }
    }
    {
      std::lock_guard lk {device.memory_lock};
      for (auto &a : allocations) {
        a.release(device.allocator);
      }
    }
    destroyed_samplers.clear();
    destroyed_image_views.clear();
    destroyed_images.clear();
    destroyed_buffers.clear();
    destroyed_semaphores.clear();
    recycled_semaphores.clear();
    allocations.clear();
    device.release_breadcrumb_slots(breadcrumb_slots);

    const double period = device.gpu_props.limits.timestampPeriod;
    for (auto &record : timestamp_intervals) {
      if (record.start && record.end && record.start->is_signalled() && record.end->is_signalled()) {
        double elapsed;
        if (record.start->is_device_timebase()) {
          elapsed = double(timestamp_delta(record.start->get_timestamp_ticks(), record.end->get_timestamp_ticks(), device.timestamp_valid_bits)) *
                    period * 1e-9;
        } else {
          elapsed = double(record.end->get_timestamp_ticks() - record.start->get_timestamp_ticks()) * 1e-9;
        }
        record.interval->accumulate_time(elapsed);
      }
    }
    for (auto &interval : device.timestamp_intervals) {
      interval->mark_end_of_frame_context();
    }
    timestamp_intervals.clear();
  }

  Device::PerFrame &Device::frame() {
    return *per_frame[frame_context_index];
  }

  void Device::advance_frame_context() {
    std::unique_lock lk {lock};
    cond.wait(lk, [&] { return outstanding == 0; });
    end_frame_context();
    frame_context_index = frame_context_index + 1 < per_frame.size() ? frame_context_index + 1 : 0;
    frame().reclaim();
    if (objects) {
      // The sets of this frame context are free again.
      objects->start_frame(frame_context_index);
    }
    promote_caches();
    if (host_time_domain != VK_TIME_DOMAIN_DEVICE_EXT) {
      if (++advances_since_calibration > 63) {
        advances_since_calibration = 0;
        sample_calibrated_timestamps();
      }
    }
    if (features->fault.deviceFaultReportMasked) {
      // Faults the driver masked instead of losing the device.
      report_device_faults(stderr, 0);
    }
  }

  void Device::end_frame_context() {
    constexpr unsigned order[] = {QUEUE_INDEX_TRANSFER, QUEUE_INDEX_VIDEO_DECODE, QUEUE_INDEX_VIDEO_ENCODE, QUEUE_INDEX_GRAPHICS, QUEUE_INDEX_COMPUTE};
    for (unsigned t : order) {
      if (queue_info.queues[t] != VK_NULL_HANDLE) {
        flush_queue(t, VK_NULL_HANDLE, nullptr);
      }
    }
    for (unsigned t : order) {
      // Semaphores signalled and never waited on are waited on by this
      // submission, so that nothing is left signalled when the GPU is done.
      if (queue_info.queues[t] == VK_NULL_HANDLE ||
          (!queue_needs_fence[t] && frame().submissions[t].empty() && frame().consumed_semaphores.empty())) {
        continue;
      }
      // Without timelines a fence is what the frame context waits on.
      VkFence fence = request_fence();
      if (fence != VK_NULL_HANDLE && flush_queue(t, fence, nullptr) == VK_SUCCESS) {
        frame().wait_and_recycle_fences.push_back(fence);
      } else if (fence != VK_NULL_HANDLE) {
        fence_cache.push_back(fence);
      }
      queue_needs_fence[t] = false;
    }
  }

  bool Device::wait_for_submitted(std::uint64_t timeout) {
    std::unique_lock lk {lock};
    if (device == VK_NULL_HANDLE || per_frame.empty()) {
      return true;
    }
    end_frame_context();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(std::min<std::uint64_t>(timeout, INT64_MAX / 2));
    const auto left = [&]() -> std::uint64_t {
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now()).count();
      return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
    };
    std::vector<VkSemaphore> semaphores;
    std::vector<std::uint64_t> values;
    for (unsigned t = 0; t < QUEUE_INDEX_COUNT; ++t) {
      if (timeline_semaphores[t] != VK_NULL_HANDLE && timeline_counters[t] != 0) {
        semaphores.push_back(timeline_semaphores[t]);
        values.push_back(timeline_counters[t]);
      }
    }
    if (!semaphores.empty() && wait_timelines(*table, device, semaphores, values, left()) != VK_SUCCESS) {
      return false;
    }
    std::vector<VkFence> fences;
    for (const auto &f : per_frame) {
      fences.insert(fences.end(), f->wait_and_recycle_fences.begin(), f->wait_and_recycle_fences.end());
    }
    return fences.empty() || table->vkWaitForFences(device, static_cast<std::uint32_t>(fences.size()), fences.data(), VK_TRUE, left()) == VK_SUCCESS;
  }

  void Device::wait_idle() {
    std::unique_lock lk {lock};
    cond.wait(lk, [&] { return outstanding == 0; });
    wait_idle_locked();
  }

  void Device::wait_idle_locked() {
    if (!per_frame.empty()) {
      end_frame_context();
    }
    if (device != VK_NULL_HANDLE) {
      const VkResult r = table->vkDeviceWaitIdle(device);
      if (r != VK_SUCCESS) {
        Util::log_error("vkDeviceWaitIdle failed with code: %d", r);
      }
    }
    // Retained blocks go back to the driver rather than to the pools.
    for (auto &pool : block_pools) {
      pool.free_blocks.clear();
    }
    for (auto &f : per_frame) {
      for (auto &list : f->buffer_blocks) {
        list.clear();
      }
    }
    if (objects) {
      objects->release_descriptor_pools();
    }
    // Both frame contexts are released even when the wait failed, and
    // their command pools give their memory back to the driver.
    for (auto &f : per_frame) {
      f->reclaim();
      for (auto &pools : f->command_pools) {
        for (auto &pool : pools) {
          pool.release_all();
        }
      }
    }
    {
      std::lock_guard lk {memory_lock};
      allocator.release_all_cached();
    }
    if (features && features->fault.deviceFaultReportMasked) {
      report_device_faults(stderr, 0);
    }
  }

  void Device::promote_caches() {
    if (objects) {
      objects->promote();
    }
  }

}  // namespace Vulkan
