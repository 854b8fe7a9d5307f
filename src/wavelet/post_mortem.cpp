// Post-mortem mode: breadcrumb slots of command buffers, their markers, and
// the report written when the device is lost.
#include "wavelet/device.h"

#include <algorithm>
#include <exception>

#include "wavelet/vantile_log.h"

namespace Vulkan {

  void Device::init_breadcrumbs(bool &ok) {
    auto &b = breadcrumbs;
    b.enabled = features->post_mortem;
    if (!b.enabled) {
      return;
    }
    b.checkpoints = features->supports_diagnostic_checkpoints && table->vkCmdSetCheckpointNV && table->vkGetQueueCheckpointDataNV;
    b.checkpoint_slab.init(checkpoint_block_size);
    b.slots.resize(BreadcrumbsTracker::slot_count);
    b.free_slots.reserve(BreadcrumbsTracker::slot_count);
    for (std::uint32_t i = BreadcrumbsTracker::slot_count; i-- > 0;) {
      b.free_slots.push_back(i);
    }
    if (features->supports_buffer_marker && table->vkCmdWriteBufferMarkerAMD) {
      BufferCreateInfo info;
      info.domain = BufferDomain::DeviceCoherentHost;
      info.size = 65536;
      info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
      info.misc = BUFFER_MISC_ZERO_INITIALIZE_BIT;
      b.marker_buffer = create_buffer(info);
      if (!b.marker_buffer) {
        Util::log_error("Failed to create breadcrumb marker buffer.");
        ok = false;
      }
      b.buffer_markers = !b.checkpoints && b.marker_buffer;
    }
  }

  void Device::begin_breadcrumbs(CommandBuffer &cmd) {
    auto &b = breadcrumbs;
    std::uint32_t slot;
    {
      std::lock_guard lk {b.lock};
      if (b.free_slots.empty()) {
        return;
      }
      slot = b.free_slots.back();
      b.free_slots.pop_back();
      b.slots[slot].command_buffer = cmd.get_command_buffer();
    }
    cmd.set_breadcrumb_slot(slot);
    frame().breadcrumb_slots.push_back(slot);
    auto &s = b.slots[slot];
    s.counter++;
    s.checkpoints.push_back({nullptr, checkpoint_stage_top, s.counter});
    if (b.checkpoints) {
      s.checkpoints.push_back({nullptr, checkpoint_stage_bottom, s.counter});
      table->vkCmdSetCheckpointNV(s.command_buffer, reinterpret_cast<void *>(std::uintptr_t(slot) + std::uintptr_t(s.counter) * 8192));
    } else if (b.buffer_markers) {
      table->vkCmdWriteBufferMarkerAMD(s.command_buffer, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, b.marker_buffer->get_buffer(), slot * 8, s.counter);
    }
  }

  void Device::write_markers(std::uint32_t slot) {
    auto &b = breadcrumbs;
    auto &s = b.slots[slot];
    if (b.checkpoints) {
      s.counter++;
      s.checkpoints.push_back({nullptr, checkpoint_stage_top, s.counter});
      s.checkpoints.push_back({nullptr, checkpoint_stage_bottom, s.counter});
      table->vkCmdSetCheckpointNV(s.command_buffer, reinterpret_cast<void *>(std::uintptr_t(slot) + std::uintptr_t(s.counter) * 8192));
    } else if (b.buffer_markers) {
      s.checkpoints.push_back({nullptr, checkpoint_stage_bottom, s.counter});
      table->vkCmdWriteBufferMarkerAMD(s.command_buffer, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, b.marker_buffer->get_buffer(), slot * 8 + 4, s.counter);
      s.counter++;
      s.checkpoints.push_back({nullptr, checkpoint_stage_top, s.counter});
      table->vkCmdWriteBufferMarkerAMD(s.command_buffer, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, b.marker_buffer->get_buffer(), slot * 8, s.counter);
    }
  }

  void Device::add_checkpoint(std::uint32_t slot, CheckpointPtr record) {
    if (!breadcrumbs.enabled || slot >= breadcrumbs.slots.size()) {
      return;
    }
    // The recording thread owns its slot: no lock.
    breadcrumbs.slots[slot].checkpoints.push_back({std::move(record), 0, 0});
    write_markers(slot);
  }

  void Device::end_breadcrumbs(CommandBuffer &cmd) {
    auto &b = breadcrumbs;
    const std::uint32_t slot = cmd.get_breadcrumb_slot();
    auto &s = b.slots[slot];
    s.counter = ~0u;
    if (b.checkpoints) {
      table->vkCmdSetCheckpointNV(s.command_buffer, reinterpret_cast<void *>(std::uintptr_t(slot) + std::uintptr_t(s.counter) * 8192));
    } else if (b.buffer_markers) {
      table->vkCmdWriteBufferMarkerAMD(s.command_buffer, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, b.marker_buffer->get_buffer(), slot * 8, ~0u);
      table->vkCmdWriteBufferMarkerAMD(s.command_buffer, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, b.marker_buffer->get_buffer(), slot * 8 + 4, s.counter);
    }
    s.checkpoints.push_back({nullptr, checkpoint_stage_top, s.counter});
    s.checkpoints.push_back({nullptr, checkpoint_stage_bottom, s.counter});
    VkMemoryBarrier2 barrier {VK_STRUCTURE_TYPE_MEMORY_BARRIER_2};
    barrier.srcStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    barrier.srcAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT;
    barrier.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    barrier.dstAccessMask = VK_ACCESS_2_MEMORY_READ_BIT;
    VkDependencyInfo dep {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.memoryBarrierCount = 1;
    dep.pMemoryBarriers = &barrier;
    table->vkCmdPipelineBarrier2(s.command_buffer, &dep);
  }

  void Device::release_breadcrumb_slots(std::vector<std::uint32_t> &slots) {
    if (!breadcrumbs.enabled) {
      slots.clear();
      return;
    }
    std::lock_guard lk {breadcrumbs.lock};
    for (std::uint32_t slot : slots) {
      if (slot == no_breadcrumb_slot || slot >= breadcrumbs.slots.size()) {
        continue;
      }
      breadcrumbs.free_slots.push_back(slot);
      auto &s = breadcrumbs.slots[slot];
      s.checkpoints.clear();
      s.counter = 0;
      s.command_buffer = VK_NULL_HANDLE;
    }
    slots.clear();
  }

  void Device::report_device_lost() {
    auto &b = breadcrumbs;
    if (!b.enabled) {
      return;
    }
    // Held until the process ends: a second report blocks here.
    b.lock.lock();
    if (b.reported) {
      b.lock.unlock();
      return;
    }
    const std::string name = post_mortem_report_name();
    const std::string folder = post_mortem_folder();
    const std::string path = folder.empty() ? name : folder + "/" + name;
    Util::log_error("Device hung ... Attempting to grab post-mortem data to: %s", folder.empty() ? "standard error" : path.c_str());
    std::FILE *file = open_post_mortem_report(folder, name);
    const bool to_stderr = file == nullptr;
    if (to_stderr) {
      if (!folder.empty()) {
        Util::log_error("Failed to open \"%s\", dumping to stderr instead.", path.c_str());
      }
      file = stderr;
    }
    write_post_mortem_report(file, to_stderr);
    if (!to_stderr) {
      std::fclose(file);
    } else {
      std::fflush(stderr);
    }
    Util::log_error("Completed post-mortem analysis, will crash now.");
    std::terminate();
  }

  void Device::write_post_mortem_report(std::FILE *file, bool to_stderr) {
    auto &b = breadcrumbs;
    const std::int64_t start = Util::monotonic_time_ns();
    for (;;) {
      if (Util::monotonic_time_ns() - start > 5'000'000'000) {
        if (!to_stderr) {
          Util::log_error("Cannot observe device lost state, report may be incomplete ...");
        }
        std::fprintf(file, "Cannot observe device lost state, report may be incomplete ...\n");
        break;
      }
      if (table->vkDeviceWaitIdle(device) == VK_ERROR_DEVICE_LOST) {
        Util::log_error("Observed device lost after %.3f seconds of blocking.", double(Util::monotonic_time_ns() - start) * 1e-9);
        break;
      }
    }
    std::fprintf(file, "Post-mortem analysis ...\n");

    if (b.checkpoints) {
      std::vector<VkQueue> seen;
      for (VkQueue queue : queue_info.queues) {
        if (queue == VK_NULL_HANDLE || std::find(seen.begin(), seen.end(), queue) != seen.end()) {
          continue;
        }
        seen.push_back(queue);
        std::uint32_t count = 0;
        table->vkGetQueueCheckpointDataNV(queue, &count, nullptr);
        if (count == 0) {
          continue;
        }
        std::vector<VkCheckpointDataNV> data(count, {VK_STRUCTURE_TYPE_CHECKPOINT_DATA_NV});
        table->vkGetQueueCheckpointDataNV(queue, &count, data.data());
        data.resize(count);
        const VkCheckpointDataNV *top = nullptr;
        const VkCheckpointDataNV *bottom = nullptr;
        for (const auto &d : data) {
          if (d.stage == VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT) {
            top = &d;
          } else if (d.stage == VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT) {
            bottom = &d;
          }
        }
        if (!top) {
          std::fprintf(file, "Missing context, this should not happen.\n");
          continue;
        }
        const auto top_marker = reinterpret_cast<std::uintptr_t>(top->pCheckpointMarker);
        const auto bottom_marker = bottom ? reinterpret_cast<std::uintptr_t>(bottom->pCheckpointMarker) : 0;
        const std::uint32_t slot = top_marker & 0x1FFF;
        if (!bottom || (bottom_marker & 0x1FFF) != slot || slot >= b.slots.size()) {
          std::fprintf(file, "Mismatching contexts, this should not happen.\n");
          continue;
        }
        print_command_buffer(file, b.slots[slot], std::uint32_t(top_marker >> 13), std::uint32_t(bottom_marker >> 13));
        b.reported = true;
      }
    } else if (b.buffer_markers) {
      const auto &a = b.marker_buffer->get_allocation();
      const auto *words = reinterpret_cast<const std::uint32_t *>(a.host_pointer());
      const bool coherent = mem_props.memoryTypes[a.memory_type].propertyFlags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
      const VkDeviceSize atom = std::max<VkDeviceSize>(1, gpu_props.limits.nonCoherentAtomSize);
      for (std::uint32_t slot = 0; words && slot < b.slots.size(); ++slot) {
        if (b.slots[slot].counter == 0) {
          continue;
        }
        if (!coherent) {
          // The GPU's writes are not seen through a cached mapping until
          // its lines are invalidated.
          const VkDeviceSize begin = a.offset + VkDeviceSize(slot) * 8;
          VkMappedMemoryRange range {VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
          range.memory = a.memory;
          range.offset = begin / atom * atom;
          range.size = (begin + 8 - range.offset + atom - 1) / atom * atom;
          table->vkInvalidateMappedMemoryRanges(device, 1, &range);
        }
        const std::uint32_t top = words[slot * 2];
        std::uint32_t bottom = words[slot * 2 + 1];
        if (!marker_section_bounds(top, bottom)) {
          continue;
        }
        std::fprintf(file, "Reporting for command index %u, top marker %u, bottom marker %u\n", slot, top, bottom);
        print_command_buffer(file, b.slots[slot], top, bottom);
        b.reported = true;
      }
    }

    report_device_faults(file, UINT64_MAX);
    write_shader_abort_report(file);
    write_vendor_binary_report(file);
    std::fprintf(file, "... DONE\n");
  }

  void Device::write_shader_abort_report(std::FILE *file) {
    const auto query = table->vkGetDeviceFaultDebugInfoKHR;
    if (!features->shader_abort.members[0] || !query) {
      return;
    }
    newer::ShaderAbortFaultInfoKHR abort;
    newer::DeviceFaultDebugInfoKHR info;
    info.pNext = &abort;
    if (query(device, &info) != VK_SUCCESS || abort.messageDataSize == 0) {
      return;
    }
    // Whole 8-byte words: the messages' length words are read in place.
    std::vector<std::uint64_t> words((abort.messageDataSize + 7) / 8);
    abort.messageDataSize = words.size() * 8;
    abort.pMessageData = words.data();
    info.pNext = &abort;
    if (query(device, &info) == VK_SUCCESS && abort.messageDataSize > 7) {
      write_shader_abort_messages(file, reinterpret_cast<const std::uint8_t *>(words.data()), std::min<std::size_t>(abort.messageDataSize, words.size() * 8));
    }
  }

  void Device::write_vendor_binary_report(std::FILE *file) {
    const auto query = table->vkGetDeviceFaultDebugInfoKHR;
    if (!features->fault.deviceFaultVendorBinary || !query) {
      return;
    }
    newer::DeviceFaultDebugInfoKHR info;
    if (query(device, &info) != VK_SUCCESS || info.vendorBinarySize == 0) {
      return;
    }
    std::vector<std::uint8_t> binary(info.vendorBinarySize);
    info.pVendorBinaryData = binary.data();
    if (query(device, &info) != VK_SUCCESS) {
      return;
    }
    write_vendor_binary(file, binary.data(), std::min<std::size_t>(info.vendorBinarySize, binary.size()));
  }

  void Device::report_device_faults(std::FILE *file, std::uint64_t timeout) {
    if (device == VK_NULL_HANDLE || !features->fault.deviceFault || !table->vkGetDeviceFaultReportsKHR) {
      return;
    }
    std::uint32_t count = 0;
    VkResult r = table->vkGetDeviceFaultReportsKHR(device, timeout, &count, nullptr);
    if (r < 0) {
      std::fprintf(file, "Failed to get fault reports.\n");
      return;
    }
    if (r != VK_SUCCESS) {
      return;
    }
    std::vector<newer::DeviceFaultInfoKHR> faults(count);
    r = table->vkGetDeviceFaultReportsKHR(device, 0, &count, faults.data());
    if (r != VK_SUCCESS && r != VK_INCOMPLETE) {
      std::fprintf(file, "Failed to get fault reports.\n");
      return;
    }
    write_fault_reports(file, faults.data(), std::min<std::size_t>(count, faults.size()));
  }

}  // namespace Vulkan
