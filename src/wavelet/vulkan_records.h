// The Vulkan declarations the wavelet codec's device layer compiles against:
// the system headers without prototypes (the loader is opened at run time)
// and the few newer records the layer chains that Debian's 1.3.239 headers
// do not yet carry. Everything newer is declared here and nowhere else.
#pragma once

#ifndef VK_NO_PROTOTYPES
  #define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan_core.h>

#include <cstdint>

#ifndef VK_API_VERSION_1_4
  #define VK_API_VERSION_1_4 VK_MAKE_API_VERSION(0, 1, 4, 0)
#endif

// Core in 1.4 under the name of its extension form.
using PFN_vkCmdPushDescriptorSetWithTemplate = PFN_vkCmdPushDescriptorSetWithTemplateKHR;

namespace Vulkan::newer {

  // Structure types of the records below.
  inline constexpr VkStructureType stype_vulkan_1_4_features = static_cast<VkStructureType>(55);
  inline constexpr VkStructureType stype_vulkan_1_4_properties = static_cast<VkStructureType>(56);
  inline constexpr VkStructureType stype_maintenance5_features = static_cast<VkStructureType>(1000470000);
  inline constexpr VkStructureType stype_fault_features_khr = static_cast<VkStructureType>(1000573000);
  inline constexpr VkStructureType stype_fault_info_khr = static_cast<VkStructureType>(1000573001);

  // Vulkan 1.4 core features.
  struct PhysicalDeviceVulkan14Features {
    VkStructureType sType = stype_vulkan_1_4_features;
    void *pNext = nullptr;
    VkBool32 globalPriorityQuery;
    VkBool32 shaderSubgroupRotate;
    VkBool32 shaderSubgroupRotateClustered;
    VkBool32 shaderFloatControls2;
    VkBool32 shaderExpectAssume;
    VkBool32 rectangularLines;
    VkBool32 bresenhamLines;
    VkBool32 smoothLines;
    VkBool32 stippledRectangularLines;
    VkBool32 stippledBresenhamLines;
    VkBool32 stippledSmoothLines;
    VkBool32 vertexAttributeInstanceRateDivisor;
    VkBool32 vertexAttributeInstanceRateZeroDivisor;
    VkBool32 indexTypeUint8;
    VkBool32 dynamicRenderingLocalRead;
    VkBool32 maintenance5;
    VkBool32 maintenance6;
    VkBool32 pipelineProtectedAccess;
    VkBool32 pipelineRobustness;
    VkBool32 hostImageCopy;
    VkBool32 pushDescriptor;
  };

  // Vulkan 1.4 core properties. The copy-layout lists are the caller's to
  // provide; left null, the driver only reports their counts.
  struct PhysicalDeviceVulkan14Properties {
    VkStructureType sType = stype_vulkan_1_4_properties;
    void *pNext = nullptr;
    std::uint32_t lineSubPixelPrecisionBits;
    std::uint32_t maxVertexAttribDivisor;
    VkBool32 supportsNonZeroFirstInstance;
    std::uint32_t maxPushDescriptors;
    VkBool32 dynamicRenderingLocalReadDepthStencilAttachments;
    VkBool32 dynamicRenderingLocalReadMultisampledAttachments;
    VkBool32 earlyFragmentMultisampleCoverageAfterSampleCounting;
    VkBool32 earlyFragmentSampleMaskTestBeforeSampleCounting;
    VkBool32 depthStencilSwizzleOneSupport;
    VkBool32 polygonModeIsPointSizeSupported;
    VkBool32 nonStrictSinglePixelWideLinesUseParallelogram;
    VkBool32 nonStrictWideLinesUseParallelogram;
    VkBool32 blockTexelViewCompatibleMultipleFormats;
    std::uint32_t maxCombinedImageSamplerDescriptorCount;
    VkBool32 fragmentShadingRateClampCombinerInputs;
    std::uint32_t defaultRobustnessStorageBuffers;
    std::uint32_t defaultRobustnessUniformBuffers;
    std::uint32_t defaultRobustnessVertexInputs;
    std::uint32_t defaultRobustnessImages;
    std::uint32_t copySrcLayoutCount;
    VkImageLayout *pCopySrcLayouts;
    std::uint32_t copyDstLayoutCount;
    VkImageLayout *pCopyDstLayouts;
    std::uint8_t optimalTilingLayoutUUID[VK_UUID_SIZE];
    VkBool32 identicalMemoryTypeRequirements;
  };

  // VK_KHR_maintenance5 features.
  struct PhysicalDeviceMaintenance5Features {
    VkStructureType sType = stype_maintenance5_features;
    void *pNext = nullptr;
    VkBool32 maintenance5;
  };

  // VK_KHR_device_fault: the feature record and one fault record.
  struct PhysicalDeviceFaultFeaturesKHR {
    VkStructureType sType = stype_fault_features_khr;
    void *pNext = nullptr;
    VkBool32 deviceFault;
    VkBool32 deviceFaultVendorBinary;
    VkBool32 deviceFaultReportMasked;
    VkBool32 deviceFaultDeviceLostOnMasked;
  };

  enum FaultFlagBitsKHR : std::uint32_t {
    fault_device_lost = 0x1,
    fault_memory_address = 0x2,
    fault_instruction_address = 0x4,
    fault_vendor = 0x8,
    fault_watchdog_timeout = 0x10,
    fault_overflow = 0x20,
  };

  struct DeviceFaultInfoKHR {
    VkStructureType sType = stype_fault_info_khr;
    void *pNext = nullptr;
    std::uint32_t flags;
    std::uint64_t groupID;
    char description[VK_MAX_DESCRIPTION_SIZE];
    std::uint32_t memoryFaultType;
    std::uint64_t memoryFaultAddress;
    std::uint64_t memoryFaultAddressPrecision;
    std::uint32_t instructionFaultType;
    std::uint64_t instructionFaultAddress;
    std::uint64_t instructionFaultAddressPrecision;
    char vendorDescription[VK_MAX_DESCRIPTION_SIZE];
    std::uint64_t vendorFaultCode;
    std::uint64_t vendorFaultData;
  };

  using PFN_GetDeviceFaultReportsKHR = VkResult(VKAPI_PTR *)(VkDevice, std::uint64_t timeout, std::uint32_t *count, DeviceFaultInfoKHR *);

  // The device's fault debug information: the vendor's binary dump, and
  // with a shader-abort record chained the messages of aborted shaders.
  // Asked once with null data for the sizes, then with room for them.
  inline constexpr VkStructureType stype_fault_debug_info_khr = static_cast<VkStructureType>(1000573002);
  inline constexpr VkStructureType stype_shader_abort_fault_info_khr = static_cast<VkStructureType>(1000574001);

  struct DeviceFaultDebugInfoKHR {
    VkStructureType sType = stype_fault_debug_info_khr;
    void *pNext = nullptr;
    VkDeviceSize vendorBinarySize = 0;
    void *pVendorBinaryData = nullptr;
  };

  struct ShaderAbortFaultInfoKHR {
    VkStructureType sType = stype_shader_abort_fault_info_khr;
    void *pNext = nullptr;
    VkDeviceSize messageDataSize = 0;
    void *pMessageData = nullptr;
  };

  using PFN_GetDeviceFaultDebugInfoKHR = VkResult(VKAPI_PTR *)(VkDevice, DeviceFaultDebugInfoKHR *);

  // The version-one header of a vendor's binary fault dump, with the
  // engine version and API version the system headers' record lacks.
  struct FaultVendorBinaryHeaderVersionOne {
    std::uint32_t headerSize;
    std::uint32_t headerVersion;  // 1
    std::uint32_t vendorID;
    std::uint32_t deviceID;
    std::uint32_t driverVersion;
    std::uint8_t pipelineCacheUUID[VK_UUID_SIZE];
    std::uint32_t applicationNameOffset;
    std::uint32_t applicationVersion;
    std::uint32_t engineNameOffset;
    std::uint32_t engineVersion;
    std::uint32_t apiVersion;
  };
  static_assert(sizeof(FaultVendorBinaryHeaderVersionOne) == 56);

  // Host image copy (core in 1.4, VK_EXT_host_image_copy before): writing
  // an image from host memory without a command buffer.
  inline constexpr VkStructureType stype_memory_to_image_copy = static_cast<VkStructureType>(1000270002);
  inline constexpr VkStructureType stype_copy_memory_to_image_info = static_cast<VkStructureType>(1000270005);
  inline constexpr VkStructureType stype_host_image_layout_transition_info = static_cast<VkStructureType>(1000270006);
  inline constexpr VkStructureType stype_host_image_copy_device_performance_query = static_cast<VkStructureType>(1000270009);

  struct MemoryToImageCopy {
    VkStructureType sType = stype_memory_to_image_copy;
    const void *pNext = nullptr;
    const void *pHostPointer;
    std::uint32_t memoryRowLength;
    std::uint32_t memoryImageHeight;
    VkImageSubresourceLayers imageSubresource;
    VkOffset3D imageOffset;
    VkExtent3D imageExtent;
  };

  struct CopyMemoryToImageInfo {
    VkStructureType sType = stype_copy_memory_to_image_info;
    const void *pNext = nullptr;
    VkFlags flags;
    VkImage dstImage;
    VkImageLayout dstImageLayout;
    std::uint32_t regionCount;
    const MemoryToImageCopy *pRegions;
  };

  struct HostImageLayoutTransitionInfo {
    VkStructureType sType = stype_host_image_layout_transition_info;
    const void *pNext = nullptr;
    VkImage image;
    VkImageLayout oldLayout;
    VkImageLayout newLayout;
    VkImageSubresourceRange subresourceRange;
  };

  struct HostImageCopyDevicePerformanceQuery {
    VkStructureType sType = stype_host_image_copy_device_performance_query;
    void *pNext = nullptr;
    VkBool32 optimalDeviceAccess;
    VkBool32 identicalMemoryLayout;
  };

  using PFN_TransitionImageLayout = VkResult(VKAPI_PTR *)(VkDevice, std::uint32_t count, const HostImageLayoutTransitionInfo *);
  using PFN_CopyMemoryToImage = VkResult(VKAPI_PTR *)(VkDevice, const CopyMemoryToImageInfo *);

  // Feature and property records of optional extensions newer than the
  // system headers. Each keeps room past its members, so that a driver
  // filling a longer record of the same type stays inside it.
  template<std::uint32_t Type, unsigned Members>
  struct FeatureRecord {
    VkStructureType sType = static_cast<VkStructureType>(Type);
    void *pNext = nullptr;
    VkBool32 members[Members] {};
    std::uint8_t room[64] {};
  };

  // VK_KHR_compute_shader_derivatives has the record of the NV form.
  inline constexpr const char *compute_shader_derivatives_khr = "VK_KHR_compute_shader_derivatives";
  using DeviceGeneratedCommandsFeaturesEXT = FeatureRecord<1000572000, 2>;
  using DescriptorPoolOverallocationFeaturesNV = FeatureRecord<1000546000, 1>;
  using AntiLagFeaturesAMD = FeatureRecord<1000476000, 1>;
  using CooperativeMatrixFeaturesKHR = FeatureRecord<1000506000, 2>;
  using ShaderMixedFloatDotProductFeaturesVALVE = FeatureRecord<1000673000, 4>;
  // VK_KHR_shader_abort (its record: shaderAbort first) and
  // VK_KHR_shader_constant_data.
  inline constexpr std::uint32_t stype_shader_abort_features_khr = 1000574000;
  inline constexpr std::uint32_t stype_shader_constant_data_features_khr = 1000575000;
  using ShaderAbortFeaturesKHR = FeatureRecord<stype_shader_abort_features_khr, 1>;
  using ShaderConstantDataFeaturesKHR = FeatureRecord<stype_shader_constant_data_features_khr, 1>;

  // VK_EXT_device_generated_commands properties.
  struct DeviceGeneratedCommandsPropertiesEXT {
    VkStructureType sType = static_cast<VkStructureType>(1000572001);
    void *pNext = nullptr;
    std::uint32_t maxIndirectPipelineCount;
    std::uint32_t maxIndirectShaderObjectCount;
    std::uint32_t maxIndirectSequenceCount;
    std::uint32_t maxIndirectCommandsTokenCount;
    std::uint32_t maxIndirectCommandsTokenOffset;
    std::uint32_t maxIndirectCommandsIndirectStride;
    VkFlags supportedIndirectCommandsInputModes;
    VkShaderStageFlags supportedIndirectCommandsShaderStages;
    VkShaderStageFlags supportedIndirectCommandsShaderStagesPipelineBinding;
    VkShaderStageFlags supportedIndirectCommandsShaderStagesShaderObjectBinding;
    VkBool32 deviceGeneratedCommandsTransformFeedback;
    VkBool32 deviceGeneratedCommandsMultiDrawIndirectCount;
    std::uint8_t room[64];
  };

  // VK_KHR_calibrated_timestamps has the calls and records of
  // VK_EXT_calibrated_timestamps under a new name.
  inline constexpr const char *calibrated_timestamps_khr = "VK_KHR_calibrated_timestamps";
  inline constexpr const char *calibrated_timestamps_ext = "VK_EXT_calibrated_timestamps";

}  // namespace Vulkan::newer
