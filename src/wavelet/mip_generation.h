// Recording the mip chain of an image from its level 0: barriers and linear
// blits in the order plan_mip_generation gives, each level half the one
// before and never below 1.
#pragma once

#include <vulkan/vulkan_core.h>

#include <cstdint>

#include "wavelet/object_functions.h"

namespace Vulkan {

  struct MipGeneration {
    VkImage image = VK_NULL_HANDLE;
    VkExtent3D extent {1, 1, 1};
    std::uint32_t levels = 1;
    std::uint32_t layers = 1;
    VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT;
    // A General image stays in the general layout throughout.
    bool general = false;
    // Level 0 was written in the general layout (host image copy).
    bool level0_general = false;
    VkImageLayout final_layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    // The graphics queue reads the result: the last barrier makes it visible.
    bool graphics_consumer = false;
  };

  // Records into cmd (synchronisation 2).
  void record_mip_generation(VkCommandBuffer cmd, const ObjectFunctions &fn, const MipGeneration &mips);

}  // namespace Vulkan
