// The compute dispatch: the recorded state becomes a pipeline (found by its
// hash or built), descriptor sets written through the layout's templates
// and bound in runs, pushed constants and one vkCmdDispatch.
#include "wavelet/command_buffer.h"

#include "wavelet/device.h"
#include "wavelet/vantile_log.h"
#include "wavelet/word_hasher.h"

namespace Vulkan {

  namespace {
    constexpr std::uint32_t all_sets = (1u << max_descriptor_sets) - 1;
  }  // namespace

  void CommandBuffer::set_program(Program *program) {
    if (program == current_program) {
      return;
    }
    current_program = program;
    dirty |= COMMAND_BUFFER_DIRTY_PIPELINE_BIT;
    if (program && breadcrumb_slot != no_breadcrumb_slot) {
      // The report names the shaders the GPU was running.
      for (unsigned stage = 0; stage < VULKAN_NUM_SHADER_STAGES; ++stage) {
        if (const Shader *shader = program->get_shader(stage)) {
          device->add_checkpoint(breadcrumb_slot, make_checkpoint<CheckpointShader>(device->checkpoint_slab(), shader->hash));
        }
      }
    }
    PipelineLayout *layout = program ? program->get_pipeline_layout() : nullptr;
    if (!layout) {
      current_layout = nullptr;
      current_pipeline_layout = VK_NULL_HANDLE;
      return;
    }
    if (!current_layout || layout->get_resource_layout().push_constant_layout_hash != current_layout->get_resource_layout().push_constant_layout_hash) {
      // Nothing compatible: every set written and bound again.
      dirty_sets_realloc |= all_sets;
      dirty_sets_rebind |= all_sets;
      dirty |= COMMAND_BUFFER_DIRTY_PUSH_CONSTANTS_BIT;
    } else if (layout != current_layout) {
      // Sets before the first changed one stay bound; from it on they are
      // bound again, and the changed ones written anew.
      std::uint32_t changed = 0;
      for (unsigned s = 0; s < max_descriptor_sets; ++s) {
        if (layout->get_allocator(s) != current_layout->get_allocator(s)) {
          changed |= 1u << s;
        }
      }
      if (changed) {
        dirty_sets_realloc |= changed;
        dirty_sets_rebind |= all_sets & ~((1u << __builtin_ctz(changed)) - 1u);
      }
    }
    current_layout = layout;
    current_pipeline_layout = layout->get_layout();
  }

  std::uint64_t CommandBuffer::compute_pipeline_hash() const {
    Util::WordHasher h;
    h.u64(current_program->hash);
    h.u64(current_layout->hash);
    const std::uint32_t used = compute_state.spec_constant_mask & current_layout->get_resource_layout().combined_spec_constant_mask &
                               ((1u << max_spec_constants) - 1u);
    h.u32(used);
    for (std::uint32_t m = used; m; m &= m - 1) {
      h.u32(compute_state.spec_constants[__builtin_ctz(m)]);
    }
    h.u32(0);  // no other static state in a compute command buffer
    h.u32(compute_state.subgroup_size_control ? 1 : 0);
    if (compute_state.subgroup_size_control) {
      const auto &p = device->get_device_features().props13;
      h.u32(compute_state.subgroup_minimum_size_log2);
      h.u32(compute_state.subgroup_maximum_size_log2);
      h.u32(compute_state.full_subgroups ? 1 : 0);
      h.u32(p.maxSubgroupSize * 256 + p.minSubgroupSize);
    }
    return h.get();
  }

  bool CommandBuffer::flush_compute_pipeline() {
    ObjectCaches *objects = device->get_objects();
    if (!current_program || !current_layout || !objects) {
      Util::log_error("Failed to flush render state, dispatch will be dropped.");
      return false;
    }
    constexpr std::uint32_t state_bits = COMMAND_BUFFER_DIRTY_STATIC_STATE_BIT | COMMAND_BUFFER_DIRTY_PIPELINE_BIT;
    if (current_pipeline != VK_NULL_HANDLE && !(dirty & state_bits)) {
      return true;
    }
    dirty &= ~state_bits;
    const std::uint64_t hash = compute_pipeline_hash();
    VkPipeline pipeline = VK_NULL_HANDLE;
    {
      Util::ReadHold hold(objects->get_promotion_lock());
      if (const PipelineNode *node = current_program->get_pipelines().find(hash)) {
        pipeline = node->value.pipeline;
      }
    }
    if (pipeline == VK_NULL_HANDLE) {
      ComputePipelineRequest request;
      request.program = current_program;
      request.layout = current_layout;
      request.subgroup_control = compute_state.subgroup_size_control;
      request.full_subgroups = compute_state.full_subgroups;
      request.subgroup_log2_min = compute_state.subgroup_minimum_size_log2;
      request.subgroup_log2_max = compute_state.subgroup_maximum_size_log2;
      for (unsigned i = 0; i < max_spec_constants; ++i) {
        request.spec_values[i] = compute_state.spec_constants[i];
      }
      request.spec_mask = std::uint16_t(compute_state.spec_constant_mask);
      request.hash = hash;
      pipeline = objects->build_compute_pipeline(request, thread_index).pipeline;
    }
    if (pipeline == VK_NULL_HANDLE) {
      // The next dispatch looks again rather than trusting a stale binding.
      current_pipeline = VK_NULL_HANDLE;
      Util::log_error("Failed to flush render state, dispatch will be dropped.");
      return false;
    }
    if (pipeline != current_pipeline) {
      table.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
      current_pipeline = pipeline;
    }
    return true;
  }

  void CommandBuffer::flush_descriptor_sets() {
    if (!(dirty_sets_realloc | dirty_sets_rebind)) {
      return;
    }
    const auto &layout = current_layout->get_resource_layout();
    std::uint32_t sets = (dirty_sets_realloc | dirty_sets_rebind) & layout.descriptor_set_mask & all_sets;
    const std::uint32_t push_set = current_layout->get_push_set_index();
    if (push_set < max_descriptor_sets && (sets & (1u << push_set))) {
      auto push = table.vkCmdPushDescriptorSetWithTemplate ? table.vkCmdPushDescriptorSetWithTemplate : table.vkCmdPushDescriptorSetWithTemplateKHR;
      if (push) {
        push(cmd, current_layout->get_update_template(push_set), current_pipeline_layout, push_set, bindings.bindings[push_set].data());
      }
      sets &= ~(1u << push_set);
    }

    for (std::uint32_t m = sets; m; m &= m - 1) {
      const unsigned s = unsigned(__builtin_ctz(m));
      const std::uint32_t bit = 1u << s;
      // A bindless set keeps the handle bound for it; a set only to be
      // bound again keeps its current one.
      if ((layout.bindless_descriptor_set_mask & bit) || !(dirty_sets_realloc & bit)) {
        continue;
      }
      DescriptorSetAllocator *allocator = current_layout->get_allocator(s);
      VkDescriptorSet set = allocator ? allocator->take_set(thread_index, frame_index) : VK_NULL_HANDLE;
      if (set != VK_NULL_HANDLE) {
        table.vkUpdateDescriptorSetWithTemplate(device->get_device(), set, current_layout->get_update_template(s), bindings.bindings[s].data());
      }
      allocated_sets[s] = set;
    }

    // Runs of consecutive sets in one call; a set without a handle (its
    // pool could not be made) is left unbound.
    for (unsigned s = 0; s < max_descriptor_sets;) {
      if (!(sets & (1u << s)) || allocated_sets[s] == VK_NULL_HANDLE) {
        ++s;
        continue;
      }
      const unsigned first = s;
      while (s < max_descriptor_sets && (sets & (1u << s)) && allocated_sets[s] != VK_NULL_HANDLE) {
        ++s;
      }
      table.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, current_pipeline_layout, first, s - first, &allocated_sets[first], 0, nullptr);
    }
    dirty_sets_realloc = 0;
    dirty_sets_rebind = 0;
  }

  void CommandBuffer::dispatch(std::uint32_t groups_x, std::uint32_t groups_y) {
    if (!flush_compute_pipeline()) {
      return;
    }
    flush_descriptor_sets();
    if (dirty & COMMAND_BUFFER_DIRTY_PUSH_CONSTANTS_BIT) {
      dirty &= ~COMMAND_BUFFER_DIRTY_PUSH_CONSTANTS_BIT;
      const auto &range = current_layout->get_resource_layout().push_constant_range;
      if (range.size) {
        table.vkCmdPushConstants(cmd, current_pipeline_layout, range.stage_flags, 0, range.size, bindings.push_constant_data.data());
      }
    }
    table.vkCmdDispatch(cmd, groups_x, groups_y, 1);
    if (breadcrumb_slot != no_breadcrumb_slot) {
      device->add_checkpoint(breadcrumb_slot, make_checkpoint<CheckpointDispatch>(device->checkpoint_slab(), groups_x, groups_y, 1u));
    }
  }

}  // namespace Vulkan
