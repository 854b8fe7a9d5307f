// The tests' Vulkan layer (switches in vk_test_layer.h). It passes every call
// down to the next layer or driver, except where a switch changes the answer.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vulkan/vk_layer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <unordered_map>
#include <vector>

#include "wavelet/function_table.h"

#define LAYER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

  using Vulkan::newer::DeviceFaultInfoKHR;
  using Vulkan::newer::PhysicalDeviceFaultFeaturesKHR;

  constexpr const char *queue_family_foreign = "VK_EXT_queue_family_foreign";
  constexpr const char *physical_device_drm = "VK_EXT_physical_device_drm";
  constexpr const char *checkpoints = "VK_NV_device_diagnostic_checkpoints";
  constexpr const char *device_fault = "VK_KHR_device_fault";
  constexpr const char *shader_abort = "VK_KHR_shader_abort";
  constexpr const char *shader_constant_data = "VK_KHR_shader_constant_data";
  constexpr const char *memory_budget = "VK_EXT_memory_budget";
  constexpr const char *dma_buf_extensions[] = {"VK_KHR_external_memory_fd", "VK_KHR_external_semaphore_fd", "VK_EXT_external_memory_dma_buf",
                                                "VK_EXT_image_drm_format_modifier"};
  constexpr std::uint64_t drm_modifier_linear = 0;

  // ---- switches -------------------------------------------------------------

  struct failure_t {
    std::string name;
    std::uint64_t from_call = 1;
    VkResult code = VK_SUCCESS;
  };

  std::vector<failure_t> parse_failures(std::string_view spec) {
    std::vector<failure_t> out;
    while (!spec.empty()) {
      const auto comma = spec.find(',');
      const auto item = spec.substr(0, comma);
      spec = comma == std::string_view::npos ? std::string_view {} : spec.substr(comma + 1);
      const auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        continue;
      }
      failure_t f;
      auto name = item.substr(0, eq);
      if (const auto at = name.find('@'); at != std::string_view::npos) {
        f.from_call = std::strtoull(std::string(name.substr(at + 1)).c_str(), nullptr, 10);
        name = name.substr(0, at);
      }
      f.name = std::string(name);
      f.code = static_cast<VkResult>(std::strtol(std::string(item.substr(eq + 1)).c_str(), nullptr, 10));
      out.push_back(std::move(f));
    }
    return out;
  }

  struct config_t {
    bool disguise = false;
    bool clustered = false;
    std::uint64_t heap_bytes = 0;
    bool device_only_type = false;
    bool no_timeline = false;
    bool no_host_reset = false;
    bool diagnostics = false;
    bool masked_faults = false;  // deviceFaultReportMasked offered too
    bool dma_buf = false;
    std::uint32_t device_api = 0;  // 0: the driver's
    std::vector<std::string> hidden;  // device extensions not offered
    std::vector<std::string> offered;  // device extensions offered on top (stripped again)

    static config_t from_environment() {
      config_t c;
      const char *d = std::getenv("QUILLMERE_VK_LAYER_DISGUISE");
      c.disguise = d && (std::strcmp(d, "capture") == 0 || std::strcmp(d, "capture-no-clustered") == 0);
      c.clustered = d && std::strcmp(d, "capture") == 0;
      if (const char *h = std::getenv("QUILLMERE_VK_LAYER_HEAP_MIB")) {
        c.heap_bytes = std::strtoull(h, nullptr, 10) << 20;
      }
      auto on = [](const char *name) {
        const char *v = std::getenv(name);
        return v && std::strcmp(v, "1") == 0;
      };
      c.device_only_type = on("QUILLMERE_VK_LAYER_DEVICE_ONLY_TYPE");
      c.no_timeline = on("QUILLMERE_VK_LAYER_NO_TIMELINE");
      c.no_host_reset = on("QUILLMERE_VK_LAYER_NO_HOST_RESET");
      const char *diagnostics = std::getenv("QUILLMERE_VK_LAYER_DIAGNOSTICS");
      c.diagnostics = diagnostics && (std::strcmp(diagnostics, "1") == 0 || std::strcmp(diagnostics, "masked") == 0);
      c.masked_faults = diagnostics && std::strcmp(diagnostics, "masked") == 0;
      c.dma_buf = on("QUILLMERE_VK_LAYER_DMA_BUF");
      if (const char *v = std::getenv("QUILLMERE_VK_LAYER_DEVICE_API")) {
        unsigned major = 0, minor = 0;
        if (std::sscanf(v, "%u.%u", &major, &minor) == 2) {
          c.device_api = VK_MAKE_API_VERSION(0, major, minor, 0);
        }
      }
      const auto names = [](const char *variable, std::vector<std::string> &out) {
        const char *v = std::getenv(variable);
        std::string_view list(v ? v : "");
        while (!list.empty()) {
          const auto comma = list.find(',');
          if (comma != 0) {
            out.emplace_back(list.substr(0, comma));
          }
          list = comma == std::string_view::npos ? std::string_view {} : list.substr(comma + 1);
        }
      };
      names("QUILLMERE_VK_LAYER_HIDE", c.hidden);
      names("QUILLMERE_VK_LAYER_OFFER", c.offered);
      return c;
    }

    // Extensions the layer offers on top of the driver's (and strips again).
    std::vector<const char *> added_extensions() const {
      std::vector<const char *> e;
      if (disguise) {
        e.push_back(queue_family_foreign);
        e.push_back(physical_device_drm);
      }
      if (diagnostics) {
        e.push_back(checkpoints);
        e.push_back(device_fault);
        e.push_back(shader_abort);
        e.push_back(shader_constant_data);
      }
      if (dma_buf) {
        e.insert(e.end(), std::begin(dma_buf_extensions), std::end(dma_buf_extensions));
      }
      for (const auto &name : offered) {
        e.push_back(name.c_str());
      }
      return e;
    }
  };

  // ---- dispatch ---------------------------------------------------------------

  void *key_of(const void *handle) {
    return *static_cast<void *const *>(handle);
  }

  struct instance_t {
    VkInstance instance = VK_NULL_HANDLE;
    PFN_vkGetInstanceProcAddr gipa = nullptr;
    PFN_vkDestroyInstance destroy = nullptr;
    PFN_vkEnumerateDeviceExtensionProperties enumerate_extensions = nullptr;
    PFN_vkGetPhysicalDeviceProperties properties = nullptr;
    PFN_vkGetPhysicalDeviceProperties2 properties2 = nullptr;
    PFN_vkGetPhysicalDeviceFeatures2 features2 = nullptr;
    PFN_vkGetPhysicalDeviceMemoryProperties memory = nullptr;
    PFN_vkGetPhysicalDeviceMemoryProperties2 memory2 = nullptr;
    PFN_vkGetPhysicalDeviceImageFormatProperties2 image_format2 = nullptr;
    PFN_vkGetPhysicalDeviceFormatProperties2 format2 = nullptr;
    config_t config;
  };

  // The device calls, by their position in the list of names below.
  constexpr const char *device_call_names[] = {
#define NAME_OF(name) #name,
    VANTILE_DEVICE_FUNCTIONS(NAME_OF)
#undef NAME_OF
      "vkGetDeviceFaultReportsKHR",
      "vkQueueSubmit",
      "vkGetDeviceFaultDebugInfoKHR",
  };
  constexpr std::size_t device_call_count = sizeof(device_call_names) / sizeof(device_call_names[0]);

  constexpr std::size_t index_of(std::string_view name) {
    for (std::size_t i = 0; i < device_call_count; ++i) {
      if (name == device_call_names[i]) {
        return i;
      }
    }
    return device_call_count;
  }

  struct device_t {
    VkDevice device = VK_NULL_HANDLE;
    PFN_vkGetDeviceProcAddr gdpa = nullptr;
    PFN_vkVoidFunction next[device_call_count] = {};
    config_t config;
    std::atomic<bool> lost {false};
    // Checkpoint markers by command buffer; the last submitted one's.
    std::mutex marker_lock;
    std::unordered_map<VkCommandBuffer, std::vector<void *>> markers;
    std::vector<void *> last_submitted;
    // Images made for a DMA-BUF import: where their plane lies in the
    // descriptor's bytes.
    struct drm_image_t {
      VkDeviceSize offset = 0;
      VkDeviceSize pitch = 0;
      std::uint32_t rows = 0;
      VkDeviceSize row_bytes = 0;
    };
    std::mutex drm_lock;
    std::unordered_map<VkImage, drm_image_t> drm_images;
  };

  // What the DMA-BUF stand-in saw last (for the test's own process).
  struct dma_buf_record_t {
    std::mutex lock;
    std::uint64_t modifier = ~0ull;  // of the last image with DRM-modifier tiling
    std::uint32_t plane_count = 0;
    VkDeviceSize plane0_pitch = 0;
    std::uint64_t imports = 0;  // DMA-BUF descriptors taken over
    bool dedicated_image = false;  // the last import named its image
  };
  dma_buf_record_t dma_buf_record;

  // The waits of the latest vkQueueSubmit2, every batch in order.
  struct wait_record_t {
    std::uint64_t semaphore;
    std::uint64_t value;
    std::uint64_t stages;
  };
  std::mutex waits_lock;
  std::vector<wait_record_t> last_waits;

  // Object names given through debug utils, in order.
  std::mutex names_lock;
  std::vector<std::string> object_names;

  std::mutex registry_lock;
  std::unordered_map<void *, instance_t *> instances;
  std::unordered_map<void *, device_t *> devices;

  std::atomic<std::uint64_t> call_counts[device_call_count];
  std::mutex failure_lock;
  std::vector<failure_t> failures;

  instance_t *instance_of(const void *handle) {
    std::lock_guard lock(registry_lock);
    const auto it = instances.find(key_of(handle));
    return it == instances.end() ? nullptr : it->second;
  }

  device_t *device_of(const void *handle) {
    std::lock_guard lock(registry_lock);
    const auto it = devices.find(key_of(handle));
    return it == devices.end() ? nullptr : it->second;
  }

  // Counts the call; answers an injected result (or a lost device's) if any.
  bool injected(device_t *d, std::size_t index, VkResult &result) {
    const std::uint64_t n = ++call_counts[index];
    if (d->lost.load()) {
      result = VK_ERROR_DEVICE_LOST;
      return true;
    }
    std::lock_guard lock(failure_lock);
    for (const auto &f : failures) {
      if (f.name == device_call_names[index] && n >= f.from_call) {
        result = f.code;
        if (f.code == VK_ERROR_DEVICE_LOST) {
          d->lost = true;
        }
        return true;
      }
    }
    return false;
  }

  // One pass-through hook per device call, counted and open to injection.
  template<std::size_t I, typename F>
  struct hook;

  template<std::size_t I, typename R, typename First, typename... A>
  struct hook<I, R(VKAPI_PTR *)(First, A...)> {
    static R VKAPI_CALL call(First first, A... rest) {
      device_t *d = device_of(first);
      if constexpr (std::is_same_v<R, VkResult>) {
        VkResult r;
        if (injected(d, I, r)) {
          return r;
        }
      } else {
        ++call_counts[I];
      }
      return reinterpret_cast<R(VKAPI_PTR *)(First, A...)>(d->next[I])(first, rest...);
    }
  };

  template<std::size_t I, typename F>
  PFN_vkVoidFunction hook_of() {
    return reinterpret_cast<PFN_vkVoidFunction>(&hook<I, F>::call);
  }

  template<typename F>
  F next_of(device_t *d, std::string_view name) {
    return reinterpret_cast<F>(d->next[index_of(name)]);
  }

  void count(std::string_view name) {
    ++call_counts[index_of(name)];
  }

  // Unlinks the records a predicate picks from a caller's chain for the
  // call below; the caller's links are put back when it goes.
  class chain_edit_t {
  public:
    template<typename F>
    chain_edit_t(const void *chain, F &&drop) {
      for (auto *s = static_cast<VkBaseOutStructure *>(const_cast<void *>(chain)); s; s = s->pNext) {
        saved.emplace_back(s, s->pNext);
      }
      VkBaseOutStructure *tail = nullptr;
      for (auto &[s, next] : saved) {
        if (drop(s)) {
          continue;
        }
        if (!tail) {
          head = s;
        } else {
          tail->pNext = s;
        }
        tail = s;
      }
      if (tail) {
        tail->pNext = nullptr;
      }
    }
    ~chain_edit_t() {
      for (auto &[s, next] : saved) {
        s->pNext = next;
      }
    }
    chain_edit_t(const chain_edit_t &) = delete;
    chain_edit_t &operator=(const chain_edit_t &) = delete;

    void *get() const {
      return head;
    }

  private:
    std::vector<std::pair<VkBaseOutStructure *, VkBaseOutStructure *>> saved;
    void *head = nullptr;
  };

  template<typename T>
  T *find_in(const void *chain, VkStructureType type) {
    for (auto *s = static_cast<const VkBaseInStructure *>(chain); s; s = s->pNext) {
      if (s->sType == type) {
        return reinterpret_cast<T *>(const_cast<VkBaseInStructure *>(s));
      }
    }
    return nullptr;
  }

  // ---- physical device answers ----------------------------------------------

  void disguise_properties(const config_t &c, VkPhysicalDeviceProperties &p) {
    if (c.disguise) {
      p.deviceType = VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU;
    }
    if (c.device_api) {
      p.apiVersion = c.device_api;
    }
  }

  VKAPI_ATTR void VKAPI_CALL get_properties(VkPhysicalDevice gpu, VkPhysicalDeviceProperties *p) {
    instance_t *i = instance_of(gpu);
    i->properties(gpu, p);
    disguise_properties(i->config, *p);
  }

  VKAPI_ATTR void VKAPI_CALL get_properties2(VkPhysicalDevice gpu, VkPhysicalDeviceProperties2 *p) {
    instance_t *i = instance_of(gpu);
    i->properties2(gpu, p);
    disguise_properties(i->config, p->properties);
    if (!i->config.disguise) {
      return;
    }
    for (auto *s = static_cast<VkBaseOutStructure *>(p->pNext); s; s = s->pNext) {
      if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRM_PROPERTIES_EXT) {
        auto *drm = reinterpret_cast<VkPhysicalDeviceDrmPropertiesEXT *>(s);
        struct stat st {};
        const bool have = stat("/dev/null", &st) == 0;
        drm->hasPrimary = VK_FALSE;
        drm->primaryMajor = drm->primaryMinor = 0;
        drm->hasRender = have ? VK_TRUE : VK_FALSE;
        drm->renderMajor = have ? major(st.st_rdev) : 0;
        drm->renderMinor = have ? minor(st.st_rdev) : 0;
      } else if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES && i->config.clustered) {
        reinterpret_cast<VkPhysicalDeviceSubgroupProperties *>(s)->supportedOperations |= VK_SUBGROUP_FEATURE_CLUSTERED_BIT;
      } else if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_1_PROPERTIES && i->config.clustered) {
        reinterpret_cast<VkPhysicalDeviceVulkan11Properties *>(s)->subgroupSupportedOperations |= VK_SUBGROUP_FEATURE_CLUSTERED_BIT;
      }
    }
  }

  VKAPI_ATTR void VKAPI_CALL get_features2(VkPhysicalDevice gpu, VkPhysicalDeviceFeatures2 *f) {
    instance_t *i = instance_of(gpu);
    i->features2(gpu, f);
    for (auto *s = static_cast<VkBaseOutStructure *>(f->pNext); s; s = s->pNext) {
      if (i->config.no_timeline && s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES) {
        reinterpret_cast<VkPhysicalDeviceVulkan12Features *>(s)->timelineSemaphore = VK_FALSE;
      } else if (i->config.no_timeline && s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_TIMELINE_SEMAPHORE_FEATURES) {
        reinterpret_cast<VkPhysicalDeviceTimelineSemaphoreFeatures *>(s)->timelineSemaphore = VK_FALSE;
      } else if (i->config.no_host_reset && s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES) {
        reinterpret_cast<VkPhysicalDeviceVulkan12Features *>(s)->hostQueryReset = VK_FALSE;
      } else if (i->config.no_host_reset && s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_HOST_QUERY_RESET_FEATURES) {
        reinterpret_cast<VkPhysicalDeviceHostQueryResetFeatures *>(s)->hostQueryReset = VK_FALSE;
      } else if (i->config.diagnostics && (s->sType == static_cast<VkStructureType>(Vulkan::newer::stype_shader_abort_features_khr) ||
                                           s->sType == static_cast<VkStructureType>(Vulkan::newer::stype_shader_constant_data_features_khr))) {
        // Both records start with their one feature.
        reinterpret_cast<Vulkan::newer::ShaderAbortFeaturesKHR *>(s)->members[0] = VK_TRUE;
      } else if (i->config.diagnostics && s->sType == Vulkan::newer::stype_fault_features_khr) {
        auto *fault = reinterpret_cast<PhysicalDeviceFaultFeaturesKHR *>(s);
        fault->deviceFault = VK_TRUE;
        fault->deviceFaultVendorBinary = VK_TRUE;
        fault->deviceFaultReportMasked = i->config.masked_faults ? VK_TRUE : VK_FALSE;
        fault->deviceFaultDeviceLostOnMasked = VK_FALSE;
      }
    }
  }

  // The layer's memory types: with the device-only type, type 0 is the
  // driver's type 0 stripped to device-local, and type k + 1 is driver type k.
  void rewrite_memory(const config_t &c, VkPhysicalDeviceMemoryProperties &m) {
    if (c.heap_bytes) {
      for (std::uint32_t h = 0; h < m.memoryHeapCount; ++h) {
        m.memoryHeaps[h].size = std::min<VkDeviceSize>(m.memoryHeaps[h].size, c.heap_bytes);
      }
    }
    if (c.device_only_type && m.memoryTypeCount > 0 && m.memoryTypeCount < VK_MAX_MEMORY_TYPES) {
      std::memmove(&m.memoryTypes[1], &m.memoryTypes[0], m.memoryTypeCount * sizeof(VkMemoryType));
      m.memoryTypes[0].propertyFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
      ++m.memoryTypeCount;
    }
  }

  std::uint32_t layer_type_bits(const config_t &c, std::uint32_t driver_bits) {
    if (!c.device_only_type) {
      return driver_bits;
    }
    return (driver_bits << 1) | (driver_bits & 1u);
  }

  std::uint32_t driver_type(const config_t &c, std::uint32_t layer_type) {
    return c.device_only_type && layer_type > 0 ? layer_type - 1 : layer_type;
  }

  VKAPI_ATTR void VKAPI_CALL get_memory(VkPhysicalDevice gpu, VkPhysicalDeviceMemoryProperties *m) {
    instance_t *i = instance_of(gpu);
    i->memory(gpu, m);
    rewrite_memory(i->config, *m);
  }

  VKAPI_ATTR void VKAPI_CALL get_memory2(VkPhysicalDevice gpu, VkPhysicalDeviceMemoryProperties2 *m) {
    instance_t *i = instance_of(gpu);
    i->memory2(gpu, m);
    rewrite_memory(i->config, m->memoryProperties);
  }

  // ---- DMA-BUF import stand-in --------------------------------------------------
  // With QUILLMERE_VK_LAYER_DMA_BUF the layer offers DMA-BUF import of images
  // with explicit DRM format modifiers, which lavapipe lacks: the linear
  // modifier becomes linear tiling below, the import becomes a plain dedicated
  // allocation, and the descriptor is taken over (closed) as a driver would.

  bool drm_tiling(VkImageTiling t) {
    return t == VK_IMAGE_TILING_DRM_FORMAT_MODIFIER_EXT;
  }

  bool is_dma_buf_record(const VkBaseOutStructure *s) {
    switch (s->sType) {
      case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_IMAGE_FORMAT_INFO:
      case VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_DRM_FORMAT_MODIFIER_INFO_EXT:
      case VK_STRUCTURE_TYPE_EXTERNAL_IMAGE_FORMAT_PROPERTIES:
      case VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO:
      case VK_STRUCTURE_TYPE_IMAGE_DRM_FORMAT_MODIFIER_EXPLICIT_CREATE_INFO_EXT:
      case VK_STRUCTURE_TYPE_IMAGE_DRM_FORMAT_MODIFIER_LIST_CREATE_INFO_EXT:
      case VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR:
      case VK_STRUCTURE_TYPE_DRM_FORMAT_MODIFIER_PROPERTIES_LIST_EXT:
      case VK_STRUCTURE_TYPE_DRM_FORMAT_MODIFIER_PROPERTIES_LIST_2_EXT:
        return true;
      default:
        return false;
    }
  }

  VKAPI_ATTR VkResult VKAPI_CALL get_image_format2(VkPhysicalDevice gpu, const VkPhysicalDeviceImageFormatInfo2 *info, VkImageFormatProperties2 *out) {
    instance_t *i = instance_of(gpu);
    if (!i->config.dma_buf) {
      return i->image_format2(gpu, info, out);
    }
    const auto *external = find_in<VkPhysicalDeviceExternalImageFormatInfo>(info->pNext, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_EXTERNAL_IMAGE_FORMAT_INFO);
    const auto *modifier = find_in<VkPhysicalDeviceImageDrmFormatModifierInfoEXT>(info->pNext, VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_DRM_FORMAT_MODIFIER_INFO_EXT);
    if (drm_tiling(info->tiling) && (!modifier || modifier->drmFormatModifier != drm_modifier_linear)) {
      return VK_ERROR_FORMAT_NOT_SUPPORTED;
    }
    if (external && external->handleType != VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT) {
      return VK_ERROR_FORMAT_NOT_SUPPORTED;
    }
    VkPhysicalDeviceImageFormatInfo2 down = *info;
    if (drm_tiling(info->tiling)) {
      down.tiling = VK_IMAGE_TILING_LINEAR;
    }
    VkResult r;
    void *const answers = out->pNext;
    {
      chain_edit_t in(info->pNext, is_dma_buf_record);
      chain_edit_t answer(answers, is_dma_buf_record);
      down.pNext = in.get();
      out->pNext = answer.get();
      r = i->image_format2(gpu, &down, out);
    }
    out->pNext = answers;
    if (r == VK_SUCCESS && external) {
      if (auto *props = find_in<VkExternalImageFormatProperties>(out->pNext, VK_STRUCTURE_TYPE_EXTERNAL_IMAGE_FORMAT_PROPERTIES)) {
        props->externalMemoryProperties.externalMemoryFeatures =
          VK_EXTERNAL_MEMORY_FEATURE_IMPORTABLE_BIT | VK_EXTERNAL_MEMORY_FEATURE_DEDICATED_ONLY_BIT;
        props->externalMemoryProperties.exportFromImportedHandleTypes = 0;
        props->externalMemoryProperties.compatibleHandleTypes = VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT;
      }
    }
    return r;
  }

  // The linear modifier, one plane, with the driver's linear-tiling features.
  VKAPI_ATTR void VKAPI_CALL get_format2(VkPhysicalDevice gpu, VkFormat format, VkFormatProperties2 *out) {
    instance_t *i = instance_of(gpu);
    if (!i->config.dma_buf) {
      i->format2(gpu, format, out);
      return;
    }
    void *const answers = out->pNext;
    {
      chain_edit_t answer(answers, is_dma_buf_record);
      out->pNext = answer.get();
      i->format2(gpu, format, out);
    }
    out->pNext = answers;
    const VkFormatFeatureFlags linear = out->formatProperties.linearTilingFeatures;
    if (auto *list = find_in<VkDrmFormatModifierPropertiesListEXT>(out->pNext, VK_STRUCTURE_TYPE_DRM_FORMAT_MODIFIER_PROPERTIES_LIST_EXT)) {
      if (list->pDrmFormatModifierProperties && list->drmFormatModifierCount >= 1) {
        list->pDrmFormatModifierProperties[0] = {drm_modifier_linear, 1, linear};
      }
      list->drmFormatModifierCount = linear ? 1 : 0;
    }
    if (auto *list = find_in<VkDrmFormatModifierPropertiesList2EXT>(out->pNext, VK_STRUCTURE_TYPE_DRM_FORMAT_MODIFIER_PROPERTIES_LIST_2_EXT)) {
      if (list->pDrmFormatModifierProperties && list->drmFormatModifierCount >= 1) {
        list->pDrmFormatModifierProperties[0] = {drm_modifier_linear, 1, linear};
      }
      list->drmFormatModifierCount = linear ? 1 : 0;
    }
  }

  VKAPI_ATTR VkResult VKAPI_CALL enumerate_device_extensions(VkPhysicalDevice gpu, const char *layer, std::uint32_t *count, VkExtensionProperties *out) {
    if (layer && std::strcmp(layer, "VK_LAYER_QUILLMERE_test") == 0) {
      *count = 0;
      return VK_SUCCESS;
    }
    instance_t *i = instance_of(gpu);
    if (layer) {
      return i->enumerate_extensions(gpu, layer, count, out);
    }
    std::uint32_t n = 0;
    VkResult r = i->enumerate_extensions(gpu, nullptr, &n, nullptr);
    if (r != VK_SUCCESS) {
      return r;
    }
    std::vector<VkExtensionProperties> all(n);
    r = i->enumerate_extensions(gpu, nullptr, &n, all.data());
    if (r != VK_SUCCESS && r != VK_INCOMPLETE) {
      return r;
    }
    all.resize(n);
    if (i->config.heap_bytes) {
      std::erase_if(all, [](const VkExtensionProperties &e) {
        return std::strcmp(e.extensionName, memory_budget) == 0;
      });
    }
    std::erase_if(all, [&](const VkExtensionProperties &e) {
      return std::find(i->config.hidden.begin(), i->config.hidden.end(), e.extensionName) != i->config.hidden.end();
    });
    for (const char *name : i->config.added_extensions()) {
      const bool present = std::any_of(all.begin(), all.end(), [&](const VkExtensionProperties &e) {
        return std::strcmp(e.extensionName, name) == 0;
      });
      if (!present) {
        VkExtensionProperties e {};
        std::strncpy(e.extensionName, name, VK_MAX_EXTENSION_NAME_SIZE - 1);
        e.specVersion = 1;
        all.push_back(e);
      }
    }
    if (!out) {
      *count = static_cast<std::uint32_t>(all.size());
      return VK_SUCCESS;
    }
    const std::uint32_t copied = std::min<std::uint32_t>(*count, static_cast<std::uint32_t>(all.size()));
    std::copy_n(all.begin(), copied, out);
    *count = copied;
    return copied < all.size() ? VK_INCOMPLETE : VK_SUCCESS;
  }

  // ---- instance -----------------------------------------------------------------

  VKAPI_ATTR VkResult VKAPI_CALL create_instance(const VkInstanceCreateInfo *info, const VkAllocationCallbacks *alloc, VkInstance *out) {
    auto *chain = static_cast<VkLayerInstanceCreateInfo *>(const_cast<void *>(info->pNext));
    while (chain && !(chain->sType == VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO && chain->function == VK_LAYER_LINK_INFO)) {
      chain = static_cast<VkLayerInstanceCreateInfo *>(const_cast<void *>(chain->pNext));
    }
    if (!chain) {
      return VK_ERROR_INITIALIZATION_FAILED;
    }
    const PFN_vkGetInstanceProcAddr gipa = chain->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    chain->u.pLayerInfo = chain->u.pLayerInfo->pNext;
    auto create = reinterpret_cast<PFN_vkCreateInstance>(gipa(VK_NULL_HANDLE, "vkCreateInstance"));
    const VkResult r = create(info, alloc, out);
    if (r != VK_SUCCESS) {
      return r;
    }
    auto *i = new instance_t;
    i->instance = *out;
    i->gipa = gipa;
    i->config = config_t::from_environment();
    auto get = [&](const char *name) {
      return gipa(*out, name);
    };
    i->destroy = reinterpret_cast<PFN_vkDestroyInstance>(get("vkDestroyInstance"));
    i->enumerate_extensions = reinterpret_cast<PFN_vkEnumerateDeviceExtensionProperties>(get("vkEnumerateDeviceExtensionProperties"));
    i->properties = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(get("vkGetPhysicalDeviceProperties"));
    i->properties2 = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties2>(get("vkGetPhysicalDeviceProperties2"));
    i->features2 = reinterpret_cast<PFN_vkGetPhysicalDeviceFeatures2>(get("vkGetPhysicalDeviceFeatures2"));
    i->memory = reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties>(get("vkGetPhysicalDeviceMemoryProperties"));
    i->memory2 = reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties2>(get("vkGetPhysicalDeviceMemoryProperties2"));
    i->image_format2 = reinterpret_cast<PFN_vkGetPhysicalDeviceImageFormatProperties2>(get("vkGetPhysicalDeviceImageFormatProperties2"));
    i->format2 = reinterpret_cast<PFN_vkGetPhysicalDeviceFormatProperties2>(get("vkGetPhysicalDeviceFormatProperties2"));
    std::lock_guard lock(registry_lock);
    instances[key_of(*out)] = i;
    return VK_SUCCESS;
  }

  VKAPI_ATTR void VKAPI_CALL destroy_instance(VkInstance instance, const VkAllocationCallbacks *alloc) {
    instance_t *i = nullptr;
    {
      std::lock_guard lock(registry_lock);
      const auto it = instances.find(key_of(instance));
      if (it == instances.end()) {
        return;
      }
      i = it->second;
      instances.erase(it);
    }
    i->destroy(instance, alloc);
    delete i;
  }

  // ---- device ---------------------------------------------------------------------

  bool is_added(const config_t &c, const char *name) {
    const auto added = c.added_extensions();
    return std::any_of(added.begin(), added.end(), [&](const char *a) {
      return std::strcmp(a, name) == 0;
    });
  }

  VKAPI_ATTR VkResult VKAPI_CALL create_device(VkPhysicalDevice gpu, const VkDeviceCreateInfo *info, const VkAllocationCallbacks *alloc, VkDevice *out) {
    auto *chain = static_cast<VkLayerDeviceCreateInfo *>(const_cast<void *>(info->pNext));
    while (chain && !(chain->sType == VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO && chain->function == VK_LAYER_LINK_INFO)) {
      chain = static_cast<VkLayerDeviceCreateInfo *>(const_cast<void *>(chain->pNext));
    }
    if (!chain) {
      return VK_ERROR_INITIALIZATION_FAILED;
    }
    instance_t *inst = instance_of(gpu);
    const PFN_vkGetInstanceProcAddr gipa = chain->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    const PFN_vkGetDeviceProcAddr gdpa = chain->u.pLayerInfo->pfnNextGetDeviceProcAddr;
    chain->u.pLayerInfo = chain->u.pLayerInfo->pNext;
    auto create = reinterpret_cast<PFN_vkCreateDevice>(gipa(inst->instance, "vkCreateDevice"));

    // The extensions the layer offers never reach the driver, nor the
    // feature record only the layer knows.
    std::vector<const char *> names;
    for (std::uint32_t e = 0; e < info->enabledExtensionCount; ++e) {
      if (!is_added(inst->config, info->ppEnabledExtensionNames[e])) {
        names.push_back(info->ppEnabledExtensionNames[e]);
      }
    }
    VkDeviceCreateInfo down = *info;
    down.enabledExtensionCount = static_cast<std::uint32_t>(names.size());
    down.ppEnabledExtensionNames = names.data();
    // The device-fault record is unlinked for the driver.
    VkResult r;
    {
      chain_edit_t chain_down(info->pNext, [&](VkBaseOutStructure *s) {
        const auto t = static_cast<std::uint32_t>(s->sType);
        return inst->config.diagnostics && (s->sType == Vulkan::newer::stype_fault_features_khr || t == Vulkan::newer::stype_shader_abort_features_khr ||
                                            t == Vulkan::newer::stype_shader_constant_data_features_khr);
      });
      down.pNext = chain_down.get();
      r = create(gpu, &down, alloc, out);
    }
    if (r != VK_SUCCESS) {
      return r;
    }

    auto *d = new device_t;
    d->device = *out;
    d->gdpa = gdpa;
    d->config = inst->config;
    for (std::size_t k = 0; k < device_call_count; ++k) {
      d->next[k] = gdpa(*out, device_call_names[k]);
      call_counts[k] = 0;  // counts are per device
    }
    {
      std::lock_guard lock(failure_lock);
      const char *spec = std::getenv("QUILLMERE_VK_LAYER_FAIL");
      failures = parse_failures(spec ? spec : "");
    }
    std::lock_guard lock(registry_lock);
    devices[key_of(*out)] = d;
    return VK_SUCCESS;
  }

  VKAPI_ATTR void VKAPI_CALL destroy_device(VkDevice device, const VkAllocationCallbacks *alloc) {
    device_t *d = nullptr;
    {
      std::lock_guard lock(registry_lock);
      const auto it = devices.find(key_of(device));
      if (it == devices.end()) {
        return;
      }
      d = it->second;
      devices.erase(it);
    }
    count("vkDestroyDevice");
    next_of<PFN_vkDestroyDevice>(d, "vkDestroyDevice")(device, alloc);
    delete d;
  }

  // ---- memory type translation ------------------------------------------------------

  // The descriptor's plane, row by row, into the image's linear layout in
  // the memory dedicated to it: what a driver's import would show.
  void copy_plane(device_t *d, VkDevice device, VkDeviceMemory memory, VkImage image, const device_t::drm_image_t &plane, int fd) {
    VkImageSubresource sub {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
    VkSubresourceLayout layout {};
    next_of<PFN_vkGetImageSubresourceLayout>(d, "vkGetImageSubresourceLayout")(device, image, &sub, &layout);
    void *mapped = nullptr;
    if (next_of<PFN_vkMapMemory>(d, "vkMapMemory")(device, memory, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS) {
      return;
    }
    auto *bytes = static_cast<std::uint8_t *>(mapped);
    for (std::uint32_t y = 0; y < plane.rows; ++y) {
      const auto want = static_cast<std::size_t>(std::min(plane.row_bytes, layout.rowPitch));
      if (::pread(fd, bytes + layout.offset + y * layout.rowPitch, want, static_cast<off_t>(plane.offset + y * plane.pitch)) != static_cast<ssize_t>(want)) {
        break;
      }
    }
    next_of<PFN_vkUnmapMemory>(d, "vkUnmapMemory")(device, memory);
  }

  VKAPI_ATTR VkResult VKAPI_CALL allocate_memory(VkDevice device, const VkMemoryAllocateInfo *info, const VkAllocationCallbacks *alloc, VkDeviceMemory *out) {
    device_t *d = device_of(device);
    VkResult r;
    if (injected(d, index_of("vkAllocateMemory"), r)) {
      return r;
    }
    VkMemoryAllocateInfo down = *info;
    down.memoryTypeIndex = driver_type(d->config, info->memoryTypeIndex);
    const auto allocate = next_of<PFN_vkAllocateMemory>(d, "vkAllocateMemory");
    const auto *import = find_in<VkImportMemoryFdInfoKHR>(info->pNext, VK_STRUCTURE_TYPE_IMPORT_MEMORY_FD_INFO_KHR);
    if (!d->config.dma_buf || !import || import->handleType != VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT) {
      return allocate(device, &down, alloc, out);
    }
    const auto *dedicated = find_in<VkMemoryDedicatedAllocateInfo>(info->pNext, VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO);
    const int fd = import->fd;
    std::optional<device_t::drm_image_t> plane;
    if (dedicated && dedicated->image != VK_NULL_HANDLE) {
      std::lock_guard lock(d->drm_lock);
      if (const auto it = d->drm_images.find(dedicated->image); it != d->drm_images.end()) {
        plane = it->second;
        d->drm_images.erase(it);
      }
    }
    {
      chain_edit_t chain(info->pNext, is_dma_buf_record);
      down.pNext = chain.get();
      r = allocate(device, &down, alloc, out);
    }
    if (r == VK_SUCCESS && plane) {
      copy_plane(d, device, *out, dedicated->image, *plane, fd);
    }
    if (r == VK_SUCCESS) {
      // A successful import owns the descriptor.
      ::close(fd);
      std::lock_guard lock(dma_buf_record.lock);
      ++dma_buf_record.imports;
      dma_buf_record.dedicated_image = dedicated && dedicated->image != VK_NULL_HANDLE;
    }
    return r;
  }

  VKAPI_ATTR VkResult VKAPI_CALL create_image(VkDevice device, const VkImageCreateInfo *info, const VkAllocationCallbacks *alloc, VkImage *out) {
    device_t *d = device_of(device);
    VkResult r;
    if (injected(d, index_of("vkCreateImage"), r)) {
      return r;
    }
    const auto create = next_of<PFN_vkCreateImage>(d, "vkCreateImage");
    if (!d->config.dma_buf || !drm_tiling(info->tiling)) {
      return create(device, info, alloc, out);
    }
    const auto *explicit_modifier =
      find_in<VkImageDrmFormatModifierExplicitCreateInfoEXT>(info->pNext, VK_STRUCTURE_TYPE_IMAGE_DRM_FORMAT_MODIFIER_EXPLICIT_CREATE_INFO_EXT);
    {
      std::lock_guard lock(dma_buf_record.lock);
      dma_buf_record.modifier = explicit_modifier ? explicit_modifier->drmFormatModifier : ~0ull;
      dma_buf_record.plane_count = explicit_modifier ? explicit_modifier->drmFormatModifierPlaneCount : 0;
      dma_buf_record.plane0_pitch = explicit_modifier && explicit_modifier->drmFormatModifierPlaneCount ? explicit_modifier->pPlaneLayouts[0].rowPitch : 0;
    }
    if (!explicit_modifier || explicit_modifier->drmFormatModifier != drm_modifier_linear) {
      return VK_ERROR_FORMAT_NOT_SUPPORTED;
    }
    VkImageCreateInfo down = *info;
    down.tiling = VK_IMAGE_TILING_LINEAR;
    chain_edit_t chain(info->pNext, is_dma_buf_record);
    down.pNext = chain.get();
    r = create(device, &down, alloc, out);
    if (r == VK_SUCCESS && explicit_modifier->drmFormatModifierPlaneCount >= 1) {
      const auto &layout = explicit_modifier->pPlaneLayouts[0];
      const VkDeviceSize texel = info->format == VK_FORMAT_R16G16B16A16_UNORM || info->format == VK_FORMAT_R16G16B16A16_SFLOAT ? 8 : 4;
      std::lock_guard lock(d->drm_lock);
      d->drm_images[*out] = {layout.offset, layout.rowPitch, info->extent.height, texel * info->extent.width};
    }
    return r;
  }

  VKAPI_ATTR VkResult VKAPI_CALL memory_fd_properties(VkDevice device, VkExternalMemoryHandleTypeFlagBits type, int, VkMemoryFdPropertiesKHR *out) {
    device_t *d = device_of(device);
    VkResult r;
    if (injected(d, index_of("vkGetMemoryFdPropertiesKHR"), r)) {
      return r;
    }
    if (type != VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT) {
      return VK_ERROR_INVALID_EXTERNAL_HANDLE;
    }
    out->memoryTypeBits = ~0u;
    return VK_SUCCESS;
  }

  VKAPI_ATTR VkResult VKAPI_CALL set_object_name(VkDevice device, const VkDebugUtilsObjectNameInfoEXT *info) {
    device_t *d = device_of(device);
    VkResult r;
    if (injected(d, index_of("vkSetDebugUtilsObjectNameEXT"), r)) {
      return r;
    }
    if (info->pObjectName) {
      std::lock_guard lock(names_lock);
      object_names.emplace_back(info->pObjectName);
    }
    // Lavapipe leaves names to the layers above it.
    const auto next = next_of<PFN_vkSetDebugUtilsObjectNameEXT>(d, "vkSetDebugUtilsObjectNameEXT");
    return next ? next(device, info) : VK_SUCCESS;
  }

  VKAPI_ATTR void VKAPI_CALL buffer_requirements(VkDevice device, VkBuffer buffer, VkMemoryRequirements *req) {
    device_t *d = device_of(device);
    count("vkGetBufferMemoryRequirements");
    next_of<PFN_vkGetBufferMemoryRequirements>(d, "vkGetBufferMemoryRequirements")(device, buffer, req);
    req->memoryTypeBits = layer_type_bits(d->config, req->memoryTypeBits);
  }

  VKAPI_ATTR void VKAPI_CALL buffer_requirements2(VkDevice device, const VkBufferMemoryRequirementsInfo2 *info, VkMemoryRequirements2 *req) {
    device_t *d = device_of(device);
    count("vkGetBufferMemoryRequirements2");
    next_of<PFN_vkGetBufferMemoryRequirements2>(d, "vkGetBufferMemoryRequirements2")(device, info, req);
    req->memoryRequirements.memoryTypeBits = layer_type_bits(d->config, req->memoryRequirements.memoryTypeBits);
  }

  VKAPI_ATTR void VKAPI_CALL image_requirements(VkDevice device, VkImage image, VkMemoryRequirements *req) {
    device_t *d = device_of(device);
    count("vkGetImageMemoryRequirements");
    next_of<PFN_vkGetImageMemoryRequirements>(d, "vkGetImageMemoryRequirements")(device, image, req);
    req->memoryTypeBits = layer_type_bits(d->config, req->memoryTypeBits);
  }

  VKAPI_ATTR void VKAPI_CALL image_requirements2(VkDevice device, const VkImageMemoryRequirementsInfo2 *info, VkMemoryRequirements2 *req) {
    device_t *d = device_of(device);
    count("vkGetImageMemoryRequirements2");
    next_of<PFN_vkGetImageMemoryRequirements2>(d, "vkGetImageMemoryRequirements2")(device, info, req);
    req->memoryRequirements.memoryTypeBits = layer_type_bits(d->config, req->memoryRequirements.memoryTypeBits);
  }

  // ---- waits ------------------------------------------------------------------------
  // The timeout of every wait answered with an injected result is
  // recorded; an injected VK_TIMEOUT holds the caller for that timeout (at most 5 s, so that an unbounded wait fails
  // its test rather than hanging it), as a GPU that never finishes would.

  std::atomic<std::uint64_t> longest_wait {0};
  constexpr std::uint64_t longest_hold_ns = 5'000'000'000;

  VkResult held_wait(device_t *d, std::string_view name, std::uint64_t timeout, const std::function<VkResult()> &down) {
    VkResult r;
    if (!injected(d, index_of(name), r)) {
      return down();
    }
    std::uint64_t seen = longest_wait.load();
    while (timeout > seen && !longest_wait.compare_exchange_weak(seen, timeout)) {
    }
    if (r == VK_TIMEOUT) {
      std::this_thread::sleep_for(std::chrono::nanoseconds(std::min(timeout, longest_hold_ns)));
    }
    return r;
  }

  VKAPI_ATTR VkResult VKAPI_CALL wait_semaphores(VkDevice device, const VkSemaphoreWaitInfo *info, std::uint64_t timeout) {
    device_t *d = device_of(device);
    return held_wait(d, "vkWaitSemaphores", timeout, [&] { return next_of<PFN_vkWaitSemaphores>(d, "vkWaitSemaphores")(device, info, timeout); });
  }

  VKAPI_ATTR VkResult VKAPI_CALL wait_for_fences(VkDevice device, std::uint32_t n, const VkFence *fences, VkBool32 all, std::uint64_t timeout) {
    device_t *d = device_of(device);
    return held_wait(d, "vkWaitForFences", timeout, [&] { return next_of<PFN_vkWaitForFences>(d, "vkWaitForFences")(device, n, fences, all, timeout); });
  }

  // ---- checkpoints and fault records ----------------------------------------------

  VKAPI_ATTR VkResult VKAPI_CALL begin_command_buffer(VkCommandBuffer cmd, const VkCommandBufferBeginInfo *info) {
    device_t *d = device_of(cmd);
    VkResult r;
    if (injected(d, index_of("vkBeginCommandBuffer"), r)) {
      return r;
    }
    if (d->config.diagnostics) {
      std::lock_guard lock(d->marker_lock);
      d->markers[cmd].clear();
    }
    return next_of<PFN_vkBeginCommandBuffer>(d, "vkBeginCommandBuffer")(cmd, info);
  }

  VKAPI_ATTR void VKAPI_CALL set_checkpoint(VkCommandBuffer cmd, const void *marker) {
    device_t *d = device_of(cmd);
    count("vkCmdSetCheckpointNV");
    std::lock_guard lock(d->marker_lock);
    d->markers[cmd].push_back(const_cast<void *>(marker));
  }

  VKAPI_ATTR void VKAPI_CALL queue_checkpoints(VkQueue queue, std::uint32_t *count_out, VkCheckpointDataNV *out) {
    device_t *d = device_of(queue);
    count("vkGetQueueCheckpointDataNV");
    std::lock_guard lock(d->marker_lock);
    const auto &m = d->last_submitted;
    const std::uint32_t available = m.empty() ? 0 : 2;
    if (!out) {
      *count_out = available;
      return;
    }
    *count_out = std::min(*count_out, available);
    if (*count_out > 0) {
      out[0].stage = VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
      out[0].pCheckpointMarker = m.back();
    }
    if (*count_out > 1) {
      out[1].stage = VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT;
      out[1].pCheckpointMarker = m.front();
    }
  }

  VKAPI_ATTR VkResult VKAPI_CALL queue_submit2(VkQueue queue, std::uint32_t n, const VkSubmitInfo2 *submits, VkFence fence) {
    device_t *d = device_of(queue);
    VkResult r;
    const bool failed = injected(d, index_of("vkQueueSubmit2"), r);
    {
      std::lock_guard lock(waits_lock);
      last_waits.clear();
      for (std::uint32_t b = 0; b < n; ++b) {
        for (std::uint32_t w = 0; w < submits[b].waitSemaphoreInfoCount; ++w) {
          const auto &info = submits[b].pWaitSemaphoreInfos[w];
          last_waits.push_back({reinterpret_cast<std::uint64_t>(info.semaphore), info.value, info.stageMask});
        }
      }
    }
    if (d->config.diagnostics) {
      std::lock_guard lock(d->marker_lock);
      for (std::uint32_t s = 0; s < n; ++s) {
        for (std::uint32_t c = 0; c < submits[s].commandBufferInfoCount; ++c) {
          const auto it = d->markers.find(submits[s].pCommandBufferInfos[c].commandBuffer);
          if (it != d->markers.end() && !it->second.empty()) {
            d->last_submitted = it->second;
          }
        }
      }
    }
    if (failed) {
      return r;
    }
    return next_of<PFN_vkQueueSubmit2>(d, "vkQueueSubmit2")(queue, n, submits, fence);
  }

  VKAPI_ATTR VkResult VKAPI_CALL fault_reports(VkDevice device, std::uint64_t, std::uint32_t *count_out, DeviceFaultInfoKHR *out) {
    count("vkGetDeviceFaultReportsKHR");
    (void) device;
    if (!out) {
      *count_out = 1;
      return VK_SUCCESS;
    }
    if (*count_out == 0) {
      return VK_INCOMPLETE;
    }
    DeviceFaultInfoKHR &f = out[0];
    f.flags = Vulkan::newer::fault_device_lost | Vulkan::newer::fault_memory_address;
    f.groupID = 0;
    std::memset(f.description, 0, sizeof(f.description));
    std::strncpy(f.description, "injected fault", sizeof(f.description) - 1);
    f.memoryFaultType = 2;  // a write to an invalid address
    f.memoryFaultAddress = 0x1000;
    f.memoryFaultAddressPrecision = 0;
    f.instructionFaultType = 0;
    f.instructionFaultAddress = 0;
    f.instructionFaultAddressPrecision = 0;
    std::memset(f.vendorDescription, 0, sizeof(f.vendorDescription));
    f.vendorFaultCode = 0;
    f.vendorFaultData = 0;
    *count_out = 1;
    return VK_SUCCESS;
  }

  // The debug information of the canned fault: one shader-abort message
  // ("id=%u mask=%x" with 7 and 0xbeef) and a vendor binary (version-one
  // header, application name "canned", then the bytes "RAW!").
  std::vector<std::uint8_t> canned_abort_messages() {
    const char format[] = "id=%u mask=%x";  // 14 bytes with its zero
    std::vector<std::uint8_t> message(sizeof(format));
    std::memcpy(message.data(), format, sizeof(format));
    message.resize(16);  // arguments from the next multiple of 4
    for (std::uint32_t v : {7u, 0xbeefu}) {
      const auto at = message.size();
      message.resize(at + 4);
      std::memcpy(message.data() + at, &v, 4);
    }
    std::vector<std::uint8_t> out(8);
    const std::uint64_t length = message.size();
    std::memcpy(out.data(), &length, 8);
    out.insert(out.end(), message.begin(), message.end());
    out.resize((out.size() + 7) / 8 * 8);
    return out;
  }

  std::vector<std::uint8_t> canned_vendor_binary() {
    Vulkan::newer::FaultVendorBinaryHeaderVersionOne h {};
    h.headerSize = sizeof(h) + 8;
    h.headerVersion = 1u;
    h.vendorID = 0x10005;
    h.deviceID = 0x1234;
    h.driverVersion = 0x560000;
    for (unsigned k = 0; k < VK_UUID_SIZE; ++k) {
      h.pipelineCacheUUID[k] = static_cast<std::uint8_t>(k * 17);
    }
    h.applicationNameOffset = sizeof(h);
    h.applicationVersion = 3;
    h.apiVersion = VK_API_VERSION_1_3;
    std::vector<std::uint8_t> out(sizeof(h));
    std::memcpy(out.data(), &h, sizeof(h));
    const char name[8] = "canned";
    out.insert(out.end(), name, name + 8);
    out.insert(out.end(), {'R', 'A', 'W', '!'});
    return out;
  }

  VKAPI_ATTR VkResult VKAPI_CALL fault_debug_info(VkDevice, Vulkan::newer::DeviceFaultDebugInfoKHR *info) {
    count("vkGetDeviceFaultDebugInfoKHR");
    const auto fill = [](VkDeviceSize &size, void *data, const std::vector<std::uint8_t> &bytes) {
      if (data) {
        std::memcpy(data, bytes.data(), std::min<std::size_t>(size, bytes.size()));
        if (size < bytes.size()) {
          return VK_INCOMPLETE;
        }
      }
      size = bytes.size();
      return VK_SUCCESS;
    };
    VkResult r = VK_SUCCESS;
    for (auto *s = static_cast<VkBaseOutStructure *>(info->pNext); s; s = s->pNext) {
      if (s->sType == Vulkan::newer::stype_shader_abort_fault_info_khr) {
        auto *abort = reinterpret_cast<Vulkan::newer::ShaderAbortFaultInfoKHR *>(s);
        r = fill(abort->messageDataSize, abort->pMessageData, canned_abort_messages());
        return r;
      }
    }
    return fill(info->vendorBinarySize, info->pVendorBinaryData, canned_vendor_binary());
  }

  // ---- lookup -------------------------------------------------------------------------

  template<std::size_t... I>
  PFN_vkVoidFunction generic_hook(std::size_t index, std::index_sequence<I...>) {
    using types = std::tuple<
#define TYPE_OF(name) PFN_##name,
      VANTILE_DEVICE_FUNCTIONS(TYPE_OF)
#undef TYPE_OF
        Vulkan::newer::PFN_GetDeviceFaultReportsKHR, PFN_vkQueueSubmit, Vulkan::newer::PFN_GetDeviceFaultDebugInfoKHR>;
    PFN_vkVoidFunction out = nullptr;
    ((index == I ? (out = hook_of<I, std::tuple_element_t<I, types>>(), 0) : 0), ...);
    return out;
  }

  PFN_vkVoidFunction special_device_call(const device_t *d, std::string_view name) {
    if (name == "vkDestroyDevice") {
      return reinterpret_cast<PFN_vkVoidFunction>(&destroy_device);
    }
    if (name == "vkAllocateMemory") {
      return reinterpret_cast<PFN_vkVoidFunction>(&allocate_memory);
    }
    if (name == "vkSetDebugUtilsObjectNameEXT") {
      return reinterpret_cast<PFN_vkVoidFunction>(&set_object_name);
    }
    if (name == "vkCreateImage") {
      return reinterpret_cast<PFN_vkVoidFunction>(&create_image);
    }
    if (d && d->config.dma_buf && name == "vkGetMemoryFdPropertiesKHR") {
      return reinterpret_cast<PFN_vkVoidFunction>(&memory_fd_properties);
    }
    if (name == "vkGetBufferMemoryRequirements") {
      return reinterpret_cast<PFN_vkVoidFunction>(&buffer_requirements);
    }
    if (name == "vkGetBufferMemoryRequirements2" || name == "vkGetBufferMemoryRequirements2KHR") {
      return reinterpret_cast<PFN_vkVoidFunction>(&buffer_requirements2);
    }
    if (name == "vkGetImageMemoryRequirements") {
      return reinterpret_cast<PFN_vkVoidFunction>(&image_requirements);
    }
    if (name == "vkGetImageMemoryRequirements2" || name == "vkGetImageMemoryRequirements2KHR") {
      return reinterpret_cast<PFN_vkVoidFunction>(&image_requirements2);
    }
    if (name == "vkBeginCommandBuffer") {
      return reinterpret_cast<PFN_vkVoidFunction>(&begin_command_buffer);
    }
    if (name == "vkQueueSubmit2") {
      return reinterpret_cast<PFN_vkVoidFunction>(&queue_submit2);
    }
    if (name == "vkWaitSemaphores" || name == "vkWaitSemaphoresKHR") {
      return reinterpret_cast<PFN_vkVoidFunction>(&wait_semaphores);
    }
    if (name == "vkWaitForFences") {
      return reinterpret_cast<PFN_vkVoidFunction>(&wait_for_fences);
    }
    if (d && d->config.diagnostics) {
      if (name == "vkCmdSetCheckpointNV") {
        return reinterpret_cast<PFN_vkVoidFunction>(&set_checkpoint);
      }
      if (name == "vkGetQueueCheckpointDataNV") {
        return reinterpret_cast<PFN_vkVoidFunction>(&queue_checkpoints);
      }
      if (name == "vkGetDeviceFaultReportsKHR") {
        return reinterpret_cast<PFN_vkVoidFunction>(&fault_reports);
      }
      if (name == "vkGetDeviceFaultDebugInfoKHR") {
        return reinterpret_cast<PFN_vkVoidFunction>(&fault_debug_info);
      }
    }
    return nullptr;
  }

  PFN_vkVoidFunction device_call(VkDevice device, const char *name) {
    device_t *d = device ? device_of(device) : nullptr;
    if (auto special = special_device_call(d, name)) {
      return special;
    }
    const std::size_t index = index_of(name);
    if (index == device_call_count) {
      return d ? d->gdpa(device, name) : nullptr;
    }
    // A call the driver lacks stays missing.
    if (d && !d->next[index]) {
      return nullptr;
    }
    return generic_hook(index, std::make_index_sequence<device_call_count> {});
  }

}  // namespace

LAYER_EXPORT VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetDeviceProcAddr(VkDevice device, const char *name) {
  if (std::strcmp(name, "vkGetDeviceProcAddr") == 0) {
    return reinterpret_cast<PFN_vkVoidFunction>(&vkGetDeviceProcAddr);
  }
  return device_call(device, name);
}

LAYER_EXPORT VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL vkGetInstanceProcAddr(VkInstance instance, const char *name) {
  const std::string_view n(name);
  if (n == "vkGetInstanceProcAddr") {
    return reinterpret_cast<PFN_vkVoidFunction>(&vkGetInstanceProcAddr);
  }
  if (n == "vkGetDeviceProcAddr") {
    return reinterpret_cast<PFN_vkVoidFunction>(&vkGetDeviceProcAddr);
  }
  if (n == "vkCreateInstance") {
    return reinterpret_cast<PFN_vkVoidFunction>(&create_instance);
  }
  if (n == "vkDestroyInstance") {
    return reinterpret_cast<PFN_vkVoidFunction>(&destroy_instance);
  }
  if (n == "vkCreateDevice") {
    return reinterpret_cast<PFN_vkVoidFunction>(&create_device);
  }
  if (n == "vkEnumerateDeviceExtensionProperties") {
    return reinterpret_cast<PFN_vkVoidFunction>(&enumerate_device_extensions);
  }
  if (n == "vkGetPhysicalDeviceProperties") {
    return reinterpret_cast<PFN_vkVoidFunction>(&get_properties);
  }
  if (n == "vkGetPhysicalDeviceProperties2" || n == "vkGetPhysicalDeviceProperties2KHR") {
    return reinterpret_cast<PFN_vkVoidFunction>(&get_properties2);
  }
  if (n == "vkGetPhysicalDeviceFeatures2" || n == "vkGetPhysicalDeviceFeatures2KHR") {
    return reinterpret_cast<PFN_vkVoidFunction>(&get_features2);
  }
  if (n == "vkGetPhysicalDeviceImageFormatProperties2" || n == "vkGetPhysicalDeviceImageFormatProperties2KHR") {
    return reinterpret_cast<PFN_vkVoidFunction>(&get_image_format2);
  }
  if (n == "vkGetPhysicalDeviceFormatProperties2" || n == "vkGetPhysicalDeviceFormatProperties2KHR") {
    return reinterpret_cast<PFN_vkVoidFunction>(&get_format2);
  }
  if (n == "vkGetPhysicalDeviceMemoryProperties") {
    return reinterpret_cast<PFN_vkVoidFunction>(&get_memory);
  }
  if (n == "vkGetPhysicalDeviceMemoryProperties2" || n == "vkGetPhysicalDeviceMemoryProperties2KHR") {
    return reinterpret_cast<PFN_vkVoidFunction>(&get_memory2);
  }
  if (instance_t *i = instance ? instance_of(instance) : nullptr) {
    // Device calls asked through the instance still come through the layer.
    if (index_of(n) != device_call_count) {
      return device_call(VK_NULL_HANDLE, name);
    }
    return i->gipa(instance, name);
  }
  return nullptr;
}

LAYER_EXPORT VKAPI_ATTR VkResult VKAPI_CALL vkNegotiateLoaderLayerInterfaceVersion(VkNegotiateLayerInterface *v) {
  if (v->loaderLayerInterfaceVersion > 2) {
    v->loaderLayerInterfaceVersion = 2;
  }
  v->pfnGetInstanceProcAddr = &vkGetInstanceProcAddr;
  v->pfnGetDeviceProcAddr = &vkGetDeviceProcAddr;
  v->pfnGetPhysicalDeviceProcAddr = nullptr;
  return VK_SUCCESS;
}

LAYER_EXPORT std::uint64_t quillmere_vk_test_layer_calls(const char *name) {
  const std::size_t index = index_of(name);
  return index == device_call_count ? 0 : call_counts[index].load();
}

LAYER_EXPORT void quillmere_vk_test_layer_fail(const char *spec) {
  {
    std::lock_guard lock(failure_lock);
    failures = parse_failures(spec ? spec : "");
  }
  longest_wait = 0;
  std::lock_guard lock(registry_lock);
  for (auto &[key, d] : devices) {
    d->lost = false;
  }
}

LAYER_EXPORT std::uint64_t quillmere_vk_test_layer_longest_wait() {
  return longest_wait.load();
}

LAYER_EXPORT void quillmere_vk_test_layer_dma_buf(std::uint64_t *modifier, std::uint32_t *plane_count, std::uint64_t *plane0_pitch, std::uint64_t *imports,
                                                   bool *dedicated_image) {
  std::lock_guard lock(dma_buf_record.lock);
  *modifier = dma_buf_record.modifier;
  *plane_count = dma_buf_record.plane_count;
  *plane0_pitch = dma_buf_record.plane0_pitch;
  *imports = dma_buf_record.imports;
  *dedicated_image = dma_buf_record.dedicated_image;
}

LAYER_EXPORT std::uint64_t quillmere_vk_test_layer_named(const char *name) {
  std::lock_guard lock(names_lock);
  return static_cast<std::uint64_t>(std::count(object_names.begin(), object_names.end(), name));
}

LAYER_EXPORT std::size_t quillmere_vk_test_layer_last_waits(std::uint64_t *out, std::size_t max) {
  std::lock_guard lock(waits_lock);
  for (std::size_t k = 0; k < last_waits.size() && k < max; ++k) {
    out[3 * k] = last_waits[k].semaphore;
    out[3 * k + 1] = last_waits[k].value;
    out[3 * k + 2] = last_waits[k].stages;
  }
  return last_waits.size();
}
