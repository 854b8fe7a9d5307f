// Image views from their plan, and samplers.
#include "wavelet/image_views.h"

namespace Vulkan {

  namespace {

    VkImageView make_view(VkDevice device, const ObjectFunctions &fn, VkImage image, const ViewDesc &desc, VkSamplerYcbcrConversion ycbcr) {
      VkImageViewUsageCreateInfo usage {};
      usage.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_USAGE_CREATE_INFO;
      usage.usage = desc.usage;
      VkSamplerYcbcrConversionInfo conversion {};
      conversion.sType = VK_STRUCTURE_TYPE_SAMPLER_YCBCR_CONVERSION_INFO;
      conversion.conversion = ycbcr;
      VkImageViewASTCDecodeModeEXT astc {};
      astc.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_ASTC_DECODE_MODE_EXT;
      astc.decodeMode = desc.astc_decode_format;

      // The usage record goes at the head of the chain.
      const void *tail = nullptr;
      if (desc.astc_decode_format != VK_FORMAT_UNDEFINED) {
        astc.pNext = tail;
        tail = &astc;
      }
      if (ycbcr != VK_NULL_HANDLE) {
        conversion.pNext = tail;
        tail = &conversion;
      }
      usage.pNext = tail;

      VkImageViewCreateInfo info {};
      info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
      info.pNext = &usage;
      info.image = image;
      info.viewType = desc.view_type;
      info.format = desc.format;
      info.components = desc.swizzle;
      info.subresourceRange = desc.range;
      VkImageView view = VK_NULL_HANDLE;
      if (fn.vkCreateImageView(device, &info, nullptr, &view) != VK_SUCCESS) {
        return VK_NULL_HANDLE;
      }
      return view;
    }

  }  // namespace

  bool create_image_views(VkDevice device, const ObjectFunctions &fn, VkImage image, const ViewPlan &plan, VkSamplerYcbcrConversion ycbcr, ImageViewSet &set) {
    set = {};
    set.default_view_type = plan.default_view_type;
    bool ok = true;
    auto make = [&](const ViewDesc &desc, VkImageView &out) {
      if (ok) {
        out = make_view(device, fn, image, desc, ycbcr);
        ok = out != VK_NULL_HANDLE;
      }
    };
    if (plan.depth_view) make(*plan.depth_view, set.depth_view);
    if (plan.stencil_view) make(*plan.stencil_view, set.stencil_view);
    for (const ViewDesc &rt : plan.render_target_views) {
      make(rt, set.render_target_views.emplace_back());
    }
    make(plan.default_view, set.default_view);
    if (plan.unorm_view) make(*plan.unorm_view, set.unorm_view);
    if (plan.srgb_view) make(*plan.srgb_view, set.srgb_view);
    for (const ViewDesc &level : plan.per_level_views) {
      make(level, set.per_level_views.emplace_back());
    }
    if (!ok) {
      release_image_views(device, fn, set);
    }
    return ok;
  }

  void release_image_views(VkDevice device, const ObjectFunctions &fn, ImageViewSet &set) {
    auto drop = [&](VkImageView view) {
      if (view != VK_NULL_HANDLE) {
        fn.vkDestroyImageView(device, view, nullptr);
      }
    };
    drop(set.default_view);
    drop(set.depth_view);
    drop(set.stencil_view);
    drop(set.unorm_view);
    drop(set.srgb_view);
    for (VkImageView v : set.render_target_views) drop(v);
    for (VkImageView v : set.per_level_views) drop(v);
    set = {};
  }

  VkSampler create_vk_sampler(VkDevice device, const ObjectFunctions &fn, const SamplerCreateInfo &in) {
    VkSamplerCreateInfo info {};
    info.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    info.magFilter = in.mag_filter;
    info.minFilter = in.min_filter;
    info.mipmapMode = in.mipmap_mode;
    info.addressModeU = in.address_mode_u;
    info.addressModeV = in.address_mode_v;
    info.addressModeW = in.address_mode_w;
    info.mipLodBias = in.mip_lod_bias;
    info.anisotropyEnable = in.anisotropy_enable;
    info.maxAnisotropy = in.max_anisotropy;
    info.compareEnable = in.compare_enable;
    info.compareOp = in.compare_op;
    info.minLod = in.min_lod;
    info.maxLod = in.max_lod;
    info.borderColor = in.border_color;
    info.unnormalizedCoordinates = in.unnormalized_coordinates;
    VkSampler sampler = VK_NULL_HANDLE;
    if (fn.vkCreateSampler(device, &info, nullptr, &sampler) != VK_SUCCESS) {
      return VK_NULL_HANDLE;
    }
    return sampler;
  }

}  // namespace Vulkan
