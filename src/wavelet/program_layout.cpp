// Program layout merging, checking, hashing and update template entries.
#include "wavelet/program_layout.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "wavelet/word_hasher.h"

namespace Vulkan {

  namespace {

    std::string layout_message(const char *fmt, unsigned a, unsigned b, unsigned c = 0, unsigned d = 0, unsigned e = 0) {
      char buf[192];
      std::snprintf(buf, sizeof(buf), fmt, a, b, c, d, e);
      return buf;
    }

    constexpr std::uint32_t *mask_at(SetBindingLayout &s, unsigned index) {
      return &s.combined_image_sampler_mask + index;
    }
    constexpr const std::uint32_t *mask_at(const SetBindingLayout &s, unsigned index) {
      return &s.combined_image_sampler_mask + index;
    }

  }  // namespace

  CombinedLayout merge_program_layout(const ShaderResourceLayout *const shaders[VULKAN_NUM_SHADER_STAGES], std::vector<std::string> &errors) {
    CombinedLayout c;
    std::memset(&c, 0, sizeof(c));
    if (shaders[0]) {
      c.input_mask = shaders[0]->input_mask;
    }
    if (shaders[4]) {
      c.output_mask = shaders[4]->output_mask;
    }

    for (unsigned i = 0; i < VULKAN_NUM_SHADER_STAGES; i++) {
      const ShaderResourceLayout *shader = shaders[i];
      if (!shader) {
        continue;
      }
      const std::uint32_t stage = 1u << i;
      for (unsigned s = 0; s < VULKAN_NUM_DESCRIPTOR_SETS; s++) {
        SetBindingLayout &combined = c.sets[s];
        const SetBindingLayout &own = shader->sets[s];
        // The eleven masks up to the float views; immutable samplers are not merged.
        for (unsigned m = 0; m <= 10; m++) {
          *mask_at(combined, m) |= *mask_at(own, m);
        }
        const std::uint32_t active = own.descriptor_type_mask();
        if (!active) {
          continue;
        }
        c.stages_for_sets[s] |= stage;
        for (unsigned b = 0; b < VULKAN_NUM_BINDINGS; b++) {
          if (!(active & (1u << b))) {
            continue;
          }
          c.stages_for_bindings[s][b] |= stage;
          std::uint8_t &cb = combined.array_size[b];
          const std::uint8_t sb = own.array_size[b];
          const std::uint8_t flag = (cb | sb) & 0x80;
          if ((cb & ARRAY_COUNT_MASK) != 0 && ((cb ^ sb) & ARRAY_COUNT_MASK) != 0) {
            errors.push_back("Mismatch between array sizes in different shaders.");
            cb = (cb & ARRAY_COUNT_MASK) | flag;
          }
          else {
            cb = (sb & ARRAY_COUNT_MASK) | flag;
          }
        }
      }
      if (shader->push_constant_size) {
        c.push_constant_range.stage_flags |= stage;
        c.push_constant_range.size = std::max(c.push_constant_range.size, shader->push_constant_size);
      }
      c.spec_constant_mask[i] = shader->spec_constant_mask;
      c.combined_spec_constant_mask |= shader->spec_constant_mask;
      c.bindless_descriptor_set_mask |= shader->bindless_set_mask;
    }

    for (unsigned s = 0; s < VULKAN_NUM_DESCRIPTOR_SETS; s++) {
      if (!c.stages_for_sets[s]) {
        continue;
      }
      c.descriptor_set_mask |= 1u << s;
      for (unsigned b = 0; b < VULKAN_NUM_BINDINGS; b++) {
        std::uint8_t &size_byte = c.sets[s].array_size[b];
        const unsigned n = size_byte & ARRAY_COUNT_MASK;
        if (n == UNSIZED_ARRAY) {
          for (unsigned k = 1; k < VULKAN_NUM_BINDINGS; k++) {
            if (c.stages_for_bindings[s][k]) {
              errors.push_back(layout_message("Using bindless for set = %u, but binding = %u has a descriptor attached to it.", s, k));
            }
          }
          c.stages_for_bindings[s][b] = ALL_STAGES;
        }
        else if (n == 0) {
          size_byte |= 1;
        }
        else {
          for (unsigned j = 1; j < n && b + j < VULKAN_NUM_BINDINGS; j++) {
            if (c.stages_for_bindings[s][b + j]) {
              errors.push_back(layout_message("Detected binding aliasing for (%u, %u). Binding array with %u elements starting at (%u, %u) overlaps.", s, b + j, n, s, b));
            }
          }
        }
      }
    }

    Util::WordHasher h;
    h.u32(c.push_constant_range.stage_flags);
    h.u32(c.push_constant_range.size);
    c.push_constant_layout_hash = h.get();
    return c;
  }

  std::uint64_t hash_combined_layout(const CombinedLayout &c) {
    Util::WordHasher h;
    for (const auto &set : c.sets) {
      h.data(&set, sizeof(set));
    }
    for (const auto &set : c.stages_for_bindings) {
      for (std::uint32_t stages : set) {
        h.u32(stages);
      }
    }
    h.u32(c.push_constant_range.stage_flags);
    h.u32(c.push_constant_range.size);
    for (std::uint32_t mask : c.spec_constant_mask) {
      h.u32(mask);
    }
    h.u32(c.input_mask);
    h.u32(c.output_mask);
    return h.get();
  }

  std::vector<VkDescriptorUpdateTemplateEntry> update_template_entries(const CombinedLayout &c, unsigned set) {
    std::vector<VkDescriptorUpdateTemplateEntry> entries;
    const SetBindingLayout &s = c.sets[set];
    struct kind_t {
      std::uint32_t mask;
      VkDescriptorType type;
      bool has_integer_view;
    };
    const kind_t kinds[] = {
      {s.uniform_buffer_mask, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, false},
      {s.storage_buffer_mask, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, false},
      {s.acceleration_structure_mask, VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR, false},
      {s.uniform_texel_buffer_mask, VK_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER, false},
      {s.storage_texel_buffer_mask, VK_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER, false},
      {s.combined_image_sampler_mask, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, true},
      {s.sampled_image_mask, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, true},
      {s.sampler_mask & ~s.immutable_sampler_mask, VK_DESCRIPTOR_TYPE_SAMPLER, false},
      {s.storage_image_mask, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, false},
      {s.input_attachment_mask, VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT, true},
    };
    for (const auto &kind : kinds) {
      for (unsigned b = 0; b < VULKAN_NUM_BINDINGS; b++) {
        if (!(kind.mask & (1u << b))) {
          continue;
        }
        const std::uint32_t n = array_count(s.array_size[b]);
        const bool integer_view = kind.has_integer_view && !(s.float_view_mask & (1u << b));
        for (std::uint32_t e = 0; e < n; e++) {
          VkDescriptorUpdateTemplateEntry entry {};
          entry.dstBinding = b;
          entry.dstArrayElement = e;
          entry.descriptorCount = 1;
          entry.descriptorType = kind.type;
          entry.offset = (b + e) * BINDING_SLOT_SIZE + (integer_view ? INTEGER_VIEW_OFFSET : 0);
          entry.stride = BINDING_SLOT_SIZE;
          entries.push_back(entry);
        }
      }
    }
    return entries;
  }

}  // namespace Vulkan
