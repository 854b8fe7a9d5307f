// What a compute shader uses of descriptors and push constants, in the
// 340-byte little-endian form that is both the in-memory record and the
// payload of the layout blobs shipped next to the SPIR-V.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Vulkan {

  constexpr unsigned VULKAN_NUM_DESCRIPTOR_SETS = 4;
  constexpr unsigned VULKAN_NUM_BINDINGS = 32;
  constexpr unsigned VULKAN_NUM_SHADER_STAGES = 8;
  constexpr unsigned VULKAN_NUM_SPEC_CONSTANTS = 32;
  constexpr unsigned COMPUTE_SLOT = 5;
  // Array count byte: low 7 bits the count (0 counts as 1), 127 unsized.
  constexpr std::uint8_t UNSIZED_ARRAY = 127;
  constexpr std::uint8_t ARRAY_COUNT_MASK = 0x7f;

  struct SetBindingLayout {
    std::uint32_t combined_image_sampler_mask;  // type 1
    std::uint32_t storage_image_mask;  // 3
    std::uint32_t uniform_buffer_mask;  // 6
    std::uint32_t storage_buffer_mask;  // 7
    std::uint32_t acceleration_structure_mask;  // 1000150000
    std::uint32_t uniform_texel_buffer_mask;  // 4
    std::uint32_t storage_texel_buffer_mask;  // 5
    std::uint32_t input_attachment_mask;  // 10
    std::uint32_t sampler_mask;  // 0
    std::uint32_t sampled_image_mask;  // 2
    std::uint32_t float_view_mask;  // image bindings read as floating point
    std::uint32_t immutable_sampler_mask;  // always 0 here
    std::uint8_t array_size[VULKAN_NUM_BINDINGS];

    // Masks 0..9, the ones that declare a descriptor type.
    std::uint32_t descriptor_type_mask() const {
      return combined_image_sampler_mask | storage_image_mask | uniform_buffer_mask | storage_buffer_mask |
             acceleration_structure_mask | uniform_texel_buffer_mask | storage_texel_buffer_mask |
             input_attachment_mask | sampler_mask | sampled_image_mask;
    }
  };
  static_assert(sizeof(SetBindingLayout) == 80);

  struct ShaderResourceLayout {
    SetBindingLayout sets[VULKAN_NUM_DESCRIPTOR_SETS];
    std::uint32_t input_mask;
    std::uint32_t output_mask;
    std::uint32_t push_constant_size;
    std::uint32_t spec_constant_mask;
    std::uint32_t bindless_set_mask;
  };
  static_assert(sizeof(ShaderResourceLayout) == 340);

  // Blob: these 8 bytes, then the 340 above.
  constexpr std::uint8_t RESOURCE_LAYOUT_MAGIC[8] = {0x47, 0x00, 0x52, 0x00, 0x41, 0x00, 0x07, 0x00};
  constexpr std::size_t RESOURCE_LAYOUT_BLOB_SIZE = 8 + sizeof(ShaderResourceLayout);

  // Copies the record of a blob into layout; a blob without the magic (or
  // too short to hold the record) logs "Magic mismatch." and leaves layout
  // as it was.
  bool unserialize_resource_layout(ShaderResourceLayout &layout, const void *blob, std::size_t size);

}  // namespace Vulkan
