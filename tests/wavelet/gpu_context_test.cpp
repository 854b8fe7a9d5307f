// The Vulkan context on lavapipe: instance version, device creation with and
// without a missing required extension, the queue claim and the
// post-mortem variable.
#include "wavelet/gpu_context.h"

#include <gtest/gtest.h>

#include "support/vk_test_layer/vk_test_layer.h"
#include "vulkan_fixture.h"

namespace {

  using Vulkan::QUEUE_INDEX_COMPUTE;
  using Vulkan::QUEUE_INDEX_GRAPHICS;
  using Vulkan::QUEUE_INDEX_TRANSFER;

  // The features asked for follow the version both sides speak: a 1.4
  // device under a 1.3 instance is driven as 1.3 (no 1.4 record reaches the
  // driver, which the validation layer would report); a 1.2 device takes
  // synchronization 2 as an extension, and without it cannot be used.
  TEST(wavelet_gpu_context, features_follow_the_device_version) {
    WAVELET_REQUIRE_VULKAN();
    struct case_t {
      const char *what;
      const char *device_api;
      const char *hidden;
      bool opens;
      std::uint32_t device_version;
      bool sync2;
      const char *error;
    } cases[] = {
      {"1.4 device, 1.3 instance", "1.4", "", true, VK_MAKE_API_VERSION(0, 1, 3, 239), true, ""},
      {"1.2 device", "1.2", "", true, VK_MAKE_API_VERSION(0, 1, 2, 0), true, ""},
      {"1.2 device without synchronization 2", "1.2", "VK_KHR_synchronization2", false, 0, false,
       "[ERROR]: KHR_synchronization2 is not supported. This is a hard requirement for Vantile.\n[ERROR]: Failed to create Vulkan device.\n"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      vk_test_layer::scoped_t layer({{"QUILLMERE_VK_LAYER_DEVICE_API", c.device_api}, {"QUILLMERE_VK_LAYER_HIDE", c.hidden}});
      wavelet_test::lavapipe_t vk;
      ASSERT_TRUE(vk.open_instance());
      testing::internal::CaptureStderr();
      const bool opened = vk.context->open_device(vk.gpu, {});
      EXPECT_EQ(testing::internal::GetCapturedStderr(), c.error);
      ASSERT_EQ(opened, c.opens);
      if (opened) {
        const auto &f = vk.context->get_features();
        EXPECT_EQ(vk.context->get_device_api_version(), c.device_version);
        EXPECT_EQ(f.vk13.synchronization2 || f.sync2.synchronization2, c.sync2);
        EXPECT_FALSE(f.vk14.maintenance5);
        EXPECT_FALSE(f.vk14.hostImageCopy);
      }
      vk.context->destroy();
      EXPECT_EQ(vk.validation_messages(), "");
    }
  }

  TEST(wavelet_gpu_context, lavapipe_instance_and_device) {
    WAVELET_REQUIRE_VULKAN();
    unsetenv("VANTILE_VULKAN_POST_MORTEM");
    wavelet_test::lavapipe_t vk;
    ASSERT_TRUE(vk.open_instance());
    EXPECT_EQ(vk.context->get_instance_api_version(), VK_MAKE_API_VERSION(0, 1, 3, 239));

    testing::internal::CaptureStderr();
    EXPECT_FALSE(vk.context->open_device(vk.gpu, {"VK_EXT_queue_family_foreign"}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ERROR]: Failed to create Vulkan device.\n");
    EXPECT_EQ(vk.context->get_device(), VK_NULL_HANDLE);

    ASSERT_TRUE(vk.context->open_device(vk.gpu, {}));
    EXPECT_EQ(vk.context->get_device_api_version(), VK_MAKE_API_VERSION(0, 1, 3, 230));
    const auto &q = vk.context->get_queue_info();
    for (unsigned t : {QUEUE_INDEX_GRAPHICS, QUEUE_INDEX_COMPUTE, QUEUE_INDEX_TRANSFER}) {
      EXPECT_EQ(q.family_indices[t], 0u) << t;
      EXPECT_EQ(q.queue_indices[t], 0u) << t;
      EXPECT_NE(q.queues[t], VK_NULL_HANDLE) << t;
    }
    for (const char *name : vk.context->get_device_extensions()) {
      EXPECT_STRNE(name, "VK_KHR_external_memory_fd");
      EXPECT_STRNE(name, "VK_KHR_external_semaphore_fd");
    }
    EXPECT_FALSE(vk.context->get_features().post_mortem);
    EXPECT_TRUE(vk.context->get_features().supports_calibrated_timestamps);
    vk.context->destroy();
    EXPECT_EQ(vk.validation_messages(), "");
  }

  TEST(wavelet_gpu_context, post_mortem_variable) {
    WAVELET_REQUIRE_VULKAN();
    wavelet_test::lavapipe_t vk;
    ASSERT_TRUE(vk.open_instance());

    setenv("VANTILE_VULKAN_POST_MORTEM", "0", 1);
    ASSERT_TRUE(vk.context->open_device(vk.gpu, {}));
    EXPECT_FALSE(vk.context->get_features().post_mortem);

    setenv("VANTILE_VULKAN_POST_MORTEM", "1", 1);
    ASSERT_TRUE(vk.context->open_device(vk.gpu, {}));
    // On even with none of the diagnostic extensions offered.
    EXPECT_TRUE(vk.context->get_features().post_mortem);
    EXPECT_FALSE(vk.context->get_features().supports_diagnostic_checkpoints);

    // Not a number: this creation fails, the process goes on.
    setenv("VANTILE_VULKAN_POST_MORTEM", "abc", 1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(vk.context->open_device(vk.gpu, {}));
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[ERROR]: VANTILE_VULKAN_POST_MORTEM is not a number"), std::string::npos) << err;
    EXPECT_NE(err.find("\n[ERROR]: Failed to create Vulkan device.\n"), std::string::npos) << err;
    EXPECT_EQ(vk.context->get_device(), VK_NULL_HANDLE);
    unsetenv("VANTILE_VULKAN_POST_MORTEM");
    vk.context->destroy();
    EXPECT_EQ(vk.validation_messages(), "");
  }

  TEST(wavelet_gpu_context, missing_library_falls_back_to_the_system_loader) {
    WAVELET_REQUIRE_VULKAN();
    setenv("VANTILE_VULKAN_LIBRARY", "/nonexistent/libvulkan.so", 1);
    EXPECT_TRUE(Vulkan::GpuContext::open_loader());
    EXPECT_NE(Vulkan::GpuContext::instance_proc_addr(), nullptr);
    unsetenv("VANTILE_VULKAN_LIBRARY");
  }

  struct queue_case_t {
    const char *name;
    std::vector<VkQueueFamilyProperties> families;
    std::array<std::uint32_t, 3> family;  // graphics, compute, transfer
    std::array<std::uint32_t, 3> index;
    std::vector<std::size_t> priorities;  // queues created per family
  };

  VkQueueFamilyProperties family(VkQueueFlags flags, std::uint32_t count) {
    VkQueueFamilyProperties p {};
    p.queueFlags = flags;
    p.queueCount = count;
    return p;
  }

  TEST(wavelet_gpu_context, queue_claim) {
    constexpr VkQueueFlags g = VK_QUEUE_GRAPHICS_BIT, c = VK_QUEUE_COMPUTE_BIT, t = VK_QUEUE_TRANSFER_BIT;
    const std::vector<queue_case_t> cases {
      {"three families", {family(g | c | t, 1), family(c | t, 1), family(t, 1)}, {0, 1, 2}, {0, 0, 0}, {1, 1, 1}},
      {"one family of four", {family(g | c | t, 4)}, {0, 0, 0}, {0, 1, 1}, {2}},
      {"one family of one", {family(g | c | t, 1)}, {0, 0, 0}, {0, 0, 0}, {1}},
      {"compute-only family used for transfer", {family(g | c | t, 1), family(c, 2)}, {0, 1, 1}, {0, 0, 1}, {1, 2}},
    };
    for (const auto &k : cases) {
      const auto claim = Vulkan::claim_queues(k.families);
      ASSERT_TRUE(claim.ok) << k.name;
      for (unsigned q = 0; q < 3; ++q) {
        EXPECT_EQ(claim.info.family_indices[q], k.family[q]) << k.name << " queue type " << q;
        EXPECT_EQ(claim.info.queue_indices[q], k.index[q]) << k.name << " queue type " << q;
      }
      for (std::size_t f = 0; f < k.priorities.size(); ++f) {
        EXPECT_EQ(claim.priorities[f].size(), k.priorities[f]) << k.name << " family " << f;
      }
    }
    EXPECT_FALSE(Vulkan::claim_queues({family(c | t, 2), family(g, 1)}).ok);
  }

}  // namespace

namespace {

  // A driver that has only the extension form of a call: the table's core
  // name takes it.
  PFN_vkVoidFunction VKAPI_PTR extension_forms_only(VkDevice, const char *name) {
    static void (*const marker)() = [] {};
    const std::string n = name;
    if (n == "vkCreateRenderPass2KHR" || n == "vkQueueSubmit2KHR" || n == "vkResetQueryPoolEXT") {
      return reinterpret_cast<PFN_vkVoidFunction>(marker);
    }
    return nullptr;
  }

  TEST(wavelet_gpu_context, core_names_take_the_extension_forms) {
    Vulkan::DeviceTable table {};
    Vulkan::load_device_table(table, VK_NULL_HANDLE, &extension_forms_only);
    const auto marker = reinterpret_cast<void *>(extension_forms_only(VK_NULL_HANDLE, "vkCreateRenderPass2KHR"));
    EXPECT_EQ(reinterpret_cast<void *>(table.vkCreateRenderPass2), marker);
    EXPECT_EQ(reinterpret_cast<void *>(table.vkQueueSubmit2), marker);
    EXPECT_EQ(reinterpret_cast<void *>(table.vkResetQueryPool), marker);
    EXPECT_EQ(table.vkCmdPipelineBarrier2, nullptr);
  }

  // The optional extensions are enabled when the device offers them (the
  // tests' layer offers them on top of lavapipe's, and strips them again),
  // the ray-query ones and the shader-abort pair together, the last only in
  // post-mortem mode; none is enabled that is not offered.
  TEST(wavelet_gpu_context, optional_extensions_enabled_when_offered) {
    WAVELET_REQUIRE_VULKAN();
    const std::vector<std::string> known = {"VK_KHR_performance_query", "VK_EXT_astc_decode_mode", "VK_EXT_memory_priority", "VK_EXT_pageable_device_local_memory",
                                            "VK_EXT_mesh_shader", "VK_EXT_rgba10x6_formats", "VK_KHR_fragment_shader_barycentric",
                                            "VK_EXT_image_compression_control", "VK_EXT_image_compression_control_swapchain",
                                            "VK_KHR_ray_query", "VK_KHR_acceleration_structure", "VK_KHR_deferred_host_operations",
                                            "VK_EXT_shader_image_atomic_int64", "VK_EXT_conservative_rasterization"};
    // Newer than the validation layer here: it warns that it does not know
    // them and their records; those messages are left out of its log.
    const std::vector<std::string> newer = {"VK_KHR_compute_shader_derivatives", "VK_EXT_device_generated_commands",
                                            "VK_NV_descriptor_pool_overallocation", "VK_AMD_anti_lag", "VK_KHR_cooperative_matrix",
                                            "VK_VALVE_shader_mixed_float_dot_product"};
    const std::vector<std::string> post_mortem = {"VK_KHR_shader_abort", "VK_KHR_shader_constant_data"};
    struct case_t {
      const char *what;
      std::vector<std::string> offered;
      bool post_mortem_mode;
      std::vector<std::string> enabled;
    } cases[] = {
      {"none offered", {}, false, {}},
      {"known to the validation layer", known, false, known},
      {"newer ones", newer, false, newer},
      {"shader abort outside post-mortem mode", post_mortem, false, {}},
      {"shader abort in post-mortem mode", post_mortem, true, post_mortem},
    };
    const auto joined = [](const std::vector<std::string> &v) {
      std::string s;
      for (const auto &n : v) {
        s += (s.empty() ? "" : ",") + n;
      }
      return s;
    };
    std::vector<std::string> all = known;
    all.insert(all.end(), newer.begin(), newer.end());
    all.insert(all.end(), post_mortem.begin(), post_mortem.end());
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      const std::string offer = joined(c.offered);
      vk_test_layer::scoped_t layer({{"QUILLMERE_VK_LAYER_OFFER", offer.c_str()}});
      setenv(wavelet_test::validation_filter_variable,
             "0x79de34d4,VUID-VkDeviceCreateInfo-pNext-pNext,VUID-VkPhysicalDeviceFeatures2-pNext-pNext,VUID-VkPhysicalDeviceProperties2-pNext-pNext", 1);
      if (c.post_mortem_mode) {
        setenv("VANTILE_VULKAN_POST_MORTEM", "1", 1);
      }
      wavelet_test::lavapipe_t vk;
      const bool opened = vk.open_instance() && vk.context->open_device(vk.gpu, {});
      unsetenv("VANTILE_VULKAN_POST_MORTEM");
      unsetenv(wavelet_test::validation_filter_variable);
      ASSERT_TRUE(opened);
      const auto &enabled = vk.context->get_device_extensions();
      for (const auto &name : all) {
        const bool want = std::find(c.enabled.begin(), c.enabled.end(), name) != c.enabled.end();
        const bool have = std::any_of(enabled.begin(), enabled.end(), [&](const char *e) { return name == e; });
        EXPECT_EQ(have, want) << name;
      }
      vk.context->destroy();
      EXPECT_EQ(vk.validation_messages(), "");
    }
  }

}  // namespace
