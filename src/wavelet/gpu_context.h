// The Vulkan context of the wavelet encoder: the run-time loader, the
// instance made from the application identity, and the logical device with
// its queues, function table and the records of what it enabled.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "wavelet/function_table.h"
#include "wavelet/intrusive_ptr.h"

namespace Vulkan {

  // A Vulkan structure zeroed but for its type, as the chains of query and
  // create structures need it (brace-initialising only the type leaves the
  // other members zero too, but warns about each one).
  template <class T>
  constexpr T typed_struct(VkStructureType type) {
    T s {};
    s.sType = type;
    return s;
  }

  enum QueueIndices : unsigned {
    QUEUE_INDEX_GRAPHICS,
    QUEUE_INDEX_COMPUTE,
    QUEUE_INDEX_TRANSFER,
    QUEUE_INDEX_VIDEO_DECODE,
    QUEUE_INDEX_VIDEO_ENCODE,
    QUEUE_INDEX_COUNT
  };

  inline constexpr std::uint32_t no_queue_family = VK_QUEUE_FAMILY_IGNORED;

  struct QueueInfo {
    std::array<std::uint32_t, QUEUE_INDEX_COUNT> family_indices;
    std::array<std::uint32_t, QUEUE_INDEX_COUNT> queue_indices {};
    std::array<VkQueue, QUEUE_INDEX_COUNT> queues {};
    std::array<std::uint32_t, QUEUE_INDEX_COUNT> counts {};

    QueueInfo() {
      family_indices.fill(no_queue_family);
    }
  };

  // What one family gave: the priorities of its claimed queues.
  struct QueueClaim {
    bool ok = false;
    QueueInfo info;
    std::vector<std::vector<float>> priorities;  // per family
  };

  // Graphics, compute and transfer queues from the families' flags and
  // counts, as the device is created with them. Fails without a family that
  // has graphics and compute.
  QueueClaim claim_queues(const std::vector<VkQueueFamilyProperties> &families);

  // The environment variable as a base-10 number (leading blanks, sign,
  // digits; the rest ignored), or the default when unset. Throws
  // std::invalid_argument without a number and std::out_of_range beyond 64
  // bits; the value is truncated to 32 bits.
  std::int32_t read_env_integer(const char *name, std::int32_t default_value);

  // Features and properties of the logical device, as enabled. The chain of
  // `features2` is exactly what device creation was given.
  struct DeviceFeatures {
    VkPhysicalDeviceFeatures2 features2 = typed_struct<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
    VkPhysicalDeviceVulkan11Features vk11 = typed_struct<VkPhysicalDeviceVulkan11Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_FEATURES);
    VkPhysicalDeviceVulkan12Features vk12 = typed_struct<VkPhysicalDeviceVulkan12Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES);
    VkPhysicalDeviceVulkan13Features vk13 = typed_struct<VkPhysicalDeviceVulkan13Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES);
    newer::PhysicalDeviceVulkan14Features vk14 {};

    VkPhysicalDeviceHostQueryResetFeatures host_query_reset = typed_struct<VkPhysicalDeviceHostQueryResetFeatures>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_HOST_QUERY_RESET_FEATURES);
    VkPhysicalDeviceShaderFloat16Int8Features float16_int8 = typed_struct<VkPhysicalDeviceShaderFloat16Int8Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_FLOAT16_INT8_FEATURES);
    VkPhysicalDevice16BitStorageFeatures storage_16bit = typed_struct<VkPhysicalDevice16BitStorageFeatures>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_16BIT_STORAGE_FEATURES);
    VkPhysicalDevice8BitStorageFeatures storage_8bit = typed_struct<VkPhysicalDevice8BitStorageFeatures>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_8BIT_STORAGE_FEATURES);
    VkPhysicalDeviceSubgroupSizeControlFeatures subgroup_size_control = typed_struct<VkPhysicalDeviceSubgroupSizeControlFeatures>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_FEATURES);
    VkPhysicalDeviceSynchronization2Features sync2 = typed_struct<VkPhysicalDeviceSynchronization2Features>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES);
    VkPhysicalDeviceIndexTypeUint8FeaturesEXT index_uint8 = typed_struct<VkPhysicalDeviceIndexTypeUint8FeaturesEXT>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_INDEX_TYPE_UINT8_FEATURES_EXT);
    newer::PhysicalDeviceMaintenance5Features maintenance5 {};
    VkPhysicalDeviceMemoryPriorityFeaturesEXT memory_priority = typed_struct<VkPhysicalDeviceMemoryPriorityFeaturesEXT>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PRIORITY_FEATURES_EXT);
    VkPhysicalDeviceFaultFeaturesEXT fault_ext_unused = typed_struct<VkPhysicalDeviceFaultFeaturesEXT>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FAULT_FEATURES_EXT);
    newer::PhysicalDeviceFaultFeaturesKHR fault {};
    VkPhysicalDeviceCoherentMemoryFeaturesAMD coherent_memory_amd = typed_struct<VkPhysicalDeviceCoherentMemoryFeaturesAMD>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COHERENT_MEMORY_FEATURES_AMD);
    VkPhysicalDeviceComputeShaderDerivativesFeaturesNV compute_shader_derivatives = typed_struct<VkPhysicalDeviceComputeShaderDerivativesFeaturesNV>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_COMPUTE_SHADER_DERIVATIVES_FEATURES_NV);
    VkPhysicalDevicePerformanceQueryFeaturesKHR performance_query = typed_struct<VkPhysicalDevicePerformanceQueryFeaturesKHR>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PERFORMANCE_QUERY_FEATURES_KHR);
    VkPhysicalDeviceASTCDecodeFeaturesEXT astc_decode = typed_struct<VkPhysicalDeviceASTCDecodeFeaturesEXT>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ASTC_DECODE_FEATURES_EXT);
    VkPhysicalDevicePageableDeviceLocalMemoryFeaturesEXT pageable_device_local_memory = typed_struct<VkPhysicalDevicePageableDeviceLocalMemoryFeaturesEXT>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PAGEABLE_DEVICE_LOCAL_MEMORY_FEATURES_EXT);
    newer::DeviceGeneratedCommandsFeaturesEXT device_generated_commands {};
    newer::DescriptorPoolOverallocationFeaturesNV descriptor_pool_overallocation {};
    VkPhysicalDeviceMeshShaderFeaturesEXT mesh_shader = typed_struct<VkPhysicalDeviceMeshShaderFeaturesEXT>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MESH_SHADER_FEATURES_EXT);
    VkPhysicalDeviceRGBA10X6FormatsFeaturesEXT rgba10x6_formats = typed_struct<VkPhysicalDeviceRGBA10X6FormatsFeaturesEXT>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RGBA10X6_FORMATS_FEATURES_EXT);
    VkPhysicalDeviceFragmentShaderBarycentricFeaturesKHR fragment_shader_barycentric = typed_struct<VkPhysicalDeviceFragmentShaderBarycentricFeaturesKHR>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FRAGMENT_SHADER_BARYCENTRIC_FEATURES_KHR);
    VkPhysicalDeviceImageCompressionControlFeaturesEXT image_compression_control = typed_struct<VkPhysicalDeviceImageCompressionControlFeaturesEXT>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_COMPRESSION_CONTROL_FEATURES_EXT);
    VkPhysicalDeviceImageCompressionControlSwapchainFeaturesEXT image_compression_control_swapchain = typed_struct<VkPhysicalDeviceImageCompressionControlSwapchainFeaturesEXT>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_COMPRESSION_CONTROL_SWAPCHAIN_FEATURES_EXT);
    newer::AntiLagFeaturesAMD anti_lag {};
    VkPhysicalDeviceRayQueryFeaturesKHR ray_query = typed_struct<VkPhysicalDeviceRayQueryFeaturesKHR>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_QUERY_FEATURES_KHR);
    VkPhysicalDeviceAccelerationStructureFeaturesKHR acceleration_structure = typed_struct<VkPhysicalDeviceAccelerationStructureFeaturesKHR>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_FEATURES_KHR);
    newer::ShaderAbortFeaturesKHR shader_abort {};
    newer::ShaderConstantDataFeaturesKHR shader_constant_data {};
    newer::CooperativeMatrixFeaturesKHR cooperative_matrix {};
    newer::ShaderMixedFloatDotProductFeaturesVALVE mixed_float_dot_product {};
    VkPhysicalDeviceShaderImageAtomicInt64FeaturesEXT image_atomic_int64 = typed_struct<VkPhysicalDeviceShaderImageAtomicInt64FeaturesEXT>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SHADER_IMAGE_ATOMIC_INT64_FEATURES_EXT);

    VkPhysicalDeviceProperties2 properties2 = typed_struct<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2);
    VkPhysicalDeviceVulkan11Properties props11 = typed_struct<VkPhysicalDeviceVulkan11Properties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_PROPERTIES);
    VkPhysicalDeviceVulkan12Properties props12 = typed_struct<VkPhysicalDeviceVulkan12Properties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_PROPERTIES);
    VkPhysicalDeviceVulkan13Properties props13 = typed_struct<VkPhysicalDeviceVulkan13Properties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_PROPERTIES);
    newer::PhysicalDeviceVulkan14Properties props14 {};
    VkPhysicalDeviceDriverProperties driver_props = typed_struct<VkPhysicalDeviceDriverProperties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES);
    VkPhysicalDeviceIDProperties id_props = typed_struct<VkPhysicalDeviceIDProperties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES);
    VkPhysicalDeviceSubgroupProperties subgroup_props = typed_struct<VkPhysicalDeviceSubgroupProperties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES);
    VkPhysicalDeviceSubgroupSizeControlProperties subgroup_size_props = typed_struct<VkPhysicalDeviceSubgroupSizeControlProperties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_PROPERTIES);
    VkPhysicalDeviceExternalMemoryHostPropertiesEXT host_memory_props = typed_struct<VkPhysicalDeviceExternalMemoryHostPropertiesEXT>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_MEMORY_HOST_PROPERTIES_EXT);
    VkPhysicalDeviceConservativeRasterizationPropertiesEXT conservative_rasterization_props = typed_struct<VkPhysicalDeviceConservativeRasterizationPropertiesEXT>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CONSERVATIVE_RASTERIZATION_PROPERTIES_EXT);
    newer::DeviceGeneratedCommandsPropertiesEXT device_generated_commands_props {};
    VkPhysicalDeviceMeshShaderPropertiesEXT mesh_shader_props = typed_struct<VkPhysicalDeviceMeshShaderPropertiesEXT>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MESH_SHADER_PROPERTIES_EXT);
    VkPhysicalDeviceAccelerationStructurePropertiesKHR acceleration_structure_props = typed_struct<VkPhysicalDeviceAccelerationStructurePropertiesKHR>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_PROPERTIES_KHR);

    VkDriverId driver_id = VkDriverId(0);

    // Support flags (true once enabled or implied by the device version).
    bool supports_external = false;
    bool supports_dma_buf_import = false;
    bool supports_drm_modifiers = false;
    bool supports_calibrated_timestamps = false;
    bool supports_conservative_rasterization = false;
    bool supports_image_format_list = false;
    bool supports_format_feature_flags2 = false;
    bool supports_tooling_info = false;
    bool supports_memory_budget = false;
    bool supports_external_memory_host = false;
    bool supports_astc_decode_mode = false;
    bool supports_load_store_op_none = false;
    bool supports_driver_properties = false;
    bool supports_buffer_marker = false;
    bool supports_diagnostic_checkpoints = false;
    bool post_mortem = false;
    bool supports_descriptor_buffer = false;
    bool supports_descriptor_heap = false;
    bool supports_debug_utils = false;
    bool supports_push_descriptor = false;
  };

  class GpuContext : public Util::IntrusivePtrEnabled<GpuContext> {
  public:
    GpuContext();
    ~GpuContext();
    GpuContext(const GpuContext &) = delete;
    GpuContext &operator=(const GpuContext &) = delete;

    // Process-wide: opens the loader library and its global entry points.
    static bool open_loader();
    // The global entry points after open_loader (null when absent).
    static PFN_vkGetInstanceProcAddr instance_proc_addr();

    void set_app_identity(const VkApplicationInfo *info);
    bool open_instance();
    bool open_device(VkPhysicalDevice gpu, const std::vector<const char *> &required_extensions);

    // Destroys what the context owns: the device (after an idle wait),
    // then the instance.
    void destroy();

    VkInstance get_instance() const {
      return instance;
    }
    VkPhysicalDevice get_gpu() const {
      return gpu;
    }
    VkDevice get_device() const {
      return device;
    }
    const InstanceTable &instance_table() const {
      return itable;
    }
    const DeviceTable &device_table() const {
      return dtable;
    }
    const QueueInfo &get_queue_info() const {
      return queue_info;
    }
    const DeviceFeatures &get_features() const {
      return features;
    }
    const VkPhysicalDeviceProperties &get_gpu_props() const {
      return gpu_props;
    }
    const VkPhysicalDeviceMemoryProperties &get_mem_props() const {
      return mem_props;
    }
    const VkApplicationInfo &get_app_identity() const {
      return app_info;
    }
    std::uint32_t get_instance_api_version() const {
      return instance_api_version;
    }
    std::uint32_t get_device_api_version() const {
      return device_api_version;
    }
    std::uint32_t get_timestamp_valid_bits() const {
      return timestamp_valid_bits;
    }
    bool has_debug_utils() const {
      return debug_utils;
    }
    const std::vector<const char *> &get_instance_extensions() const {
      return instance_extensions;
    }
    const std::vector<const char *> &get_device_extensions() const {
      return device_extensions;
    }
    const VkPhysicalDeviceFeatures &get_enabled_core_features() const {
      return enabled_core_features;
    }

  private:
    bool create_device_steps(VkPhysicalDevice gpu, const std::vector<const char *> &required);
    void destroy_device();

    // Instance side.
    VkInstance instance = VK_NULL_HANDLE;
    VkApplicationInfo app_info {};
    std::string owned_app_name;
    std::string owned_engine_name;
    bool owned_instance = false;
    bool owned_device = false;
    bool debug_utils = false;
    std::uint32_t instance_api_version = 0;
    std::vector<const char *> instance_extensions;
    InstanceTable itable;

    // Device side.
    VkPhysicalDevice gpu = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    DeviceTable dtable;
    VkPhysicalDeviceProperties gpu_props {};
    VkPhysicalDeviceMemoryProperties mem_props {};
    std::uint32_t device_api_version = 0;
    DeviceFeatures features;
    VkPhysicalDeviceFeatures enabled_core_features {};
    QueueInfo queue_info;
    std::uint32_t timestamp_valid_bits = 0;
    std::vector<const char *> device_extensions;
  };

  using GpuContextHandle = Util::IntrusivePtr<GpuContext>;

}  // namespace Vulkan
