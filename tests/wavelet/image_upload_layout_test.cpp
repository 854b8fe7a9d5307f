// Upload layouts of initial image contents and the order of mip generation.
#include "wavelet/image_upload_layout.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

TEST(wavelet_image_upload_layout, single_subresource_travels_as_host_memory) {
  Vulkan::UploadLayout layout;
  layout.set_2d(VK_FORMAT_R8G8B8A8_UNORM, 64, 1, 1, 1);
  std::vector<std::uint8_t> texels(256);
  const auto up = Vulkan::single_subresource_upload(layout, {texels.data(), 0, 0});
  EXPECT_EQ(up.host, texels.data());
  EXPECT_EQ(up.host_size, 256u);
  EXPECT_EQ(up.region.bufferOffset, 0u);
  EXPECT_EQ(up.region.bufferRowLength, 64u);
  EXPECT_EQ(up.region.bufferImageHeight, 1u);
  EXPECT_EQ(up.region.imageExtent.width, 64u);
  EXPECT_EQ(up.region.imageSubresource.aspectMask, VK_IMAGE_ASPECT_COLOR_BIT);

  // A caller row longer than the image widens the host size.
  const auto padded = Vulkan::single_subresource_upload(layout, {texels.data(), 80, 0});
  EXPECT_EQ(padded.host_size, 320u);
  EXPECT_EQ(padded.region.bufferRowLength, 80u);
}

TEST(wavelet_image_upload_layout, levels_and_layers_in_data_order) {
  // 3 levels × 2 layers of a 5×3 R8 image: level sizes 15, 2×1, 1×1 texels.
  Vulkan::UploadLayout layout;
  layout.set_2d(VK_FORMAT_R8_UNORM, 5, 3, 2, 3);
  ASSERT_EQ(layout.levels(), 3u);
  EXPECT_EQ(layout.mip(0).offset, 0u);
  EXPECT_EQ(layout.mip(1).offset, 32u);  // 30 rounded up
  EXPECT_EQ(layout.mip(2).offset, 48u);  // 32 + 4 rounded up
  EXPECT_EQ(layout.required_size(), 50u);
  for (std::uint32_t l = 0; l < 3; l++) {
    EXPECT_EQ(layout.mip(l).offset % 16, 0u);
  }

  // Each subresource filled with its own index: the staging bytes must
  // hold them level-major, layer by layer.
  std::vector<std::vector<std::uint8_t>> sources;
  std::vector<Vulkan::ImageInitialData> data;
  const std::uint32_t texels[3] = {15, 2, 1};
  for (std::uint32_t level = 0; level < 3; level++) {
    for (std::uint32_t layer = 0; layer < 2; layer++) {
      sources.emplace_back(texels[level], static_cast<std::uint8_t>(level * 2 + layer + 1));
    }
  }
  for (const auto &s : sources) {
    data.push_back({s.data(), 0, 0});
  }
  std::vector<std::uint8_t> staging(layout.required_size(), 0);
  layout.copy_into(staging.data(), data.data());
  EXPECT_EQ(staging[0], 1);
  EXPECT_EQ(staging[14], 1);
  EXPECT_EQ(staging[15], 2);  // level 0, layer 1
  EXPECT_EQ(staging[29], 2);
  EXPECT_EQ(staging[30], 0);  // padding
  EXPECT_EQ(staging[32], 3);
  EXPECT_EQ(staging[34], 4);
  EXPECT_EQ(staging[48], 5);
  EXPECT_EQ(staging[49], 6);

  const auto regions = layout.build_buffer_image_copies();
  ASSERT_EQ(regions.size(), 3u);
  EXPECT_EQ(regions[1].bufferOffset, 32u);
  EXPECT_EQ(regions[1].imageSubresource.mipLevel, 1u);
  EXPECT_EQ(regions[1].imageSubresource.layerCount, 2u);
  EXPECT_EQ(regions[1].imageExtent.width, 2u);
  EXPECT_EQ(regions[1].imageExtent.height, 1u);
}

TEST(wavelet_image_upload_layout, caller_row_pitch_is_honoured) {
  // Two layers make it a staging copy; rows of 4 texels in the source of a 3-wide image.
  Vulkan::UploadLayout layout;
  layout.set_2d(VK_FORMAT_R8_UNORM, 3, 2, 2, 1);
  std::vector<std::uint8_t> a = {1, 2, 3, 99, 4, 5, 6, 99};
  std::vector<std::uint8_t> b = {7, 8, 9, 99, 10, 11, 12, 99};
  const Vulkan::ImageInitialData data[2] = {{a.data(), 4, 0}, {b.data(), 4, 0}};
  std::vector<std::uint8_t> staging(layout.required_size());
  layout.copy_into(staging.data(), data);
  EXPECT_EQ(staging, (std::vector<std::uint8_t> {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
}

TEST(wavelet_image_upload_layout, compressed_blocks_and_formats_without_a_size) {
  Vulkan::UploadLayout bc1;
  bc1.set_2d(VK_FORMAT_BC1_RGB_UNORM_BLOCK, 10, 10, 1, 1);
  EXPECT_EQ(bc1.mip(0).blocks_x, 3u);
  EXPECT_EQ(bc1.mip(0).blocks_y, 3u);
  EXPECT_EQ(bc1.block_stride(), 8u);
  EXPECT_EQ(bc1.required_size(), 72u);
  EXPECT_EQ(bc1.mip(0).row_length, 12u);
  EXPECT_TRUE(Vulkan::upload_refusal(bc1).empty());

  Vulkan::UploadLayout bgr;
  bgr.set_2d(VK_FORMAT_B8G8R8_UNORM, 4, 4, 1, 1);
  EXPECT_EQ(bgr.required_size(), 0u);
  EXPECT_EQ(Vulkan::upload_refusal(bgr), "Format 30 has no texel block size for initial data.");

  Vulkan::UploadLayout unset;
  EXPECT_EQ(Vulkan::upload_refusal(unset), "Must specifiy either host scratch or buffer.");
}

TEST(wavelet_image_upload_layout, mip_generation_layouts) {
  using Vulkan::MipStep;
  // Optimal: level 0 from transfer destination, blits between the transfer layouts.
  const auto optimal = Vulkan::plan_mip_generation(3, false, false, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  ASSERT_EQ(optimal.size(), 7u);
  EXPECT_EQ(optimal[0].old_layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  EXPECT_EQ(optimal[0].new_layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  EXPECT_EQ(optimal[1].old_layout, VK_IMAGE_LAYOUT_UNDEFINED);
  EXPECT_EQ(optimal[1].base_level, 1u);
  EXPECT_EQ(optimal[1].level_count, 2u);
  EXPECT_EQ(optimal[2].kind, MipStep::blit);
  EXPECT_EQ(optimal[2].old_layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  EXPECT_EQ(optimal[2].new_layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  EXPECT_EQ(optimal[3].old_layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  EXPECT_EQ(optimal[6].old_layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  EXPECT_EQ(optimal[6].new_layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);

  // A General image names the general layout in every blit and barrier.
  const auto general = Vulkan::plan_mip_generation(4, true, true, VK_IMAGE_LAYOUT_GENERAL);
  for (const auto &step : general) {
    if (step.kind == MipStep::blit) {
      EXPECT_EQ(step.old_layout, VK_IMAGE_LAYOUT_GENERAL);
      EXPECT_EQ(step.new_layout, VK_IMAGE_LAYOUT_GENERAL);
    }
    else {
      EXPECT_TRUE(step.old_layout == VK_IMAGE_LAYOUT_GENERAL || step.old_layout == VK_IMAGE_LAYOUT_UNDEFINED);
      EXPECT_EQ(step.new_layout, VK_IMAGE_LAYOUT_GENERAL);
    }
  }

  // Host-copied level 0 starts in the general layout.
  EXPECT_EQ(Vulkan::plan_mip_generation(2, false, true, VK_IMAGE_LAYOUT_GENERAL)[0].old_layout, VK_IMAGE_LAYOUT_GENERAL);
}
