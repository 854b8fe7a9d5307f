// Descriptor set shapes: hashing, layout bindings and pool sizes.
#include "wavelet/descriptor_set_shape.h"

#include "wavelet/word_hasher.h"

namespace Vulkan {

  std::uint64_t hash_descriptor_set_shape(const SetBindingLayout &layout, const std::uint32_t stages_for_binding[VULKAN_NUM_BINDINGS]) {
    Util::WordHasher h;
    h.data(&layout, sizeof(layout));
    for (unsigned b = 0; b < VULKAN_NUM_BINDINGS; b++) {
      h.u32(stages_for_binding[b]);
    }
    return h.get();
  }

  DescriptorSetShape plan_descriptor_set_shape(const SetBindingLayout &layout, const std::uint32_t stages_for_binding[VULKAN_NUM_BINDINGS]) {
    DescriptorSetShape shape;
    shape.bindless = (layout.array_size[0] & ARRAY_COUNT_MASK) == UNSIZED_ARRAY;
    const struct {
      std::uint32_t mask;
      VkDescriptorType type;
    } kinds[] = {
      {layout.combined_image_sampler_mask, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER},
      {layout.uniform_texel_buffer_mask, VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER},
      {layout.storage_texel_buffer_mask, VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER},
      {layout.storage_image_mask, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE},
      {layout.uniform_buffer_mask, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER},
      {layout.storage_buffer_mask, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER},
      {layout.acceleration_structure_mask, VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR},
      {layout.input_attachment_mask, VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT},
      {layout.sampled_image_mask, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE},
      {layout.sampler_mask, VK_DESCRIPTOR_TYPE_SAMPLER},
    };
    for (unsigned b = 0; b < VULKAN_NUM_BINDINGS; b++) {
      if (!stages_for_binding[b]) {
        continue;
      }
      const std::uint32_t n = layout.array_size[b] & ARRAY_COUNT_MASK;
      const bool unsized = n == UNSIZED_ARRAY;
      const std::uint32_t count = unsized ? VULKAN_NUM_BINDINGS_BINDLESS_VARYING : n;
      const std::uint32_t pool_count = unsized ? VULKAN_NUM_BINDINGS_BINDLESS_VARYING : n * VULKAN_NUM_SETS_PER_POOL;
      for (const auto &kind : kinds) {
        if (!(kind.mask & (1u << b))) {
          continue;
        }
        shape.bindings.push_back({b, kind.type, count, stages_for_binding[b], nullptr});
        shape.pool_sizes.push_back({kind.type, pool_count});
      }
    }
    return shape;
  }

}  // namespace Vulkan
