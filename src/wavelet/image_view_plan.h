// Which VkImageViews an image or a view needs, each with its own usage:
// the default view, depth-only and stencil-only views, one render-target
// view per layer, unorm and srgb views of mutable-sRGB images and one view
// per mip level on request. The device makes them in this order.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Vulkan {

  class Image;

  constexpr std::uint32_t VIEW_TYPE_UNCHOSEN = 0x7fffffff;
  constexpr std::uint32_t VIEW_MISC_FORCE_ARRAY_BIT = 0x1;

  // The view type rule; VK_IMAGE_VIEW_TYPE_MAX_ENUM for an image type
  // without one.
  VkImageViewType image_view_type(VkImageType type, VkImageCreateFlags flags, std::uint32_t layers, bool force_array);

  // What an image looks like to the view planner.
  struct ViewedImage {
    VkImageType type = VK_IMAGE_TYPE_2D;
    VkFormat format = VK_FORMAT_UNDEFINED;
    std::uint32_t levels = 1;
    std::uint32_t layers = 1;
    VkImageUsageFlags usage = 0;
    VkImageCreateFlags flags = 0;
    bool force_array = false;
    VkComponentMapping swizzle {};
  };

  // The parts of a Vulkan view create info the planner fills.
  struct ViewDesc {
    VkImageViewType view_type = VK_IMAGE_VIEW_TYPE_2D;
    VkFormat format = VK_FORMAT_UNDEFINED;
    VkComponentMapping swizzle {};
    VkImageSubresourceRange range {};
    VkImageUsageFlags usage = 0;
    VkFormat astc_decode_format = VK_FORMAT_UNDEFINED;  // none
  };

  struct DeviceViewCaps {
    bool format_has_storage = true;  // optimal tiling, of the image's format
    bool astc_decode = false;
    bool astc_decode_shared_exponent = false;
  };

  struct ViewPlan {
    VkImageViewType default_view_type = VK_IMAGE_VIEW_TYPE_MAX_ENUM;
    ViewDesc default_view;
    std::optional<ViewDesc> depth_view, stencil_view, unorm_view, srgb_view;
    std::vector<ViewDesc> render_target_views;
    std::vector<ViewDesc> per_level_views;
  };

  struct ViewRequest {
    const ViewDesc *base = nullptr;  // a view of Device::create_image_view; null = the whole image
    bool unorm_srgb = false;
    VkFormat unorm_format = VK_FORMAT_UNDEFINED;
    VkFormat srgb_format = VK_FORMAT_UNDEFINED;
    bool per_level = false;
  };

  // Empty optional with the reason in error when no views can be made
  // (only the usage check has a message).
  std::optional<ViewPlan> plan_default_views(const ViewedImage &image, const ViewRequest &request, const DeviceViewCaps &caps, std::string &error);

  // Device::create_image_view's defaults: format 0, aspect 0, all-ones
  // levels and layers, and the unchosen view type resolved against the image.
  struct ImageViewCreateInfo {
    Image *image = nullptr;  // Device::create_image_view: the image viewed
    VkFormat format = VK_FORMAT_UNDEFINED;
    std::uint32_t base_level = 0;
    std::uint32_t levels = VK_REMAINING_MIP_LEVELS;
    std::uint32_t base_layer = 0;
    std::uint32_t layers = VK_REMAINING_ARRAY_LAYERS;
    std::uint32_t view_type = VIEW_TYPE_UNCHOSEN;
    std::uint32_t misc = 0;
    VkComponentMapping swizzle {};
    VkImageAspectFlags aspect = 0;
  };
  ViewDesc resolve_image_view(const ViewedImage &image, const ImageViewCreateInfo &info);

}  // namespace Vulkan
