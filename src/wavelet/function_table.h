// The instance- and device-level Vulkan entry points the layer calls, looked
// up at run time. An entry is null when the driver does not provide it.
#pragma once

#include "wavelet/vulkan_records.h"

// Instance-level functions: name.
#define VANTILE_INSTANCE_FUNCTIONS(X) \
  X(vkDestroyInstance) \
  X(vkEnumeratePhysicalDevices) \
  X(vkGetPhysicalDeviceProperties) \
  X(vkGetPhysicalDeviceProperties2) \
  X(vkGetPhysicalDeviceFeatures2) \
  X(vkGetPhysicalDeviceMemoryProperties) \
  X(vkGetPhysicalDeviceMemoryProperties2) \
  X(vkGetPhysicalDeviceQueueFamilyProperties2) \
  X(vkGetPhysicalDeviceFormatProperties) \
  X(vkGetPhysicalDeviceFormatProperties2) \
  X(vkGetPhysicalDeviceImageFormatProperties2) \
  X(vkGetPhysicalDeviceExternalBufferProperties) \
  X(vkGetPhysicalDeviceToolProperties) \
  X(vkEnumerateDeviceExtensionProperties) \
  X(vkCreateDevice) \
  X(vkGetDeviceProcAddr)

// Device-level functions.
#define VANTILE_DEVICE_FUNCTIONS(X) \
  X(vkDestroyDevice) \
  X(vkDeviceWaitIdle) \
  X(vkGetDeviceQueue) \
  X(vkQueueSubmit2) \
  X(vkQueueSubmit2KHR) \
  X(vkQueueWaitIdle) \
  X(vkAllocateMemory) \
  X(vkFreeMemory) \
  X(vkMapMemory) \
  X(vkUnmapMemory) \
  X(vkFlushMappedMemoryRanges) \
  X(vkInvalidateMappedMemoryRanges) \
  X(vkGetMemoryFdKHR) \
  X(vkGetMemoryFdPropertiesKHR) \
  X(vkCreateBuffer) \
  X(vkDestroyBuffer) \
  X(vkGetBufferMemoryRequirements) \
  X(vkGetBufferMemoryRequirements2) \
  X(vkBindBufferMemory) \
  X(vkGetBufferDeviceAddress) \
  X(vkCreateBufferView) \
  X(vkDestroyBufferView) \
  X(vkCreateImage) \
  X(vkDestroyImage) \
  X(vkGetImageMemoryRequirements) \
  X(vkGetImageMemoryRequirements2) \
  X(vkBindImageMemory) \
  X(vkBindImageMemory2) \
  X(vkGetImageSubresourceLayout) \
  X(vkCreateImageView) \
  X(vkDestroyImageView) \
  X(vkCreateSampler) \
  X(vkDestroySampler) \
  X(vkCreateSamplerYcbcrConversion) \
  X(vkDestroySamplerYcbcrConversion) \
  X(vkCreateFence) \
  X(vkDestroyFence) \
  X(vkResetFences) \
  X(vkWaitForFences) \
  X(vkGetFenceStatus) \
  X(vkCreateSemaphore) \
  X(vkDestroySemaphore) \
  X(vkWaitSemaphores) \
  X(vkSignalSemaphore) \
  X(vkGetSemaphoreCounterValue) \
  X(vkGetSemaphoreFdKHR) \
  X(vkImportSemaphoreFdKHR) \
  X(vkCreateEvent) \
  X(vkDestroyEvent) \
  X(vkCreateQueryPool) \
  X(vkDestroyQueryPool) \
  X(vkGetQueryPoolResults) \
  X(vkResetQueryPool) \
  X(vkResetQueryPoolEXT) \
  X(vkCreateCommandPool) \
  X(vkDestroyCommandPool) \
  X(vkResetCommandPool) \
  X(vkAllocateCommandBuffers) \
  X(vkFreeCommandBuffers) \
  X(vkTrimCommandPool) \
  X(vkBeginCommandBuffer) \
  X(vkEndCommandBuffer) \
  X(vkCreateShaderModule) \
  X(vkDestroyShaderModule) \
  X(vkCreatePipelineCache) \
  X(vkDestroyPipelineCache) \
  X(vkGetPipelineCacheData) \
  X(vkCreateComputePipelines) \
  X(vkDestroyPipeline) \
  X(vkCreatePipelineLayout) \
  X(vkDestroyPipelineLayout) \
  X(vkCreateDescriptorSetLayout) \
  X(vkDestroyDescriptorSetLayout) \
  X(vkCreateDescriptorPool) \
  X(vkDestroyDescriptorPool) \
  X(vkResetDescriptorPool) \
  X(vkAllocateDescriptorSets) \
  X(vkUpdateDescriptorSets) \
  X(vkCreateDescriptorUpdateTemplate) \
  X(vkDestroyDescriptorUpdateTemplate) \
  X(vkUpdateDescriptorSetWithTemplate) \
  X(vkCmdPushDescriptorSetWithTemplate) \
  X(vkCmdPushDescriptorSetWithTemplateKHR) \
  X(vkCmdBindPipeline) \
  X(vkCmdBindDescriptorSets) \
  X(vkCmdPushConstants) \
  X(vkCmdDispatch) \
  X(vkCmdDispatchIndirect) \
  X(vkCmdCopyBuffer) \
  X(vkCmdCopyBufferToImage) \
  X(vkCmdCopyImageToBuffer) \
  X(vkCmdCopyImage) \
  X(vkCmdBlitImage) \
  X(vkCmdFillBuffer) \
  X(vkCmdUpdateBuffer) \
  X(vkCmdClearColorImage) \
  X(vkCmdPipelineBarrier) \
  X(vkCreateRenderPass2) \
  X(vkCreateRenderPass2KHR) \
  X(vkCmdPipelineBarrier2) \
  X(vkCmdPipelineBarrier2KHR) \
  X(vkCmdWriteTimestamp2) \
  X(vkCmdWriteTimestamp2KHR) \
  X(vkCmdSetEvent2) \
  X(vkCmdSetEvent2KHR) \
  X(vkCmdResetEvent2) \
  X(vkCmdResetEvent2KHR) \
  X(vkCmdWaitEvents2) \
  X(vkCmdWaitEvents2KHR) \
  X(vkCmdResetQueryPool) \
  X(vkCmdBeginDebugUtilsLabelEXT) \
  X(vkCmdEndDebugUtilsLabelEXT) \
  X(vkSetDebugUtilsObjectNameEXT) \
  X(vkCmdSetCheckpointNV) \
  X(vkGetQueueCheckpointDataNV) \
  X(vkCmdWriteBufferMarkerAMD) \
  X(vkGetCalibratedTimestampsEXT)

namespace Vulkan {

#define VANTILE_DECLARE_ENTRY(name) PFN_##name name = nullptr;

  struct InstanceTable {
    VANTILE_INSTANCE_FUNCTIONS(VANTILE_DECLARE_ENTRY)
    // Resolved under the KHR name or else the EXT name (same calls).
    PFN_vkGetPhysicalDeviceCalibrateableTimeDomainsEXT vkGetPhysicalDeviceCalibrateableTimeDomains = nullptr;
  };

  struct DeviceTable {
    VANTILE_DEVICE_FUNCTIONS(VANTILE_DECLARE_ENTRY)
    newer::PFN_GetDeviceFaultReportsKHR vkGetDeviceFaultReportsKHR = nullptr;
    newer::PFN_GetDeviceFaultDebugInfoKHR vkGetDeviceFaultDebugInfoKHR = nullptr;
    // Host image copy, under the core name or else the EXT name.
    newer::PFN_TransitionImageLayout vkTransitionImageLayout = nullptr;
    newer::PFN_CopyMemoryToImage vkCopyMemoryToImage = nullptr;
  };

#undef VANTILE_DECLARE_ENTRY

  // Fills the table through the given lookup (vkGetInstanceProcAddr or
  // vkGetDeviceProcAddr) and applies the aliases of the extension forms.
  void load_instance_table(InstanceTable &table, VkInstance instance, PFN_vkGetInstanceProcAddr gipa);
  void load_device_table(DeviceTable &table, VkDevice device, PFN_vkGetDeviceProcAddr gdpa);

}  // namespace Vulkan
