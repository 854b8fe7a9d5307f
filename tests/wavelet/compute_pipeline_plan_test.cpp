// Compute pipeline build decisions: specialization entries, subgroup size
// requests against device ranges, and the slow-compile report.
#include "wavelet/compute_pipeline_plan.h"

#include <gtest/gtest.h>

TEST(wavelet_compute_pipeline_plan, specialization_entries_follow_both_masks) {
  std::uint32_t values[12];
  for (unsigned i = 0; i < 12; i++) {
    values[i] = 100 + i;
  }
  const auto plan = Vulkan::plan_specialization((1u << 0) | (1u << 9) | (1u << 11) | (1u << 3), (1u << 0) | (1u << 9) | (1u << 11), values);
  ASSERT_EQ(plan.count, 3u);
  const std::uint32_t ids[3] = {0, 9, 11};
  for (unsigned k = 0; k < 3; k++) {
    EXPECT_EQ(plan.entries[k].constantID, ids[k]);
    EXPECT_EQ(plan.entries[k].offset, 4 * k);
    EXPECT_EQ(plan.entries[k].size, 4u);
    EXPECT_EQ(plan.data[k], values[ids[k]]);
  }
  EXPECT_EQ(Vulkan::plan_specialization(0xffff, 0, values).count, 0u);
}

TEST(wavelet_compute_pipeline_plan, subgroup_requests_against_device_ranges) {
  struct case_t {
    const char *name;
    Vulkan::SubgroupCaps caps;
    bool full;
    unsigned lo, hi;
    bool supported;
    VkPipelineShaderStageCreateFlags flags;
    std::uint32_t required;
  };
  const Vulkan::SubgroupCaps d32_64 {true, true, 32, 64, true};
  const Vulkan::SubgroupCaps d8_64 {true, true, 8, 64, true};
  const Vulkan::SubgroupCaps d4_8 {true, true, 4, 8, true};
  const Vulkan::SubgroupCaps d32_128 {true, true, 32, 128, true};
  const Vulkan::SubgroupCaps lavapipe {true, true, 8, 8, true};
  const Vulkan::SubgroupCaps lavapipe_512 {true, true, 16, 16, true};
  const Vulkan::SubgroupCaps no_full {true, false, 8, 64, true};
  const Vulkan::SubgroupCaps no_required {true, true, 8, 64, false};
  const case_t cases[] = {
    {"16..64 on 32..64", d32_64, false, 4, 6, true, 0x1, 0},
    {"16..64 on 32..64, full", d32_64, true, 4, 6, true, 0x3, 0},
    {"16..64 on 8..64", d8_64, false, 4, 6, true, 0x0, 16},
    {"16..64 on 8..64, full", d8_64, true, 4, 6, true, 0x2, 16},
    {"16..64 on 4..8", d4_8, false, 4, 6, false, 0, 0},
    {"16..64 on 32..128", d32_128, false, 4, 6, true, 0x0, 32},
    {"16..64 on lavapipe 8..8", lavapipe, false, 4, 6, false, 0, 0},
    {"16..64 on lavapipe 16..16", lavapipe_512, false, 4, 6, true, 0x1, 0},
    {"any size, full", d8_64, true, 0, 0, true, 0x3, 0},
    {"any size, full, no full subgroups", no_full, true, 0, 0, false, 0, 0},
    {"overlap without required size", no_required, false, 4, 6, false, 0, 0},
    {"no size control", {}, false, 0, 0, false, 0, 0},
  };
  for (const auto &tc : cases) {
    const auto plan = Vulkan::plan_subgroup_size(tc.caps, tc.full, tc.lo, tc.hi);
    EXPECT_EQ(plan.supported, tc.supported) << tc.name;
    if (tc.supported) {
      EXPECT_EQ(plan.flags, tc.flags) << tc.name;
      EXPECT_EQ(plan.required_size, tc.required) << tc.name;
    }
  }
}

TEST(wavelet_compute_pipeline_plan, stalled_compile_threshold_and_text) {
  EXPECT_TRUE(Vulkan::compile_stalled(1000, 1000 + 5000000));
  EXPECT_FALSE(Vulkan::compile_stalled(1000, 1000 + 4999999));
  EXPECT_EQ(Vulkan::stalled_compile_text(0xabcdef, 2, 5000000, true),
    "Stalled compile (compute, 0000000000abcdef): thread 2 - 5000.000 us (mode: sync, success: yes).");
  EXPECT_EQ(Vulkan::stalled_compile_text(1, 0, 7500, false),
    "Stalled compile (compute, 0000000000000001): thread 0 - 7.500 us (mode: sync, success: no).");
}
