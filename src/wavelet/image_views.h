// Making the VkImageViews an image or a view needs (planned by
// plan_default_views), and samplers from their create info.
#pragma once

#include <vulkan/vulkan_core.h>

#include <vector>

#include "wavelet/image_view_plan.h"
#include "wavelet/object_functions.h"

namespace Vulkan {

  struct ImageViewSet {
    VkImageView default_view = VK_NULL_HANDLE;
    VkImageView depth_view = VK_NULL_HANDLE;
    VkImageView stencil_view = VK_NULL_HANDLE;
    VkImageView unorm_view = VK_NULL_HANDLE;
    VkImageView srgb_view = VK_NULL_HANDLE;
    VkImageViewType default_view_type = VK_IMAGE_VIEW_TYPE_MAX_ENUM;
    std::vector<VkImageView> render_target_views;
    std::vector<VkImageView> per_level_views;
  };

  // Every view of the plan on image, each with its usage chained (and the
  // Y'CbCr conversion when one is given). False when one cannot be made:
  // the views made so far are released and set is left empty.
  bool create_image_views(VkDevice device, const ObjectFunctions &fn, VkImage image, const ViewPlan &plan, VkSamplerYcbcrConversion ycbcr, ImageViewSet &set);

  // Destroys every view of the set that exists and empties it.
  void release_image_views(VkDevice device, const ObjectFunctions &fn, ImageViewSet &set);

  struct SamplerCreateInfo {
    VkFilter mag_filter = VK_FILTER_NEAREST;
    VkFilter min_filter = VK_FILTER_NEAREST;
    VkSamplerMipmapMode mipmap_mode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    VkSamplerAddressMode address_mode_u = VK_SAMPLER_ADDRESS_MODE_REPEAT;
    VkSamplerAddressMode address_mode_v = VK_SAMPLER_ADDRESS_MODE_REPEAT;
    VkSamplerAddressMode address_mode_w = VK_SAMPLER_ADDRESS_MODE_REPEAT;
    float mip_lod_bias = 0.0f;
    VkBool32 anisotropy_enable = VK_FALSE;
    float max_anisotropy = 1.0f;
    VkBool32 compare_enable = VK_FALSE;
    VkCompareOp compare_op = VK_COMPARE_OP_NEVER;
    float min_lod = 0.0f;
    float max_lod = 0.0f;
    VkBorderColor border_color = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
    VkBool32 unnormalized_coordinates = VK_FALSE;
  };

  // Null when the driver makes none (no message).
  VkSampler create_vk_sampler(VkDevice device, const ObjectFunctions &fn, const SamplerCreateInfo &info);

}  // namespace Vulkan
