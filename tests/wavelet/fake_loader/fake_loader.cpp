// A stand-in Vulkan loader for the instance tests, opened through
// VANTILE_VULKAN_LIBRARY: FAKE_VK_VERSION scripts vkEnumerateInstanceVersion
// ("none": the entry point is absent; otherwise the packed version), and
// vkCreateInstance remembers what it was asked for.
#define VK_NO_PROTOTYPES
#include <vulkan/vulkan_core.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

extern "C" {
  // What the last vkCreateInstance was given, for the test to read.
  __attribute__((visibility("default"))) std::uint32_t fake_vk_created_api_version = 0;
  __attribute__((visibility("default"))) int fake_vk_created_engine_name_null = -1;
  __attribute__((visibility("default"))) std::uint32_t fake_vk_created_extension_count = ~0u;
  __attribute__((visibility("default"))) std::atomic<int> fake_vk_global_lookups {0};
}

namespace {

  int instance_object;

  VKAPI_ATTR VkResult VKAPI_CALL enumerate_version(std::uint32_t *version) {
    *version = static_cast<std::uint32_t>(std::strtoul(std::getenv("FAKE_VK_VERSION"), nullptr, 10));
    return VK_SUCCESS;
  }

  VKAPI_ATTR VkResult VKAPI_CALL create_instance(const VkInstanceCreateInfo *info, const VkAllocationCallbacks *, VkInstance *out) {
    fake_vk_created_api_version = info->pApplicationInfo ? info->pApplicationInfo->apiVersion : 0;
    fake_vk_created_engine_name_null = info->pApplicationInfo && info->pApplicationInfo->pEngineName == nullptr;
    fake_vk_created_extension_count = info->ppEnabledExtensionNames ? info->enabledExtensionCount : 0;
    *out = reinterpret_cast<VkInstance>(&instance_object);
    return VK_SUCCESS;
  }

  VKAPI_ATTR void VKAPI_CALL destroy_instance(VkInstance, const VkAllocationCallbacks *) {}

  VKAPI_ATTR VkResult VKAPI_CALL enumerate_extensions(const char *, std::uint32_t *count, VkExtensionProperties *) {
    *count = 0;
    return VK_SUCCESS;
  }

}  // namespace

extern "C" __attribute__((visibility("default"))) PFN_vkVoidFunction vkGetInstanceProcAddr(VkInstance instance, const char *name) {
  if (!instance) {
    if (std::strcmp(name, "vkCreateInstance") == 0) {
      fake_vk_global_lookups++;
      return reinterpret_cast<PFN_vkVoidFunction>(create_instance);
    }
    if (std::strcmp(name, "vkEnumerateInstanceExtensionProperties") == 0) {
      return reinterpret_cast<PFN_vkVoidFunction>(enumerate_extensions);
    }
    if (std::strcmp(name, "vkEnumerateInstanceVersion") == 0) {
      const char *v = std::getenv("FAKE_VK_VERSION");
      return v && std::strcmp(v, "none") != 0 ? reinterpret_cast<PFN_vkVoidFunction>(enumerate_version) : nullptr;
    }
    return nullptr;
  }
  if (std::strcmp(name, "vkDestroyInstance") == 0) {
    return reinterpret_cast<PFN_vkVoidFunction>(destroy_instance);
  }
  return nullptr;
}
