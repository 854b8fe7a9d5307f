// The wavelet encoder's embedded conversion shader is a SPIR-V 1.0 compute
// module with the seven bindings its GPU context describes.
#include "wavelet/conversion_shader.h"

#include <gtest/gtest.h>

#include "support/spirv_check.h"

TEST(wavelet_conversion_shader, spirv_1_0_compute_module) {
  const auto &words = sablewave::linux_gpu::conversion_shader;
  ASSERT_GE(words.size(), 5u);
  EXPECT_EQ(words[0], 0x07230203u);  // magic
  EXPECT_EQ(words[1], 0x00010000u);  // version 1.0

  const auto module = spirv_check::read(words);
  ASSERT_TRUE(module.well_formed);
  EXPECT_EQ(module.entry_point, "main");
  EXPECT_EQ(module.execution_model, 5u);  // GLCompute
  EXPECT_EQ(module.local_size, (std::array<std::uint32_t, 3> {16, 16, 1}));
  EXPECT_EQ(module.bindings, (std::set<std::uint32_t> {0, 1, 2, 3, 4, 5, 6}));
}
