// The Vulkan encode device's conversion of a 1920x1080 frame on lavapipe
// (import, descriptor writes, recording, submit, wait) against one bare
// dispatch of the same shader with descriptors written once, in the same run.
// The captured frame lies in one host-visible allocation both sides sample;
// the conversion's import makes only the image and view over it, as a
// DMA-BUF import does.
#include <benchmark/benchmark.h>

#include <memory>

#include "picture_fixture.h"
#include "platform/linux/graphics/conversion_shader.h"
#include "vulkan_frame_fixture.h"

namespace {

  constexpr int width = 1920;
  constexpr int height = 1080;

  // The device, the encoder's frame and the captured picture, made once.
  struct setup_t {
    vulkan_fixture::lavapipe_t gpu;
    std::unique_ptr<vulkan_fixture::test_frame_t> frame;
    VkDeviceMemory picture = VK_NULL_HANDLE;
    std::string error;

    setup_t() {
      error = gpu.make();
      if (!error.empty()) {
        return;
      }
      frame = std::make_unique<vulkan_fixture::test_frame_t>(gpu, width, height, false);
      // One linear image's worth of memory, filled with the smooth picture.
      VkImage probe = make_image();
      VkMemoryRequirements requirements {};
      vkGetImageMemoryRequirements(gpu.device, probe, &requirements);
      picture = vulkan_fixture::host_memory(gpu, requirements);
      const VkImageSubresource subresource {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
      VkSubresourceLayout layout {};
      vkGetImageSubresourceLayout(gpu.device, probe, &subresource, &layout);
      vkDestroyImage(gpu.device, probe, nullptr);
      const picture_fixture::picture_t pixels {width, height};
      void *mapped = nullptr;
      vkMapMemory(gpu.device, picture, 0, VK_WHOLE_SIZE, 0, &mapped);
      for (int y = 0; y < height; ++y) {
        std::memcpy(static_cast<std::uint8_t *>(mapped) + layout.offset + layout.rowPitch * VkDeviceSize(y), pixels.bytes.data() + std::size_t(y) * width * 4, std::size_t(width) * 4);
      }
      vkUnmapMemory(gpu.device, picture);
    }

    ~setup_t() {
      frame.reset();
      if (gpu.device) {
        vkFreeMemory(gpu.device, picture, nullptr);
      }
    }

    VkImage make_image() const {
      VkImageCreateInfo image_ci {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
      image_ci.imageType = VK_IMAGE_TYPE_2D;
      image_ci.format = VK_FORMAT_B8G8R8A8_UNORM;
      image_ci.extent = {width, height, 1};
      image_ci.mipLevels = 1;
      image_ci.arrayLayers = 1;
      image_ci.samples = VK_SAMPLE_COUNT_1_BIT;
      image_ci.tiling = VK_IMAGE_TILING_LINEAR;
      image_ci.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
      image_ci.initialLayout = VK_IMAGE_LAYOUT_PREINITIALIZED;
      VkImage image = VK_NULL_HANDLE;
      vkCreateImage(gpu.device, &image_ci, nullptr, &image);
      return image;
    }

    // Image and view over the shared picture; the memory stays ours.
    vk::source_image_t view_of_picture() const {
      vk::source_image_t source;
      source.image = make_image();
      vkBindImageMemory(gpu.device, source.image, picture, 0);
      VkImageViewCreateInfo view_ci {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
      view_ci.image = source.image;
      view_ci.viewType = VK_IMAGE_VIEW_TYPE_2D;
      view_ci.format = VK_FORMAT_B8G8R8A8_UNORM;
      view_ci.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
      vkCreateImageView(gpu.device, &view_ci, nullptr, &source.view);
      return source;
    }
  };

  setup_t &setup() {
    static setup_t s;
    return s;
  }

  void BM_conversion(benchmark::State &state) {
    auto &s = setup();
    if (!s.error.empty()) {
      state.SkipWithError(s.error.c_str());
      return;
    }
    vk::conversion_t conversion {width, height, 0, 0};
    if (conversion.init(s.gpu.handles, false) != 0) {
      state.SkipWithError("the conversion could not be set up");
      return;
    }
    conversion.apply_colorspace({video::colorspace_e::bt709, false, 8});
    conversion.import = [&s](vk::conversion_t &, const egl::img_descriptor_t &, vk::source_image_t &out) {
      out = s.view_of_picture();
      return 0;
    };
    egl::img_descriptor_t img;
    img.width = width;
    img.height = height;
    auto &frame = *s.frame;
    const auto convert_one = [&]() {
      ++img.sequence;
      if (conversion.convert(frame, img) != 0) {
        return false;
      }
      VkSemaphoreWaitInfo wait {VK_STRUCTURE_TYPE_SEMAPHORE_WAIT_INFO};
      wait.semaphoreCount = 1;
      wait.pSemaphores = &frame.state.sem[0];
      wait.pValues = &frame.state.sem_value[0];
      return vkWaitSemaphores(s.gpu.device, &wait, UINT64_MAX) == VK_SUCCESS;
    };
    // Each slot once first: lavapipe compiles the shader on first use.
    for (std::size_t i = 0; i < vk::conversion_t::ring_size; ++i) {
      convert_one();
    }
    for (auto _ : state) {
      if (!convert_one()) {
        state.SkipWithError("conversion failed");
        return;
      }
    }
  }

  // The same shader, pipeline state and push constants, descriptors written
  // once: record, submit and wait for one dispatch.
  void BM_bare_dispatch(benchmark::State &state) {
    auto &s = setup();
    if (!s.error.empty()) {
      state.SkipWithError(s.error.c_str());
      return;
    }
    const auto device = s.gpu.device;
    VkShaderModuleCreateInfo shader_ci {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
    shader_ci.codeSize = vk::conversion_shader_size;
    shader_ci.pCode = vk::conversion_shader.data();
    VkShaderModule module = VK_NULL_HANDLE;
    vkCreateShaderModule(device, &shader_ci, nullptr, &module);
    const VkDescriptorSetLayoutBinding bindings[] {
      {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
      {1, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
      {2, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
      {3, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
    };
    VkDescriptorSetLayoutCreateInfo ds_ci {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    ds_ci.bindingCount = 4;
    ds_ci.pBindings = bindings;
    VkDescriptorSetLayout ds_layout = VK_NULL_HANDLE;
    vkCreateDescriptorSetLayout(device, &ds_ci, nullptr, &ds_layout);
    const VkPushConstantRange range {VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(vk::push_constants_t)};
    VkPipelineLayoutCreateInfo pl_ci {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    pl_ci.setLayoutCount = 1;
    pl_ci.pSetLayouts = &ds_layout;
    pl_ci.pushConstantRangeCount = 1;
    pl_ci.pPushConstantRanges = &range;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    vkCreatePipelineLayout(device, &pl_ci, nullptr, &layout);
    VkComputePipelineCreateInfo comp_ci {VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    comp_ci.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    comp_ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    comp_ci.stage.module = module;
    comp_ci.stage.pName = "main";
    comp_ci.layout = layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    vkCreateComputePipelines(device, VK_NULL_HANDLE, 1, &comp_ci, nullptr, &pipeline);

    const VkDescriptorPoolSize sizes[] {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2}, {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 2}};
    VkDescriptorPoolCreateInfo pool_ci {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    pool_ci.maxSets = 1;
    pool_ci.poolSizeCount = 2;
    pool_ci.pPoolSizes = sizes;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    vkCreateDescriptorPool(device, &pool_ci, nullptr, &pool);
    VkDescriptorSetAllocateInfo set_ai {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    set_ai.descriptorPool = pool;
    set_ai.descriptorSetCount = 1;
    set_ai.pSetLayouts = &ds_layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    vkAllocateDescriptorSets(device, &set_ai, &set);
    VkSamplerCreateInfo sampler_ci {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
    sampler_ci.magFilter = VK_FILTER_LINEAR;
    sampler_ci.minFilter = VK_FILTER_LINEAR;
    sampler_ci.addressModeU = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    sampler_ci.addressModeV = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    VkSampler sampler = VK_NULL_HANDLE;
    vkCreateSampler(device, &sampler_ci, nullptr, &sampler);

    auto source = s.view_of_picture();
    std::array<VkImageView, 2> targets {};
    for (std::size_t i = 0; i < 2; ++i) {
      VkImageViewCreateInfo view_ci {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
      view_ci.image = s.frame->state.img[i];
      view_ci.viewType = VK_IMAGE_VIEW_TYPE_2D;
      view_ci.format = i == 0 ? VK_FORMAT_R8_UNORM : VK_FORMAT_R8G8_UNORM;
      view_ci.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
      vkCreateImageView(device, &view_ci, nullptr, &targets[i]);
    }
    const VkDescriptorImageInfo infos[] {
      {sampler, source.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
      {VK_NULL_HANDLE, targets[0], VK_IMAGE_LAYOUT_GENERAL},
      {VK_NULL_HANDLE, targets[1], VK_IMAGE_LAYOUT_GENERAL},
      {sampler, source.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
    };
    VkWriteDescriptorSet writes[4] {};
    for (std::uint32_t b = 0; b < 4; ++b) {
      writes[b] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
      writes[b].dstSet = set;
      writes[b].dstBinding = b;
      writes[b].descriptorCount = 1;
      writes[b].descriptorType = b == 1 || b == 2 ? VK_DESCRIPTOR_TYPE_STORAGE_IMAGE : VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
      writes[b].pImageInfo = &infos[b];
    }
    vkUpdateDescriptorSets(device, 4, writes, 0, nullptr);

    VkCommandPoolCreateInfo cmd_pool_ci {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    cmd_pool_ci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    VkCommandPool cmd_pool = VK_NULL_HANDLE;
    vkCreateCommandPool(device, &cmd_pool_ci, nullptr, &cmd_pool);
    VkCommandBufferAllocateInfo cmd_ai {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    cmd_ai.commandPool = cmd_pool;
    cmd_ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cmd_ai.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    vkAllocateCommandBuffers(device, &cmd_ai, &cmd);
    VkFenceCreateInfo fence_ci {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    VkFence fence = VK_NULL_HANDLE;
    vkCreateFence(device, &fence_ci, nullptr, &fence);

    vk::push_constants_t push {};
    std::memcpy(static_cast<void *>(&push), video::color_vectors_for({video::colorspace_e::bt709, false, 8}), sizeof(video::color_block_t));
    push.source_size[0] = push.output_size[0] = width;
    push.source_size[1] = push.output_size[1] = height;
    const auto groups = vk::dispatch_size(width, height);
    const auto dispatch_one = [&]() {
      VkCommandBufferBeginInfo begin {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
      begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
      vkBeginCommandBuffer(cmd, &begin);
      vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
      vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &set, 0, nullptr);
      vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(push), &push);
      vkCmdDispatch(cmd, groups[0], groups[1], groups[2]);
      vkEndCommandBuffer(cmd);
      VkSubmitInfo submit {VK_STRUCTURE_TYPE_SUBMIT_INFO};
      submit.commandBufferCount = 1;
      submit.pCommandBuffers = &cmd;
      vkQueueSubmit(s.gpu.queue, 1, &submit, fence);
      vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX);
      vkResetFences(device, 1, &fence);
    };
    // Lavapipe compiles the shader on first use.
    dispatch_one();
    for (auto _ : state) {
      dispatch_one();
    }

    vkDestroyFence(device, fence, nullptr);
    vkDestroyCommandPool(device, cmd_pool, nullptr);
    for (auto view : targets) {
      vkDestroyImageView(device, view, nullptr);
    }
    vkDestroyImageView(device, source.view, nullptr);
    vkDestroyImage(device, source.image, nullptr);
    vkDestroySampler(device, sampler, nullptr);
    vkDestroyDescriptorPool(device, pool, nullptr);
    vkDestroyPipeline(device, pipeline, nullptr);
    vkDestroyPipelineLayout(device, layout, nullptr);
    vkDestroyDescriptorSetLayout(device, ds_layout, nullptr);
    vkDestroyShaderModule(device, module, nullptr);
  }

}  // namespace

BENCHMARK(BM_bare_dispatch)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_conversion)->Unit(benchmark::kMillisecond)->UseRealTime();
