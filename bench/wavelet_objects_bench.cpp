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

    // One set taken from the allocator and written through the template.
    VkDescriptorSet template_set(const std::uint8_t *slots) {
      Vulkan::PipelineLayout *layout = program->get_pipeline_layout();
      VkDescriptorSet set = layout->get_allocator(0)->take_set(0, 0);
      gpu.vkUpdateDescriptorSetWithTemplate(gpu.device, set, layout->get_update_template(0), slots);
      return set;
    }

    // One set allocated from the bare pool and written with a descriptor write.
    VkDescriptorSet bare_set(VkDescriptorSetLayout set_layout, const VkDescriptorBufferInfo &info) {
      VkDescriptorSetAllocateInfo alloc {};
      alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
      alloc.descriptorPool = bare_pool;
      alloc.descriptorSetCount = 1;
      alloc.pSetLayouts = &set_layout;
      VkDescriptorSet set = VK_NULL_HANDLE;
      allocate_sets(gpu.device, &alloc, &set);
      VkWriteDescriptorSet write {};
      write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
      write.dstSet = set;
      write.descriptorCount = 1;
      write.descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
      write.pBufferInfo = &info;
      update_sets(gpu.device, 1, &write, 0, nullptr);
      return set;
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

  enum class sets_t { allocator_and_templates, bare_allocate_and_update, one_set };

  // One frame's 64 sets taken and written by either side (or one set used
  // throughout), recorded with their dispatches or not.
  void frame(benchmark::State &state, sets_t sets, bool recorded) {
    auto &b = shared();
    if (!b.error.empty()) {
      state.SkipWithError(b.error.c_str());
      return;
    }
    const VkDescriptorBufferInfo info {b.buffer.buffer, 0, VK_WHOLE_SIZE};
    std::uint8_t slots[Vulkan::BINDING_SLOT_SIZE] = {};
    std::memcpy(slots, &info, sizeof(info));
    Vulkan::PipelineLayout *layout = b.program->get_pipeline_layout();
    VkDescriptorSet one = VK_NULL_HANDLE;
    if (sets == sets_t::one_set) {
      // From the other frame context, which the frames here never rewind.
      b.caches->start_frame(1);
      one = layout->get_allocator(0)->take_set(0, 1);
      b.gpu.vkUpdateDescriptorSetWithTemplate(b.gpu.device, one, layout->get_update_template(0), slots);
    }
    const VkDescriptorSetLayout set_layout = layout->get_allocator(0)->get_layout();
    for (auto _ : state) {
      if (sets == sets_t::allocator_and_templates) {
        b.caches->start_frame(0);
      } else if (sets == sets_t::bare_allocate_and_update) {
        b.reset_descriptor_pool(b.gpu.device, b.bare_pool, 0);
      }
      if (recorded) {
        b.begin();
      }
      for (int i = 0; i < dispatches_per_frame; i++) {
        VkDescriptorSet set = one;
        if (sets == sets_t::allocator_and_templates) {
          set = b.template_set(slots);
        } else if (sets == sets_t::bare_allocate_and_update) {
          set = b.bare_set(set_layout, info);
        }
        if (recorded) {
          b.record(set);
        } else {
          benchmark::DoNotOptimize(set);
        }
      }
      if (recorded) {
        b.gpu.vkEndCommandBuffer(b.cmd);
      }
    }
    state.SetItemsProcessed(state.iterations() * dispatches_per_frame);
  }

}  // namespace

// Whole frames: the goal is on these two.
BENCHMARK_CAPTURE(frame, through_allocator_and_templates, sets_t::allocator_and_templates, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(frame, bare_allocate_and_update, sets_t::bare_allocate_and_update, true)->Unit(benchmark::kMicrosecond);
// The split: each side's sets alone, and the recording both share.
BENCHMARK_CAPTURE(frame, sets_through_allocator_and_templates, sets_t::allocator_and_templates, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(frame, sets_bare_allocate_and_update, sets_t::bare_allocate_and_update, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(frame, recording_only, sets_t::one_set, true)->Unit(benchmark::kMicrosecond);
