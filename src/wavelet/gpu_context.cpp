// The run-time Vulkan loader, the instance and the logical device of the
// encoder's context.
#include "wavelet/gpu_context.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "wavelet/vantile_log.h"

namespace Vulkan {

  namespace {

    // Process-wide loader state; never released.
    struct loader_state_t {
      std::mutex mutex;
      void *library = nullptr;
      PFN_vkGetInstanceProcAddr gipa = nullptr;
      PFN_vkCreateInstance create_instance = nullptr;
      PFN_vkEnumerateInstanceExtensionProperties enumerate_extensions = nullptr;
      PFN_vkEnumerateInstanceLayerProperties enumerate_layers = nullptr;
      PFN_vkEnumerateInstanceVersion enumerate_version = nullptr;
      bool loaded = false;  // guarded by mutex; set after a complete load
    };

    loader_state_t &loader() {
      static loader_state_t state;
      return state;
    }

    constexpr const char *default_name = "Vantile";

    bool has_extension(const std::vector<VkExtensionProperties> &list, const char *name) {
      return std::any_of(list.begin(), list.end(), [&](const VkExtensionProperties &e) {
        return std::strcmp(e.extensionName, name) == 0;
      });
    }

    // Appends a record to the end of a pNext chain.
    struct chain_t {
      void **tail;
      template<typename T>
      void add(T &record) {
        record.pNext = nullptr;
        *tail = &record;
        tail = &record.pNext;
      }
    };

  }  // namespace

  // ---- queue claim ------------------------------------------------------

  QueueClaim claim_queues(const std::vector<VkQueueFamilyProperties> &families) {
    QueueClaim claim;
    std::vector<std::uint32_t> left(families.size());
    for (std::size_t i = 0; i < families.size(); ++i) {
      left[i] = families[i].queueCount;
    }
    claim.priorities.resize(families.size());

    auto take = [&](VkQueueFlags required, VkQueueFlags banned, std::uint32_t &family, std::uint32_t &index) {
      for (std::uint32_t i = 0; i < families.size(); ++i) {
        const auto flags = families[i].queueFlags;
        if ((flags & banned) == 0 && left[i] > 0 && (flags & required) == required) {
          family = i;
          index = families[i].queueCount - left[i];
          --left[i];
          claim.priorities[i].push_back(0.5f);
          return true;
        }
      }
      return false;
    };

    auto &q = claim.info;
    if (!take(VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT, 0, q.family_indices[QUEUE_INDEX_GRAPHICS], q.queue_indices[QUEUE_INDEX_GRAPHICS])) {
      return claim;
    }
    if (!take(VK_QUEUE_COMPUTE_BIT, VK_QUEUE_GRAPHICS_BIT, q.family_indices[QUEUE_INDEX_COMPUTE], q.queue_indices[QUEUE_INDEX_COMPUTE]) &&
        !take(VK_QUEUE_COMPUTE_BIT, 0, q.family_indices[QUEUE_INDEX_COMPUTE], q.queue_indices[QUEUE_INDEX_COMPUTE])) {
      q.family_indices[QUEUE_INDEX_COMPUTE] = q.family_indices[QUEUE_INDEX_GRAPHICS];
      q.queue_indices[QUEUE_INDEX_COMPUTE] = q.queue_indices[QUEUE_INDEX_GRAPHICS];
    }
    if (!take(VK_QUEUE_TRANSFER_BIT, VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT, q.family_indices[QUEUE_INDEX_TRANSFER], q.queue_indices[QUEUE_INDEX_TRANSFER]) &&
        !take(VK_QUEUE_COMPUTE_BIT, VK_QUEUE_GRAPHICS_BIT, q.family_indices[QUEUE_INDEX_TRANSFER], q.queue_indices[QUEUE_INDEX_TRANSFER])) {
      q.family_indices[QUEUE_INDEX_TRANSFER] = q.family_indices[QUEUE_INDEX_COMPUTE];
      q.queue_indices[QUEUE_INDEX_TRANSFER] = q.queue_indices[QUEUE_INDEX_COMPUTE];
    }
    claim.ok = true;
    return claim;
  }

  std::int32_t read_env_integer(const char *name, std::int32_t default_value) {
    const char *text = std::getenv(name);
    if (!text) {
      return default_value;
    }
    return static_cast<std::int32_t>(std::stol(text, nullptr, 10));
  }

  // ---- loader and instance ----------------------------------------------

  GpuContext::GpuContext() {
    set_app_identity(nullptr);
  }

  GpuContext::~GpuContext() {
    destroy();
  }

  bool GpuContext::open_loader() {
    auto &l = loader();
    std::lock_guard lk {l.mutex};
    if (l.loaded) {
      return true;
    }
    if (!l.library) {
      // The installed host runs with capabilities: a library path from the
      // environment counts only for an ordinary process.
      const char *path = secure_getenv("VANTILE_VULKAN_LIBRARY");
      if (path && *path) {
        l.library = dlopen(path, RTLD_LAZY);
      }
      if (!l.library) {
        l.library = dlopen("libvulkan.so.1", RTLD_LAZY);
      }
      if (!l.library) {
        l.library = dlopen("libvulkan.so", RTLD_LAZY);
      }
      if (!l.library) {
        return false;
      }
    }
    l.gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(l.library, "vkGetInstanceProcAddr"));
    if (!l.gipa) {
      return false;
    }
    l.create_instance = reinterpret_cast<PFN_vkCreateInstance>(l.gipa(nullptr, "vkCreateInstance"));
    l.enumerate_extensions = reinterpret_cast<PFN_vkEnumerateInstanceExtensionProperties>(l.gipa(nullptr, "vkEnumerateInstanceExtensionProperties"));
    l.enumerate_layers = reinterpret_cast<PFN_vkEnumerateInstanceLayerProperties>(l.gipa(nullptr, "vkEnumerateInstanceLayerProperties"));
    l.enumerate_version = reinterpret_cast<PFN_vkEnumerateInstanceVersion>(l.gipa(nullptr, "vkEnumerateInstanceVersion"));
    l.loaded = true;
    return true;
  }

  PFN_vkGetInstanceProcAddr GpuContext::instance_proc_addr() {
    auto &l = loader();
    std::lock_guard lk {l.mutex};
    return l.gipa;
  }

  void GpuContext::set_app_identity(const VkApplicationInfo *info) {
    if (info) {
      app_info = *info;
      if (info->pApplicationName) {
        owned_app_name = info->pApplicationName;
        app_info.pApplicationName = owned_app_name.c_str();
      } else {
        owned_app_name.clear();
        app_info.pApplicationName = nullptr;
      }
      if (info->pEngineName) {
        owned_engine_name = info->pEngineName;
        app_info.pEngineName = owned_engine_name.c_str();
      } else {
        owned_engine_name.clear();
        app_info.pEngineName = nullptr;
      }
      return;
    }
    owned_app_name.clear();
    owned_engine_name.clear();
    app_info = {};
    app_info.pApplicationName = default_name;
    app_info.pEngineName = default_name;
    app_info.apiVersion = VK_API_VERSION_1_1;
  }

  void GpuContext::destroy_device() {
    if (device != VK_NULL_HANDLE) {
      if (dtable.vkDeviceWaitIdle) {
        dtable.vkDeviceWaitIdle(device);
      }
      if (owned_device && dtable.vkDestroyDevice) {
        dtable.vkDestroyDevice(device, nullptr);
      }
      device = VK_NULL_HANDLE;
      owned_device = false;
      dtable = {};
    }
  }

  void GpuContext::destroy() {
    destroy_device();
    if (owned_instance && instance != VK_NULL_HANDLE && itable.vkDestroyInstance) {
      itable.vkDestroyInstance(instance, nullptr);
    }
    instance = VK_NULL_HANDLE;
    owned_instance = false;
  }

  bool GpuContext::open_instance() {
    destroy();
    owned_instance = true;

    auto &l = loader();
    PFN_vkCreateInstance create_instance;
    PFN_vkEnumerateInstanceExtensionProperties enumerate_extensions;
    PFN_vkEnumerateInstanceVersion enumerate_version;
    PFN_vkGetInstanceProcAddr gipa;
    {
      std::lock_guard lk {l.mutex};
      create_instance = l.create_instance;
      enumerate_extensions = l.enumerate_extensions;
      enumerate_version = l.enumerate_version;
      gipa = l.gipa;
    }

    auto fail = [&] {
      if (owned_instance && instance != VK_NULL_HANDLE && itable.vkDestroyInstance) {
        itable.vkDestroyInstance(instance, nullptr);
      }
      instance = VK_NULL_HANDLE;
      owned_instance = false;
      Util::log_error("Failed to create Vulkan instance.");
      return false;
    };

    std::uint32_t loader_version = 0;
    if (!enumerate_version || enumerate_version(&loader_version) != VK_SUCCESS) {
      loader_version = create_instance ? VK_API_VERSION_1_0 : 0;
    }
    const std::uint32_t target = std::max(std::max(app_info.apiVersion, std::uint32_t(VK_API_VERSION_1_1)),
                                          std::min(loader_version, std::uint32_t(VK_API_VERSION_1_4)));
    if (loader_version < target) {
      Util::log_error("Vulkan loader does not support required Vulkan version.");
      return fail();
    }

    std::vector<VkExtensionProperties> offered;
    if (enumerate_extensions) {
      std::uint32_t count = 0;
      enumerate_extensions(nullptr, &count, nullptr);
      if (count) {
        offered.resize(count);
        if (enumerate_extensions(nullptr, &count, offered.data()) < 0) {
          count = 0;
        }
        offered.resize(count);
      }
    }

    std::vector<const char *> extensions;
    VkInstanceCreateFlags flags = 0;
    debug_utils = false;
    if (has_extension(offered, VK_EXT_DEBUG_UTILS_EXTENSION_NAME)) {
      extensions.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
      debug_utils = true;
    }
    if (has_extension(offered, VK_KHR_PORTABILITY_ENUMERATION_EXTENSION_NAME)) {
      extensions.push_back(VK_KHR_PORTABILITY_ENUMERATION_EXTENSION_NAME);
      flags |= VK_INSTANCE_CREATE_ENUMERATE_PORTABILITY_BIT_KHR;
    }

    VkApplicationInfo app = app_info;
    app.apiVersion = target;
    VkInstanceCreateInfo info {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    info.flags = flags;
    info.pApplicationInfo = &app;
    info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
    info.ppEnabledExtensionNames = extensions.empty() ? nullptr : extensions.data();

    if (!create_instance || create_instance(&info, nullptr, &instance) != VK_SUCCESS) {
      instance = VK_NULL_HANDLE;
      return fail();
    }
    instance_api_version = target;
    instance_extensions = std::move(extensions);
    load_instance_table(itable, instance, gipa);
    return true;
  }

  // ---- logical device ---------------------------------------------------

  bool GpuContext::open_device(VkPhysicalDevice physical, const std::vector<const char *> &required) {
    bool ok = false;
    try {
      ok = create_device_steps(physical, required);
    } catch (const std::exception &e) {
      // An unreadable VANTILE_VULKAN_POST_MORTEM ends this creation only.
      Util::log_error("VANTILE_VULKAN_POST_MORTEM is not a number (%s).", e.what());
      ok = false;
    }
    if (!ok) {
      destroy_device();
      Util::log_error("Failed to create Vulkan device.");
    }
    return ok;
  }

  bool GpuContext::create_device_steps(VkPhysicalDevice physical, const std::vector<const char *> &required) {
    // A second device on the same context replaces the first, never leaks it.
    destroy_device();
    owned_device = true;
    gpu = physical;
    features = DeviceFeatures {};
    auto &f = features;
    auto &it = itable;
    if (!it.vkEnumerateDeviceExtensionProperties || !it.vkGetPhysicalDeviceProperties || !it.vkCreateDevice) {
      return false;
    }

    std::uint32_t count = 0;
    it.vkEnumerateDeviceExtensionProperties(gpu, nullptr, &count, nullptr);
    std::vector<VkExtensionProperties> offered(count);
    if (count && it.vkEnumerateDeviceExtensionProperties(gpu, nullptr, &count, offered.data()) < 0) {
      count = 0;
    }
    offered.resize(count);
    for (const char *name : required) {
      if (!has_extension(offered, name)) {
        return false;
      }
    }
    auto offers = [&](const char *name) {
      return has_extension(offered, name);
    };

    it.vkGetPhysicalDeviceProperties(gpu, &gpu_props);
    device_api_version = std::min(instance_api_version, gpu_props.apiVersion);
    if (device_api_version < VK_API_VERSION_1_1) {
      Util::log_error("Found no Vulkan GPU which supports Vulkan 1.%u.", 1u);
      return false;
    }
    const bool v12 = device_api_version >= VK_API_VERSION_1_2;
    const bool v13 = device_api_version >= VK_API_VERSION_1_3;
    const bool v14 = device_api_version >= VK_API_VERSION_1_4;

    it.vkGetPhysicalDeviceMemoryProperties(gpu, &mem_props);
    std::uint32_t family_count = 0;
    it.vkGetPhysicalDeviceQueueFamilyProperties2(gpu, &family_count, nullptr);
    std::vector<VkQueueFamilyProperties2> families2(family_count, {VK_STRUCTURE_TYPE_QUEUE_FAMILY_PROPERTIES_2});
    it.vkGetPhysicalDeviceQueueFamilyProperties2(gpu, &family_count, families2.data());
    std::vector<VkQueueFamilyProperties> families;
    for (auto &fp : families2) {
      families.push_back(fp.queueFamilyProperties);
    }
    auto claim = claim_queues(families);
    if (!claim.ok) {
      Util::log_error("Could not find suitable graphics queue.");
      return false;
    }
    queue_info = claim.info;
    timestamp_valid_bits = families[queue_info.family_indices[QUEUE_INDEX_GRAPHICS]].timestampValidBits;

    std::vector<const char *> extensions(required.begin(), required.end());
    chain_t features_chain {&f.features2.pNext};
    chain_t props_chain {&f.properties2.pNext};

    if (offers(VK_KHR_EXTERNAL_SEMAPHORE_FD_EXTENSION_NAME) && offers(VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME)) {
      extensions.push_back(VK_KHR_EXTERNAL_SEMAPHORE_FD_EXTENSION_NAME);
      extensions.push_back(VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME);
      f.supports_external = true;
      if (offers(VK_EXT_EXTERNAL_MEMORY_DMA_BUF_EXTENSION_NAME)) {
        extensions.push_back(VK_EXT_EXTERNAL_MEMORY_DMA_BUF_EXTENSION_NAME);
        f.supports_dma_buf_import = true;
      }
      if (offers(VK_EXT_IMAGE_DRM_FORMAT_MODIFIER_EXTENSION_NAME)) {
        extensions.push_back(VK_EXT_IMAGE_DRM_FORMAT_MODIFIER_EXTENSION_NAME);
        f.supports_drm_modifiers = true;
      }
    }
    // The EXT form has the same calls; lavapipe offers only that one.
    if (offers(newer::calibrated_timestamps_khr)) {
      extensions.push_back(newer::calibrated_timestamps_khr);
      f.supports_calibrated_timestamps = true;
    } else if (offers(newer::calibrated_timestamps_ext)) {
      extensions.push_back(newer::calibrated_timestamps_ext);
      f.supports_calibrated_timestamps = true;
    }
    if (offers(VK_EXT_CONSERVATIVE_RASTERIZATION_EXTENSION_NAME)) {
      extensions.push_back(VK_EXT_CONSERVATIVE_RASTERIZATION_EXTENSION_NAME);
      f.supports_conservative_rasterization = true;
      props_chain.add(f.conservative_rasterization_props);
    }
    if (v12) {
      f.supports_image_format_list = true;
    } else {
      if (!offers(VK_KHR_CREATE_RENDERPASS_2_EXTENSION_NAME)) {
        Util::log_error("VK_KHR_create_renderpass2 is not supported.");
        return false;
      }
      extensions.push_back(VK_KHR_CREATE_RENDERPASS_2_EXTENSION_NAME);
      if (offers(VK_KHR_IMAGE_FORMAT_LIST_EXTENSION_NAME)) {
        extensions.push_back(VK_KHR_IMAGE_FORMAT_LIST_EXTENSION_NAME);
        f.supports_image_format_list = true;
      }
    }
    f.supports_format_feature_flags2 = v13 || offers(VK_KHR_FORMAT_FEATURE_FLAGS_2_EXTENSION_NAME);
    f.supports_tooling_info = offers(VK_EXT_TOOLING_INFO_EXTENSION_NAME);

    auto with_features = [&](const char *name, auto &record) {
      if (offers(name)) {
        extensions.push_back(name);
        features_chain.add(record);
        return true;
      }
      return false;
    };

    if (v12) {
      features_chain.add(f.vk11);
      features_chain.add(f.vk12);
    } else {
      with_features(VK_EXT_HOST_QUERY_RESET_EXTENSION_NAME, f.host_query_reset);
      with_features(VK_KHR_SHADER_FLOAT16_INT8_EXTENSION_NAME, f.float16_int8);
      with_features(VK_KHR_16BIT_STORAGE_EXTENSION_NAME, f.storage_16bit);
      with_features(VK_KHR_8BIT_STORAGE_EXTENSION_NAME, f.storage_8bit);
    }
    if (v13) {
      features_chain.add(f.vk13);
    } else {
      with_features(VK_EXT_SUBGROUP_SIZE_CONTROL_EXTENSION_NAME, f.subgroup_size_control);
      if (!with_features(VK_KHR_SYNCHRONIZATION_2_EXTENSION_NAME, f.sync2)) {
        Util::log_error("KHR_synchronization2 is not supported. This is a hard requirement for Vantile.");
        return false;
      }
    }
    if (v14) {
      features_chain.add(f.vk14);
    } else {
      with_features(VK_EXT_INDEX_TYPE_UINT8_EXTENSION_NAME, f.index_uint8);
      with_features("VK_KHR_maintenance5", f.maintenance5);
    }
    with_features(newer::compute_shader_derivatives_khr, f.compute_shader_derivatives);
    with_features(VK_KHR_PERFORMANCE_QUERY_EXTENSION_NAME, f.performance_query);
    with_features(VK_EXT_MEMORY_PRIORITY_EXTENSION_NAME, f.memory_priority);
    if (offers(VK_EXT_MEMORY_BUDGET_EXTENSION_NAME)) {
      extensions.push_back(VK_EXT_MEMORY_BUDGET_EXTENSION_NAME);
      f.supports_memory_budget = true;
    }
    if (with_features(VK_EXT_ASTC_DECODE_MODE_EXTENSION_NAME, f.astc_decode)) {
      f.supports_astc_decode_mode = true;
    }
    with_features(VK_EXT_PAGEABLE_DEVICE_LOCAL_MEMORY_EXTENSION_NAME, f.pageable_device_local_memory);
    if (with_features("VK_EXT_device_generated_commands", f.device_generated_commands)) {
      props_chain.add(f.device_generated_commands_props);
    }
    with_features("VK_NV_descriptor_pool_overallocation", f.descriptor_pool_overallocation);
    if (with_features(VK_EXT_MESH_SHADER_EXTENSION_NAME, f.mesh_shader)) {
      props_chain.add(f.mesh_shader_props);
    }
    with_features(VK_EXT_RGBA10X6_FORMATS_EXTENSION_NAME, f.rgba10x6_formats);
    if (offers(VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME)) {
      extensions.push_back(VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME);
      f.supports_external_memory_host = true;
      props_chain.add(f.host_memory_props);
    }
    with_features(VK_KHR_FRAGMENT_SHADER_BARYCENTRIC_EXTENSION_NAME, f.fragment_shader_barycentric);
    with_features(VK_EXT_IMAGE_COMPRESSION_CONTROL_EXTENSION_NAME, f.image_compression_control);
    with_features(VK_EXT_IMAGE_COMPRESSION_CONTROL_SWAPCHAIN_EXTENSION_NAME, f.image_compression_control_swapchain);
    with_features("VK_AMD_anti_lag", f.anti_lag);
    if (with_features(VK_KHR_RAY_QUERY_EXTENSION_NAME, f.ray_query)) {
      extensions.push_back(VK_KHR_ACCELERATION_STRUCTURE_EXTENSION_NAME);
      extensions.push_back(VK_KHR_DEFERRED_HOST_OPERATIONS_EXTENSION_NAME);
      features_chain.add(f.acceleration_structure);
      props_chain.add(f.acceleration_structure_props);
    }
    if (v13) {
      f.supports_load_store_op_none = true;
    } else if (offers("VK_KHR_load_store_op_none")) {
      extensions.push_back("VK_KHR_load_store_op_none");
      f.supports_load_store_op_none = true;
    } else if (offers(VK_EXT_LOAD_STORE_OP_NONE_EXTENSION_NAME)) {
      extensions.push_back(VK_EXT_LOAD_STORE_OP_NONE_EXTENSION_NAME);
      f.supports_load_store_op_none = true;
    }

    if (read_env_integer("VANTILE_VULKAN_POST_MORTEM", 0) != 0) {
      with_features(VK_AMD_DEVICE_COHERENT_MEMORY_EXTENSION_NAME, f.coherent_memory_amd);
      if (offers(VK_AMD_BUFFER_MARKER_EXTENSION_NAME)) {
        extensions.push_back(VK_AMD_BUFFER_MARKER_EXTENSION_NAME);
        f.supports_buffer_marker = true;
      }
      if (offers(VK_NV_DEVICE_DIAGNOSTIC_CHECKPOINTS_EXTENSION_NAME)) {
        extensions.push_back(VK_NV_DEVICE_DIAGNOSTIC_CHECKPOINTS_EXTENSION_NAME);
        f.supports_diagnostic_checkpoints = true;
      }
      with_features("VK_KHR_device_fault", f.fault);
      // Shader-abort messages reach the post-mortem report through these.
      if (with_features("VK_KHR_shader_abort", f.shader_abort)) {
        extensions.push_back("VK_KHR_shader_constant_data");
        features_chain.add(f.shader_constant_data);
      }
      f.post_mortem = true;
    }
    with_features("VK_KHR_cooperative_matrix", f.cooperative_matrix);
    with_features("VK_VALVE_shader_mixed_float_dot_product", f.mixed_float_dot_product);
    with_features(VK_EXT_SHADER_IMAGE_ATOMIC_INT64_EXTENSION_NAME, f.image_atomic_int64);
    f.supports_debug_utils = debug_utils;

    it.vkGetPhysicalDeviceFeatures2(gpu, &f.features2);

    // Extension records fold into the core records that later code reads.
    auto fold = [](VkBool32 &core, VkBool32 ext) {
      core = core || ext;
    };
    if (!v12) {
      fold(f.vk12.hostQueryReset, f.host_query_reset.hostQueryReset);
      fold(f.vk11.storageBuffer16BitAccess, f.storage_16bit.storageBuffer16BitAccess);
      fold(f.vk11.uniformAndStorageBuffer16BitAccess, f.storage_16bit.uniformAndStorageBuffer16BitAccess);
      fold(f.vk11.storagePushConstant16, f.storage_16bit.storagePushConstant16);
      fold(f.vk11.storageInputOutput16, f.storage_16bit.storageInputOutput16);
      fold(f.vk12.storageBuffer8BitAccess, f.storage_8bit.storageBuffer8BitAccess);
      fold(f.vk12.uniformAndStorageBuffer8BitAccess, f.storage_8bit.uniformAndStorageBuffer8BitAccess);
      fold(f.vk12.storagePushConstant8, f.storage_8bit.storagePushConstant8);
      fold(f.vk12.shaderFloat16, f.float16_int8.shaderFloat16);
      fold(f.vk12.shaderInt8, f.float16_int8.shaderInt8);
    }
    if (!v13) {
      fold(f.vk13.subgroupSizeControl, f.subgroup_size_control.subgroupSizeControl);
      fold(f.vk13.computeFullSubgroups, f.subgroup_size_control.computeFullSubgroups);
      fold(f.vk13.synchronization2, f.sync2.synchronization2);
    }
    if (!v14) {
      fold(f.vk14.maintenance5, f.maintenance5.maintenance5);
      fold(f.vk14.indexTypeUint8, f.index_uint8.indexTypeUint8);
    }

    // Features the layer never uses and that cost the driver something.
    f.vk11.protectedMemory = VK_FALSE;
    f.vk11.multiviewGeometryShader = VK_FALSE;
    f.vk11.multiviewTessellationShader = VK_FALSE;
    f.vk11.variablePointers = VK_FALSE;
    f.vk11.variablePointersStorageBuffer = VK_FALSE;
    f.vk12.bufferDeviceAddressCaptureReplay = VK_FALSE;
    f.vk12.bufferDeviceAddressMultiDevice = VK_FALSE;
    f.vk12.imagelessFramebuffer = VK_FALSE;
    f.vk13.inlineUniformBlock = VK_FALSE;
    f.vk13.descriptorBindingInlineUniformBlockUpdateAfterBind = VK_FALSE;
    f.vk13.privateData = VK_FALSE;
    if (!offers("VK_EXT_robustness2") && !offers("VK_KHR_robustness2")) {
      f.vk14.pipelineRobustness = VK_FALSE;
    }
    f.vk14.globalPriorityQuery = VK_FALSE;
    f.vk14.rectangularLines = f.vk14.bresenhamLines = f.vk14.smoothLines = VK_FALSE;
    f.vk14.stippledRectangularLines = f.vk14.stippledBresenhamLines = f.vk14.stippledSmoothLines = VK_FALSE;
    f.vk14.vertexAttributeInstanceRateDivisor = f.vk14.vertexAttributeInstanceRateZeroDivisor = VK_FALSE;
    f.vk14.dynamicRenderingLocalRead = VK_FALSE;
    f.vk14.pipelineProtectedAccess = VK_FALSE;
    f.vk14.pushDescriptor = VK_FALSE;
    f.mesh_shader.multiviewMeshShader = VK_FALSE;
    f.mesh_shader.primitiveFragmentShadingRateMeshShader = VK_FALSE;
    f.mesh_shader.meshShaderQueries = VK_FALSE;

    const VkPhysicalDeviceFeatures supported = f.features2.features;
    VkPhysicalDeviceFeatures enabled {};
#define VANTILE_TAKE(name) enabled.name = supported.name;
    VANTILE_TAKE(fullDrawIndexUint32)
    VANTILE_TAKE(imageCubeArray)
    VANTILE_TAKE(independentBlend)
    VANTILE_TAKE(sampleRateShading)
    VANTILE_TAKE(multiDrawIndirect)
    VANTILE_TAKE(fillModeNonSolid)
    VANTILE_TAKE(largePoints)
    VANTILE_TAKE(samplerAnisotropy)
    VANTILE_TAKE(textureCompressionETC2)
    VANTILE_TAKE(textureCompressionASTC_LDR)
    VANTILE_TAKE(textureCompressionBC)
    VANTILE_TAKE(vertexPipelineStoresAndAtomics)
    VANTILE_TAKE(fragmentStoresAndAtomics)
    VANTILE_TAKE(shaderImageGatherExtended)
    VANTILE_TAKE(shaderStorageImageExtendedFormats)
    VANTILE_TAKE(shaderStorageImageMultisample)
    VANTILE_TAKE(shaderStorageImageReadWithoutFormat)
    VANTILE_TAKE(shaderStorageImageWriteWithoutFormat)
    VANTILE_TAKE(shaderUniformBufferArrayDynamicIndexing)
    VANTILE_TAKE(shaderSampledImageArrayDynamicIndexing)
    VANTILE_TAKE(shaderStorageBufferArrayDynamicIndexing)
    VANTILE_TAKE(shaderStorageImageArrayDynamicIndexing)
    VANTILE_TAKE(shaderInt64)
    VANTILE_TAKE(shaderInt16)
#undef VANTILE_TAKE
    f.features2.features = enabled;
    enabled_core_features = enabled;

    if (v12) {
      props_chain.add(f.props11);
      props_chain.add(f.props12);
      if (v13) {
        props_chain.add(f.props13);
      }
      if (v14) {
        props_chain.add(f.props14);
      }
    } else {
      if (offers(VK_KHR_DRIVER_PROPERTIES_EXTENSION_NAME)) {
        props_chain.add(f.driver_props);
      }
      props_chain.add(f.id_props);
      props_chain.add(f.subgroup_props);
    }
    const bool size_control_ext = !v13 && offers(VK_EXT_SUBGROUP_SIZE_CONTROL_EXTENSION_NAME);
    if (size_control_ext) {
      props_chain.add(f.subgroup_size_props);
    }
    it.vkGetPhysicalDeviceProperties2(gpu, &f.properties2);
    if (!v12) {
      f.props12.driverID = f.driver_props.driverID;
      std::memcpy(f.props11.deviceUUID, f.id_props.deviceUUID, VK_UUID_SIZE);
      std::memcpy(f.props11.driverUUID, f.id_props.driverUUID, VK_UUID_SIZE);
      std::memcpy(f.props11.deviceLUID, f.id_props.deviceLUID, VK_LUID_SIZE);
      f.props11.deviceNodeMask = f.id_props.deviceNodeMask;
      f.props11.deviceLUIDValid = f.id_props.deviceLUIDValid;
      f.props11.subgroupSize = f.subgroup_props.subgroupSize;
      f.props11.subgroupSupportedStages = f.subgroup_props.supportedStages;
      f.props11.subgroupSupportedOperations = f.subgroup_props.supportedOperations;
      f.props11.subgroupQuadOperationsInAllStages = f.subgroup_props.quadOperationsInAllStages;
      f.supports_driver_properties = offers(VK_KHR_DRIVER_PROPERTIES_EXTENSION_NAME);
    } else {
      f.supports_driver_properties = true;
    }
    if (size_control_ext) {
      f.props13.minSubgroupSize = f.subgroup_size_props.minSubgroupSize;
      f.props13.maxSubgroupSize = f.subgroup_size_props.maxSubgroupSize;
      f.props13.maxComputeWorkgroupSubgroups = f.subgroup_size_props.maxComputeWorkgroupSubgroups;
      f.props13.requiredSubgroupSizeStages = f.subgroup_size_props.requiredSubgroupSizeStages;
    }
    f.driver_id = f.props12.driverID;

    std::vector<VkDeviceQueueCreateInfo> queue_infos;
    for (std::uint32_t i = 0; i < claim.priorities.size(); ++i) {
      if (claim.priorities[i].empty()) {
        continue;
      }
      VkDeviceQueueCreateInfo qi {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
      qi.queueFamilyIndex = i;
      qi.queueCount = static_cast<std::uint32_t>(claim.priorities[i].size());
      qi.pQueuePriorities = claim.priorities[i].data();
      queue_infos.push_back(qi);
    }
    VkDeviceCreateInfo info {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    info.pNext = &f.features2;
    info.queueCreateInfoCount = static_cast<std::uint32_t>(queue_infos.size());
    info.pQueueCreateInfos = queue_infos.data();
    info.enabledExtensionCount = static_cast<std::uint32_t>(extensions.size());
    info.ppEnabledExtensionNames = extensions.empty() ? nullptr : extensions.data();
    if (it.vkCreateDevice(gpu, &info, nullptr, &device) != VK_SUCCESS) {
      device = VK_NULL_HANDLE;
      return false;
    }

    device_extensions = std::move(extensions);
    load_device_table(dtable, device, it.vkGetDeviceProcAddr);
    for (unsigned t = 0; t < QUEUE_INDEX_COUNT; ++t) {
      const auto family = queue_info.family_indices[t];
      if (family == no_queue_family) {
        queue_info.queues[t] = VK_NULL_HANDLE;
        continue;
      }
      dtable.vkGetDeviceQueue(device, family, queue_info.queue_indices[t], &queue_info.queues[t]);
      queue_info.counts[t] = static_cast<std::uint32_t>(claim.priorities[family].size());
    }
    return true;
  }

}  // namespace Vulkan
