// Run-time lookup of the instance- and device-level entry points.
#include "wavelet/function_table.h"

#include <type_traits>

namespace Vulkan {

  void load_instance_table(InstanceTable &t, VkInstance instance, PFN_vkGetInstanceProcAddr gipa) {
#define VANTILE_LOAD_INSTANCE(name) t.name = reinterpret_cast<PFN_##name>(gipa(instance, #name));
    VANTILE_INSTANCE_FUNCTIONS(VANTILE_LOAD_INSTANCE)
#undef VANTILE_LOAD_INSTANCE
    if (!t.vkGetPhysicalDeviceToolProperties) {
      t.vkGetPhysicalDeviceToolProperties = reinterpret_cast<PFN_vkGetPhysicalDeviceToolProperties>(gipa(instance, "vkGetPhysicalDeviceToolPropertiesEXT"));
    }
    t.vkGetPhysicalDeviceCalibrateableTimeDomains = reinterpret_cast<PFN_vkGetPhysicalDeviceCalibrateableTimeDomainsEXT>(
      gipa(instance, "vkGetPhysicalDeviceCalibrateableTimeDomainsKHR"));
    if (!t.vkGetPhysicalDeviceCalibrateableTimeDomains) {
      t.vkGetPhysicalDeviceCalibrateableTimeDomains = reinterpret_cast<PFN_vkGetPhysicalDeviceCalibrateableTimeDomainsEXT>(
        gipa(instance, "vkGetPhysicalDeviceCalibrateableTimeDomainsEXT"));
    }
  }

  void load_device_table(DeviceTable &t, VkDevice device, PFN_vkGetDeviceProcAddr gdpa) {
#define VANTILE_LOAD_DEVICE(name) t.name = reinterpret_cast<PFN_##name>(gdpa(device, #name));
    VANTILE_DEVICE_FUNCTIONS(VANTILE_LOAD_DEVICE)
#undef VANTILE_LOAD_DEVICE
    t.vkGetDeviceFaultReportsKHR = reinterpret_cast<newer::PFN_GetDeviceFaultReportsKHR>(gdpa(device, "vkGetDeviceFaultReportsKHR"));
    t.vkGetDeviceFaultDebugInfoKHR = reinterpret_cast<newer::PFN_GetDeviceFaultDebugInfoKHR>(gdpa(device, "vkGetDeviceFaultDebugInfoKHR"));
    auto core_or_ext = [&](auto &entry, const char *core, const char *ext) {
      using entry_t = std::remove_reference_t<decltype(entry)>;
      entry = reinterpret_cast<entry_t>(gdpa(device, core));
      if (!entry) {
        entry = reinterpret_cast<entry_t>(gdpa(device, ext));
      }
    };
    core_or_ext(t.vkTransitionImageLayout, "vkTransitionImageLayout", "vkTransitionImageLayoutEXT");
    core_or_ext(t.vkCopyMemoryToImage, "vkCopyMemoryToImage", "vkCopyMemoryToImageEXT");
    if (auto khr = reinterpret_cast<PFN_vkGetCalibratedTimestampsEXT>(gdpa(device, "vkGetCalibratedTimestampsKHR"))) {
      t.vkGetCalibratedTimestampsEXT = khr;
    }

    // Callers use the core names; older drivers give only the extension forms.
    auto alias = [](auto &core, auto ext) {
      if (!core) {
        core = ext;
      }
    };
    alias(t.vkCreateRenderPass2, t.vkCreateRenderPass2KHR);
    alias(t.vkQueueSubmit2, t.vkQueueSubmit2KHR);
    alias(t.vkCmdPipelineBarrier2, t.vkCmdPipelineBarrier2KHR);
    alias(t.vkCmdWriteTimestamp2, t.vkCmdWriteTimestamp2KHR);
    alias(t.vkCmdSetEvent2, t.vkCmdSetEvent2KHR);
    alias(t.vkCmdResetEvent2, t.vkCmdResetEvent2KHR);
    alias(t.vkCmdWaitEvents2, t.vkCmdWaitEvents2KHR);
    alias(t.vkResetQueryPool, t.vkResetQueryPoolEXT);
    alias(t.vkCmdPushDescriptorSetWithTemplate, t.vkCmdPushDescriptorSetWithTemplateKHR);
  }

}  // namespace Vulkan
