// Command buffer recording: barriers, transfers, regions and the end of
// recording.
#include "wavelet/command_buffer.h"

#include "wavelet/device.h"
#include "wavelet/vantile_log.h"

namespace Vulkan {

  CommandBuffer::CommandBuffer(Device *device, VkCommandBuffer cmd, unsigned queue_type, unsigned thread_index, unsigned frame_index):
      device(device),
      table(device->get_device_table()),
      cmd(cmd),
      queue_type(queue_type),
      thread_index(thread_index),
      frame_index(frame_index) {}

  CommandBuffer::~CommandBuffer() = default;

  void CommandBuffer::record_dependency(const VkDependencyInfo &dep) {
    table.vkCmdPipelineBarrier2(cmd, &dep);
    add_string_checkpoint("barrier");
  }

  void CommandBuffer::memory_barrier(VkPipelineStageFlags2 src_stages, VkAccessFlags2 src_access, VkPipelineStageFlags2 dst_stages,
                                     VkAccessFlags2 dst_access) {
    VkMemoryBarrier2 barrier {VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    barrier.srcStageMask = src_stages;
    barrier.srcAccessMask = src_access;
    barrier.dstStageMask = dst_stages;
    barrier.dstAccessMask = dst_access;
    if (batch_barriers) {
      pending_memory_barriers.push_back(barrier);
      return;
    }
    VkDependencyInfo dep {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.memoryBarrierCount = 1;
    dep.pMemoryBarriers = &barrier;
    record_dependency(dep);
  }

  void CommandBuffer::buffer_barrier(const Buffer &buffer, VkPipelineStageFlags2 src_stages, VkAccessFlags2 src_access,
                                     VkPipelineStageFlags2 dst_stages, VkAccessFlags2 dst_access) {
    VkBufferMemoryBarrier2 barrier {VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER_2};
    barrier.srcStageMask = src_stages;
    barrier.srcAccessMask = src_access;
    barrier.dstStageMask = dst_stages;
    barrier.dstAccessMask = dst_access;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.buffer = buffer.get_buffer();
    barrier.size = VK_WHOLE_SIZE;
    if (batch_barriers) {
      pending_buffer_barriers.push_back(barrier);
      return;
    }
    VkDependencyInfo dep {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.bufferMemoryBarrierCount = 1;
    dep.pBufferMemoryBarriers = &barrier;
    record_dependency(dep);
  }

  void CommandBuffer::set_barrier_batching(bool enable) {
    if (!enable) {
      flush_barriers();
    }
    batch_barriers = enable;
  }

  void CommandBuffer::flush_barriers() {
    if (pending_memory_barriers.empty() && pending_buffer_barriers.empty()) {
      return;
    }
    VkDependencyInfo dep {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.memoryBarrierCount = static_cast<std::uint32_t>(pending_memory_barriers.size());
    dep.pMemoryBarriers = pending_memory_barriers.data();
    dep.bufferMemoryBarrierCount = static_cast<std::uint32_t>(pending_buffer_barriers.size());
    dep.pBufferMemoryBarriers = pending_buffer_barriers.data();
    record_dependency(dep);
    pending_memory_barriers.clear();
    pending_buffer_barriers.clear();
  }

  void CommandBuffer::copy_buffer(const Buffer &dst, VkDeviceSize dst_offset, const Buffer &src, VkDeviceSize src_offset, VkDeviceSize size) {
    const VkBufferCopy region {src_offset, dst_offset, size};
    table.vkCmdCopyBuffer(cmd, src.get_buffer(), dst.get_buffer(), 1, &region);
    add_string_checkpoint("copy-buffer");
  }

  void CommandBuffer::copy_whole_buffer(const Buffer &dst, const Buffer &src) {
    copy_buffer(dst, 0, src, 0, dst.get_create_info().size);
  }

  void CommandBuffer::fill_buffer(const Buffer &dst, std::uint32_t value, VkDeviceSize offset, VkDeviceSize size) {
    table.vkCmdFillBuffer(cmd, dst.get_buffer(), offset, size, value);
    add_string_checkpoint("fill-buffer");
  }

  void *CommandBuffer::allocate_transient(unsigned pool, VkDeviceSize size, const Buffer **buffer, VkDeviceSize *offset) {
    if (pool >= BLOCK_POOL_COUNT || size == 0) {
      return nullptr;
    }
    auto &b = blocks[pool];
    VkDeviceSize aligned = b.alignment ? (b.offset + b.alignment - 1) / b.alignment * b.alignment : b.offset;
    if (!b.buffer || !b.mapped || aligned + size > b.size) {
      device->cycle_buffer_block(b, size, pool);
      if (!b.buffer || !b.mapped) {
        return nullptr;
      }
      aligned = 0;
    }
    b.offset = aligned + size;
    if (buffer) {
      *buffer = b.buffer.get();
    }
    if (offset) {
      *offset = aligned;
    }
    return b.mapped + aligned;
  }

  void CommandBuffer::begin_region(const char *name) {
    if (device->get_device_features().supports_debug_utils && table.vkCmdBeginDebugUtilsLabelEXT) {
      VkDebugUtilsLabelEXT label {VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT};
      label.pLabelName = name;
      table.vkCmdBeginDebugUtilsLabelEXT(cmd, &label);
    }
  }

  void CommandBuffer::end_region() {
    if (device->get_device_features().supports_debug_utils && table.vkCmdEndDebugUtilsLabelEXT) {
      table.vkCmdEndDebugUtilsLabelEXT(cmd);
    }
  }

  void CommandBuffer::add_string_checkpoint(const char *text) {
    if (breadcrumb_slot != no_breadcrumb_slot) {
      device->add_checkpoint(breadcrumb_slot, make_checkpoint<CheckpointString>(device->checkpoint_slab(), text));
    }
  }

  void CommandBuffer::finish_recording() {
    if (ended) {
      return;
    }
    ended = true;
    flush_barriers();
    if (breadcrumb_slot != no_breadcrumb_slot) {
      device->end_breadcrumbs(*this);
    }
    if (table.vkEndCommandBuffer(cmd) != VK_SUCCESS) {
      Util::log_error("Failed to end command buffer.");
    }
    // Submission calls this with the device lock held.
    for (unsigned i = 0; i < BLOCK_POOL_COUNT; ++i) {
      if (blocks[i].buffer) {
        device->cycle_buffer_block_locked(blocks[i], 0, i);
      }
    }
  }

  void CommandBuffer::set_specialization_constant(unsigned index, std::uint32_t value) {
    if (index >= max_spec_constants) {
      return;
    }
    const std::uint32_t bit = 1u << index;
    if (!(compute_state.spec_constant_mask & bit) || compute_state.spec_constants[index] != value) {
      compute_state.spec_constant_mask |= bit;
      compute_state.spec_constants[index] = value;
      dirty |= COMMAND_BUFFER_DIRTY_STATIC_STATE_BIT;
    }
  }

  void CommandBuffer::enable_subgroup_size_control(bool enable, bool full_subgroups, unsigned min_log2, unsigned max_log2) {
    if (compute_state.subgroup_size_control != enable || compute_state.full_subgroups != full_subgroups ||
        compute_state.subgroup_minimum_size_log2 != min_log2 || compute_state.subgroup_maximum_size_log2 != max_log2) {
      compute_state.subgroup_size_control = enable;
      compute_state.full_subgroups = full_subgroups;
      compute_state.subgroup_minimum_size_log2 = std::uint8_t(min_log2);
      compute_state.subgroup_maximum_size_log2 = std::uint8_t(max_log2);
      dirty |= COMMAND_BUFFER_DIRTY_STATIC_STATE_BIT;
    }
  }

  void CommandBuffer::push_constants(const void *data, VkDeviceSize offset, VkDeviceSize range) {
    if (offset + range > max_push_constant_size) {
      Util::log_error("Push constant range %llu + %llu is too large.", (unsigned long long) offset, (unsigned long long) range);
      return;
    }
    std::memcpy(bindings.push_constant_data.data() + offset, data, range);
    dirty |= COMMAND_BUFFER_DIRTY_PUSH_CONSTANTS_BIT;
  }

  namespace {
    void set_buffer_binding(ResourceBinding &b, const Buffer &buffer, VkDeviceSize offset, VkDeviceSize range, std::uint32_t &rebind,
                            unsigned set) {
      if (b.cookie == buffer.get_cookie() && b.buffer.offset == offset && b.buffer.range == range) {
        return;
      }
      b.buffer = {buffer.get_buffer(), offset, range};
      b.cookie = buffer.get_cookie();
      rebind |= 1u << set;
    }
  }  // namespace

  void CommandBuffer::set_storage_buffer(unsigned set, unsigned binding, const Buffer &buffer, VkDeviceSize offset, VkDeviceSize range) {
    if (set < max_descriptor_sets && binding < max_bindings) {
      set_buffer_binding(bindings.bindings[set][binding], buffer, offset, range, dirty_sets_realloc, set);
    }
  }

  void CommandBuffer::set_uniform_buffer(unsigned set, unsigned binding, const Buffer &buffer, VkDeviceSize offset, VkDeviceSize range) {
    set_storage_buffer(set, binding, buffer, offset, range);
  }

}  // namespace Vulkan
