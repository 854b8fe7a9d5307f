// Descriptor set allocators: one per set shape, with pools of 64 sets per
// recording thread and frame context, handed out again in the same order
// every time that frame context comes round.
#include "wavelet/descriptor_set_shape.h"
#include "wavelet/object_caches.h"

#include "wavelet/vantile_log.h"

namespace Vulkan {

  DescriptorSetAllocator *ObjectCaches::get_descriptor_set_allocator(const SetBindingLayout &layout, const std::uint32_t stages_for_binding[VULKAN_NUM_BINDINGS]) {
    const std::uint64_t hash = hash_descriptor_set_shape(layout, stages_for_binding);
    Util::ReadHold hold(cache_promotion_lock);
    if (DescriptorSetAllocator *found = set_allocator_cache.find(hash)) {
      return found;
    }
    DescriptorSetAllocator *allocator = set_allocator_cache.allocate(*this, layout, stages_for_binding);
    if (!allocator) {
      return nullptr;
    }
    return set_allocator_cache.insert(hash, allocator);
  }

  DescriptorSetAllocator::DescriptorSetAllocator(ObjectCaches &owner, const SetBindingLayout &layout, const std::uint32_t stages_for_binding[VULKAN_NUM_BINDINGS]):
      caches(owner) {
    DescriptorSetShape shape = plan_descriptor_set_shape(layout, stages_for_binding);
    bindless = shape.bindless;

    VkDescriptorSetLayoutCreateInfo info {};

    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    VkDescriptorSetLayoutBindingFlagsCreateInfo flags_info {};
    flags_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_BINDING_FLAGS_CREATE_INFO;
    const VkDescriptorBindingFlags binding_flags = VK_DESCRIPTOR_BINDING_UPDATE_AFTER_BIND_BIT | VK_DESCRIPTOR_BINDING_PARTIALLY_BOUND_BIT |
                                                   VK_DESCRIPTOR_BINDING_VARIABLE_DESCRIPTOR_COUNT_BIT;
    if (bindless) {
      if (!caches.get_info().descriptor_indexing) {
        Util::log_error("Cannot support descriptor indexing on this device.");
        return;
      }
      info.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_UPDATE_AFTER_BIND_POOL_BIT;
      flags_info.bindingCount = 1;
      flags_info.pBindingFlags = &binding_flags;
      info.pNext = &flags_info;
    }
    else {
      resize_table();
    }

    pool_sizes = std::move(shape.pool_sizes);
    info.bindingCount = static_cast<std::uint32_t>(shape.bindings.size());
    info.pBindings = shape.bindings.empty() ? nullptr : shape.bindings.data();
    if (bindless && info.bindingCount != 1) {
      Util::log_error("Using bindless but have bindingCount != 1.");
      return;
    }
    const auto &fn = caches.fn();
    if (fn.vkCreateDescriptorSetLayout(caches.get_device(), &info, nullptr, &set_layout) != VK_SUCCESS) {
      set_layout = VK_NULL_HANDLE;
      Util::log_error("Failed to create descriptor set layout.");
    }
    if (!bindless && caches.get_info().push_descriptors) {
      info.flags |= VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR;
      if (fn.vkCreateDescriptorSetLayout(caches.get_device(), &info, nullptr, &push_layout) != VK_SUCCESS) {
        push_layout = VK_NULL_HANDLE;
        Util::log_error("Failed to create descriptor set layout.");
      }
    }
  }

  DescriptorSetAllocator::~DescriptorSetAllocator() {
    const auto &fn = caches.fn();
    if (set_layout != VK_NULL_HANDLE) {
      fn.vkDestroyDescriptorSetLayout(caches.get_device(), set_layout, nullptr);
    }
    if (push_layout != VK_NULL_HANDLE) {
      fn.vkDestroyDescriptorSetLayout(caches.get_device(), push_layout, nullptr);
    }
    release_pools();
  }

  void DescriptorSetAllocator::resize_table() {
    const std::size_t wanted = std::size_t(caches.get_info().thread_index_count) * caches.get_info().frame_context_count;
    if (per_thread_and_frame.size() == wanted) {
      return;
    }
    for (std::size_t i = wanted; i < per_thread_and_frame.size(); i++) {
      release_entry(per_thread_and_frame[i]);
    }
    per_thread_and_frame.resize(wanted);
  }

  void DescriptorSetAllocator::start_frame(unsigned frame_context_index) {
    resize_table();
    const unsigned frames = caches.get_info().frame_context_count;
    for (unsigned t = 0; t < caches.get_info().thread_index_count; t++) {
      per_thread_and_frame[per_thread_and_frame_index(t, frames, frame_context_index)].set_offset = 0;
    }
  }

  void DescriptorSetAllocator::release_entry(PerThreadAndFrame &entry) {
    for (Pool *p : entry.pools) {
      if (p->pool != VK_NULL_HANDLE) {
        caches.fn().vkDestroyDescriptorPool(caches.get_device(), p->pool, nullptr);
      }
    }
    entry.pools.clear();
    entry.vacant.clear();
    entry.vacant.shrink_to_fit();
    entry.blocks.clear();
    entry.set_offset = 0;
  }

  void DescriptorSetAllocator::release_pools() {
    for (auto &entry : per_thread_and_frame) {
      release_entry(entry);
    }
  }

  std::size_t DescriptorSetAllocator::pool_count(unsigned thread_index, unsigned frame_context_index) const {
    const std::size_t index = per_thread_and_frame_index(thread_index, caches.get_info().frame_context_count, frame_context_index);
    return index < per_thread_and_frame.size() ? per_thread_and_frame[index].pools.size() : 0;
  }

  VkDescriptorSet DescriptorSetAllocator::take_set(unsigned thread_index, unsigned frame_context_index) {
    const std::size_t index = per_thread_and_frame_index(thread_index, caches.get_info().frame_context_count, frame_context_index);
    if (set_layout == VK_NULL_HANDLE || index >= per_thread_and_frame.size()) {
      return VK_NULL_HANDLE;
    }
    PerThreadAndFrame &entry = per_thread_and_frame[index];
    const SetSlot slot = set_slot(entry.set_offset);
    if (slot.pool >= entry.pools.size()) {
      if (entry.vacant.empty()) {
        const std::size_t n = std::size_t(64) << entry.blocks.size();
        entry.blocks.emplace_back(new Pool[n]);
        for (std::size_t i = n; i-- > 0;) {
          entry.vacant.push_back(&entry.blocks.back()[i]);
        }
      }
      Pool *p = entry.vacant.back();
      entry.vacant.pop_back();
      *p = Pool {};

      const auto &fn = caches.fn();
      const bool overallocate = caches.get_info().descriptor_pool_overallocation;
      if (!(overallocate && !entry.pools.empty())) {
        VkDescriptorPoolCreateInfo info {};
        info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        info.flags = overallocate ? 0x18 : 0;
        info.maxSets = VULKAN_NUM_SETS_PER_POOL;
        info.poolSizeCount = static_cast<std::uint32_t>(pool_sizes.size());
        info.pPoolSizes = pool_sizes.empty() ? nullptr : pool_sizes.data();
        if (fn.vkCreateDescriptorPool(caches.get_device(), &info, nullptr, &p->pool) != VK_SUCCESS) {
          Util::log_error("Failed to create descriptor pool.");
          p->pool = VK_NULL_HANDLE;
          entry.vacant.push_back(p);
          return VK_NULL_HANDLE;
        }
      }
      VkDescriptorSetLayout layouts[VULKAN_NUM_SETS_PER_POOL];
      for (auto &l : layouts) {
        l = set_layout;
      }
      VkDescriptorSetAllocateInfo alloc {};
      alloc.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
      alloc.descriptorPool = p->pool != VK_NULL_HANDLE ? p->pool : entry.pools.front()->pool;
      alloc.descriptorSetCount = VULKAN_NUM_SETS_PER_POOL;
      alloc.pSetLayouts = layouts;
      if (fn.vkAllocateDescriptorSets(caches.get_device(), &alloc, p->sets) != VK_SUCCESS) {
        Util::log_error("Failed to allocate descriptor sets.");
        if (p->pool != VK_NULL_HANDLE) {
          fn.vkDestroyDescriptorPool(caches.get_device(), p->pool, nullptr);
        }
        *p = Pool {};
        entry.vacant.push_back(p);
        return VK_NULL_HANDLE;
      }
      entry.pools.push_back(p);
    }
    const VkDescriptorSet set = entry.pools[slot.pool]->sets[slot.set];
    entry.set_offset++;
    return set;
  }

}  // namespace Vulkan
