// Shaders and programs, their caches, and the promotion of every object
// cache of the device.
#include "wavelet/object_caches.h"

#include <cstring>
#include <ctime>

#include "wavelet/vantile_log.h"
#include "wavelet/word_hasher.h"

namespace Vulkan {

  namespace {

    std::uint64_t monotonic_ns() {
      timespec ts {};
      if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
        return 0;
      }
      return std::uint64_t(ts.tv_sec) * 1000000000ull + std::uint64_t(ts.tv_nsec);
    }

  }  // namespace

  Shader::Shader(ObjectCaches &owner, const std::uint32_t *code, std::size_t size, const ShaderResourceLayout *resource_layout): caches(owner) {
    VkShaderModuleCreateInfo info {};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    info.codeSize = size;
    info.pCode = code;
    if (caches.fn().vkCreateShaderModule(caches.get_device(), &info, nullptr, &module) != VK_SUCCESS) {
      module = VK_NULL_HANDLE;
      Util::log_error("Failed to create shader module.");
    }
    if (resource_layout) {
      std::memcpy(&layout, resource_layout, sizeof(layout));
    }
    else {
      std::memset(&layout, 0, sizeof(layout));
      Util::log_error("Attempted to reflect resource layout, but SPIRV-Cross is not enabled in build.");
    }
    if (layout.bindless_set_mask != 0 && !caches.get_info().descriptor_indexing) {
      Util::log_error("Sufficient features for descriptor indexing is not supported on this device.");
    }
  }

  Shader::~Shader() {
    if (module != VK_NULL_HANDLE) {
      caches.fn().vkDestroyShaderModule(caches.get_device(), module, nullptr);
    }
  }

  Program::Program(ObjectCaches &owner, Shader *compute): caches(owner) {
    shaders[COMPUTE_SLOT] = compute;
  }

  Program::~Program() {
    pipelines.for_each([this](PipelineNode *node) {
      if (node->value.pipeline != VK_NULL_HANDLE) {
        caches.fn().vkDestroyPipeline(caches.get_device(), node->value.pipeline, nullptr);
      }
    });
    pipelines.destroy_all();
  }

  ObjectCaches::ObjectCaches(VkDevice vk_device, const ObjectFunctions &fns, const ObjectDeviceInfo &device_info):
      device(vk_device), functions(fns), info(device_info), now(monotonic_ns) {
    if (info.frame_context_count == 0) {
      info.frame_context_count = 1;
    }
    if (info.thread_index_count == 0) {
      info.thread_index_count = 1;
    }
  }

  ImmutableSampler::ImmutableSampler(ObjectCaches &owner, const VkSamplerCreateInfo &info): caches(owner) {
    if (caches.fn().vkCreateSampler(caches.get_device(), &info, nullptr, &sampler) != VK_SUCCESS) {
      sampler = VK_NULL_HANDLE;
    }
  }

  ImmutableSampler::~ImmutableSampler() {
    // Nothing records with it any more once its cache goes.
    if (sampler != VK_NULL_HANDLE) {
      caches.fn().vkDestroySampler(caches.get_device(), sampler, nullptr);
    }
  }

  std::uint64_t hash_sampler_description(const VkSamplerCreateInfo &info) {
    auto bits = [](float f) {
      std::uint32_t w;
      std::memcpy(&w, &f, sizeof(w));
      return w;
    };
    Util::WordHasher h;
    h.u32(info.flags);
    h.u32(info.magFilter);
    h.u32(info.minFilter);
    h.u32(info.mipmapMode);
    h.u32(info.addressModeU);
    h.u32(info.addressModeV);
    h.u32(info.addressModeW);
    h.u32(bits(info.mipLodBias));
    h.u32(info.anisotropyEnable);
    h.u32(bits(info.maxAnisotropy));
    h.u32(info.compareEnable);
    h.u32(info.compareOp);
    h.u32(bits(info.minLod));
    h.u32(bits(info.maxLod));
    h.u32(info.borderColor);
    h.u32(info.unnormalizedCoordinates);
    h.u64(0);  // no colour conversion
    return h.get();
  }

  ImmutableSampler *ObjectCaches::get_immutable_sampler(const VkSamplerCreateInfo &info) {
    const std::uint64_t hash = hash_sampler_description(info);
    Util::ReadHold hold(cache_promotion_lock);
    if (ImmutableSampler *found = immutable_sampler_cache.find(hash)) {
      return found;
    }
    ImmutableSampler *sampler = immutable_sampler_cache.allocate(*this, info);
    if (!sampler) {
      return nullptr;
    }
    if (sampler->get_sampler() == VK_NULL_HANDLE) {
      Util::log_error("Failed to create sampler.");
      immutable_sampler_cache.free(sampler);
      return nullptr;
    }
    return immutable_sampler_cache.insert(hash, sampler);
  }

  ObjectCaches::~ObjectCaches() {
    immutable_sampler_cache.destroy_all();
    program_cache.destroy_all();
    shader_cache.destroy_all();
    set_allocator_cache.destroy_all();
    pipeline_layout_cache.destroy_all();
  }

  Shader *ObjectCaches::get_shader(const std::uint32_t *code, std::size_t size, const ShaderResourceLayout *layout) {
    // Vulkan takes only whole words; anything else is invalid usage.
    if (size % 4 != 0 || !code) {
      Util::log_error("Failed to create shader module.");
      return nullptr;
    }
    Util::WordHasher h;
    h.data(code, size);
    const std::uint64_t hash = h.get();

    Util::ReadHold hold(cache_promotion_lock);
    if (Shader *found = shader_cache.find(hash)) {
      return found;
    }
    Shader *shader = shader_cache.allocate(*this, code, size, layout);
    if (!shader) {
      return nullptr;
    }
    return shader_cache.insert(hash, shader);
  }

  Program *ObjectCaches::get_program(const std::uint32_t *code, std::size_t size, const ShaderResourceLayout *layout) {
    if (size == 0) {
      return nullptr;
    }
    Shader *shader = get_shader(code, size, layout);
    if (!shader) {
      return nullptr;
    }
    Util::WordHasher h;
    h.u64(shader->hash);
    h.u32(0);
    const std::uint64_t hash = h.get();

    Util::ReadHold hold(cache_promotion_lock);
    if (Program *found = program_cache.find(hash)) {
      return found;
    }
    Program *program = program_cache.allocate(*this, shader);
    if (!program) {
      return nullptr;
    }
    if (!bake_program_layout(*program)) {
      // No layout object could be had: the request fails as a whole.
      program_cache.free(program);
      return nullptr;
    }
    return program_cache.insert(hash, program);
  }

  bool ObjectCaches::promote() {
    if (!cache_promotion_lock.try_lock_write()) {
      return false;
    }
    pipeline_layout_cache.move_to_read_only();
    set_allocator_cache.move_to_read_only();
    shader_cache.move_to_read_only();
    program_cache.move_to_read_only();
    program_cache.read_only_table().for_each([this](Program *program) {
      program->get_pipelines().move_to_read_only([this](PipelineNode *node) {
        if (node->value.pipeline != VK_NULL_HANDLE) {
          functions.vkDestroyPipeline(device, node->value.pipeline, nullptr);
        }
      });
    });
    immutable_sampler_cache.move_to_read_only();
    cache_promotion_lock.unlock_write();
    return true;
  }

  void ObjectCaches::start_frame(unsigned frame_context_index) {
    set_allocator_cache.for_each([frame_context_index](DescriptorSetAllocator *allocator) {
      if (!allocator->is_bindless()) {
        allocator->start_frame(frame_context_index);
      }
    });
  }

  void ObjectCaches::release_descriptor_pools() {
    set_allocator_cache.for_each([](DescriptorSetAllocator *allocator) { allocator->release_pools(); });
  }

  Pipeline ObjectCaches::build_compute_pipeline(const ComputePipelineRequest &request, unsigned thread_index) {
    Util::ReadHold hold(cache_promotion_lock);
    Program &program = *request.program;
    PipelineLayout &layout = *request.layout;

    VkPipelineShaderStageCreateInfo stage {};

    stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    stage.module = program.get_shader(COMPUTE_SLOT)->get_module();
    stage.pName = "main";

    const SpecializationPlan spec = plan_specialization(request.spec_mask, layout.get_resource_layout().combined_spec_constant_mask, request.spec_values);
    VkSpecializationInfo spec_info {};
    if (spec.count) {
      spec_info.mapEntryCount = spec.count;
      spec_info.pMapEntries = spec.entries;
      spec_info.dataSize = 4 * spec.count;
      spec_info.pData = spec.data;
      stage.pSpecializationInfo = &spec_info;
    }

    VkPipelineShaderStageRequiredSubgroupSizeCreateInfo required {};

    required.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_REQUIRED_SUBGROUP_SIZE_CREATE_INFO;
    if (request.subgroup_control) {
      const SubgroupPlan plan = plan_subgroup_size(info.subgroups, request.full_subgroups, request.subgroup_log2_min, request.subgroup_log2_max);
      if (!plan.supported) {
        Util::log_error("Subgroup size configuration not supported.");
        return {};
      }
      stage.flags = plan.flags;
      if (plan.required_size) {
        required.requiredSubgroupSize = plan.required_size;
        stage.pNext = &required;
      }
    }

    VkComputePipelineCreateInfo create {};

    create.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
    create.stage = stage;
    create.layout = layout.get_layout();
    create.basePipelineIndex = -1;

    VkPipeline pipeline = VK_NULL_HANDLE;
    const std::uint64_t t0 = now();
    const VkResult result = functions.vkCreateComputePipelines(device, request.cache, 1, &create, nullptr, &pipeline);
    const std::uint64_t t1 = now();
    if (compile_stalled(t0, t1)) {
      Util::log_warn("%s", stalled_compile_text(request.hash, thread_index, t1 - t0, result == VK_SUCCESS).c_str());
    }
    if (result != VK_SUCCESS) {
      if (result < 0) {
        Util::log_error("Failed to create compute pipeline!");
      }
      return {};
    }
    if (pipeline == VK_NULL_HANDLE) {
      return {};
    }

    auto &table = program.get_pipelines();
    PipelineNode *node = table.allocate(Pipeline {pipeline, 0});
    if (!node) {
      functions.vkDestroyPipeline(device, pipeline, nullptr);
      return {};
    }
    PipelineNode *recorded = table.insert(request.hash, node);
    if (recorded != node) {
      // Another thread recorded the same state first; its pipeline answers.
      functions.vkDestroyPipeline(device, pipeline, nullptr);
    }
    return recorded->value;
  }

}  // namespace Vulkan
