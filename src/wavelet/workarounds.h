// Per-driver workaround flags and the attached tools (debuggers, tracers)
// the loader reports.
#pragma once

#include <cstdint>
#include <vector>

#include "wavelet/vulkan_records.h"

namespace Vulkan {

  struct Workarounds {
    bool emulate_events_as_barriers = false;
    bool disable_pipeline_cache_control = false;
    bool force_host_cached = false;
  };

  struct WorkaroundInputs {
    std::uint32_t vendor_id = 0;
    std::uint32_t driver_version = 0;
    VkDriverId driver_id = VkDriverId(0);
    bool mesh_shader = false;
  };

  // Decides the flags from the GPU and driver and logs the attached tools;
  // `debug_markers_wanted` is set (and said once) when a tool wants markers.
  Workarounds decide_workarounds(const WorkaroundInputs &in, const std::vector<VkPhysicalDeviceToolProperties> &tools,
                                 bool &debug_markers_wanted);

  // The attached tools, through VK_EXT_tooling_info.
  std::vector<VkPhysicalDeviceToolProperties> query_attached_tools(VkPhysicalDevice gpu, PFN_vkGetPhysicalDeviceToolProperties query);

}  // namespace Vulkan
