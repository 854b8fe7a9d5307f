// Workaround flags by vendor, driver and attached tools, on synthetic
// properties (lavapipe has no tooling info).
#include "wavelet/workarounds.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

  using namespace Vulkan;

  VkPhysicalDeviceToolProperties tool(const char *name, const char *version, VkToolPurposeFlags purposes) {
    VkPhysicalDeviceToolProperties t {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TOOL_PROPERTIES};
    std::strcpy(t.name, name);
    std::strcpy(t.version, version);
    std::strcpy(t.description, "a tool");
    t.purposes = purposes;
    return t;
  }

  constexpr std::uint32_t nvidia(std::uint32_t major, std::uint32_t minor) {
    return (major << 22) | (minor << 14);
  }

  TEST(wavelet_workarounds, vendors_and_drivers) {
    struct {
      const char *name;
      WorkaroundInputs in;
      bool events, cache_control;
      const char *log;
    } cases[] = {
      {"ARM and Qualcomm", {0x13B5, 0, VK_DRIVER_ID_QUALCOMM_PROPRIETARY, false}, true, true,
       "[WARN]: Workaround applied: Emulating events as pipeline barriers.\n[WARN]: Disabling pipeline cache control.\n"},
      {"NVIDIA 535.43 with mesh shaders", {0x10DE, nvidia(535, 43), VK_DRIVER_ID_NVIDIA_PROPRIETARY, true}, false, false, ""},
      {"NVIDIA 535.43 without mesh shaders", {0x10DE, nvidia(535, 43), VK_DRIVER_ID_NVIDIA_PROPRIETARY, false}, false, true,
       "[WARN]: Disabling pipeline cache control.\n"},
      {"NVIDIA 530.41", {0x10DE, nvidia(530, 41), VK_DRIVER_ID_NVIDIA_PROPRIETARY, true}, false, true, "[WARN]: Disabling pipeline cache control.\n"},
      {"Mesa", {0x1002, 0, VK_DRIVER_ID_MESA_RADV, false}, false, false, ""},
    };
    for (const auto &c : cases) {
      bool markers = false;
      testing::internal::CaptureStderr();
      const auto w = decide_workarounds(c.in, {}, markers);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log) << c.name;
      EXPECT_EQ(w.emulate_events_as_barriers, c.events) << c.name;
      EXPECT_EQ(w.disable_pipeline_cache_control, c.cache_control) << c.name;
      EXPECT_FALSE(w.force_host_cached) << c.name;
    }
  }

  TEST(wavelet_workarounds, attached_tools) {
    constexpr VkToolPurposeFlags tracing = VK_TOOL_PURPOSE_TRACING_BIT;
    struct {
      const char *version;
      VkToolPurposeFlags purposes;
      bool host_cached;
    } renderdoc[] = {
      {"v1.41", tracing, true},
      {"v1.42", tracing, false},
      {"v2.0", tracing, false},
      {"v1.41", tracing | VK_TOOL_PURPOSE_PROFILING_BIT, false},
      {"1.41", tracing, false},
    };
    for (const auto &r : renderdoc) {
      bool markers = false;
      testing::internal::CaptureStderr();
      const auto w = decide_workarounds({}, {tool("RenderDoc", r.version, r.purposes)}, markers);
      const auto log = testing::internal::GetCapturedStderr();
      EXPECT_EQ(w.force_host_cached, r.host_cached) << r.version << " " << r.purposes;
      EXPECT_NE(log.find("[INFO]:   Detected attached tool:\n[INFO]:     Name: RenderDoc\n[INFO]:     Description: a tool\n[INFO]:     Version: "),
                std::string::npos)
        << log;
    }

    bool markers = false;
    testing::internal::CaptureStderr();
    decide_workarounds({}, {tool("a", "1", VK_TOOL_PURPOSE_DEBUG_MARKERS_BIT_EXT), tool("b", "1", VK_TOOL_PURPOSE_DEBUG_MARKERS_BIT_EXT)}, markers);
    const auto log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(markers);
    const std::string line = "Detected tool which cares about debug markers.";
    EXPECT_NE(log.find(line), std::string::npos);
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
  }

}  // namespace
