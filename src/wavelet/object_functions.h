// The device entry points that shaders, programs, layouts, descriptor sets,
// pipelines, image views and samplers are made and destroyed with, looked
// up once per device.
#pragma once

#include <vulkan/vulkan_core.h>

#define VANTILE_OBJECT_FUNCTIONS(X) \
  X(vkCreateShaderModule) \
  X(vkDestroyShaderModule) \
  X(vkCreatePipelineLayout) \
  X(vkDestroyPipelineLayout) \
  X(vkCreateDescriptorSetLayout) \
  X(vkDestroyDescriptorSetLayout) \
  X(vkCreateDescriptorUpdateTemplate) \
  X(vkDestroyDescriptorUpdateTemplate) \
  X(vkCreateDescriptorPool) \
  X(vkDestroyDescriptorPool) \
  X(vkAllocateDescriptorSets) \
  X(vkCreateComputePipelines) \
  X(vkDestroyPipeline) \
  X(vkCreateImageView) \
  X(vkDestroyImageView) \
  X(vkCreateSampler) \
  X(vkDestroySampler) \
  X(vkCmdPipelineBarrier2) \
  X(vkCmdBlitImage)

namespace Vulkan {

  struct ObjectFunctions {
#define VANTILE_OBJECT_ENTRY(name) PFN_##name name = nullptr;
    VANTILE_OBJECT_FUNCTIONS(VANTILE_OBJECT_ENTRY)
#undef VANTILE_OBJECT_ENTRY

    // Fills every entry through the device's lookup; false when one is missing.
    bool load(VkDevice device, PFN_vkGetDeviceProcAddr gdpa);
  };

}  // namespace Vulkan
