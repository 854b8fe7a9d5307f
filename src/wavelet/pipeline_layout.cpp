// Pipeline layouts: one per distinct combined layout, with a set
// allocator per set and an update template per used set.
#include "wavelet/object_caches.h"

#include "wavelet/vantile_log.h"

namespace Vulkan {

  PipelineLayout *ObjectCaches::bake_program_layout(Program &program) {
    const ShaderResourceLayout *layouts[VULKAN_NUM_SHADER_STAGES] = {};
    for (unsigned i = 0; i < VULKAN_NUM_SHADER_STAGES; i++) {
      if (Shader *shader = program.get_shader(i)) {
        layouts[i] = &shader->get_layout();
      }
    }
    std::vector<std::string> problems;
    const CombinedLayout combined = merge_program_layout(layouts, problems);
    for (const auto &text : problems) {
      Util::log_error("%s", text.c_str());
    }
    const std::uint64_t hash = hash_combined_layout(combined);

    // The caller's read hold of the promotion lock is still in place.
    PipelineLayout *layout = pipeline_layout_cache.find(hash);
    if (!layout) {
      layout = pipeline_layout_cache.allocate(*this, combined);
      if (!layout) {
        return nullptr;
      }
      if (!layout->complete()) {
        pipeline_layout_cache.free(layout);
        return nullptr;
      }
      layout = pipeline_layout_cache.insert(hash, layout);
    }
    program.set_pipeline_layout(layout);
    return layout;
  }

  PipelineLayout::PipelineLayout(ObjectCaches &owner, const CombinedLayout &combined): caches(owner), resource_layout(combined) {
    VkDescriptorSetLayout set_layouts[VULKAN_NUM_DESCRIPTOR_SETS] = {};
    unsigned set_count = 0;
    bool usable = true;
    for (unsigned s = 0; s < VULKAN_NUM_DESCRIPTOR_SETS; s++) {
      set_allocators[s] = caches.get_descriptor_set_allocator(combined.sets[s], combined.stages_for_bindings[s]);
      if (!set_allocators[s]) {
        all_allocators = false;
        return;
      }
      set_layouts[s] = set_allocators[s]->get_layout();
      if (combined.descriptor_set_mask & (1u << s)) {
        if (set_allocators[s]->get_push_layout() != VK_NULL_HANDLE) {
          push_set_index = s;
        }
        set_count = s + 1;
      }
    }
    if (push_set_index != 0xffffffffu) {
      set_layouts[push_set_index] = set_allocators[push_set_index]->get_push_layout();
    }
    for (unsigned s = 0; s < set_count; s++) {
      // A set whose layout was refused (bindless without descriptor
      // indexing) cannot be part of a valid pipeline layout.
      usable = usable && set_layouts[s] != VK_NULL_HANDLE;
    }

    VkPushConstantRange push {combined.push_constant_range.stage_flags, 0, combined.push_constant_range.size};
    VkPipelineLayoutCreateInfo info {};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    info.setLayoutCount = set_count;
    info.pSetLayouts = set_count ? set_layouts : nullptr;
    if (push.stageFlags) {
      info.pushConstantRangeCount = 1;
      info.pPushConstantRanges = &push;
    }
    if (!usable || caches.fn().vkCreatePipelineLayout(caches.get_device(), &info, nullptr, &layout) != VK_SUCCESS) {
      layout = VK_NULL_HANDLE;
      Util::log_error("Failed to create pipeline layout.");
      return;
    }

    for (unsigned s = 0; s < VULKAN_NUM_DESCRIPTOR_SETS; s++) {
      if (!(combined.descriptor_set_mask & (1u << s)) || (combined.bindless_descriptor_set_mask & (1u << s))) {
        continue;
      }
      const auto entries = update_template_entries(combined, s);
      const bool push_set = s == push_set_index;
      VkDescriptorUpdateTemplateCreateInfo t {};
      t.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_UPDATE_TEMPLATE_CREATE_INFO;
      t.descriptorUpdateEntryCount = static_cast<std::uint32_t>(entries.size());
      t.pDescriptorUpdateEntries = entries.data();
      t.templateType = push_set ? VK_DESCRIPTOR_UPDATE_TEMPLATE_TYPE_PUSH_DESCRIPTORS_KHR : VK_DESCRIPTOR_UPDATE_TEMPLATE_TYPE_DESCRIPTOR_SET;
      t.descriptorSetLayout = push_set ? set_allocators[s]->get_push_layout() : set_allocators[s]->get_layout();
      t.pipelineBindPoint = (combined.stages_for_sets[s] & VK_SHADER_STAGE_COMPUTE_BIT) ? VK_PIPELINE_BIND_POINT_COMPUTE : VK_PIPELINE_BIND_POINT_GRAPHICS;
      t.pipelineLayout = layout;
      t.set = s;
      if (caches.fn().vkCreateDescriptorUpdateTemplate(caches.get_device(), &t, nullptr, &update_templates[s]) != VK_SUCCESS) {
        update_templates[s] = VK_NULL_HANDLE;
        Util::log_error("Failed to create descriptor update template.");
      }
    }
  }

  PipelineLayout::~PipelineLayout() {
    if (layout != VK_NULL_HANDLE) {
      caches.fn().vkDestroyPipelineLayout(caches.get_device(), layout, nullptr);
    }
    for (VkDescriptorUpdateTemplate t : update_templates) {
      if (t != VK_NULL_HANDLE) {
        caches.fn().vkDestroyDescriptorUpdateTemplate(caches.get_device(), t, nullptr);
      }
    }
  }

}  // namespace Vulkan
