// Planning of image views.
#include "wavelet/image_view_plan.h"

#include "wavelet/image_format.h"

namespace Vulkan {

  namespace {

    constexpr VkImageUsageFlags view_usage_bits = 0xFC;
    constexpr VkImageUsageFlags view_usage_bits_planar = 0xFCFC;  // keeps the video usages

    bool is_astc_unorm(std::uint32_t f) {
      return f >= 157 && f <= 184 && (f - 157) % 2 == 0;
    }

    bool is_astc_float(std::uint32_t f) {
      return f >= 1000066000 && f <= 1000066013;
    }

  }  // namespace

  VkImageViewType image_view_type(VkImageType type, VkImageCreateFlags flags, std::uint32_t layers, bool force_array) {
    switch (type) {
      case VK_IMAGE_TYPE_2D:
        if ((flags & VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT) && layers % 6 == 0) {
          return (layers > 6 || force_array) ? VK_IMAGE_VIEW_TYPE_CUBE_ARRAY : VK_IMAGE_VIEW_TYPE_CUBE;
        }
        return (layers > 1 || force_array) ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
      case VK_IMAGE_TYPE_3D:
        return VK_IMAGE_VIEW_TYPE_3D;
      case VK_IMAGE_TYPE_1D:
        return (layers > 1 || force_array) ? VK_IMAGE_VIEW_TYPE_1D_ARRAY : VK_IMAGE_VIEW_TYPE_1D;
      default:
        return VK_IMAGE_VIEW_TYPE_MAX_ENUM;
    }
  }

  std::optional<ViewPlan> plan_default_views(const ViewedImage &image, const ViewRequest &request, const DeviceViewCaps &caps, std::string &error) {
    if (!(image.usage & 0xFCBC)) {
      error = "Cannot create image view unless certain usage flags are present.";
      return std::nullopt;
    }
    ViewPlan plan;
    ViewDesc base;
    if (request.base) {
      base = *request.base;
    }
    else {
      plan.default_view_type = image_view_type(image.type, image.flags, image.layers, image.force_array);
      base.view_type = plan.default_view_type;
      base.format = image.format;
      base.swizzle = image.swizzle;
      base.range = {format_to_aspect_mask(image.format), 0, image.levels, 0, image.layers};
    }

    const bool planar = format_plane_count(image.format) > 1;
    VkImageUsageFlags usage = image.usage & (planar ? view_usage_bits_planar : view_usage_bits);
    if ((usage & VK_IMAGE_USAGE_STORAGE_BIT) && !caps.format_has_storage) {
      usage &= ~VkImageUsageFlags(VK_IMAGE_USAGE_STORAGE_BIT);
    }

    if (!planar && caps.astc_decode) {
      const auto f = static_cast<std::uint32_t>(base.format);
      if (is_astc_float(f)) {
        base.astc_decode_format = caps.astc_decode_shared_exponent ? VK_FORMAT_E5B9G9R9_UFLOAT_PACK32 : VK_FORMAT_R16G16B16A16_SFLOAT;
      }
      else if (is_astc_unorm(f)) {
        base.astc_decode_format = VK_FORMAT_R8G8B8A8_UNORM;
      }
    }

    const VkImageViewType vt = base.view_type;
    const bool cube_or_3d = vt == VK_IMAGE_VIEW_TYPE_CUBE || vt == VK_IMAGE_VIEW_TYPE_CUBE_ARRAY || vt == VK_IMAGE_VIEW_TYPE_3D;
    const VkImageUsageFlags read_usage = usage & (VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_INPUT_ATTACHMENT_BIT);
    if (!cube_or_3d && base.range.aspectMask == (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT) && read_usage) {
      ViewDesc depth = base, stencil = base;
      depth.range.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
      stencil.range.aspectMask = VK_IMAGE_ASPECT_STENCIL_BIT;
      depth.usage = stencil.usage = read_usage;
      plan.depth_view = depth;
      plan.stencil_view = stencil;
    }

    const VkImageUsageFlags attachment = usage & (VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);
    if (vt != VK_IMAGE_VIEW_TYPE_3D && attachment && (base.range.levelCount > 1 || base.range.layerCount > 1)) {
      for (std::uint32_t layer = 0; layer < base.range.layerCount; layer++) {
        ViewDesc rt = base;
        rt.view_type = VK_IMAGE_VIEW_TYPE_2D;
        rt.range.baseArrayLayer = base.range.baseArrayLayer + layer;
        rt.range.layerCount = 1;
        rt.range.levelCount = 1;
        rt.usage = attachment;
        plan.render_target_views.push_back(rt);
      }
    }

    plan.default_view = base;
    plan.default_view.usage = usage;

    if (request.unorm_srgb) {
      ViewDesc unorm = base, srgb = base;
      unorm.format = request.unorm_format;
      unorm.usage = usage | (image.usage & VK_IMAGE_USAGE_STORAGE_BIT);
      srgb.format = request.srgb_format;
      srgb.usage = usage & ~VkImageUsageFlags(VK_IMAGE_USAGE_STORAGE_BIT);
      plan.unorm_view = unorm;
      plan.srgb_view = srgb;
    }

    if (request.per_level && base.range.levelCount > 1) {
      for (std::uint32_t level = 0; level < base.range.levelCount; level++) {
        ViewDesc lv = base;
        lv.range.baseMipLevel = base.range.baseMipLevel + level;
        lv.range.levelCount = 1;
        lv.usage = usage & (VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT);
        plan.per_level_views.push_back(lv);
      }
    }
    return plan;
  }

  ViewDesc resolve_image_view(const ViewedImage &image, const ImageViewCreateInfo &info) {
    ViewDesc d;
    d.format = info.format ? info.format : image.format;
    d.swizzle = info.swizzle;
    d.range.aspectMask = info.aspect ? info.aspect : format_to_aspect_mask(d.format);
    d.range.baseMipLevel = info.base_level;
    d.range.levelCount = info.levels == VK_REMAINING_MIP_LEVELS ? image.levels - info.base_level : info.levels;
    d.range.baseArrayLayer = info.base_layer;
    d.range.layerCount = info.layers == VK_REMAINING_ARRAY_LAYERS ? image.layers - info.base_layer : info.layers;
    d.view_type = info.view_type == VIEW_TYPE_UNCHOSEN
                    ? image_view_type(image.type, image.flags, d.range.layerCount, info.misc & VIEW_MISC_FORCE_ARRAY_BIT)
                    : static_cast<VkImageViewType>(info.view_type);
    return d;
  }

}  // namespace Vulkan
