// A compute pipeline made with plain Vulkan calls through the device's
// function table, for tests and benchmarks of the layer's recording and
// submission: one storage buffer at set 0 binding 0 and a 4-byte push
// constant.
#pragma once

#include <cstdint>
#include <vector>

#include "wavelet/device.h"

namespace wavelet_test {

  struct raw_compute_t {
    const Vulkan::DeviceTable *t = nullptr;
    VkDevice device = VK_NULL_HANDLE;
    VkShaderModule module = VK_NULL_HANDLE;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;

    raw_compute_t() = default;
    raw_compute_t(const raw_compute_t &) = delete;

    bool init(Vulkan::Device &dev, const std::vector<std::uint32_t> &spirv, VkBuffer buffer, VkDeviceSize size) {
      t = &dev.get_device_table();
      device = dev.get_device();
      VkShaderModuleCreateInfo mi {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
      mi.codeSize = spirv.size() * 4;
      mi.pCode = spirv.data();
      if (t->vkCreateShaderModule(device, &mi, nullptr, &module) != VK_SUCCESS) {
        return false;
      }
      VkDescriptorSetLayoutBinding binding {0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr};
      VkDescriptorSetLayoutCreateInfo si {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
      si.bindingCount = 1;
      si.pBindings = &binding;
      if (t->vkCreateDescriptorSetLayout(device, &si, nullptr, &set_layout) != VK_SUCCESS) {
        return false;
      }
      VkPushConstantRange range {VK_SHADER_STAGE_COMPUTE_BIT, 0, 4};
      VkPipelineLayoutCreateInfo li {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
      li.setLayoutCount = 1;
      li.pSetLayouts = &set_layout;
      li.pushConstantRangeCount = 1;
      li.pPushConstantRanges = &range;
      if (t->vkCreatePipelineLayout(device, &li, nullptr, &layout) != VK_SUCCESS) {
        return false;
      }
      VkComputePipelineCreateInfo pi {VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
      pi.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
      pi.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
      pi.stage.module = module;
      pi.stage.pName = "main";
      pi.layout = layout;
      if (t->vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &pi, nullptr, &pipeline) != VK_SUCCESS) {
        return false;
      }
      VkDescriptorPoolSize ps {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1};
      VkDescriptorPoolCreateInfo dpi {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
      dpi.maxSets = 1;
      dpi.poolSizeCount = 1;
      dpi.pPoolSizes = &ps;
      if (t->vkCreateDescriptorPool(device, &dpi, nullptr, &pool) != VK_SUCCESS) {
        return false;
      }
      VkDescriptorSetAllocateInfo ai {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
      ai.descriptorPool = pool;
      ai.descriptorSetCount = 1;
      ai.pSetLayouts = &set_layout;
      if (t->vkAllocateDescriptorSets(device, &ai, &set) != VK_SUCCESS) {
        return false;
      }
      VkDescriptorBufferInfo bi {buffer, 0, size};
      VkWriteDescriptorSet w {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
      w.dstSet = set;
      w.descriptorCount = 1;
      w.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
      w.pBufferInfo = &bi;
      t->vkUpdateDescriptorSets(device, 1, &w, 0, nullptr);
      return true;
    }

    void bind(VkCommandBuffer cmd) const {
      t->vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
      t->vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
    }

    void dispatch(VkCommandBuffer cmd, std::uint32_t count) const {
      t->vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 4, &count);
      t->vkCmdDispatch(cmd, (count + 63) / 64, 1, 1);
    }

    ~raw_compute_t() {
      if (!t) {
        return;
      }
      if (pool) {
        t->vkDestroyDescriptorPool(device, pool, nullptr);
      }
      if (pipeline) {
        t->vkDestroyPipeline(device, pipeline, nullptr);
      }
      if (layout) {
        t->vkDestroyPipelineLayout(device, layout, nullptr);
      }
      if (set_layout) {
        t->vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
      }
      if (module) {
        t->vkDestroyShaderModule(device, module, nullptr);
      }
    }
  };

}  // namespace wavelet_test
