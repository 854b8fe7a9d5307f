// Compute pipeline build decisions.
#include "wavelet/compute_pipeline_plan.h"

#include <cstdio>

namespace Vulkan {

  SpecializationPlan plan_specialization(std::uint32_t request_mask, std::uint32_t layout_mask, const std::uint32_t values[VULKAN_NUM_USER_SPEC_CONSTANTS]) {
    SpecializationPlan plan;
    const std::uint32_t mask = request_mask & layout_mask;
    for (unsigned id = 0; id < VULKAN_NUM_USER_SPEC_CONSTANTS; id++) {
      if (!(mask & (1u << id))) {
        continue;
      }
      const std::uint32_t k = plan.count++;
      plan.entries[k] = {id, 4 * k, 4};
      plan.data[k] = values[id];
    }
    return plan;
  }

  SubgroupPlan plan_subgroup_size(const SubgroupCaps &caps, bool full_groups, unsigned log2_min, unsigned log2_max) {
    SubgroupPlan plan;
    if (!caps.size_control || (full_groups && !caps.full_compute_subgroups)) {
      plan.supported = false;
      return plan;
    }
    const VkPipelineShaderStageCreateFlags full = full_groups ? VK_PIPELINE_SHADER_STAGE_CREATE_REQUIRE_FULL_SUBGROUPS_BIT : 0;
    if (log2_min == 0 && log2_max == 0) {
      plan.flags = VK_PIPELINE_SHADER_STAGE_CREATE_ALLOW_VARYING_SUBGROUP_SIZE_BIT | full;
      return plan;
    }
    const std::uint32_t req_min = 1u << log2_min;
    const std::uint32_t req_max = 1u << log2_max;
    if (caps.min_size >= req_min && req_max >= caps.max_size) {
      plan.flags = VK_PIPELINE_SHADER_STAGE_CREATE_ALLOW_VARYING_SUBGROUP_SIZE_BIT | full;
    }
    else if (caps.max_size >= req_min && req_max >= caps.min_size && caps.compute_accepts_required_size) {
      plan.required_size = caps.min_size < req_min ? req_min : caps.min_size;
      plan.flags = full;
    }
    else {
      plan.supported = false;
    }
    return plan;
  }

  std::string stalled_compile_text(std::uint64_t hash, unsigned thread_index, std::uint64_t elapsed_ns, bool success) {
    char buf[192];
    std::snprintf(buf, sizeof(buf), "Stalled compile (%s, %016llx): thread %u - %.3f us (mode: %s, success: %s).", "compute",
      static_cast<unsigned long long>(hash), thread_index, static_cast<double>(elapsed_ns) * 0.001, "sync", success ? "yes" : "no");
    return buf;
  }

}  // namespace Vulkan
