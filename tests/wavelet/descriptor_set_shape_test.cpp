// Descriptor set shapes: allocator keys, layout bindings, pool sizes and
// where the n-th set of a frame comes from.
#include "wavelet/descriptor_set_shape.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

  Vulkan::SetBindingLayout blank_set() {
    Vulkan::SetBindingLayout s;
    std::memset(&s, 0, sizeof(s));
    return s;
  }

}  // namespace

TEST(wavelet_descriptor_set_shape, key_follows_masks_sizes_and_stages) {
  auto s = blank_set();
  s.storage_image_mask = 0x3;
  s.array_size[0] = s.array_size[1] = 1;
  std::uint32_t stages[32] = {0x20, 0x20};
  const auto key = Vulkan::hash_descriptor_set_shape(s, stages);
  EXPECT_EQ(key, Vulkan::hash_descriptor_set_shape(s, stages));
  std::uint32_t other_stages[32] = {0x20, 0x21};
  EXPECT_NE(key, Vulkan::hash_descriptor_set_shape(s, other_stages));
  auto bigger = s;
  bigger.array_size[1] = 2;
  EXPECT_NE(key, Vulkan::hash_descriptor_set_shape(bigger, stages));
}

TEST(wavelet_descriptor_set_shape, bindings_and_pool_sizes) {
  auto s = blank_set();
  s.storage_buffer_mask = 1u << 0;
  s.combined_image_sampler_mask = 1u << 2;
  s.array_size[0] = 1;
  s.array_size[2] = 3;
  std::uint32_t stages[32] = {};
  stages[0] = 0x20;
  stages[2] = 0x20;
  const auto shape = Vulkan::plan_descriptor_set_shape(s, stages);
  EXPECT_FALSE(shape.bindless);
  ASSERT_EQ(shape.bindings.size(), 2u);
  EXPECT_EQ(shape.bindings[0].binding, 0u);
  EXPECT_EQ(shape.bindings[0].descriptorType, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER);
  EXPECT_EQ(shape.bindings[1].binding, 2u);
  EXPECT_EQ(shape.bindings[1].descriptorCount, 3u);
  ASSERT_EQ(shape.pool_sizes.size(), 2u);
  EXPECT_EQ(shape.pool_sizes[0].descriptorCount, 64u);
  EXPECT_EQ(shape.pool_sizes[1].descriptorCount, 192u);

  // No bindings: an empty layout and no pool sizes.
  std::uint32_t none[32] = {};
  const auto empty = Vulkan::plan_descriptor_set_shape(blank_set(), none);
  EXPECT_TRUE(empty.bindings.empty());
  EXPECT_TRUE(empty.pool_sizes.empty());
}

TEST(wavelet_descriptor_set_shape, bindless_shape) {
  auto s = blank_set();
  s.sampled_image_mask = 1;
  s.array_size[0] = 127;
  std::uint32_t stages[32] = {0x7fffffff};
  const auto shape = Vulkan::plan_descriptor_set_shape(s, stages);
  EXPECT_TRUE(shape.bindless);
  ASSERT_EQ(shape.bindings.size(), 1u);
  EXPECT_EQ(shape.bindings[0].descriptorCount, 16384u);
  EXPECT_EQ(shape.pool_sizes[0].descriptorCount, 16384u);
}

TEST(wavelet_descriptor_set_shape, set_offsets_walk_pools_of_64) {
  EXPECT_EQ(Vulkan::set_slot(0).pool, 0u);
  EXPECT_EQ(Vulkan::set_slot(63).set, 63u);
  EXPECT_EQ(Vulkan::set_slot(64).pool, 1u);
  EXPECT_EQ(Vulkan::set_slot(64).set, 0u);
  EXPECT_EQ(Vulkan::per_thread_and_frame_index(3, 2, 1), 7u);
}
