// The layout blobs: magic, then the 340-byte record.
#include "wavelet/shader_resource_layout.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

TEST(wavelet_shader_resource_layout, blob_with_magic_fills_the_record) {
  Vulkan::ShaderResourceLayout in;
  std::memset(&in, 0, sizeof(in));
  in.sets[1].storage_image_mask = 0x5;
  in.sets[1].array_size[2] = 3;
  in.push_constant_size = 24;
  in.bindless_set_mask = 0x8;
  const std::uint8_t magic[8] = {0x47, 0x00, 0x52, 0x00, 0x41, 0x00, 0x07, 0x00};
  std::vector<std::uint8_t> blob(sizeof(magic) + sizeof(in));
  std::memcpy(blob.data(), magic, sizeof(magic));
  std::memcpy(blob.data() + sizeof(magic), &in, sizeof(in));
  ASSERT_EQ(blob.size(), 348u);
  // Fields sit at their fixed little-endian offsets.
  EXPECT_EQ(blob[8 + 80 + 4], 0x5);
  EXPECT_EQ(blob[8 + 80 + 48 + 2], 3);
  EXPECT_EQ(blob[8 + 328], 24);
  EXPECT_EQ(blob[8 + 336], 0x8);

  Vulkan::ShaderResourceLayout out;
  std::memset(&out, 0xaa, sizeof(out));
  ASSERT_TRUE(Vulkan::unserialize_resource_layout(out, blob.data(), blob.size()));
  EXPECT_EQ(std::memcmp(&out, &in, sizeof(in)), 0);
}

TEST(wavelet_shader_resource_layout, foreign_or_short_blob_changes_nothing) {
  std::vector<std::uint8_t> blob(348, 0);
  Vulkan::ShaderResourceLayout out;
  std::memset(&out, 0x5a, sizeof(out));
  const auto before = out;
  struct case_t {
    const char *name;
    std::size_t size;
    std::uint8_t first;
  };
  const case_t cases[] = {{"wrong magic", 348, 0x48}, {"short", 347, 0x47}, {"magic only", 8, 0x47}};
  for (const auto &tc : cases) {
    const std::uint8_t magic[8] = {tc.first, 0x00, 0x52, 0x00, 0x41, 0x00, 0x07, 0x00};
    std::memcpy(blob.data(), magic, 8);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Vulkan::unserialize_resource_layout(out, blob.data(), tc.size)) << tc.name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ERROR]: Magic mismatch.\n") << tc.name;
    EXPECT_EQ(std::memcmp(&out, &before, sizeof(out)), 0) << tc.name;
  }
}
