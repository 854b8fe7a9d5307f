// Device-independent decisions of image creation and the format facts
// behind them.
#include "wavelet/image_format.h"
#include "wavelet/image_plan.h"

#include <gtest/gtest.h>

TEST(wavelet_image_format, aspects_blocks_and_planes) {
  EXPECT_EQ(Vulkan::format_to_aspect_mask(VK_FORMAT_UNDEFINED), 0u);
  EXPECT_EQ(Vulkan::format_to_aspect_mask(VK_FORMAT_D32_SFLOAT), VK_IMAGE_ASPECT_DEPTH_BIT);
  EXPECT_EQ(Vulkan::format_to_aspect_mask(VK_FORMAT_S8_UINT), VK_IMAGE_ASPECT_STENCIL_BIT);
  EXPECT_EQ(Vulkan::format_to_aspect_mask(VK_FORMAT_D24_UNORM_S8_UINT), 0x6u);
  EXPECT_EQ(Vulkan::format_to_aspect_mask(VK_FORMAT_R8G8B8A8_UNORM), VK_IMAGE_ASPECT_COLOR_BIT);

  struct case_t {
    VkFormat format;
    VkImageAspectFlags aspect;
    std::uint32_t size, bw, bh;
  };
  const case_t cases[] = {
    {VK_FORMAT_R8G8B8A8_UNORM, 0, 4, 1, 1},
    {VK_FORMAT_R8_UNORM, 0, 1, 1, 1},
    {VK_FORMAT_R16G16B16A16_SFLOAT, 0, 8, 1, 1},
    {VK_FORMAT_R32G32B32A32_SFLOAT, 0, 16, 1, 1},
    {VK_FORMAT_B8G8R8_UNORM, 0, 0, 1, 1},  // no entry
    {VK_FORMAT_B8G8R8_SRGB, 0, 0, 1, 1},
    {VK_FORMAT_D24_UNORM_S8_UINT, VK_IMAGE_ASPECT_DEPTH_BIT, 4, 1, 1},
    {VK_FORMAT_D16_UNORM_S8_UINT, VK_IMAGE_ASPECT_DEPTH_BIT, 2, 1, 1},
    {VK_FORMAT_D24_UNORM_S8_UINT, VK_IMAGE_ASPECT_STENCIL_BIT, 1, 1, 1},
    {VK_FORMAT_BC1_RGB_UNORM_BLOCK, 0, 8, 4, 4},
    {VK_FORMAT_BC3_UNORM_BLOCK, 0, 16, 4, 4},
    {VK_FORMAT_BC7_SRGB_BLOCK, 0, 16, 4, 4},
    {VK_FORMAT_EAC_R11_UNORM_BLOCK, 0, 8, 4, 4},
    {VK_FORMAT_ASTC_4x4_UNORM_BLOCK, 0, 16, 4, 4},
    {VK_FORMAT_ASTC_10x8_SRGB_BLOCK, 0, 16, 10, 8},
    {VK_FORMAT_ASTC_12x12_UNORM_BLOCK, 0, 16, 12, 12},
    {VK_FORMAT_ASTC_6x5_SFLOAT_BLOCK, 0, 16, 6, 5},
    {VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, VK_IMAGE_ASPECT_PLANE_0_BIT, 1, 1, 1},
    {VK_FORMAT_G8_B8R8_2PLANE_420_UNORM, VK_IMAGE_ASPECT_PLANE_1_BIT, 2, 1, 1},
    {VK_FORMAT_G10X6_B10X6R10X6_2PLANE_420_UNORM_3PACK16, VK_IMAGE_ASPECT_PLANE_1_BIT, 4, 1, 1},
    {VK_FORMAT_G16_B16_R16_3PLANE_444_UNORM, VK_IMAGE_ASPECT_PLANE_2_BIT, 2, 1, 1},
  };
  for (const auto &tc : cases) {
    EXPECT_EQ(Vulkan::format_block_size(tc.format, tc.aspect), tc.size) << tc.format;
    std::uint32_t w, h;
    Vulkan::format_block_dim(tc.format, w, h);
    EXPECT_EQ(w, tc.bw) << tc.format;
    EXPECT_EQ(h, tc.bh) << tc.format;
  }

  EXPECT_EQ(Vulkan::format_plane_count(VK_FORMAT_G8_B8_R8_3PLANE_420_UNORM), 3u);
  EXPECT_EQ(Vulkan::format_plane_count(VK_FORMAT_G8_B8R8_2PLANE_420_UNORM), 2u);
  EXPECT_EQ(Vulkan::format_plane_count(VK_FORMAT_G16_B16R16_2PLANE_422_UNORM), 2u);
  EXPECT_EQ(Vulkan::format_plane_count(VK_FORMAT_G8B8G8R8_422_UNORM), 1u);
  EXPECT_EQ(Vulkan::format_plane_count(VK_FORMAT_R8G8B8A8_UNORM), 1u);
}

TEST(wavelet_image_format, mutable_srgb_pairs_and_mip_chains) {
  const auto pair = Vulkan::mutable_srgb_pair(VK_FORMAT_B8G8R8A8_UNORM);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->first, VK_FORMAT_B8G8R8A8_UNORM);  // 44
  EXPECT_EQ(pair->second, VK_FORMAT_B8G8R8A8_SRGB);  // 50
  EXPECT_TRUE(Vulkan::mutable_srgb_pair(VK_FORMAT_R8G8B8A8_SRGB));
  EXPECT_FALSE(Vulkan::mutable_srgb_pair(VK_FORMAT_R32_SFLOAT));  // 100

  EXPECT_EQ(Vulkan::full_mip_chain(1920, 1080, 1), 11u);
  EXPECT_EQ(Vulkan::full_mip_chain(256, 256, 1), 9u);
  EXPECT_EQ(Vulkan::full_mip_chain(1, 1, 1), 1u);
  EXPECT_EQ(Vulkan::full_mip_chain(0, 0, 0), 0u);
}

TEST(wavelet_image_plan, queue_set_and_transition_queue) {
  using namespace Vulkan;
  auto q = image_queues(0, false);
  EXPECT_EQ(q.queue_misc, 0u);
  EXPECT_TRUE(q.graphics_transition);
  q = image_queues(0, true);
  EXPECT_EQ(q.queue_misc, 0x58u);
  EXPECT_TRUE(q.graphics_transition);
  q = image_queues(IMAGE_MISC_CONCURRENT_QUEUE_ASYNC_COMPUTE_BIT, true);
  EXPECT_EQ(q.queue_misc, 0x50u);
  EXPECT_FALSE(q.graphics_transition);
  q = image_queues(IMAGE_MISC_CONCURRENT_QUEUE_ASYNC_COMPUTE_BIT | IMAGE_MISC_GENERATE_MIPS_BIT, true);
  EXPECT_EQ(q.queue_misc, 0x58u);
  q = image_queues(IMAGE_MISC_CONCURRENT_QUEUE_VIDEO_ENCODE_BIT, false);
  EXPECT_EQ(q.queue_misc, 0x2000u);
}

TEST(wavelet_image_plan, linear_images_refuse_all_but_one_plain_subresource) {
  struct case_t {
    const char *name;
    bool contents;
    std::uint32_t levels, layers;
    VkImageType type;
    VkSampleCountFlagBits samples;
    bool refused;
  };
  const case_t cases[] = {
    {"plain", false, 1, 1, VK_IMAGE_TYPE_2D, VK_SAMPLE_COUNT_1_BIT, false},
    {"with data", true, 1, 1, VK_IMAGE_TYPE_2D, VK_SAMPLE_COUNT_1_BIT, true},
    {"2 levels", false, 2, 1, VK_IMAGE_TYPE_2D, VK_SAMPLE_COUNT_1_BIT, true},
    {"2 layers", false, 1, 2, VK_IMAGE_TYPE_2D, VK_SAMPLE_COUNT_1_BIT, true},
    {"3D", false, 1, 1, VK_IMAGE_TYPE_3D, VK_SAMPLE_COUNT_1_BIT, true},
    {"2 samples", false, 1, 1, VK_IMAGE_TYPE_2D, VK_SAMPLE_COUNT_2_BIT, true},
  };
  for (const auto &tc : cases) {
    EXPECT_EQ(Vulkan::linear_image_shape_refused(tc.contents, tc.levels, tc.layers, tc.type, tc.samples), tc.refused) << tc.name;
  }
}

TEST(wavelet_image_plan, features_memory_types_and_dedicated_rule) {
  using namespace Vulkan;
  EXPECT_EQ(required_format_features(VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT, IMAGE_MISC_VERIFY_FORMAT_FEATURE_SAMPLED_LINEAR_FILTER_BIT),
    VkFormatFeatureFlags2(0x1 | 0x2 | 0x1000));
  EXPECT_EQ(required_format_features(VK_IMAGE_USAGE_TRANSFER_DST_BIT, 0), 0u);

  EXPECT_EQ(image_memory_type_flags(ImageDomain::Physical, 0).required, 0x1u);
  EXPECT_EQ(image_memory_type_flags(ImageDomain::Transient, 0).fallback, 0x1u);
  EXPECT_EQ(image_memory_type_flags(ImageDomain::LinearHostCached, 0).required, 0xAu);
  EXPECT_EQ(image_memory_type_flags(ImageDomain::LinearHostCached, 0).fallback, 0x2u);
  EXPECT_EQ(image_memory_type_flags(ImageDomain::Physical, IMAGE_USAGE_HOST_TRANSFER).required, 0u);

  DedicatedRule large {false, false, false, 0x200000, true};
  EXPECT_TRUE(image_wants_dedicated(0, large));
  EXPECT_FALSE(image_wants_dedicated(IMAGE_MISC_FORCE_NO_DEDICATED_BIT, large));
  large.size = 0x1fffff;
  EXPECT_FALSE(image_wants_dedicated(0, large));
  large.prefer_dedicated_for_large_images = false;
  large.size = 0x400000;
  EXPECT_FALSE(image_wants_dedicated(0, large));
  EXPECT_TRUE(image_wants_dedicated(0, {false, true, false, 16, false}));
  EXPECT_TRUE(image_wants_dedicated(0, {false, false, true, 16, false}));

  EXPECT_TRUE(image_wants_default_views(VK_IMAGE_USAGE_SAMPLED_BIT, 0));
  EXPECT_FALSE(image_wants_default_views(VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, 0));
  EXPECT_FALSE(image_wants_default_views(VK_IMAGE_USAGE_SAMPLED_BIT, IMAGE_MISC_NO_DEFAULT_VIEWS_BIT));
}

TEST(wavelet_image_plan, memory_refusals) {
  using namespace Vulkan;
  EXPECT_EQ(image_memory_refusal(0, false, 0, false), "");
  EXPECT_EQ(image_memory_refusal(0, true, 0, false), "Must use memory aliases when creating a DISJOINT planar image.");
  EXPECT_EQ(image_memory_refusal(IMAGE_MISC_EXTERNAL_MEMORY_BIT, false, 1, false), "Cannot use external and memory aliases at the same time.");
  EXPECT_EQ(image_memory_refusal(IMAGE_MISC_EXTERNAL_MEMORY_BIT, false, 0, true), "Cannot use linear tiling with external memory.");
  // Sub-allocated memory would ignore the imported handle.
  EXPECT_EQ(image_memory_refusal(IMAGE_MISC_EXTERNAL_MEMORY_BIT | IMAGE_MISC_FORCE_NO_DEDICATED_BIT, false, 0, false),
    "Cannot use ForceNoDedicated with external memory.");
  EXPECT_EQ(image_memory_refusal(IMAGE_MISC_FORCE_NO_DEDICATED_BIT, false, 0, false), "");
}

TEST(wavelet_image_plan, host_image_copy_choice_and_contents_usage) {
  using Vulkan::HostCopyChoice;
  constexpr auto integrated = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
  struct case_t {
    const char *what;
    HostCopyChoice choice;
    bool ask, chosen;
  } cases[] = {
    {"integrated, optimal access", {true, true, integrated, true, true}, true, true},
    {"CPU device", {true, true, VK_PHYSICAL_DEVICE_TYPE_CPU, true, true}, true, true},
    {"discrete GPU: never asked", {true, true, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, true, true}, false, false},
    {"feature off", {false, true, integrated, true, true}, false, false},
    {"contents without a host pointer", {true, false, integrated, true, true}, false, false},
    {"query failed", {true, true, integrated, false, true}, true, false},
    {"access not optimal", {true, true, integrated, true, false}, true, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Vulkan::host_copy_worth_asking(c.choice), c.ask);
    EXPECT_EQ(Vulkan::host_copy_chosen(c.choice), c.chosen);
  }

  constexpr VkImageUsageFlags sampled = VK_IMAGE_USAGE_SAMPLED_BIT;
  constexpr VkImageUsageFlags host = Vulkan::IMAGE_USAGE_HOST_TRANSFER;
  constexpr std::uint32_t mips = Vulkan::IMAGE_MISC_GENERATE_MIPS_BIT;
  struct usage_t {
    const char *what;
    VkImageUsageFlags usage;
    bool contents, host_copy;
    std::uint32_t misc;
    VkImageUsageFlags expected;
  } usages[] = {
    {"host copy", sampled, true, true, 0, sampled | host},
    {"host copy with mips blits", sampled, true, true, mips, sampled | host | 0x3},
    {"transfer copy", sampled, true, false, 0, sampled | 0x3},
    {"caller's host transfer, no mips", sampled | host, true, false, 0, sampled | host},
    {"caller's host transfer with mips", sampled | host, true, false, mips, sampled | host | 0x3},
    {"no contents", sampled, false, false, mips, sampled},
  };
  for (const auto &u : usages) {
    SCOPED_TRACE(u.what);
    EXPECT_EQ(Vulkan::image_usage_for_contents(u.usage, u.contents, u.host_copy, u.misc), u.expected);
  }
}
