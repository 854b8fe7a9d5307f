// Cached descriptor payloads handed back: by descriptor type onto their
// lists, the dynamic buffer types dropped, heap indices freed in heap mode,
// and a destroyed view's payloads returned when its frame context comes
// round again.
#include <gtest/gtest.h>

#include "vulkan_fixture.h"
#include "wavelet/descriptor_payload.h"
#include "wavelet/device.h"

namespace {

  using namespace Vulkan;

  DescriptorPayload *fake_payload(std::uintptr_t n) {
    return reinterpret_cast<DescriptorPayload *>(n * 16);  // never read
  }

  TEST(wavelet_descriptor_payload, released_by_type) {
    struct case_t {
      const char *what;
      DescriptorPayloadRef ref;
      bool heap_mode;
      bool listed;
      bool heap_index_freed;
    } cases[] = {
      {"no payload", {nullptr, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 3}, true, false, false},
      {"sampled image", {fake_payload(1), VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 3}, false, true, false},
      {"storage buffer in heap mode", {fake_payload(2), VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 7}, true, true, true},
      {"input attachment", {fake_payload(3), VK_DESCRIPTOR_TYPE_INPUT_ATTACHMENT, 0}, false, true, false},
      {"dynamic uniform buffer", {fake_payload(4), VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1}, false, false, false},
      {"dynamic storage buffer in heap mode", {fake_payload(5), VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC, 9}, true, false, true},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      DescriptorPayloadLists lists;
      lists.set_heap_mode(c.heap_mode);
      release_descriptor_payload(lists, c.ref);
      const auto pending = lists.pending(c.ref.type);
      EXPECT_EQ(pending.size(), c.listed ? 1u : 0u);
      if (c.listed) {
        EXPECT_EQ(pending[0], c.ref.payload);
      }
      const auto freed = lists.free_heap_indices();
      EXPECT_EQ(freed, c.heap_index_freed ? std::vector<std::uint32_t> {c.ref.heap_index} : std::vector<std::uint32_t> {});
      // Nothing lands on another type's list.
      for (VkDescriptorType t : {VK_DESCRIPTOR_TYPE_SAMPLER, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER}) {
        if (t != c.ref.type) {
          EXPECT_TRUE(lists.pending(t).empty());
        }
      }
    }
  }

  TEST(wavelet_descriptor_payload, destroyed_views_hand_theirs_back_at_reclaim) {
    WAVELET_REQUIRE_VULKAN();
    wavelet_test::lavapipe_t vk;
    ASSERT_TRUE(vk.open_device());
    {
      Device device;
      ASSERT_TRUE(device.init_from_context(vk.context.get(), {}));
      std::array<DescriptorPayloadRef, 4> payloads {};
      payloads[0] = {fake_payload(6), VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 0};
      payloads[2] = {fake_payload(7), VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 0};
      device.destroy_image_view_deferred(VK_NULL_HANDLE, payloads);
      device.advance_frame_context();
      EXPECT_TRUE(device.get_descriptor_payloads().pending(VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE).empty());
      device.advance_frame_context();
      EXPECT_EQ(device.get_descriptor_payloads().pending(VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE), std::vector<DescriptorPayload *> {fake_payload(6)});
      EXPECT_EQ(device.get_descriptor_payloads().pending(VK_DESCRIPTOR_TYPE_STORAGE_IMAGE), std::vector<DescriptorPayload *> {fake_payload(7)});
    }
    vk.context->destroy();
    EXPECT_EQ(vk.validation_messages(), "");
  }

}  // namespace
