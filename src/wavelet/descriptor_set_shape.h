// The shape of one descriptor set (its binding layout and per-binding stage
// masks): the key of its allocator, the layout bindings and the pool sizes
// that a pool of 64 such sets needs, and where the n-th set of a frame
// comes from.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <vector>

#include "wavelet/shader_resource_layout.h"

namespace Vulkan {

  constexpr std::uint32_t VULKAN_NUM_SETS_PER_POOL = 64;
  constexpr std::uint32_t VULKAN_NUM_BINDINGS_BINDLESS_VARYING = 16384;

  struct DescriptorSetShape {
    bool bindless;
    std::vector<VkDescriptorSetLayoutBinding> bindings;
    std::vector<VkDescriptorPoolSize> pool_sizes;
  };

  std::uint64_t hash_descriptor_set_shape(const SetBindingLayout &layout, const std::uint32_t stages_for_binding[VULKAN_NUM_BINDINGS]);

  DescriptorSetShape plan_descriptor_set_shape(const SetBindingLayout &layout, const std::uint32_t stages_for_binding[VULKAN_NUM_BINDINGS]);

  // Where a per-thread-and-frame entry's set_offset points: pool and slot.
  struct SetSlot {
    std::uint32_t pool;
    std::uint32_t set;
  };
  inline SetSlot set_slot(std::uint32_t set_offset) {
    return {set_offset >> 6, set_offset & 63u};
  }

  // Index of a thread's entry for one frame context.
  inline std::uint32_t per_thread_and_frame_index(std::uint32_t thread_index, std::uint32_t frame_context_count, std::uint32_t frame_context_index) {
    return thread_index * frame_context_count + frame_context_index;
  }

}  // namespace Vulkan
