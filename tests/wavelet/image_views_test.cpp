// Views made from their plan on real images, and samplers, on lavapipe
// under the validation layer.
#include "wavelet/image_views.h"

#include <gtest/gtest.h>

#include "object_fixture.h"
#include "support/skip.h"

namespace {

  using wavelet_objects_test::lavapipe_device_t;

  class wavelet_image_views: public testing::Test {
  protected:
    void SetUp() override {
      WAVELET_REQUIRE_VULKAN();
      ASSERT_EQ(gpu.open(), "");
    }

    void TearDown() override {
      gpu.close();
      EXPECT_EQ(gpu.validation_messages(), "");
    }

    VkImageCreateInfo image_info(VkFormat format, std::uint32_t layers, std::uint32_t levels, VkImageUsageFlags usage, VkImageCreateFlags flags = 0) {
      VkImageCreateInfo info {};
      info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
      info.flags = flags;
      info.imageType = VK_IMAGE_TYPE_2D;
      info.format = format;
      info.extent = {16, 16, 1};
      info.mipLevels = levels;
      info.arrayLayers = layers;
      info.samples = VK_SAMPLE_COUNT_1_BIT;
      info.tiling = VK_IMAGE_TILING_OPTIMAL;
      info.usage = usage;
      info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
      return info;
    }

    Vulkan::ViewedImage viewed(const VkImageCreateInfo &info) {
      Vulkan::ViewedImage v;
      v.type = info.imageType;
      v.format = info.format;
      v.levels = info.mipLevels;
      v.layers = info.arrayLayers;
      v.usage = info.usage;
      v.flags = info.flags;
      return v;
    }

    Vulkan::DeviceViewCaps caps_for(VkFormat format) {
      VkFormatProperties props {};
      gpu.vkGetPhysicalDeviceFormatProperties(gpu.gpu, format, &props);
      Vulkan::DeviceViewCaps caps;
      caps.format_has_storage = props.optimalTilingFeatures & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT;
      return caps;
    }

    lavapipe_device_t gpu;
  };

}  // namespace

TEST_F(wavelet_image_views, layered_attachment_with_per_level_views) {
  const auto info = image_info(VK_FORMAT_R8G8B8A8_UNORM, 4, 3,
    VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
  lavapipe_device_t::image_t image;
  ASSERT_TRUE(gpu.make_image(info, image));
  std::string error;
  Vulkan::ViewRequest request;
  request.per_level = true;
  const auto plan = Vulkan::plan_default_views(viewed(info), request, caps_for(info.format), error);
  ASSERT_TRUE(plan) << error;
  Vulkan::ImageViewSet set;
  ASSERT_TRUE(Vulkan::create_image_views(gpu.device, gpu.functions, image.image, *plan, VK_NULL_HANDLE, set));
  EXPECT_EQ(set.default_view_type, VK_IMAGE_VIEW_TYPE_2D_ARRAY);
  EXPECT_NE(set.default_view, VK_NULL_HANDLE);
  ASSERT_EQ(set.render_target_views.size(), 4u);
  ASSERT_EQ(set.per_level_views.size(), 3u);
  for (VkImageView v : set.render_target_views) {
    EXPECT_NE(v, VK_NULL_HANDLE);
  }
  EXPECT_EQ(set.depth_view, VK_NULL_HANDLE);
  Vulkan::release_image_views(gpu.device, gpu.functions, set);
  EXPECT_EQ(set.default_view, VK_NULL_HANDLE);
  gpu.drop_image(image);
}

TEST_F(wavelet_image_views, mutable_srgb_gets_unorm_and_srgb_views) {
  // The format list names both views' formats, as image creation chains it.
  const VkFormat formats[2] = {VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_R8G8B8A8_SRGB};
  VkImageFormatListCreateInfo list {};
  list.sType = VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO;
  list.viewFormatCount = 2;
  list.pViewFormats = formats;
  auto info = image_info(VK_FORMAT_R8G8B8A8_UNORM, 1, 1, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT, VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT);
  info.pNext = &list;
  lavapipe_device_t::image_t image;
  ASSERT_TRUE(gpu.make_image(info, image));
  std::string error;
  Vulkan::ViewRequest request;
  request.unorm_srgb = true;
  request.unorm_format = formats[0];
  request.srgb_format = formats[1];
  const auto plan = Vulkan::plan_default_views(viewed(info), request, caps_for(info.format), error);
  ASSERT_TRUE(plan) << error;
  EXPECT_EQ(plan->srgb_view->usage & VK_IMAGE_USAGE_STORAGE_BIT, 0u);
  Vulkan::ImageViewSet set;
  ASSERT_TRUE(Vulkan::create_image_views(gpu.device, gpu.functions, image.image, *plan, VK_NULL_HANDLE, set));
  EXPECT_NE(set.unorm_view, VK_NULL_HANDLE);
  EXPECT_NE(set.srgb_view, VK_NULL_HANDLE);
  Vulkan::release_image_views(gpu.device, gpu.functions, set);
  gpu.drop_image(image);
}

TEST_F(wavelet_image_views, depth_stencil_gets_aspect_views) {
  VkFormat format = VK_FORMAT_UNDEFINED;
  for (VkFormat f : {VK_FORMAT_D32_SFLOAT_S8_UINT, VK_FORMAT_D24_UNORM_S8_UINT, VK_FORMAT_D16_UNORM_S8_UINT}) {
    VkFormatProperties props {};
    gpu.vkGetPhysicalDeviceFormatProperties(gpu.gpu, f, &props);
    const VkFormatFeatureFlags wanted = VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT;
    if ((props.optimalTilingFeatures & wanted) == wanted) {
      format = f;
      break;
    }
  }
  if (format == VK_FORMAT_UNDEFINED) {
    QM_SKIP_MACHINE() << "no sampled depth-stencil format on this device";
  }
  const auto info = image_info(format, 1, 1, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);
  lavapipe_device_t::image_t image;
  ASSERT_TRUE(gpu.make_image(info, image));
  std::string error;
  const auto plan = Vulkan::plan_default_views(viewed(info), {}, caps_for(format), error);
  ASSERT_TRUE(plan) << error;
  Vulkan::ImageViewSet set;
  ASSERT_TRUE(Vulkan::create_image_views(gpu.device, gpu.functions, image.image, *plan, VK_NULL_HANDLE, set));
  EXPECT_NE(set.depth_view, VK_NULL_HANDLE);
  EXPECT_NE(set.stencil_view, VK_NULL_HANDLE);
  EXPECT_NE(set.default_view, VK_NULL_HANDLE);
  EXPECT_TRUE(set.render_target_views.empty());
  Vulkan::release_image_views(gpu.device, gpu.functions, set);
  gpu.drop_image(image);
}

TEST_F(wavelet_image_views, a_refused_view_leaves_nothing_behind) {
  const auto info = image_info(VK_FORMAT_R8G8B8A8_UNORM, 2, 1, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
  lavapipe_device_t::image_t image;
  ASSERT_TRUE(gpu.make_image(info, image));
  std::string error;
  auto plan = Vulkan::plan_default_views(viewed(info), {}, caps_for(info.format), error);
  ASSERT_TRUE(plan);
  // A driver that refuses the default view: the render-target views made
  // before it are released.
  Vulkan::ObjectFunctions refusing = gpu.functions;
  static PFN_vkCreateImageView real_create;
  static int calls;
  real_create = gpu.functions.vkCreateImageView;
  calls = 0;
  refusing.vkCreateImageView = [](VkDevice d, const VkImageViewCreateInfo *i, const VkAllocationCallbacks *a, VkImageView *v) -> VkResult {
    if (++calls == 3) {
      return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    return real_create(d, i, a, v);
  };
  Vulkan::ImageViewSet set;
  EXPECT_FALSE(Vulkan::create_image_views(gpu.device, refusing, image.image, *plan, VK_NULL_HANDLE, set));
  EXPECT_EQ(calls, 3);
  EXPECT_TRUE(set.render_target_views.empty());
  EXPECT_EQ(set.default_view, VK_NULL_HANDLE);
  gpu.drop_image(image);
  // Any view left alive would be reported by the layer at device destruction.
}

TEST_F(wavelet_image_views, samplers_from_their_create_info) {
  Vulkan::SamplerCreateInfo info;
  info.mag_filter = VK_FILTER_LINEAR;
  info.min_filter = VK_FILTER_LINEAR;
  info.address_mode_u = info.address_mode_v = info.address_mode_w = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  info.max_lod = 16.0f;
  VkSampler sampler = Vulkan::create_vk_sampler(gpu.device, gpu.functions, info);
  ASSERT_NE(sampler, VK_NULL_HANDLE);
  gpu.functions.vkDestroySampler(gpu.device, sampler, nullptr);
}
