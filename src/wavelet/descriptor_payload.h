// Cached descriptor payloads of views: what a descriptor-buffer or
// descriptor-heap device keeps per view and takes back when the view goes.
// Neither mode is enabled here, so views carry no payload; the release
// path is the one every view destruction takes.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include "wavelet/vulkan_records.h"

namespace Vulkan {

  // A view's descriptor bytes as a descriptor-buffer or heap device keeps them.
  struct DescriptorPayload;

  struct DescriptorPayloadRef {
    DescriptorPayload *payload = nullptr;
    VkDescriptorType type = VK_DESCRIPTOR_TYPE_MAX_ENUM;
    std::uint32_t heap_index = ~0u;
  };

  // Payloads handed back, per descriptor type (sampler to storage buffer,
  // and input attachment), each list with its own lock, and the heap's free
  // indices.
  class DescriptorPayloadLists {
  public:
    static constexpr std::size_t type_count = 9;
    // The list of a descriptor type; type_count for the types not listed
    // (the dynamic buffers, 8 and 9).
    static std::size_t list_of(VkDescriptorType type);

    void set_heap_mode(bool on) {
      heap_mode = on;
    }
    std::vector<DescriptorPayload *> pending(VkDescriptorType type);
    std::vector<std::uint32_t> free_heap_indices();

  private:
    friend void release_descriptor_payload(DescriptorPayloadLists &lists, const DescriptorPayloadRef &ref);
    std::array<std::mutex, type_count> locks;
    std::array<std::vector<DescriptorPayload *>, type_count> lists;  // guarded by locks[k]
    bool heap_mode = false;
    std::mutex heap_lock;
    std::vector<std::uint32_t> heap_free;  // guarded by heap_lock
  };

  // Hands a cached payload back: nothing without a payload; onto its type's
  // list (the dynamic buffer types are not listed), and in heap mode its
  // index onto the heap's free list.
  void release_descriptor_payload(DescriptorPayloadLists &lists, const DescriptorPayloadRef &ref);

  // A destroyed view with the payloads of its four descriptor kinds.
  struct ViewDescriptors {
    VkImageView view = VK_NULL_HANDLE;
    std::array<DescriptorPayloadRef, 4> payloads {};
  };

}  // namespace Vulkan
