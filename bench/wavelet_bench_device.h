// Lavapipe for the wavelet benchmarks: the device layer's device with the
// tests' plain compute kernel over a buffer of its own, and bare Vulkan
// submission on the same queue beside it.
#pragma once

#include <cstdlib>
#include <memory>
#include <vector>

#include "raw_compute.h"
#include "wavelet/device.h"

namespace wavelet_bench {

  struct bench_device_t {
    Vulkan::GpuContextHandle context;
    std::unique_ptr<Vulkan::Device> device;
    Vulkan::BufferHandle out;
    wavelet_test::raw_compute_t kernel;

    // The kernel writes into a buffer of `size` bytes in `domain`.
    bool open(const std::vector<std::uint32_t> &spirv, VkDeviceSize size, Vulkan::BufferDomain domain) {
      setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 0);
      if (!Vulkan::GpuContext::open_loader()) {
        return false;
      }
      context = Util::make_handle<Vulkan::GpuContext>();
      VkApplicationInfo app {VK_STRUCTURE_TYPE_APPLICATION_INFO};
      app.pApplicationName = "Kestrabel SableWave";
      app.apiVersion = VK_API_VERSION_1_3;
      context->set_app_identity(&app);
      if (!context->open_instance()) {
        return false;
      }
      std::uint32_t count = 1;
      VkPhysicalDevice gpu = VK_NULL_HANDLE;
      context->instance_table().vkEnumeratePhysicalDevices(context->get_instance(), &count, &gpu);
      if (!gpu || !context->open_device(gpu, {})) {
        return false;
      }
      device = std::make_unique<Vulkan::Device>();
      if (!device->init_from_context(context.get(), {})) {
        return false;
      }
      Vulkan::BufferCreateInfo info;
      info.domain = domain;
      info.size = size;
      info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
      out = device->create_buffer(info);
      return out && kernel.init(*device, spirv, out->get_buffer(), size);
    }
  };

  // Bare Vulkan: its own pool, fence and timeline on the same queue.
  struct bare_t {
    const Vulkan::DeviceTable *t;
    VkDevice device;
    VkQueue queue;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    VkSemaphore timeline = VK_NULL_HANDLE;
    std::uint64_t value = 0;

    explicit bare_t(Vulkan::Device &d):
        t(&d.get_device_table()),
        device(d.get_device()),
        queue(d.get_queue_info().queues[Vulkan::QUEUE_INDEX_COMPUTE]) {
      VkCommandPoolCreateInfo pi {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
      pi.flags = VK_COMMAND_POOL_CREATE_TRANSIENT_BIT;
      pi.queueFamilyIndex = d.get_queue_info().family_indices[Vulkan::QUEUE_INDEX_COMPUTE];
      t->vkCreateCommandPool(device, &pi, nullptr, &pool);
      VkCommandBufferAllocateInfo ai {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
      ai.commandPool = pool;
      ai.commandBufferCount = 1;
      t->vkAllocateCommandBuffers(device, &ai, &cmd);
      VkFenceCreateInfo fi {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
      t->vkCreateFence(device, &fi, nullptr, &fence);
      VkSemaphoreTypeCreateInfo ti {VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO};
      ti.semaphoreType = VK_SEMAPHORE_TYPE_TIMELINE;
      VkSemaphoreCreateInfo si {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
      si.pNext = &ti;
      t->vkCreateSemaphore(device, &si, nullptr, &timeline);
    }
    ~bare_t() {
      t->vkDeviceWaitIdle(device);
      t->vkDestroySemaphore(device, timeline, nullptr);
      t->vkDestroyFence(device, fence, nullptr);
      t->vkDestroyCommandPool(device, pool, nullptr);
    }

    void begin() {
      t->vkResetCommandPool(device, pool, 0);
      VkCommandBufferBeginInfo bi {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
      bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
      t->vkBeginCommandBuffer(cmd, &bi);
    }

    // Submits with a timeline signal and waits for it.
    void submit_and_wait() {
      t->vkEndCommandBuffer(cmd);
      VkCommandBufferSubmitInfo ci {VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
      ci.commandBuffer = cmd;
      VkSemaphoreSubmitInfo signal {VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
      signal.semaphore = timeline;
      signal.value = ++value;
      signal.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
      VkSubmitInfo2 submit {VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
      submit.commandBufferInfoCount = 1;
      submit.pCommandBufferInfos = &ci;
      submit.signalSemaphoreInfoCount = 1;
      submit.pSignalSemaphoreInfos = &signal;
      t->vkQueueSubmit2(queue, 1, &submit, VK_NULL_HANDLE);
      VkSemaphoreWaitInfo wi {VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
      wi.semaphoreCount = 1;
      wi.pSemaphores = &timeline;
      wi.pValues = &value;
      t->vkWaitSemaphores(device, &wi, UINT64_MAX);
    }
  };

}  // namespace wavelet_bench
