// The Vulkan conversion's surroundings on lavapipe, without FFmpeg's Vulkan
// frames (this FFmpeg has no frame or queue locks): a device, an encoder
// frame of two images with timeline semaphores that counts its locks, and
// captured pictures uploaded from host memory in place of a DMA-BUF import
// (lavapipe refuses DMA-BUF handles).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <string>
#include <vector>

#include <vulkan/vulkan.h>

#include "platform/linux/capture/vulkan_conversion.h"
#include "support/environment.h"

namespace vulkan_fixture {

  inline constexpr const char *lavapipe_icd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

  // A lavapipe device with what the conversion uses: timeline semaphores,
  // synchronization2 and storage writes without a declared format.
  class lavapipe_t {
  public:
    lavapipe_t() = default;
    lavapipe_t(const lavapipe_t &) = delete;
    lavapipe_t &operator=(const lavapipe_t &) = delete;

    // Empty when the device is ready, else why not.
    std::string make() {
      if (!std::filesystem::exists(lavapipe_icd)) {
        return "lavapipe (mesa-vulkan-drivers) is not installed";
      }
      environment_.set("VK_ICD_FILENAMES", lavapipe_icd);
      // What lavapipe keeps in its globals would read as leaked once the
      // loader unloads it.
      static void *const keep_driver = dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
      (void) keep_driver;
      VkApplicationInfo app {VK_STRUCTURE_TYPE_APPLICATION_INFO};
      app.apiVersion = VK_API_VERSION_1_3;
      VkInstanceCreateInfo instance_ci {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
      instance_ci.pApplicationInfo = &app;
      if (vkCreateInstance(&instance_ci, nullptr, &instance) != VK_SUCCESS) {
        return "no Vulkan instance on lavapipe";
      }
      std::uint32_t count = 1;
      if (vkEnumeratePhysicalDevices(instance, &count, &physical) < 0 || count == 0) {
        return "no physical device on lavapipe";
      }
      std::uint32_t families = 0;
      vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, nullptr);
      std::vector<VkQueueFamilyProperties> properties(families);
      vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, properties.data());
      for (std::uint32_t i = 0; i < families; ++i) {
        handles.families.push_back({int(i), int(properties[i].queueCount), properties[i].queueFlags});
      }

      const float priority = 1.0f;
      VkDeviceQueueCreateInfo queue_ci {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
      queue_ci.queueFamilyIndex = 0;
      queue_ci.queueCount = 1;
      queue_ci.pQueuePriorities = &priority;
      VkPhysicalDeviceVulkan13Features v13 {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
      v13.synchronization2 = VK_TRUE;
      VkPhysicalDeviceVulkan12Features v12 {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES};
      v12.pNext = &v13;
      v12.timelineSemaphore = VK_TRUE;
      VkPhysicalDeviceFeatures2 features {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
      features.pNext = &v12;
      features.features.shaderStorageImageWriteWithoutFormat = VK_TRUE;
      const char *extensions[] {VK_KHR_EXTERNAL_MEMORY_FD_EXTENSION_NAME};
      VkDeviceCreateInfo device_ci {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
      device_ci.pNext = &features;
      device_ci.queueCreateInfoCount = 1;
      device_ci.pQueueCreateInfos = &queue_ci;
      device_ci.enabledExtensionCount = 1;
      device_ci.ppEnabledExtensionNames = extensions;
      if (vkCreateDevice(physical, &device_ci, nullptr, &device) != VK_SUCCESS) {
        return "no logical device on lavapipe";
      }
      vkGetDeviceQueue(device, 0, 0, &queue);
      handles.physical = physical;
      handles.device = device;
      return {};
    }

    ~lavapipe_t() {
      if (device) {
        vkDestroyDevice(device, nullptr);
      }
      if (instance) {
        vkDestroyInstance(instance, nullptr);
      }
    }

    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    vk::device_handles_t handles;

  private:
    // The loader reads the driver list at each instance; given back once the
    // instance is gone.
    test_support::environment_restore_t environment_;
  };

  // Host-visible memory bound to an image or a buffer.
  inline VkDeviceMemory host_memory(const lavapipe_t &gpu, const VkMemoryRequirements &requirements) {
    VkMemoryAllocateInfo alloc {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
    alloc.allocationSize = requirements.size;
    alloc.memoryTypeIndex = std::uint32_t(vk::find_memory_type(gpu.physical, requirements.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT));
    VkDeviceMemory memory = VK_NULL_HANDLE;
    vkAllocateMemory(gpu.device, &alloc, nullptr, &memory);
    return memory;
  }

  // The encoder's frame: a Y image and a UV image (R8 + R8G8, or R16 +
  // R16G16 for P010) with a timeline semaphore each. Counts its locks and
  // can leave out hooks, add a third image or drop the semaphores.
  class test_frame_t: public vk::target_frame_t {
  public:
    test_frame_t(const lavapipe_t &gpu, int width, int height, bool p010, std::size_t images = 2):
        gpu_ {gpu},
        width_ {width},
        height_ {height},
        bytes_ {p010 ? 2 : 1} {
      const VkFormat formats[] {p010 ? VK_FORMAT_R16_UNORM : VK_FORMAT_R8_UNORM, p010 ? VK_FORMAT_R16G16_UNORM : VK_FORMAT_R8G8_UNORM, p010 ? VK_FORMAT_R16_UNORM : VK_FORMAT_R8_UNORM};
      for (std::size_t i = 0; i < images; ++i) {
        VkImageCreateInfo image_ci {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
        image_ci.imageType = VK_IMAGE_TYPE_2D;
        image_ci.format = formats[i];
        image_ci.extent = {std::uint32_t(i == 0 ? width : width / 2), std::uint32_t(i == 0 ? height : height / 2), 1};
        image_ci.mipLevels = 1;
        image_ci.arrayLayers = 1;
        image_ci.samples = VK_SAMPLE_COUNT_1_BIT;
        image_ci.tiling = VK_IMAGE_TILING_OPTIMAL;
        image_ci.usage = VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
        image_ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        vkCreateImage(gpu.device, &image_ci, nullptr, &state.img[i]);
        VkMemoryRequirements requirements {};
        vkGetImageMemoryRequirements(gpu.device, state.img[i], &requirements);
        VkMemoryAllocateInfo alloc {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
        alloc.allocationSize = requirements.size;
        alloc.memoryTypeIndex = std::uint32_t(vk::find_memory_type(gpu.physical, requirements.memoryTypeBits, 0));
        vkAllocateMemory(gpu.device, &alloc, nullptr, &memory_[i]);
        vkBindImageMemory(gpu.device, state.img[i], memory_[i], 0);

        VkSemaphoreTypeCreateInfo type {VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
        type.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
        VkSemaphoreCreateInfo sem_ci {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
        sem_ci.pNext = &type;
        vkCreateSemaphore(gpu.device, &sem_ci, nullptr, &state.sem[i]);
        state.layout[i] = VK_IMAGE_LAYOUT_UNDEFINED;
        state.queue_family[i] = VK_QUEUE_FAMILY_IGNORED;
      }
    }

    ~test_frame_t() override {
      vkDeviceWaitIdle(gpu_.device);
      for (std::size_t i = 0; i < memory_.size(); ++i) {
        vkDestroySemaphore(gpu_.device, state.sem[i], nullptr);
        vkDestroyImage(gpu_.device, state.img[i], nullptr);
        vkFreeMemory(gpu_.device, memory_[i], nullptr);
      }
    }

    int width() const override { return width_; }

    int height() const override { return height_; }

    int get_buffer() override {
      ++get_buffer_calls;
      return get_buffer_result;
    }

    bool has_frame_hooks() const override { return frame_hooks; }

    void lock_frame() override { ++frame_locks; }

    void unlock_frame() override { --frame_locks; }

    bool has_queue_hooks() const override { return queue_hooks; }

    void lock_queue(std::uint32_t, std::uint32_t) override { ++queue_locks; }

    void unlock_queue(std::uint32_t, std::uint32_t) override { --queue_locks; }

    vk::frame_state_t load() override {
      ++loads;
      auto copy = state;
      if (drop_semaphores) {
        copy.sem = {};
      }
      return copy;
    }

    void store(const vk::frame_state_t &s) override {
      for (std::size_t i = 0; i < memory_.size() && state.img[i]; ++i) {
        state.layout[i] = s.layout[i];
        state.access[i] = s.access[i];
        state.queue_family[i] = s.queue_family[i];
        state.sem_value[i] = s.sem_value[i];
      }
    }

    // The plane's rows, tightly packed, once the conversion signalled it.
    std::vector<std::uint8_t> read_plane(std::size_t i, std::uint32_t family) {
      VkSemaphoreWaitInfo wait {VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
      wait.semaphoreCount = 1;
      wait.pSemaphores = &state.sem[i];
      wait.pValues = &state.sem_value[i];
      vkWaitSemaphores(gpu_.device, &wait, 5'000'000'000ULL);

      const std::uint32_t w = std::uint32_t(i == 0 ? width_ : width_ / 2);
      const std::uint32_t h = std::uint32_t(i == 0 ? height_ : height_ / 2);
      const VkDeviceSize size = VkDeviceSize(w) * h * VkDeviceSize(bytes_) * (i == 0 ? 1 : 2);
      VkBufferCreateInfo buffer_ci {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
      buffer_ci.size = size;
      buffer_ci.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
      VkBuffer buffer = VK_NULL_HANDLE;
      vkCreateBuffer(gpu_.device, &buffer_ci, nullptr, &buffer);
      VkMemoryRequirements requirements {};
      vkGetBufferMemoryRequirements(gpu_.device, buffer, &requirements);
      VkDeviceMemory memory = host_memory(gpu_, requirements);
      vkBindBufferMemory(gpu_.device, buffer, memory, 0);

      VkCommandPoolCreateInfo pool_ci {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
      pool_ci.queueFamilyIndex = family;
      VkCommandPool pool = VK_NULL_HANDLE;
      vkCreateCommandPool(gpu_.device, &pool_ci, nullptr, &pool);
      VkCommandBufferAllocateInfo alloc_ci {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
      alloc_ci.commandPool = pool;
      alloc_ci.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
      alloc_ci.commandBufferCount = 1;
      VkCommandBuffer cmd = VK_NULL_HANDLE;
      vkAllocateCommandBuffers(gpu_.device, &alloc_ci, &cmd);
      VkCommandBufferBeginInfo begin {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
      vkBeginCommandBuffer(cmd, &begin);
      VkImageMemoryBarrier barrier {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
      barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
      barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
      barrier.oldLayout = VK_IMAGE_LAYOUT_GENERAL;
      barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
      barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
      barrier.image = state.img[i];
      barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
      vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1, &barrier);
      VkBufferImageCopy region {};
      region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      region.imageExtent = {w, h, 1};
      vkCmdCopyImageToBuffer(cmd, state.img[i], VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
      barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
      barrier.newLayout = VK_IMAGE_LAYOUT_GENERAL;
      vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0, nullptr, 0, nullptr, 1, &barrier);
      vkEndCommandBuffer(cmd);
      VkSubmitInfo submit {VK_STRUCTURE_TYPE_SUBMIT_INFO};
      submit.commandBufferCount = 1;
      submit.pCommandBuffers = &cmd;
      vkQueueSubmit(gpu_.queue, 1, &submit, VK_NULL_HANDLE);
      vkQueueWaitIdle(gpu_.queue);

      std::vector<std::uint8_t> out(size);
      void *mapped = nullptr;
      vkMapMemory(gpu_.device, memory, 0, size, 0, &mapped);
      std::memcpy(out.data(), mapped, size);
      vkUnmapMemory(gpu_.device, memory);
      vkDestroyCommandPool(gpu_.device, pool, nullptr);
      vkDestroyBuffer(gpu_.device, buffer, nullptr);
      vkFreeMemory(gpu_.device, memory, nullptr);
      return out;
    }

    vk::frame_state_t state;
    bool frame_hooks = true;
    bool queue_hooks = true;
    bool drop_semaphores = false;
    int get_buffer_result = 0;
    int get_buffer_calls = 0;
    int frame_locks = 0;  // held locks: 0 when balanced
    int queue_locks = 0;
    int loads = 0;

  private:
    const lavapipe_t &gpu_;
    int width_;
    int height_;
    int bytes_;
    std::array<VkDeviceMemory, 3> memory_ {};
  };

  // Import in place of a DMA-BUF: the picture (B, G, R, X rows, `pitch`
  // bytes apart) copied into a linear image of host memory.
  inline vk::conversion_t::import_fn upload_picture(const std::uint8_t *pixels, int width, int height, int pitch, int *imports = nullptr) {
    return [=](vk::conversion_t &conversion, const egl::img_descriptor_t &, vk::source_image_t &out) {
      if (imports) {
        ++*imports;
      }
      return vk::make_host_image(conversion.physical_device(), conversion.device(), width, height, pixels, std::size_t(pitch), out);
    };
  }

}  // namespace vulkan_fixture
