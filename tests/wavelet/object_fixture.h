// A bare Vulkan device on lavapipe under the Khronos validation layer for
// the object caches' tests: the loader is opened at run time, the layer
// logs into a file of the test's own, and that log must stay empty.
#pragma once

#include <dlfcn.h>
#include <vulkan/vulkan_core.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "vulkan_fixture.h"
#include "wavelet/object_caches.h"

#define OBJECT_TEST_INSTANCE_FUNCTIONS(X) \
  X(vkDestroyInstance) \
  X(vkEnumeratePhysicalDevices) \
  X(vkGetPhysicalDeviceProperties2) \
  X(vkGetPhysicalDeviceFeatures2) \
  X(vkGetPhysicalDeviceMemoryProperties) \
  X(vkGetPhysicalDeviceFormatProperties) \
  X(vkCreateDevice) \
  X(vkGetDeviceProcAddr)

#define OBJECT_TEST_DEVICE_FUNCTIONS(X) \
  X(vkDestroyDevice) \
  X(vkGetDeviceQueue) \
  X(vkDeviceWaitIdle) \
  X(vkCreateImage) \
  X(vkDestroyImage) \
  X(vkGetImageMemoryRequirements) \
  X(vkBindImageMemory) \
  X(vkCreateBuffer) \
  X(vkDestroyBuffer) \
  X(vkGetBufferMemoryRequirements) \
  X(vkAllocateMemory) \
  X(vkFreeMemory) \
  X(vkBindBufferMemory) \
  X(vkMapMemory) \
  X(vkCreateCommandPool) \
  X(vkDestroyCommandPool) \
  X(vkAllocateCommandBuffers) \
  X(vkBeginCommandBuffer) \
  X(vkEndCommandBuffer) \
  X(vkCmdBindPipeline) \
  X(vkCmdBindDescriptorSets) \
  X(vkCmdPushConstants) \
  X(vkCmdDispatch) \
  X(vkCmdCopyBufferToImage) \
  X(vkCmdCopyImageToBuffer) \
  X(vkQueueSubmit) \
  X(vkCreateFence) \
  X(vkDestroyFence) \
  X(vkWaitForFences) \
  X(vkUpdateDescriptorSetWithTemplate)

namespace wavelet_objects_test {

  using wavelet_test::read_file;

  class lavapipe_device_t {
  public:
#define OBJECT_TEST_ENTRY(name) PFN_##name name = nullptr;
    OBJECT_TEST_INSTANCE_FUNCTIONS(OBJECT_TEST_ENTRY)
    OBJECT_TEST_DEVICE_FUNCTIONS(OBJECT_TEST_ENTRY)
#undef OBJECT_TEST_ENTRY

    // Why the device cannot be had here; empty when it is open. Benchmarks
    // run without the validation layer.
    std::string open(bool validation = true) {
      if (const auto why = wavelet_test::missing_vulkan(); validation && !why.empty()) {
        return why;
      }
      if (!std::filesystem::exists(wavelet_test::lavapipe_icd)) {
        return "lavapipe (mesa-vulkan-drivers) is not installed";
      }
      validation_log = wavelet_test::use_lavapipe_with_validation(environment, validation);
      folder = validation_log.parent_path();

      loader = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
      if (!loader) {
        return "libvulkan.so.1 cannot be opened";
      }
      auto gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(loader, "vkGetInstanceProcAddr"));
      auto create_instance = reinterpret_cast<PFN_vkCreateInstance>(gipa(VK_NULL_HANDLE, "vkCreateInstance"));
      VkApplicationInfo app {};
      app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
      app.pApplicationName = "quillmere object tests";
      app.apiVersion = VK_API_VERSION_1_3;
      VkInstanceCreateInfo ici {};
      ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
      ici.pApplicationInfo = &app;
      if (create_instance(&ici, nullptr, &instance) != VK_SUCCESS) {
        return "no Vulkan instance";
      }
#define OBJECT_TEST_LOAD_INSTANCE(name) name = reinterpret_cast<PFN_##name>(gipa(instance, #name));
      OBJECT_TEST_INSTANCE_FUNCTIONS(OBJECT_TEST_LOAD_INSTANCE)
#undef OBJECT_TEST_LOAD_INSTANCE
      std::uint32_t count = 1;
      const VkResult enumerated = vkEnumeratePhysicalDevices(instance, &count, &gpu);
      if ((enumerated != VK_SUCCESS && enumerated != VK_INCOMPLETE) || count == 0) {
        return "no physical device on lavapipe";
      }

      VkPhysicalDeviceSubgroupSizeControlProperties subgroup_props {};
      subgroup_props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_SIZE_CONTROL_PROPERTIES;
      VkPhysicalDeviceProperties2 props {};
      props.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2;
      props.pNext = &subgroup_props;
      vkGetPhysicalDeviceProperties2(gpu, &props);

      VkPhysicalDeviceVulkan13Features f13 {};
      f13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
      VkPhysicalDeviceVulkan12Features f12 {};
      f12.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES;
      f12.pNext = &f13;
      VkPhysicalDeviceFeatures2 features {};
      features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
      features.pNext = &f12;
      vkGetPhysicalDeviceFeatures2(gpu, &features);

      // Only what the objects use: subgroup size control and full subgroups.
      VkPhysicalDeviceVulkan13Features enable13 {};
      enable13.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES;
      enable13.subgroupSizeControl = f13.subgroupSizeControl;
      enable13.computeFullSubgroups = f13.computeFullSubgroups;
      enable13.synchronization2 = f13.synchronization2;
      float priority = 1.0f;
      VkDeviceQueueCreateInfo queue_info {};
      queue_info.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
      queue_info.queueFamilyIndex = 0;
      queue_info.queueCount = 1;
      queue_info.pQueuePriorities = &priority;
      VkDeviceCreateInfo dci {};
      dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
      dci.pNext = &enable13;
      dci.queueCreateInfoCount = 1;
      dci.pQueueCreateInfos = &queue_info;
      if (vkCreateDevice(gpu, &dci, nullptr, &device) != VK_SUCCESS) {
        return "no logical device on lavapipe";
      }
#define OBJECT_TEST_LOAD_DEVICE(name) name = reinterpret_cast<PFN_##name>(vkGetDeviceProcAddr(device, #name));
      OBJECT_TEST_DEVICE_FUNCTIONS(OBJECT_TEST_LOAD_DEVICE)
#undef OBJECT_TEST_LOAD_DEVICE
      vkGetDeviceQueue(device, 0, 0, &queue);
      if (!functions.load(device, vkGetDeviceProcAddr)) {
        return "a device entry point is missing";
      }
      vkGetPhysicalDeviceMemoryProperties(gpu, &memory_props);

      info.descriptor_indexing = f12.descriptorIndexing;
      info.subgroups.size_control = enable13.subgroupSizeControl;
      info.subgroups.full_compute_subgroups = enable13.computeFullSubgroups;
      info.subgroups.min_size = subgroup_props.minSubgroupSize;
      info.subgroups.max_size = subgroup_props.maxSubgroupSize;
      info.subgroups.compute_accepts_required_size = subgroup_props.requiredSubgroupSizeStages & VK_SHADER_STAGE_COMPUTE_BIT;
      return {};
    }

    // The validation layer's findings so far.
    std::string validation_messages() const {
      return std::filesystem::exists(validation_log) ? read_file(validation_log) : std::string {};
    }

    void close() {
      if (device != VK_NULL_HANDLE) {
        vkDestroyDevice(device, nullptr);
        device = VK_NULL_HANDLE;
      }
      if (instance != VK_NULL_HANDLE) {
        vkDestroyInstance(instance, nullptr);
        instance = VK_NULL_HANDLE;
      }
    }

    ~lavapipe_device_t() {
      close();
      if (loader) {
        dlclose(loader);
      }
      if (!folder.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
      }
    }

    // A host-visible, coherent storage buffer of size bytes, mapped.
    struct buffer_t {
      VkBuffer buffer = VK_NULL_HANDLE;
      VkDeviceMemory memory = VK_NULL_HANDLE;
      void *mapped = nullptr;
    };
    bool make_buffer(VkDeviceSize size, buffer_t &out, VkBufferUsageFlags usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT) {
      VkBufferCreateInfo bci {};
      bci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
      bci.size = size;
      bci.usage = usage;
      if (vkCreateBuffer(device, &bci, nullptr, &out.buffer) != VK_SUCCESS) {
        return false;
      }
      VkMemoryRequirements req;
      vkGetBufferMemoryRequirements(device, out.buffer, &req);
      const VkMemoryPropertyFlags wanted = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
      std::uint32_t type = UINT32_MAX;
      for (std::uint32_t i = 0; i < memory_props.memoryTypeCount; i++) {
        if ((req.memoryTypeBits & (1u << i)) && (memory_props.memoryTypes[i].propertyFlags & wanted) == wanted) {
          type = i;
          break;
        }
      }
      VkMemoryAllocateInfo mai {};
      mai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
      mai.allocationSize = req.size;
      mai.memoryTypeIndex = type;
      return type != UINT32_MAX && vkAllocateMemory(device, &mai, nullptr, &out.memory) == VK_SUCCESS &&
             vkBindBufferMemory(device, out.buffer, out.memory, 0) == VK_SUCCESS &&
             vkMapMemory(device, out.memory, 0, VK_WHOLE_SIZE, 0, &out.mapped) == VK_SUCCESS;
    }
    void drop_buffer(buffer_t &b) {
      vkDestroyBuffer(device, b.buffer, nullptr);
      vkFreeMemory(device, b.memory, nullptr);
      b = {};
    }

    // An image with memory of any type it accepts.
    struct image_t {
      VkImage image = VK_NULL_HANDLE;
      VkDeviceMemory memory = VK_NULL_HANDLE;
    };
    bool make_image(const VkImageCreateInfo &info, image_t &out) {
      if (vkCreateImage(device, &info, nullptr, &out.image) != VK_SUCCESS) {
        return false;
      }
      VkMemoryRequirements req;
      vkGetImageMemoryRequirements(device, out.image, &req);
      std::uint32_t type = 0;
      while (type < memory_props.memoryTypeCount && !(req.memoryTypeBits & (1u << type))) {
        type++;
      }
      VkMemoryAllocateInfo mai {};
      mai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
      mai.allocationSize = req.size;
      mai.memoryTypeIndex = type;
      return type < memory_props.memoryTypeCount && vkAllocateMemory(device, &mai, nullptr, &out.memory) == VK_SUCCESS &&
             vkBindImageMemory(device, out.image, out.memory, 0) == VK_SUCCESS;
    }
    void drop_image(image_t &i) {
      vkDestroyImage(device, i.image, nullptr);
      vkFreeMemory(device, i.memory, nullptr);
      i = {};
    }

    // Records with record(cmd), submits and waits; false on any failure.
    template <typename F>
    bool run(F &&record) {
      VkCommandPoolCreateInfo pci {};
      pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
      pci.queueFamilyIndex = 0;
      VkCommandPool pool;
      if (vkCreateCommandPool(device, &pci, nullptr, &pool) != VK_SUCCESS) {
        return false;
      }
      VkCommandBufferAllocateInfo cai {};
      cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
      cai.commandPool = pool;
      cai.commandBufferCount = 1;
      VkCommandBuffer cmd;
      VkCommandBufferBeginInfo begin {};
      begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
      VkFenceCreateInfo fci {};
      fci.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
      VkFence fence = VK_NULL_HANDLE;
      bool ok = vkAllocateCommandBuffers(device, &cai, &cmd) == VK_SUCCESS && vkBeginCommandBuffer(cmd, &begin) == VK_SUCCESS;
      if (ok) {
        record(cmd);
        VkSubmitInfo submit {};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cmd;
        ok = vkEndCommandBuffer(cmd) == VK_SUCCESS && vkCreateFence(device, &fci, nullptr, &fence) == VK_SUCCESS &&
             vkQueueSubmit(queue, 1, &submit, fence) == VK_SUCCESS &&
             vkWaitForFences(device, 1, &fence, VK_TRUE, 60ull * 1000000000ull) == VK_SUCCESS;
      }
      if (fence != VK_NULL_HANDLE) {
        vkDestroyFence(device, fence, nullptr);
      }
      vkDestroyCommandPool(device, pool, nullptr);
      return ok;
    }

    void *loader = nullptr;
    // What the loader reads, given back when the device is gone.
    test_support::environment_restore_t environment;
    std::filesystem::path folder;
    std::filesystem::path validation_log;
    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice gpu = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    VkPhysicalDeviceMemoryProperties memory_props {};
    Vulkan::ObjectFunctions functions;
    Vulkan::ObjectDeviceInfo info;
  };

  // The 348-byte layout blob of a shader: magic, then the record.
  inline std::vector<std::uint8_t> layout_blob(const Vulkan::ShaderResourceLayout &layout) {
    std::vector<std::uint8_t> blob(Vulkan::RESOURCE_LAYOUT_BLOB_SIZE);
    std::memcpy(blob.data(), Vulkan::RESOURCE_LAYOUT_MAGIC, 8);
    std::memcpy(blob.data() + 8, &layout, sizeof(layout));
    return blob;
  }

}  // namespace wavelet_objects_test
