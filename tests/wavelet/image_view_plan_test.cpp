// Which views an image or a view gets, and the view type rule.
#include "wavelet/image_view_plan.h"

#include <gtest/gtest.h>

TEST(wavelet_image_view_plan, view_type_rule) {
  struct case_t {
    VkImageType type;
    VkImageCreateFlags flags;
    std::uint32_t layers;
    bool force_array;
    VkImageViewType expected;
  };
  const VkImageCreateFlags cube = VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
  const case_t cases[] = {
    {VK_IMAGE_TYPE_2D, cube, 6, false, VK_IMAGE_VIEW_TYPE_CUBE},
    {VK_IMAGE_TYPE_2D, cube, 12, false, VK_IMAGE_VIEW_TYPE_CUBE_ARRAY},
    {VK_IMAGE_TYPE_2D, cube, 6, true, VK_IMAGE_VIEW_TYPE_CUBE_ARRAY},
    {VK_IMAGE_TYPE_2D, cube, 4, false, VK_IMAGE_VIEW_TYPE_2D_ARRAY},
    {VK_IMAGE_TYPE_2D, 0, 1, false, VK_IMAGE_VIEW_TYPE_2D},
    {VK_IMAGE_TYPE_2D, 0, 1, true, VK_IMAGE_VIEW_TYPE_2D_ARRAY},
    {VK_IMAGE_TYPE_3D, 0, 1, true, VK_IMAGE_VIEW_TYPE_3D},
    {VK_IMAGE_TYPE_1D, 0, 1, false, VK_IMAGE_VIEW_TYPE_1D},
    {VK_IMAGE_TYPE_1D, 0, 3, false, VK_IMAGE_VIEW_TYPE_1D_ARRAY},
    {VK_IMAGE_TYPE_MAX_ENUM, 0, 1, false, VK_IMAGE_VIEW_TYPE_MAX_ENUM},
  };
  for (const auto &tc : cases) {
    EXPECT_EQ(Vulkan::image_view_type(tc.type, tc.flags, tc.layers, tc.force_array), tc.expected) << tc.layers << " " << tc.force_array;
  }
}

TEST(wavelet_image_view_plan, depth_stencil_render_targets_and_usage) {
  std::string error;
  Vulkan::ViewedImage ds;
  ds.format = VK_FORMAT_D24_UNORM_S8_UINT;
  ds.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
  auto plan = Vulkan::plan_default_views(ds, {}, {}, error);
  ASSERT_TRUE(plan);
  ASSERT_TRUE(plan->depth_view);
  ASSERT_TRUE(plan->stencil_view);
  EXPECT_EQ(plan->depth_view->range.aspectMask, VK_IMAGE_ASPECT_DEPTH_BIT);
  EXPECT_EQ(plan->stencil_view->range.aspectMask, VK_IMAGE_ASPECT_STENCIL_BIT);
  EXPECT_EQ(plan->depth_view->usage, VK_IMAGE_USAGE_SAMPLED_BIT);
  EXPECT_TRUE(plan->render_target_views.empty());  // one level, one layer

  Vulkan::ViewedImage color;
  color.format = VK_FORMAT_R8G8B8A8_UNORM;
  color.layers = 4;
  color.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  plan = Vulkan::plan_default_views(color, {}, {}, error);
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->depth_view);
  EXPECT_EQ(plan->default_view.view_type, VK_IMAGE_VIEW_TYPE_2D_ARRAY);
  EXPECT_EQ(plan->default_view.usage, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
  ASSERT_EQ(plan->render_target_views.size(), 4u);
  for (std::uint32_t i = 0; i < 4; i++) {
    EXPECT_EQ(plan->render_target_views[i].range.baseArrayLayer, i);
    EXPECT_EQ(plan->render_target_views[i].range.layerCount, 1u);
    EXPECT_EQ(plan->render_target_views[i].view_type, VK_IMAGE_VIEW_TYPE_2D);
    EXPECT_EQ(plan->render_target_views[i].usage, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
  }

  // Only transfer usage: no views, with the message.
  Vulkan::ViewedImage transfer;
  transfer.format = VK_FORMAT_R8G8B8A8_UNORM;
  transfer.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  EXPECT_FALSE(Vulkan::plan_default_views(transfer, {}, {}, error));
  EXPECT_EQ(error, "Cannot create image view unless certain usage flags are present.");
}

TEST(wavelet_image_view_plan, storage_srgb_per_level_and_astc) {
  std::string error;
  Vulkan::ViewedImage img;
  img.format = VK_FORMAT_B8G8R8A8_UNORM;
  img.levels = 3;
  img.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
  Vulkan::ViewRequest req;
  req.unorm_srgb = true;
  req.unorm_format = VK_FORMAT_B8G8R8A8_UNORM;
  req.srgb_format = VK_FORMAT_B8G8R8A8_SRGB;
  req.per_level = true;
  Vulkan::DeviceViewCaps caps;
  caps.format_has_storage = false;
  const auto plan = Vulkan::plan_default_views(img, req, caps, error);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->default_view.usage, VK_IMAGE_USAGE_SAMPLED_BIT);
  EXPECT_EQ(plan->unorm_view->usage, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT);
  EXPECT_EQ(plan->srgb_view->usage, VK_IMAGE_USAGE_SAMPLED_BIT);
  EXPECT_EQ(plan->srgb_view->format, VK_FORMAT_B8G8R8A8_SRGB);
  ASSERT_EQ(plan->per_level_views.size(), 3u);
  EXPECT_EQ(plan->per_level_views[2].range.baseMipLevel, 2u);
  EXPECT_EQ(plan->per_level_views[2].range.levelCount, 1u);

  Vulkan::ViewedImage astc;
  astc.format = VK_FORMAT_ASTC_4x4_UNORM_BLOCK;
  astc.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
  caps = {};
  caps.astc_decode = true;
  EXPECT_EQ(Vulkan::plan_default_views(astc, {}, caps, error)->default_view.astc_decode_format, VK_FORMAT_R8G8B8A8_UNORM);
  astc.format = VK_FORMAT_ASTC_4x4_SRGB_BLOCK;
  EXPECT_EQ(Vulkan::plan_default_views(astc, {}, caps, error)->default_view.astc_decode_format, VK_FORMAT_UNDEFINED);
  caps.astc_decode = false;
  astc.format = VK_FORMAT_ASTC_4x4_UNORM_BLOCK;
  EXPECT_EQ(Vulkan::plan_default_views(astc, {}, caps, error)->default_view.astc_decode_format, VK_FORMAT_UNDEFINED);
}

TEST(wavelet_image_view_plan, create_info_defaults_resolve_against_the_image) {
  Vulkan::ViewedImage img;
  img.format = VK_FORMAT_R16G16B16A16_SFLOAT;
  img.levels = 5;
  img.layers = 3;
  Vulkan::ImageViewCreateInfo info;
  info.base_level = 2;
  info.base_layer = 1;
  const auto d = Vulkan::resolve_image_view(img, info);
  EXPECT_EQ(d.range.levelCount, 3u);
  EXPECT_EQ(d.range.layerCount, 2u);
  EXPECT_EQ(d.format, VK_FORMAT_R16G16B16A16_SFLOAT);
  EXPECT_EQ(d.range.aspectMask, VK_IMAGE_ASPECT_COLOR_BIT);
  EXPECT_EQ(d.view_type, VK_IMAGE_VIEW_TYPE_2D_ARRAY);
  info.layers = 1;
  EXPECT_EQ(Vulkan::resolve_image_view(img, info).view_type, VK_IMAGE_VIEW_TYPE_2D);
  info.misc = Vulkan::VIEW_MISC_FORCE_ARRAY_BIT;
  EXPECT_EQ(Vulkan::resolve_image_view(img, info).view_type, VK_IMAGE_VIEW_TYPE_2D_ARRAY);
}
