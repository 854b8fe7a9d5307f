// The Vulkan encode device's embedded conversion shader is a SPIR-V 1.0
// compute module with the interface the device binds.
#include "platform/linux/graphics/conversion_shader.h"

#include <gtest/gtest.h>

#include "support/spirv_check.h"

TEST(vulkan_conversion_shader, spirv_1_0_compute_module) {
  const auto &words = vk::conversion_shader;
  ASSERT_GE(words.size(), 5u);
  EXPECT_EQ(vk::conversion_shader_size, words.size() * 4);
  EXPECT_EQ(words[0], 0x07230203u);  // magic
  EXPECT_EQ(words[1], 0x00010000u);  // version 1.0

  const auto module = spirv_check::read(words);
  ASSERT_TRUE(module.well_formed);
  EXPECT_EQ(module.entry_point, "main");
  EXPECT_EQ(module.execution_model, 5u);  // GLCompute
  EXPECT_EQ(module.local_size, (std::array<std::uint32_t, 3> {16, 16, 1}));
  EXPECT_TRUE(module.capabilities.count(1));  // Shader
  EXPECT_TRUE(module.capabilities.count(50));  // ImageQuery
  EXPECT_TRUE(module.capabilities.count(56));  // StorageImageWriteWithoutFormat
  EXPECT_EQ(module.bindings, (std::set<std::uint32_t> {0, 1, 2, 3}));
}
