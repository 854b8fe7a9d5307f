// Descriptor sets of a frame of 64 compute dispatches on lavapipe: each set
// taken from the set allocator and written through the layout's update
// template, against bare per-set vkAllocateDescriptorSets and
// vkUpdateDescriptorSets from a pool reset every frame. Both record the same
// binds and dispatches into a command buffer (not submitted: the GPU's work
// is the same on both sides and lavapipe's would drown the difference).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "object_fixture.h"
#include "square.comp.spv.h"

namespace {

  constexpr int dispatches_per_frame = 64;

  struct objects_bench_t {
    wavelet_objects_test::lavapipe_device_t gpu;
    std::unique_ptr<Vulkan::ObjectCaches> caches;
    Vulkan::Program *program = nullptr;
    VkPipeline pipeline = VK_NULL_HANDLE;
    wavelet_objects_test::lavapipe_device_t::buffer_t buffer;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkDescriptorPool bare_pool = VK_NULL_HANDLE;
    PFN_vkResetCommandPool reset_command_pool = nullptr;
    PFN_vkResetDescriptorPool reset_descriptor_pool = nullptr;
    PFN_vkAllocateDescriptorSets allocate_sets = nullptr;
    PFN_vkUpdateDescriptorSets update_sets = nullptr;
    std::string error;

    objects_bench_t() {
      error = gpu.open(false);
      if (!error.empty()) {
        return;
      }
      caches = std::make_unique<Vulkan::ObjectCaches>(gpu.device, gpu.functions, gpu.info);
      Vulkan::ShaderResourceLayout layout;
      std::memset(&layout, 0, sizeof(layout));
      layout.sets[0].storage_buffer_mask = 1;
      layout.sets[0].array_size[0] = 1;
      program = caches->get_program(wavelet_square_spirv, sizeof(wavelet_square_spirv), &layout);
      Vulkan::ComputePipelineRequest request;
      request.program = program;
      request.layout = program ? program->get_pipeline_layout() : nullptr;
      request.hash = 1;
      pipeline = program ? caches->build_compute_pipeline(request, 0).pipeline : VK_NULL_HANDLE;
      if (pipeline == VK_NULL_HANDLE || !gpu.make_buffer(64 * 4, buffer)) {
        error = "no pipeline or buffer";
        return;
      }
      auto load = [&](const char *name) { return gpu.vkGetDeviceProcAddr(gpu.device, name); };
      reset_command_pool = reinterpret_cast<PFN_vkResetCommandPool>(load("vkResetCommandPool"));
      reset_descriptor_pool = reinterpret_cast<PFN_vkResetDescriptorPool>(load("vkResetDescriptorPool"));
      allocate_sets = reinterpret_cast<PFN_vkAllocateDescriptorSets>(load("vkAllocateDescriptorSets"));
      update_sets = reinterpret_cast<PFN_vkUpdateDescriptorSets>(load("vkUpdateDescriptorSets"));

      VkCommandPoolCreateInfo pci {};
      pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
      gpu.vkCreateCommandPool(gpu.device, &pci, nullptr, &pool);
      VkCommandBufferAllocateInfo cai {};
      cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
      cai.commandPool = pool;
      cai.commandBufferCount = 1;
      gpu.vkAllocateCommandBuffers(gpu.device, &cai, &cmd);

      VkDescriptorPoolSize size {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, dispatches_per_frame};
      VkDescriptorPoolCreateInfo dpi {};
      dpi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
      dpi.maxSets = dispatches_per_frame;
      dpi.poolSizeCount = 1;
      dpi.pPoolSizes = &size;
      gpu.functions.vkCreateDescriptorPool(gpu.device, &dpi, nullptr, &bare_pool);
    }

    ~objects_bench_t() {
      if (!error.empty() && !gpu.device) {
        return;
      }
      if (bare_pool != VK_NULL_HANDLE) {
        gpu.functions.vkDestroyDescriptorPool(gpu.device, bare_pool, nullptr);
      }
      if (pool != VK_NULL_HANDLE) {
        gpu.vkDestroyCommandPool(gpu.device, pool, nullptr);
      }
      if (buffer.buffer != VK_NULL_HANDLE) {
        gpu.drop_buffer(buffer);
      }
      caches.reset();
    }

    void begin() {
      reset_command_pool(gpu.device, pool, 0);
      VkCommandBufferBeginInfo begin {};
      begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
      begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
      gpu.vkBeginCommandBuffer(cmd, &begin);
      gpu.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    }

    void record(VkDescriptorSet set) {
      gpu.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, program->get_pipeline_layout()->get_layout(), 0, 1, &set, 0, nullptr);
      gpu.vkCmdDispatch(cmd, 1, 1, 1);
    }
  };

  objects_bench_t &shared() {
    static objects_bench_t bench;
    return bench;
  }

  void frame_through_allocator_and_templates(benchmark::State &state) {
    auto &b = shared();
    if (!b.error.empty()) {
      state.SkipWithError(b.error.c_str());
      return;
    }
    Vulkan::PipelineLayout *layout = b.program->get_pipeline_layout();
    Vulkan::DescriptorSetAllocator *allocator = layout->get_allocator(0);
    std::uint8_t slots[Vulkan::BINDING_SLOT_SIZE] = {};
    const VkDescriptorBufferInfo info {b.buffer.buffer, 0, VK_WHOLE_SIZE};
    std::memcpy(slots, &info, sizeof(info));
    for (auto _ : state) {
      b.caches->start_frame(0);
      b.begin();
      for (int i = 0; i < dispatches_per_frame; i++) {
        VkDescriptorSet set = allocator->take_set(0, 0);
        b.gpu.vkUpdateDescriptorSetWithTemplate(b.gpu.device, set, layout->get_update_template(0), slots);
        b.record(set);
      }
      b.gpu.vkEndCommandBuffer(b.cmd);
    }
    state.SetItemsProcessed(state.iterations() * dispatches_per_frame);
  }

  void frame_bare_allocate_and_update(benchmark::State &state) {
    auto &b = shared();
    if (!b.error.empty()) {
      state.SkipWithError(b.error.c_str());
      return;
    }
    VkDescriptorSetLayout set_layout = b.program->get_pipeline_layout()->get_allocator(0)->get_layout();
    const VkDescriptorBufferInfo info {b.buffer.buffer, 0, VK_WHOLE_SIZE};
    for (auto _ : state) {
      b.reset_descriptor_pool(b.gpu.device, b.bare_pool, 0);
      b.begin();
      for (int i = 0; i < dispatches_per_frame; i++) {
        VkDescriptorSetAllocateInfo alloc {};
        alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        alloc.descriptorPool = b.bare_pool;
        alloc.descriptorSetCount = 1;
        alloc.pSetLayouts = &set_layout;
        VkDescriptorSet set = VK_NULL_HANDLE;
        b.allocate_sets(b.gpu.device, &alloc, &set);
        VkWriteDescriptorSet write {};
        write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
        write.dstSet = set;
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
        write.pBufferInfo = &info;
        b.update_sets(b.gpu.device, 1, &write, 0, nullptr);
        b.record(set);
      }
      b.gpu.vkEndCommandBuffer(b.cmd);
    }
    state.SetItemsProcessed(state.iterations() * dispatches_per_frame);
  }

}  // namespace

BENCHMARK(frame_through_allocator_and_templates)->Unit(benchmark::kMicrosecond);
BENCHMARK(frame_bare_allocate_and_update)->Unit(benchmark::kMicrosecond);
