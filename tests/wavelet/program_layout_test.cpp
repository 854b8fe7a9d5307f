// Baking a program's combined layout: merging, the checks and their
// messages, hashing and the update template entries.
#include "wavelet/program_layout.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

  Vulkan::ShaderResourceLayout empty_layout() {
    Vulkan::ShaderResourceLayout l;
    std::memset(&l, 0, sizeof(l));
    return l;
  }

  Vulkan::CombinedLayout bake_compute(const Vulkan::ShaderResourceLayout &l, std::vector<std::string> &errors) {
    const Vulkan::ShaderResourceLayout *slots[8] = {};
    slots[Vulkan::COMPUTE_SLOT] = &l;
    return Vulkan::merge_program_layout(slots, errors);
  }

}  // namespace

TEST(wavelet_program_layout, no_descriptors_gives_no_sets_and_no_push_range) {
  std::vector<std::string> errors;
  auto l = empty_layout();
  const auto c = bake_compute(l, errors);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(c.descriptor_set_mask, 0u);
  EXPECT_EQ(c.push_constant_range.stage_flags, 0u);
  EXPECT_EQ(c.push_constant_range.size, 0u);
  for (unsigned s = 0; s < 4; s++) {
    EXPECT_TRUE(Vulkan::update_template_entries(c, s).empty());
  }
}

TEST(wavelet_program_layout, encoder_layout_templates_and_push_range) {
  // Set 0: combined sampler at b0, storage image at b1, both float views;
  // 24 bytes of push constants.
  auto l = empty_layout();
  l.sets[0].combined_image_sampler_mask = 1u << 0;
  l.sets[0].storage_image_mask = 1u << 1;
  l.sets[0].float_view_mask = 0x3;
  l.sets[0].array_size[0] = 1;
  l.sets[0].array_size[1] = 1;
  l.push_constant_size = 24;
  std::vector<std::string> errors;
  const auto c = bake_compute(l, errors);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(c.descriptor_set_mask, 1u);
  EXPECT_EQ(c.stages_for_sets[0], 0x20u);
  EXPECT_EQ(c.stages_for_bindings[0][0], 0x20u);
  EXPECT_EQ(c.stages_for_bindings[0][1], 0x20u);
  EXPECT_EQ(c.push_constant_range.stage_flags, 0x20u);
  EXPECT_EQ(c.push_constant_range.offset, 0u);
  EXPECT_EQ(c.push_constant_range.size, 24u);

  const auto entries = Vulkan::update_template_entries(c, 0);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].descriptorType, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER);
  EXPECT_EQ(entries[0].offset, 0u);
  EXPECT_EQ(entries[0].stride, 80u);
  EXPECT_EQ(entries[1].descriptorType, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE);
  EXPECT_EQ(entries[1].dstBinding, 1u);
  EXPECT_EQ(entries[1].offset, 80u);

  // An integer view reads its image info 24 bytes into the slot.
  l.sets[0].float_view_mask = 0;
  const auto integer = Vulkan::update_template_entries(bake_compute(l, errors), 0);
  EXPECT_EQ(integer[0].offset, 24u);
  EXPECT_EQ(integer[1].offset, 80u);  // storage images have one info
}

TEST(wavelet_program_layout, checks_report_and_baking_continues) {
  struct case_t {
    const char *name;
    void (*shape)(Vulkan::ShaderResourceLayout &);
    std::vector<std::string> errors;
  };
  const case_t cases[] = {
    {"array of 3 at b4 overlaps b5",
      [](Vulkan::ShaderResourceLayout &l) {
        l.sets[0].storage_buffer_mask = (1u << 4) | (1u << 5);
        l.sets[0].array_size[4] = 3;
        l.sets[0].array_size[5] = 1;
      },
      {"Detected binding aliasing for (0, 5). Binding array with 3 elements starting at (0, 4) overlaps."}},
    {"unsized b0 beside b3",
      [](Vulkan::ShaderResourceLayout &l) {
        l.sets[0].sampled_image_mask = 1u << 0;
        l.sets[0].storage_buffer_mask = 1u << 3;
        l.sets[0].array_size[0] = 127;
        l.sets[0].array_size[3] = 1;
      },
      {"Using bindless for set = 0, but binding = 3 has a descriptor attached to it."}},
    {"unused binding past the array", [](Vulkan::ShaderResourceLayout &l) {
       l.sets[2].uniform_buffer_mask = 1u << 30;
       l.sets[2].array_size[30] = 4;  // would reach past binding 31
     },
      {}},
  };
  for (const auto &tc : cases) {
    auto l = empty_layout();
    tc.shape(l);
    std::vector<std::string> errors;
    const auto c = bake_compute(l, errors);
    EXPECT_EQ(errors, tc.errors) << tc.name;
    EXPECT_NE(c.descriptor_set_mask, 0u) << tc.name;
  }

  auto l = empty_layout();
  cases[1].shape(l);
  std::vector<std::string> errors;
  EXPECT_EQ(bake_compute(l, errors).stages_for_bindings[0][0], 0x7fffffffu);
}

TEST(wavelet_program_layout, array_count_zero_counts_as_one) {
  auto l = empty_layout();
  l.sets[0].storage_buffer_mask = 1u << 2;
  l.sets[0].array_size[2] = 0;
  std::vector<std::string> errors;
  const auto c = bake_compute(l, errors);
  EXPECT_EQ(c.sets[0].array_size[2], 1u);
  auto with_one = l;
  with_one.sets[0].array_size[2] = 1;
  EXPECT_EQ(Vulkan::hash_combined_layout(c), Vulkan::hash_combined_layout(bake_compute(with_one, errors)));
  const auto entries = Vulkan::update_template_entries(c, 0);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].offset, 160u);
}

TEST(wavelet_program_layout, merging_two_stages) {
  // Both stages use set 1 binding 0, with different array sizes; only the
  // fragment shader has push constants and its output mask counts.
  auto vert = empty_layout(), frag = empty_layout();
  vert.sets[1].uniform_buffer_mask = 1;
  vert.sets[1].array_size[0] = 2;
  vert.input_mask = 0x7;
  frag.sets[1].uniform_buffer_mask = 1;
  frag.sets[1].array_size[0] = 0x80 | 3;
  frag.output_mask = 0x1;
  frag.push_constant_size = 16;
  frag.spec_constant_mask = 0x5;
  const Vulkan::ShaderResourceLayout *slots[8] = {&vert, nullptr, nullptr, nullptr, &frag};
  std::vector<std::string> errors;
  const auto c = Vulkan::merge_program_layout(slots, errors);
  EXPECT_EQ(errors, std::vector<std::string> {"Mismatch between array sizes in different shaders."});
  EXPECT_EQ(c.sets[1].array_size[0], 0x80 | 2);  // first count kept, flag ORed
  EXPECT_EQ(c.stages_for_bindings[1][0], 0x11u);
  EXPECT_EQ(c.descriptor_set_mask, 0x2u);
  EXPECT_EQ(c.input_mask, 0x7u);
  EXPECT_EQ(c.output_mask, 0x1u);
  EXPECT_EQ(c.push_constant_range.stage_flags, 0x10u);
  EXPECT_EQ(c.combined_spec_constant_mask, 0x5u);
}

TEST(wavelet_program_layout, hash_follows_what_shapes_the_layout) {
  auto l = empty_layout();
  l.sets[0].storage_buffer_mask = 1;
  l.sets[0].array_size[0] = 1;
  std::vector<std::string> errors;
  const auto base = Vulkan::hash_combined_layout(bake_compute(l, errors));
  EXPECT_EQ(base, Vulkan::hash_combined_layout(bake_compute(l, errors)));

  auto spec = l;
  spec.spec_constant_mask = 1;
  EXPECT_NE(base, Vulkan::hash_combined_layout(bake_compute(spec, errors)));
  auto push = l;
  push.push_constant_size = 4;
  EXPECT_NE(base, Vulkan::hash_combined_layout(bake_compute(push, errors)));
  // The descriptor sets: which set, which kind of binding, which binding,
  // how many.
  struct change_t {
    const char *what;
    void (*apply)(Vulkan::ShaderResourceLayout &);
  };
  const change_t set_changes[] {
    {"the binding in set 1", [](Vulkan::ShaderResourceLayout &v) { std::swap(v.sets[0], v.sets[1]); }},
    {"a storage image instead", [](Vulkan::ShaderResourceLayout &v) {
       v.sets[0].storage_buffer_mask = 0;
       v.sets[0].storage_image_mask = 1;
     }},
    {"binding 1 instead of 0", [](Vulkan::ShaderResourceLayout &v) {
       v.sets[0].storage_buffer_mask = 2;
       v.sets[0].array_size[1] = 1;
       v.sets[0].array_size[0] = 0;
     }},
    {"an array of 4", [](Vulkan::ShaderResourceLayout &v) { v.sets[0].array_size[0] = 4; }},
    {"a second binding", [](Vulkan::ShaderResourceLayout &v) {
       v.sets[0].uniform_buffer_mask = 2;
       v.sets[0].array_size[1] = 1;
     }},
  };
  for (const auto &c : set_changes) {
    auto changed = l;
    c.apply(changed);
    EXPECT_NE(base, Vulkan::hash_combined_layout(bake_compute(changed, errors))) << c.what;
  }
  // The input mask of a compute shader is ignored.
  auto input = l;
  input.input_mask = 0xff;
  EXPECT_EQ(base, Vulkan::hash_combined_layout(bake_compute(input, errors)));
}
