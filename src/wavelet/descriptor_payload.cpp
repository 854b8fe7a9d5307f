// Handing cached descriptor payloads back when their view goes.
#include "wavelet/descriptor_payload.h"

namespace Vulkan {

  std::size_t DescriptorPayloadLists::list_of(VkDescriptorType type) {
    const auto t = static_cast<std::uint32_t>(type);
    if (t <= 7) {
      return t;
    }
    return type == VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT ? 8 : type_count;
  }

  std::vector<DescriptorPayload *> DescriptorPayloadLists::pending(VkDescriptorType type) {
    const std::size_t k = list_of(type);
    if (k == type_count) {
      return {};
    }
    std::lock_guard lk {locks[k]};
    return lists[k];
  }

  std::vector<std::uint32_t> DescriptorPayloadLists::free_heap_indices() {
    std::lock_guard lk {heap_lock};
    return heap_free;
  }

  void release_descriptor_payload(DescriptorPayloadLists &lists, const DescriptorPayloadRef &ref) {
    if (!ref.payload) {
      return;
    }
    if (const std::size_t k = DescriptorPayloadLists::list_of(ref.type); k != DescriptorPayloadLists::type_count) {
      std::lock_guard lk {lists.locks[k]};
      lists.lists[k].push_back(ref.payload);
    }
    if (lists.heap_mode) {
      std::lock_guard lk {lists.heap_lock};
      lists.heap_free.push_back(ref.heap_index);
    }
  }

}  // namespace Vulkan
