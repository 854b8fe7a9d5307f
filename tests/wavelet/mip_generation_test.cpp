// The mip chain of a checkerboard on lavapipe: every level, read back,
// is the 2×2 box of the level before within ±1, down to 1×1, in the
// optimal layouts and for a General image that never leaves the general
// layout; the validation layer's log stays empty.
#include "wavelet/mip_generation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "object_fixture.h"
#include "wavelet/image_format.h"
#include "wavelet/image_upload_layout.h"

namespace {

  using wavelet_objects_test::lavapipe_device_t;

  class wavelet_mip_generation: public testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
      WAVELET_REQUIRE_VULKAN();
      ASSERT_EQ(gpu.open(), "");
    }
    void TearDown() override {
      gpu.close();
      EXPECT_EQ(gpu.validation_messages(), "");
    }
    lavapipe_device_t gpu;
  };

}  // namespace

TEST_P(wavelet_mip_generation, checkerboard_levels_are_box_filtered) {
  const bool general = GetParam();
  constexpr std::uint32_t size = 256;
  const std::uint32_t levels = Vulkan::full_mip_chain(size, size, 1);
  ASSERT_EQ(levels, 9u);

  VkImageCreateInfo info {};
  info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  info.imageType = VK_IMAGE_TYPE_2D;
  info.format = VK_FORMAT_R8G8B8A8_UNORM;
  info.extent = {size, size, 1};
  info.mipLevels = levels;
  info.arrayLayers = 1;
  info.samples = VK_SAMPLE_COUNT_1_BIT;
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  lavapipe_device_t::image_t image;
  ASSERT_TRUE(gpu.make_image(info, image));

  // Level 0: a checkerboard of 3×3 squares (odd, so levels mix both colours
  // unevenly), channels differing so a swap would show.
  Vulkan::UploadLayout layout;
  layout.set_2d(info.format, size, size, 1, levels);
  lavapipe_device_t::buffer_t staging, readback;
  ASSERT_TRUE(gpu.make_buffer(layout.required_size(), staging, VK_BUFFER_USAGE_TRANSFER_SRC_BIT));
  ASSERT_TRUE(gpu.make_buffer(layout.required_size(), readback, VK_BUFFER_USAGE_TRANSFER_DST_BIT));
  auto *texels = static_cast<std::uint8_t *>(staging.mapped);
  for (std::uint32_t y = 0; y < size; y++) {
    for (std::uint32_t x = 0; x < size; x++) {
      const bool white = ((x / 3) + (y / 3)) % 2;
      std::uint8_t *p = texels + (y * size + x) * 4;
      p[0] = white ? 250 : 10;
      p[1] = white ? 20 : 200;
      p[2] = static_cast<std::uint8_t>(x);
      p[3] = 255;
    }
  }

  const VkImageLayout copy_layout = general ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  const VkImageLayout final_layout = general ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
  const auto regions = layout.build_buffer_image_copies();
  ASSERT_TRUE(gpu.run([&](VkCommandBuffer cmd) {
    VkImageMemoryBarrier2 to_copy {};
    to_copy.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
    to_copy.dstStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
    to_copy.dstAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
    to_copy.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    to_copy.newLayout = copy_layout;
    to_copy.srcQueueFamilyIndex = to_copy.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    to_copy.image = image.image;
    to_copy.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo dep {};
    dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &to_copy;
    gpu.functions.vkCmdPipelineBarrier2(cmd, &dep);
    gpu.vkCmdCopyBufferToImage(cmd, staging.buffer, image.image, copy_layout, 1, &regions[0]);

    Vulkan::MipGeneration mips;
    mips.image = image.image;
    mips.extent = info.extent;
    mips.levels = levels;
    mips.general = general;
    mips.final_layout = final_layout;
    mips.graphics_consumer = true;  // the copy below reads it
    Vulkan::record_mip_generation(cmd, gpu.functions, mips);

    gpu.vkCmdCopyImageToBuffer(cmd, image.image, final_layout, readback.buffer, static_cast<std::uint32_t>(regions.size()), regions.data());
  }));

  const auto *out = static_cast<const std::uint8_t *>(readback.mapped);
  EXPECT_EQ(std::memcmp(out, texels, size * size * 4), 0);  // level 0 untouched
  for (std::uint32_t level = 1; level < levels; level++) {
    const auto &prev = layout.mip(level - 1);
    const auto &mip = layout.mip(level);
    EXPECT_EQ(mip.width, std::max(1u, prev.width / 2));
    const std::uint8_t *src = out + prev.offset;
    const std::uint8_t *dst = out + mip.offset;
    int worst = 0;
    for (std::uint32_t y = 0; y < mip.height; y++) {
      for (std::uint32_t x = 0; x < mip.width; x++) {
        for (int c = 0; c < 4; c++) {
          int sum = 0;
          for (int dy = 0; dy < 2; dy++) {
            for (int dx = 0; dx < 2; dx++) {
              sum += src[((2 * y + dy) * prev.width + 2 * x + dx) * 4 + c];
            }
          }
          const int expected = (sum + 2) / 4;
          worst = std::max(worst, std::abs(expected - dst[(y * mip.width + x) * 4 + c]));
        }
      }
    }
    EXPECT_LE(worst, 1) << "level " << level;
  }
  EXPECT_EQ(layout.mip(levels - 1).width, 1u);

  gpu.drop_buffer(staging);
  gpu.drop_buffer(readback);
  gpu.drop_image(image);
}

INSTANTIATE_TEST_SUITE_P(layouts, wavelet_mip_generation, testing::Values(false, true),
  [](const testing::TestParamInfo<bool> &info) { return info.param ? std::string("general") : std::string("optimal"); });
