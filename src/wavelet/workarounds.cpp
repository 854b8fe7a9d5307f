// Workaround flags by vendor and driver, and attached-tool detection.
#include "wavelet/workarounds.h"

#include <cstdio>
#include <cstring>

#include "wavelet/vantile_log.h"

namespace Vulkan {

  namespace {
    constexpr std::uint32_t vendor_arm = 0x13B5;
    // NVIDIA's driver version with 535.0 in its upper 16 bits.
    constexpr std::uint32_t nvidia_535_upper = 0x85BF;
    constexpr std::uint32_t renderdoc_newest_slow = 1041;  // v1.41
  }  // namespace

  Workarounds decide_workarounds(const WorkaroundInputs &in, const std::vector<VkPhysicalDeviceToolProperties> &tools,
                                 bool &debug_markers_wanted) {
    Workarounds w;
    if (in.vendor_id == vendor_arm) {
      Util::log_warn("Workaround applied: Emulating events as pipeline barriers.");
      w.emulate_events_as_barriers = true;
    }
    if (in.driver_id == VK_DRIVER_ID_NVIDIA_PROPRIETARY) {
      if (!((in.driver_version >> 16) > nvidia_535_upper && in.mesh_shader)) {
        Util::log_warn("Disabling pipeline cache control.");
        w.disable_pipeline_cache_control = true;
      }
    } else if (in.driver_id == VK_DRIVER_ID_QUALCOMM_PROPRIETARY) {
      Util::log_warn("Disabling pipeline cache control.");
      w.disable_pipeline_cache_control = true;
    }

    for (const auto &tool : tools) {
      Util::log_info("  Detected attached tool:");
      Util::log_info("    Name: %s", tool.name);
      Util::log_info("    Description: %s", tool.description);
      Util::log_info("    Version: %s", tool.version);
      int major = 0;
      int minor = 0;
      if ((tool.purposes & VK_TOOL_PURPOSE_TRACING_BIT) && !(tool.purposes & VK_TOOL_PURPOSE_PROFILING_BIT) &&
          std::strcmp(tool.name, "RenderDoc") == 0 && std::sscanf(tool.version, "v%d.%d", &major, &minor) == 2 &&
          unsigned(major) * 1000u + unsigned(minor) <= renderdoc_newest_slow) {
        Util::log_info("Detected non-profiling tracing tool, forcing host cached memory types for performance.");
        w.force_host_cached = true;
      }
      if (!debug_markers_wanted && (tool.purposes & VK_TOOL_PURPOSE_DEBUG_MARKERS_BIT_EXT)) {
        Util::log_info("Detected tool which cares about debug markers.");
        debug_markers_wanted = true;
      }
    }
    return w;
  }

  std::vector<VkPhysicalDeviceToolProperties> query_attached_tools(VkPhysicalDevice gpu, PFN_vkGetPhysicalDeviceToolProperties query) {
    if (!query) {
      return {};
    }
    std::uint32_t count = 0;
    query(gpu, &count, nullptr);
    std::vector<VkPhysicalDeviceToolProperties> tools(count, {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TOOL_PROPERTIES});
    if (count && query(gpu, &count, tools.data()) < 0) {
      count = 0;
    }
    tools.resize(count);
    return tools;
  }

}  // namespace Vulkan
