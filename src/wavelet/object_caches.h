// Shaders, programs, pipeline layouts, descriptor set allocators and
// compute pipelines of one Vulkan device, each made once per content hash
// and kept until the device goes. The device holds one ObjectCaches and
// promotes it at every frame-context change.
#pragma once

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <vector>

#include "wavelet/compute_pipeline_plan.h"
#include "wavelet/object_functions.h"
#include "wavelet/program_layout.h"
#include "wavelet/promotable_cache.h"
#include "wavelet/shader_resource_layout.h"

namespace Vulkan {

  class ObjectCaches;

  // What the device offers that the objects depend on.
  struct ObjectDeviceInfo {
    bool descriptor_indexing = false;
    bool push_descriptors = false;
    bool descriptor_pool_overallocation = false;
    SubgroupCaps subgroups;
    unsigned frame_context_count = 2;
    unsigned thread_index_count = 1;
  };

  class Shader: public Util::IntrusiveHashNode {
  public:
    // size in bytes; a size that is not whole words makes no module.
    Shader(ObjectCaches &caches, const std::uint32_t *code, std::size_t size, const ShaderResourceLayout *layout);
    ~Shader();
    Shader(const Shader &) = delete;
    Shader &operator=(const Shader &) = delete;

    VkShaderModule get_module() const { return module; }
    const ShaderResourceLayout &get_layout() const { return layout; }

  private:
    ObjectCaches &caches;
    VkShaderModule module = VK_NULL_HANDLE;
    ShaderResourceLayout layout;
  };

  class DescriptorSetAllocator: public Util::IntrusiveHashNode {
  public:
    DescriptorSetAllocator(ObjectCaches &caches, const SetBindingLayout &layout, const std::uint32_t stages_for_binding[VULKAN_NUM_BINDINGS]);
    ~DescriptorSetAllocator();
    DescriptorSetAllocator(const DescriptorSetAllocator &) = delete;
    DescriptorSetAllocator &operator=(const DescriptorSetAllocator &) = delete;

    // Rewinds every thread's position of the frame context being left.
    void start_frame(unsigned frame_context_index);
    // Destroys every descriptor pool (device idle or going).
    void release_pools();
    // The next set of this thread in this frame context: recording thread
    // only, no lock. Null when a pool or its sets cannot be made.
    VkDescriptorSet take_set(unsigned thread_index, unsigned frame_context_index);

    VkDescriptorSetLayout get_layout() const { return set_layout; }
    VkDescriptorSetLayout get_push_layout() const { return push_layout; }
    bool is_bindless() const { return bindless; }
    const std::vector<VkDescriptorPoolSize> &get_pool_sizes() const { return pool_sizes; }
    std::size_t pool_count(unsigned thread_index, unsigned frame_context_index) const;

  private:
    struct Pool {
      VkDescriptorPool pool = VK_NULL_HANDLE;
      VkDescriptorSet sets[64] {};
    };
    struct PerThreadAndFrame {
      std::vector<Pool *> pools;
      std::vector<Pool *> vacant;
      std::vector<std::unique_ptr<Pool[]>> blocks;
      std::uint32_t set_offset = 0;
    };
    void resize_table();
    void release_entry(PerThreadAndFrame &entry);

    ObjectCaches &caches;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkDescriptorSetLayout push_layout = VK_NULL_HANDLE;
    std::vector<PerThreadAndFrame> per_thread_and_frame;
    std::vector<VkDescriptorPoolSize> pool_sizes;
    bool bindless = false;
  };

  class PipelineLayout: public Util::IntrusiveHashNode {
  public:
    PipelineLayout(ObjectCaches &caches, const CombinedLayout &layout);
    ~PipelineLayout();
    PipelineLayout(const PipelineLayout &) = delete;
    PipelineLayout &operator=(const PipelineLayout &) = delete;

    VkPipelineLayout get_layout() const { return layout; }
    const CombinedLayout &get_resource_layout() const { return resource_layout; }
    DescriptorSetAllocator *get_allocator(unsigned set) const { return set_allocators[set]; }
    VkDescriptorUpdateTemplate get_update_template(unsigned set) const { return update_templates[set]; }
    std::uint32_t get_push_set_index() const { return push_set_index; }
    // False when a set allocator could not be had.
    bool complete() const { return all_allocators; }

  private:
    ObjectCaches &caches;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    CombinedLayout resource_layout;
    DescriptorSetAllocator *set_allocators[VULKAN_NUM_DESCRIPTOR_SETS] {};
    VkDescriptorUpdateTemplate update_templates[VULKAN_NUM_DESCRIPTOR_SETS] {};
    std::uint32_t push_set_index = 0xffffffffu;
    bool all_allocators = true;
  };

  struct Pipeline {
    VkPipeline pipeline = VK_NULL_HANDLE;
    std::uint32_t dynamic_mask = 0;
  };
  using PipelineNode = Util::IntrusivePODWrapper<Pipeline>;

  class Program: public Util::IntrusiveHashNode {
  public:
    Program(ObjectCaches &caches, Shader *compute);
    ~Program();
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    Shader *get_shader(unsigned slot) const { return shaders[slot]; }
    PipelineLayout *get_pipeline_layout() const { return layout; }
    void set_pipeline_layout(PipelineLayout *l) { layout = l; }
    PromotableCache<PipelineNode> &get_pipelines() { return pipelines; }

  private:
    ObjectCaches &caches;
    Shader *shaders[VULKAN_NUM_SHADER_STAGES] {};
    PipelineLayout *layout = nullptr;
    PromotableCache<PipelineNode> pipelines;
  };

  // A sampler made once per description and kept until the device goes
  // (the stock samplers are these).
  class ImmutableSampler: public Util::IntrusiveHashNode {
  public:
    ImmutableSampler(ObjectCaches &caches, const VkSamplerCreateInfo &info);
    ~ImmutableSampler();
    ImmutableSampler(const ImmutableSampler &) = delete;
    ImmutableSampler &operator=(const ImmutableSampler &) = delete;

    VkSampler get_sampler() const { return sampler; }

  private:
    ObjectCaches &caches;
    VkSampler sampler = VK_NULL_HANDLE;
  };

  // The cache key of a sampler description: its fields in a fixed order,
  // then the colour conversion (none here, 0). Chained records are not part
  // of the key.
  std::uint64_t hash_sampler_description(const VkSamplerCreateInfo &info);

  // The command buffer's compute state as the pipeline build reads it.
  struct ComputePipelineRequest {
    Program *program = nullptr;
    PipelineLayout *layout = nullptr;
    bool subgroup_control = false;
    bool full_subgroups = false;
    unsigned subgroup_log2_min = 0;
    unsigned subgroup_log2_max = 0;
    std::uint32_t spec_values[VULKAN_NUM_USER_SPEC_CONSTANTS] {};
    std::uint16_t spec_mask = 0;
    std::uint64_t hash = 0;
    VkPipelineCache cache = VK_NULL_HANDLE;
  };

  class ObjectCaches {
  public:
    using clock_fn = std::uint64_t (*)();

    ObjectCaches(VkDevice device, const ObjectFunctions &functions, const ObjectDeviceInfo &info);
    ~ObjectCaches();
    ObjectCaches(const ObjectCaches &) = delete;
    ObjectCaches &operator=(const ObjectCaches &) = delete;

    // size in bytes; null only when the pool cannot grow, or when the
    // size is not whole words (no module is made and nothing is cached).
    Shader *get_shader(const std::uint32_t *code, std::size_t size, const ShaderResourceLayout *layout);
    // Null for size 0, a refused shader, or when an object cannot be had.
    Program *get_program(const std::uint32_t *code, std::size_t size, const ShaderResourceLayout *layout);
    DescriptorSetAllocator *get_descriptor_set_allocator(const SetBindingLayout &layout, const std::uint32_t stages_for_binding[VULKAN_NUM_BINDINGS]);
    // The sampler of this description, made on first request; null when
    // vkCreateSampler fails (then nothing is cached).
    ImmutableSampler *get_immutable_sampler(const VkSamplerCreateInfo &info);

    // The pipeline now recorded for request.hash, or a null pipeline.
    Pipeline build_compute_pipeline(const ComputePipelineRequest &request, unsigned thread_index);

    // Moves everything new into the read-only tables, unless a request,
    // build or command buffer holds the promotion lock: then nothing moves.
    bool promote();
    // Rewinds the descriptor sets of the frame context being left.
    void start_frame(unsigned frame_context_index);
    // Device idle: every descriptor pool goes back to the driver.
    void release_descriptor_pools();

    Util::ReadWriteSpinLock &get_promotion_lock() { return cache_promotion_lock; }
    VkDevice get_device() const { return device; }
    const ObjectFunctions &fn() const { return functions; }
    const ObjectDeviceInfo &get_info() const { return info; }
    // The clock of the slow-compile report (tests give a fake one).
    void set_clock(clock_fn clock) { now = clock; }

    const PromotableCache<Shader> &shaders() const { return shader_cache; }
    const PromotableCache<Program> &programs() const { return program_cache; }
    const PromotableCache<PipelineLayout> &pipeline_layouts() const { return pipeline_layout_cache; }
    const PromotableCache<DescriptorSetAllocator> &set_allocators() const { return set_allocator_cache; }
    const PromotableCache<ImmutableSampler> &immutable_samplers() const { return immutable_sampler_cache; }

  private:
    PipelineLayout *bake_program_layout(Program &program);

    VkDevice device;
    ObjectFunctions functions;
    ObjectDeviceInfo info;
    clock_fn now;
    Util::ReadWriteSpinLock cache_promotion_lock;
    // Destroyed in reverse: programs before shaders, layouts last.
    PromotableCache<PipelineLayout> pipeline_layout_cache;
    PromotableCache<DescriptorSetAllocator> set_allocator_cache;
    PromotableCache<Shader> shader_cache;
    PromotableCache<Program> program_cache;
    PromotableCache<ImmutableSampler> immutable_sampler_cache;
  };

}  // namespace Vulkan
