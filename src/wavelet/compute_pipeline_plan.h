// The device-independent decisions of a compute pipeline build: which
// specialization constants are passed, how the subgroup size is asked for,
// and whether a compile was slow enough to report.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <string>

namespace Vulkan {

  constexpr unsigned VULKAN_NUM_USER_SPEC_CONSTANTS = 12;

  struct SpecializationPlan {
    std::uint32_t count = 0;
    VkSpecializationMapEntry entries[VULKAN_NUM_USER_SPEC_CONSTANTS] {};
    std::uint32_t data[VULKAN_NUM_USER_SPEC_CONSTANTS] {};
  };

  // Constants in both masks, ascending; entry k at offset 4k.
  SpecializationPlan plan_specialization(std::uint32_t request_mask, std::uint32_t layout_mask, const std::uint32_t values[VULKAN_NUM_USER_SPEC_CONSTANTS]);

  // What the device offers of subgroup size control.
  struct SubgroupCaps {
    bool size_control = false;
    bool full_compute_subgroups = false;
    std::uint32_t min_size = 0;
    std::uint32_t max_size = 0;
    bool compute_accepts_required_size = false;
  };

  struct SubgroupPlan {
    bool supported = true;
    VkPipelineShaderStageCreateFlags flags = 0;
    std::uint32_t required_size = 0;  // 0 = none chained
  };

  // Bounds are base-2 logarithms; both 0 means any size.
  SubgroupPlan plan_subgroup_size(const SubgroupCaps &caps, bool full_groups, unsigned log2_min, unsigned log2_max);

  // 5 ms or longer is reported.
  inline bool compile_stalled(std::uint64_t t0_ns, std::uint64_t t1_ns) {
    return t1_ns - t0_ns > 4999999;
  }

  std::string stalled_compile_text(std::uint64_t hash, unsigned thread_index, std::uint64_t elapsed_ns, bool success);

}  // namespace Vulkan
