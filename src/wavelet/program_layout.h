// Merging the resource layouts of a program's shaders into one combined
// layout, its checks and hash, and the descriptor update template entries
// that write one set from the command buffer's 80-byte binding slots.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>
#include <vector>

#include "wavelet/shader_resource_layout.h"

namespace Vulkan {

  // Bytes of one binding slot in the table handed to an update template;
  // image infos of integer views sit 24 bytes into the slot.
  constexpr std::uint32_t BINDING_SLOT_SIZE = 80;
  constexpr std::uint32_t INTEGER_VIEW_OFFSET = 24;
  constexpr std::uint32_t ALL_STAGES = 0x7fffffff;

  struct PushConstantRange {
    std::uint32_t stage_flags;
    std::uint32_t offset;
    std::uint32_t size;
  };

  struct CombinedLayout {
    std::uint32_t input_mask;
    std::uint32_t output_mask;
    SetBindingLayout sets[VULKAN_NUM_DESCRIPTOR_SETS];
    std::uint32_t stages_for_bindings[VULKAN_NUM_DESCRIPTOR_SETS][VULKAN_NUM_BINDINGS];
    std::uint32_t stages_for_sets[VULKAN_NUM_DESCRIPTOR_SETS];
    PushConstantRange push_constant_range;
    std::uint32_t descriptor_set_mask;
    std::uint32_t bindless_descriptor_set_mask;
    std::uint32_t spec_constant_mask[VULKAN_NUM_SHADER_STAGES];
    std::uint32_t combined_spec_constant_mask;
    std::uint64_t push_constant_layout_hash;
  };

  // Steps 1 to 4 of baking: merge the shaders (slot i = stage bit 1 << i,
  // null = empty slot), check array sizes, bindless and aliasing, and hash
  // the push constants. Each problem found is appended to errors; the
  // layout is complete whatever was found.
  CombinedLayout merge_program_layout(const ShaderResourceLayout *const shaders[VULKAN_NUM_SHADER_STAGES], std::vector<std::string> &errors);

  // The key of the pipeline layout cache.
  std::uint64_t hash_combined_layout(const CombinedLayout &layout);

  // Template entries of one set, in the order of descriptor types the
  // command buffers' binding table is written in.
  std::vector<VkDescriptorUpdateTemplateEntry> update_template_entries(const CombinedLayout &layout, unsigned set);

  // The array count a binding really has: 0 counts as 1.
  inline std::uint32_t array_count(std::uint8_t size_byte) {
    const std::uint32_t n = size_byte & ARRAY_COUNT_MASK;
    return n ? n : 1;
  }

}  // namespace Vulkan
