// Lavapipe seen through the tests' Vulkan layer, below the validation layer:
// the capture-GPU disguise, injected driver results and counted calls. The
// validation log stays empty throughout, so the layer's answers agree with
// each other.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "support/vk_test_layer/vk_test_layer.h"
#include "vulkan_fixture.h"
#include "wavelet/device.h"

namespace {

  using namespace Vulkan;

  struct offered_t {
    bool foreign = false;
    bool drm = false;
  };

  offered_t offered_extensions(const wavelet_test::lavapipe_t &vk) {
    const auto &t = vk.context->instance_table();
    std::uint32_t n = 0;
    t.vkEnumerateDeviceExtensionProperties(vk.gpu, nullptr, &n, nullptr);
    std::vector<VkExtensionProperties> all(n);
    t.vkEnumerateDeviceExtensionProperties(vk.gpu, nullptr, &n, all.data());
    offered_t o;
    for (const auto &e : all) {
      o.foreign = o.foreign || std::strcmp(e.extensionName, "VK_EXT_queue_family_foreign") == 0;
      o.drm = o.drm || std::strcmp(e.extensionName, "VK_EXT_physical_device_drm") == 0;
    }
    return o;
  }

  TEST(wavelet_test_layer, disguise_as_the_capture_gpu) {
    WAVELET_REQUIRE_VULKAN();
    struct stat null_node {};
    ASSERT_EQ(stat("/dev/null", &null_node), 0);
    struct case_t {
      const char *disguise;
      VkPhysicalDeviceType type;
      bool extensions;
      bool clustered;
    } cases[] = {
      {"capture", VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, true, true},
      {"capture-no-clustered", VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, true, false},
      {"", VK_PHYSICAL_DEVICE_TYPE_CPU, false, false},  // the layer alone changes nothing
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.disguise);
      vk_test_layer::scoped_t layer({{"QUILLMERE_VK_LAYER_DISGUISE", c.disguise}});
      wavelet_test::lavapipe_t vk;
      ASSERT_TRUE(vk.open_instance());

      VkPhysicalDeviceDrmPropertiesEXT drm {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRM_PROPERTIES_EXT};
      VkPhysicalDeviceSubgroupProperties subgroup {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SUBGROUP_PROPERTIES};
      VkPhysicalDeviceProperties2 props {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2};
      props.pNext = &subgroup;
      if (c.extensions) {
        subgroup.pNext = &drm;
      }
      vk.context->instance_table().vkGetPhysicalDeviceProperties2(vk.gpu, &props);
      EXPECT_EQ(props.properties.deviceType, c.type);
      EXPECT_EQ((subgroup.supportedOperations & VK_SUBGROUP_FEATURE_CLUSTERED_BIT) != 0, c.clustered);
      const auto o = offered_extensions(vk);
      EXPECT_EQ(o.foreign, c.extensions);
      EXPECT_EQ(o.drm, c.extensions);
      if (c.extensions) {
        EXPECT_TRUE(drm.hasRender);
        EXPECT_EQ(drm.renderMajor, static_cast<std::int64_t>(major(null_node.st_rdev)));
        EXPECT_EQ(drm.renderMinor, static_cast<std::int64_t>(minor(null_node.st_rdev)));
      }

      // Enabled, the offered extensions never reach lavapipe, which lacks them.
      testing::internal::CaptureStderr();
      const bool opened = vk.context->open_device(vk.gpu, {"VK_EXT_queue_family_foreign", "VK_EXT_physical_device_drm"});
      const auto err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(opened, c.extensions) << err;
      if (opened) {
        // The device layer sets itself up on the disguised GPU as on any other.
        Device device;
        EXPECT_TRUE(device.init_from_context(vk.context.get(), {false, true}));
        EXPECT_EQ(device.get_gpu_properties().deviceType, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU);
        auto cmd = device.request_command_buffer();
        Fence fence;
        device.submit(cmd, &fence);
        ASSERT_TRUE(fence);
        EXPECT_TRUE(fence->wait());
      }
      vk.context->destroy();
      EXPECT_EQ(vk.validation_messages(), "");
    }
  }

  struct wavelet_layered_device: testing::Test {
    void TearDown() override {
      device.reset();
      if (vk.context) {
        vk.context->destroy();
        EXPECT_EQ(vk.validation_messages(), "");
      }
    }
    bool open(std::initializer_list<std::pair<const char *, const char *>> switches) {
      layer.emplace(switches);
      if (!vk.open_device()) {
        return false;
      }
      device = std::make_unique<Device>();
      return device->init_from_context(vk.context.get(), {});
    }
    BufferHandle host_buffer() {
      BufferCreateInfo info;
      info.domain = BufferDomain::Host;
      info.size = 64;
      info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
      return device->create_buffer(info);
    }

    // Sixteen words in device memory (a staging copy when the first memory
    // type is device-only).
    BufferHandle device_buffer(const std::uint32_t (&words)[16]) {
      BufferCreateInfo info;
      info.domain = BufferDomain::Device;
      info.size = sizeof(words);
      info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
      return device->create_buffer(info, words);
    }
    // Copies `from` into `to` on the given queue and waits.
    bool copy_and_wait(Buffer &to, Buffer &from, CommandBuffer::Type type = CommandBuffer::Type::Generic) {
      auto cmd = device->request_command_buffer(type);
      cmd->copy_whole_buffer(to, from);
      Fence fence;
      device->submit(cmd, &fence);
      return fence && fence->wait();
    }

    std::optional<vk_test_layer::scoped_t> layer;
    wavelet_test::lavapipe_t vk;
    std::unique_ptr<Device> device;
  };

  TEST_F(wavelet_layered_device, released_buffer_reaches_the_driver_two_advances_later) {
    WAVELET_REQUIRE_VULKAN();
    ASSERT_TRUE(open({}));
    auto buffer = host_buffer();
    auto cmd = device->request_command_buffer();
    cmd->fill_buffer(*buffer, 7, 0, VK_WHOLE_SIZE);
    device->submit(cmd);
    buffer.reset();
    EXPECT_EQ(vk_test_layer::calls("vkDestroyBuffer"), 0u);
    device->advance_frame_context();
    EXPECT_EQ(vk_test_layer::calls("vkDestroyBuffer"), 0u);
    device->advance_frame_context();
    EXPECT_EQ(vk_test_layer::calls("vkDestroyBuffer"), 1u);
  }

  // Requests refused before any Vulkan object is made.
  TEST_F(wavelet_layered_device, buffer_refusals_make_no_vulkan_object) {
    WAVELET_REQUIRE_VULKAN();
    ASSERT_TRUE(open({}));
    const std::uint8_t bytes[64] = {};
    struct case_t {
      const char *what;
      BufferDomain domain;
      std::uint32_t misc;
      bool data;
      const char *log;
    } cases[] = {
      {"data and zero-initialised", BufferDomain::Device, BUFFER_MISC_ZERO_INITIALIZE_BIT, true, "[ERROR]: Cannot initialize buffer with data and clear.\n"},
      {"external host memory", BufferDomain::Host, BUFFER_MISC_EXTERNAL_MEMORY_BIT, false, "[ERROR]: When using external memory, must be Device domain.\n"},
      {"external linked memory", BufferDomain::LinkedDeviceHost, BUFFER_MISC_EXTERNAL_MEMORY_BIT, false,
       "[ERROR]: When using external memory, must be Device domain.\n"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      BufferCreateInfo info;
      info.domain = c.domain;
      info.size = sizeof(bytes);
      info.misc = c.misc;
      const std::uint64_t created = vk_test_layer::calls("vkCreateBuffer");
      testing::internal::CaptureStderr();
      EXPECT_FALSE(device->create_buffer(info, c.data ? bytes : nullptr));
      EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log);
      EXPECT_EQ(vk_test_layer::calls("vkCreateBuffer"), created);
    }
  }

  // A sampler of the device goes with its last reference, once its frame
  // context comes round again; the ten stock samplers belong to the immutable-sampler cache and
  // go with it, at teardown, without a frame context.
  TEST_F(wavelet_layered_device, samplers_are_destroyed_deferred_or_with_the_cache) {
    WAVELET_REQUIRE_VULKAN();
    ASSERT_TRUE(open({}));
    SamplerCreateInfo info;
    info.mag_filter = VK_FILTER_LINEAR;
    info.address_mode_u = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    info.max_lod = 1.0f;
    auto sampler = device->create_sampler(info);
    ASSERT_TRUE(sampler);
    EXPECT_NE(sampler->get_sampler(), VK_NULL_HANDLE);
    EXPECT_EQ(sampler->get_create_info().mag_filter, VK_FILTER_LINEAR);
    auto second = device->create_sampler(info);
    ASSERT_TRUE(second);
    EXPECT_NE(second->get_cookie(), sampler->get_cookie());
    const std::uint64_t destroyed = vk_test_layer::calls("vkDestroySampler");
    auto another_reference = sampler;
    sampler.reset();
    second.reset();
    EXPECT_EQ(vk_test_layer::calls("vkDestroySampler"), destroyed);
    another_reference.reset();  // the last reference
    EXPECT_EQ(vk_test_layer::calls("vkDestroySampler"), destroyed);
    device->advance_frame_context();
    EXPECT_EQ(vk_test_layer::calls("vkDestroySampler"), destroyed);
    device->advance_frame_context();
    EXPECT_EQ(vk_test_layer::calls("vkDestroySampler"), destroyed + 2);
    device.reset();
    EXPECT_EQ(vk_test_layer::calls("vkDestroySampler"), destroyed + 2 + 10);
  }

  // A holder waited twice asks the driver once, on a timeline value or on a fence.
  TEST(wavelet_layered_fence, holder_waited_twice_waits_once) {
    WAVELET_REQUIRE_VULKAN();
    struct case_t {
      const char *no_timeline;
      const char *wait_call;
    } cases[] = {{"0", "vkWaitSemaphores"}, {"1", "vkWaitForFences"}};
    for (const auto &c : cases) {
      SCOPED_TRACE(c.wait_call);
      vk_test_layer::scoped_t layer({{"QUILLMERE_VK_LAYER_NO_TIMELINE", c.no_timeline}});
      wavelet_test::lavapipe_t vk;
      ASSERT_TRUE(vk.open_device());
      {
        Device device;
        ASSERT_TRUE(device.init_from_context(vk.context.get(), {}));
        auto cmd = device.request_command_buffer();
        Fence fence;
        device.submit(cmd, &fence);
        ASSERT_TRUE(fence);
        const std::uint64_t before = vk_test_layer::calls(c.wait_call);
        EXPECT_TRUE(fence->wait());
        EXPECT_EQ(vk_test_layer::calls(c.wait_call), before + 1);
        EXPECT_TRUE(fence->wait());
        EXPECT_EQ(vk_test_layer::calls(c.wait_call), before + 1);
      }
      vk.context->destroy();
      EXPECT_EQ(vk.validation_messages(), "");
    }
  }

  TEST_F(wavelet_layered_device, injected_results_from_the_nth_call_until_cleared) {
    WAVELET_REQUIRE_VULKAN();
    ASSERT_TRUE(open({{"QUILLMERE_VK_LAYER_FAIL", "vkBeginCommandBuffer@2=-1"}}));
    // The first command buffer begins; the second is refused without
    // counting as outstanding.
    auto first = device->request_command_buffer();
    ASSERT_TRUE(first);
    testing::internal::CaptureStderr();
    auto second = device->request_command_buffer();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ERROR]: Failed to begin command buffer.\n");
    EXPECT_FALSE(second);
    EXPECT_EQ(device->outstanding_command_buffers(), 1u);
    EXPECT_EQ(vk_test_layer::calls("vkBeginCommandBuffer"), 2u);

    // Cleared while the device lives.
    ASSERT_TRUE(vk_test_layer::fail(""));
    auto third = device->request_command_buffer();
    ASSERT_TRUE(third);
    Fence fence;
    device->submit(first);
    device->submit(third, &fence);
    ASSERT_TRUE(fence);
    EXPECT_TRUE(fence->wait());
  }

  TEST_F(wavelet_layered_device, buffers_past_a_small_heaps_budget_warn_and_are_still_made) {
    WAVELET_REQUIRE_VULKAN();
    // One 64 MiB heap without VK_EXT_memory_budget: budget 48 MiB.
    ASSERT_TRUE(open({{"QUILLMERE_VK_LAYER_HEAP_MIB", "64"}}));
    ASSERT_FALSE(vk.context->get_features().supports_memory_budget);
    BufferCreateInfo info;
    info.domain = BufferDomain::Device;
    info.size = 4u << 20;
    info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    std::vector<BufferHandle> held;
    std::string warned;
    for (int i = 0; i < 20 && warned.empty(); ++i) {
      testing::internal::CaptureStderr();
      held.push_back(device->create_buffer(info));
      warned = testing::internal::GetCapturedStderr();
      ASSERT_TRUE(held.back()) << warned;
    }
    ASSERT_FALSE(warned.empty()) << "no budget warning after " << held.size() << " buffers";
    // Both warnings, each followed by the same five report lines.
    const std::string first = "[WARN]: Will exceed memory budget, cleaning up ...\n";
    const std::string second = "[WARN]: Even after garbage collection, we will exceed budget ...\n";
    ASSERT_EQ(warned.rfind(first, 0), 0u) << warned;
    const auto mid = warned.find(second);
    ASSERT_NE(mid, std::string::npos) << warned;
    const std::string report = warned.substr(first.size(), mid - first.size());
    EXPECT_EQ(warned.substr(mid + second.size()), report);
    EXPECT_NE(report.find("[WARN]:   Budget size: 48 MiB.\n[WARN]:   Max size: 64 MiB.\n"), std::string::npos) << report;
    EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 5);
  }

  // Wait-idle hands the command pools' buffers and memory back to the
  // driver; the next command buffer is allocated anew.
  TEST_F(wavelet_layered_device, wait_idle_releases_the_command_pools) {
    WAVELET_REQUIRE_VULKAN();
    ASSERT_TRUE(open({}));
    auto buffer = host_buffer();
    const auto fill = [&] {
      auto cmd = device->request_command_buffer();
      cmd->fill_buffer(*buffer, 7, 0, VK_WHOLE_SIZE);
      Fence fence;
      device->submit(cmd, &fence);
      return fence && fence->wait();
    };
    ASSERT_TRUE(fill());
    const std::uint64_t freed = vk_test_layer::calls("vkFreeCommandBuffers"), trims = vk_test_layer::calls("vkTrimCommandPool");
    const std::uint64_t allocated = vk_test_layer::calls("vkAllocateCommandBuffers");
    device->wait_idle();
    EXPECT_EQ(vk_test_layer::calls("vkFreeCommandBuffers"), freed + 1) << "the one pool that handed a buffer out";
    EXPECT_GT(vk_test_layer::calls("vkTrimCommandPool"), trims);
    ASSERT_TRUE(fill());
    EXPECT_EQ(vk_test_layer::calls("vkAllocateCommandBuffers"), allocated + 1);
  }

  // A fence out that still holds a fence (here a VkFence, whose holder's
  // last release takes the device lock) is released before the submission
  // takes that lock, and the new fence replaces it.
  TEST_F(wavelet_layered_device, fence_out_that_holds_a_fence_is_replaced) {
    WAVELET_REQUIRE_VULKAN();
    ASSERT_TRUE(open({{"QUILLMERE_VK_LAYER_NO_TIMELINE", "1"}}));
    auto buffer = host_buffer();
    Fence fence;
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      auto cmd = device->request_command_buffer();
      cmd->fill_buffer(*buffer, static_cast<std::uint32_t>(round), 0, VK_WHOLE_SIZE);
      device->submit(cmd, &fence);
      ASSERT_TRUE(fence);
      ASSERT_NE(fence->get_fence(), VK_NULL_HANDLE);
      ASSERT_TRUE(fence->wait());
    }
    device->submit_empty(QUEUE_INDEX_COMPUTE, &fence, nullptr);
    ASSERT_TRUE(fence);
    EXPECT_TRUE(fence->wait());
  }

  TEST_F(wavelet_layered_device, failed_wait_idle_still_releases_both_frame_contexts) {
    WAVELET_REQUIRE_VULKAN();
    ASSERT_TRUE(open({}));
    // One buffer released in each frame context.
    auto first = host_buffer();
    auto second = host_buffer();
    first.reset();
    device->advance_frame_context();
    second.reset();
    ASSERT_TRUE(vk_test_layer::fail("vkDeviceWaitIdle=-4"));
    testing::internal::CaptureStderr();
    device->wait_idle();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ERROR]: vkDeviceWaitIdle failed with code: -4\n");
    EXPECT_EQ(vk_test_layer::calls("vkDestroyBuffer"), 2u);
    vk_test_layer::fail("");
  }

  // A frame context whose wait fails keeps what it lists, as the GPU may
  // still use it; on a lost device nothing runs any more and it is released.
  TEST_F(wavelet_layered_device, failed_frame_wait_keeps_the_frames_objects_unless_the_device_is_lost) {
    WAVELET_REQUIRE_VULKAN();
    struct case_t {
      const char *failure;
      std::uint64_t destroyed_while_failing;
    } cases[] = {
      {"vkWaitSemaphores=-1", 0},
      {"vkWaitSemaphores=-4", 1},
    };
    ASSERT_TRUE(open({}));
    std::uint64_t destroyed = 0;
    for (const auto &c : cases) {
      SCOPED_TRACE(c.failure);
      auto buffer = host_buffer();
      auto cmd = device->request_command_buffer();
      cmd->fill_buffer(*buffer, 1, 0, VK_WHOLE_SIZE);
      Fence fence;
      device->submit(cmd, &fence);
      ASSERT_TRUE(fence);
      ASSERT_TRUE(fence->wait());  // the validation layer sees the work done
      fence.reset();
      buffer.reset();
      ASSERT_TRUE(vk_test_layer::fail(c.failure));
      device->advance_frame_context();
      device->advance_frame_context();  // this frame's wait fails
      EXPECT_EQ(vk_test_layer::calls("vkDestroyBuffer"), destroyed + c.destroyed_while_failing);
      vk_test_layer::fail("");
      device->advance_frame_context();
      device->advance_frame_context();
      destroyed += 1;
      EXPECT_EQ(vk_test_layer::calls("vkDestroyBuffer"), destroyed);
    }
  }

  // Uploads through a staging copy on the transfer queue (the device-only
  // memory type comes first) with and without timeline semaphores: the
  // compute work after it waits for the copy, and a binary semaphore is
  // reused once waited on. The validation layer checks every signal and wait.
  struct wavelet_layered_upload: wavelet_layered_device, testing::WithParamInterface<bool> {};

  TEST_P(wavelet_layered_upload, is_waited_for_by_the_next_compute_submission) {
    WAVELET_REQUIRE_VULKAN();
    const bool timelines = GetParam();
    {
      ASSERT_TRUE(open({{"QUILLMERE_VK_LAYER_DEVICE_ONLY_TYPE", "1"}, {"QUILLMERE_VK_LAYER_NO_TIMELINE", timelines ? "0" : "1"}}));
      EXPECT_EQ(device->get_timeline_semaphore(QUEUE_INDEX_COMPUTE) != VK_NULL_HANDLE, timelines);
      const std::uint64_t semaphores_at_start = vk_test_layer::calls("vkCreateSemaphore");

      auto read = host_buffer();
      for (std::uint32_t round = 1; round <= 3; ++round) {
        const std::uint32_t words[16] = {round, round * 2, round * 3};
        const std::uint64_t copies = vk_test_layer::calls("vkCmdCopyBuffer");
        const std::uint64_t staging = vk_test_layer::named("buffer-upload-staging-buffer");
        auto uploaded = device_buffer(words);
        ASSERT_TRUE(uploaded);
        EXPECT_EQ(vk_test_layer::calls("vkCmdCopyBuffer"), copies + 1);  // from the staging buffer
        EXPECT_EQ(vk_test_layer::named("buffer-upload-staging-buffer"), staging + 1);
        ASSERT_TRUE(copy_and_wait(*read, *uploaded, CommandBuffer::Type::AsyncCompute));
        // The compute submission waited for the copy at all commands: the
        // transfer queue's timeline at this round's copy (its only work), or
        // a binary semaphore. (Handles below the validation layer are its own.)
        const auto waits = vk_test_layer::last_waits();
        ASSERT_EQ(waits.size(), 1u);
        EXPECT_EQ(waits[0].value, timelines ? round : 0u);
        EXPECT_EQ(waits[0].stages, VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT);
        const auto *got = reinterpret_cast<const std::uint32_t *>(read->get_allocation().host_pointer());
        EXPECT_EQ(got[0], round);
        EXPECT_EQ(got[2], round * 3);
        device->advance_frame_context();
        device->advance_frame_context();
      }
      // With timelines the copy's timeline value is waited on; without, one
      // binary semaphore per consumer queue (graphics, compute) serves every
      // round once its wait is done.
      EXPECT_EQ(vk_test_layer::calls("vkCreateSemaphore") - semaphores_at_start, timelines ? 0u : 2u);
    }
  }

  INSTANTIATE_TEST_SUITE_P(timelines, wavelet_layered_upload, testing::Bool());

  // Without timelines and without a semaphore to hand to the waiting
  // queues, the copy is waited for on the host instead: a null semaphore is
  // never waited on (the validation layer would say so) and the contents
  // are there for the next submission.
  TEST_F(wavelet_layered_device, upload_without_a_semaphore_for_its_consumers_is_waited_for_at_once) {
    WAVELET_REQUIRE_VULKAN();
    ASSERT_TRUE(open({{"QUILLMERE_VK_LAYER_DEVICE_ONLY_TYPE", "1"}, {"QUILLMERE_VK_LAYER_NO_TIMELINE", "1"}}));
    auto read = host_buffer();
    ASSERT_TRUE(read);
    const std::uint32_t words[16] = {11, 22, 33};
    ASSERT_TRUE(vk_test_layer::fail("vkCreateSemaphore=-1"));
    const std::uint64_t waits = vk_test_layer::calls("vkWaitForFences");
    testing::internal::CaptureStderr();
    auto uploaded = device_buffer(words);
    const std::string err = testing::internal::GetCapturedStderr();
    vk_test_layer::fail("");
    ASSERT_TRUE(uploaded);
    EXPECT_NE(err.find("[ERROR]: Failed to create semaphore.\n"), std::string::npos) << err;
    EXPECT_GT(vk_test_layer::calls("vkWaitForFences"), waits);

    ASSERT_TRUE(copy_and_wait(*read, *uploaded, CommandBuffer::Type::AsyncCompute));
    const auto *got = reinterpret_cast<const std::uint32_t *>(read->get_allocation().host_pointer());
    EXPECT_EQ(got[0], 11u);
    EXPECT_EQ(got[2], 33u);
  }

  // A captured frame's import: DMA-BUF memory behind an image with an
  // explicit DRM modifier. Lavapipe lacks both extensions, so the tests'
  // layer offers them for the linear modifier; what reaches the driver and
  // who owns the descriptor afterwards is what is checked here.
  TEST_F(wavelet_layered_device, dma_buf_import_with_an_explicit_drm_modifier) {
    WAVELET_REQUIRE_VULKAN();
    ASSERT_TRUE(open({{"QUILLMERE_VK_LAYER_DMA_BUF", "1"}}));
    const auto &features = device->get_device_features();
    ASSERT_TRUE(features.supports_external && features.supports_dma_buf_import && features.supports_drm_modifiers);

    constexpr std::uint32_t width = 64, height = 32, pitch = width * 4;
    VkSubresourceLayout plane {0, 0, pitch, 0, 0};  // size must be 0 here
    VkImageDrmFormatModifierExplicitCreateInfoEXT modifier {VK_STRUCTURE_TYPE_IMAGE_DRM_FORMAT_MODIFIER_EXPLICIT_CREATE_INFO_EXT};
    modifier.drmFormatModifierPlaneCount = 1;
    modifier.pPlaneLayouts = &plane;
    auto import = [&](int fd, std::uint64_t drm_modifier, bool with_modifier = true) {
      modifier.drmFormatModifier = drm_modifier;
      ImageCreateInfo info;
      info.width = width;
      info.height = height;
      info.format = VK_FORMAT_R8G8B8A8_UNORM;
      info.usage = VK_IMAGE_USAGE_SAMPLED_BIT;
      info.misc = IMAGE_MISC_EXTERNAL_MEMORY_BIT;
      info.initial_layout = VK_IMAGE_LAYOUT_UNDEFINED;
      info.pnext = with_modifier ? &modifier : nullptr;
      info.external.handle = fd;
      info.external.memory_handle_type = VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT;
      return device->create_image(info);
    };
    auto open_frame = [] {
      const int fd = memfd_create("frame", MFD_CLOEXEC);
      return fd >= 0 && ftruncate(fd, pitch * height) == 0 ? fd : -1;
    };
    auto still_open = [](int fd) {
      return fcntl(fd, F_GETFD) != -1;
    };

    // Imported: the linear modifier and its plane reach the driver's side,
    // the memory is dedicated to the image, and the image takes the
    // descriptor (the driver the allocator's duplicate).
    const int fd = open_frame();
    ASSERT_GE(fd, 0);
    auto image = import(fd, 0);
    ASSERT_TRUE(image);
    EXPECT_FALSE(still_open(fd));
    auto seen = vk_test_layer::dma_buf();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->modifier, 0u);
    EXPECT_EQ(seen->plane_count, 1u);
    EXPECT_EQ(seen->plane0_pitch, pitch);
    EXPECT_EQ(seen->imports, 1u);
    EXPECT_TRUE(seen->dedicated_image);
    EXPECT_NE(image->get_views().default_view, VK_NULL_HANDLE);
    image.reset();

    // Refused before the driver, or by the allocation: the descriptor stays
    // the caller's and nothing was taken over.
    struct refusal_t {
      const char *what;
      std::uint64_t modifier;
      bool with_modifier;
      const char *failure;
      const char *message;
    } refusals[] = {
      {"no modifier record", 0, false, "", "[ERROR]: Trying to create DRM modifier image without explicit info.\n"},
      {"a tiled modifier", 0x0100000000000001ull, true, "", "[ERROR]: Image format is not supported for external memory type #200.\n"},
      {"import refused", 0, true, "vkAllocateMemory=-12", "[ERROR]: Failed to allocate image memory (type 0, size: "},
    };
    for (const auto &r : refusals) {
      SCOPED_TRACE(r.what);
      const int other = open_frame();
      ASSERT_GE(other, 0);
      ASSERT_TRUE(vk_test_layer::fail(r.failure));
      testing::internal::CaptureStderr();
      auto refused = import(other, r.modifier, r.with_modifier);
      const std::string err = testing::internal::GetCapturedStderr();
      vk_test_layer::fail("");
      EXPECT_FALSE(refused);
      EXPECT_EQ(err.rfind(r.message, 0), 0u) << err;
      EXPECT_TRUE(still_open(other));
      EXPECT_EQ(vk_test_layer::dma_buf()->imports, 1u);
      close(other);
    }
  }

  // The frame ring: coming back to a frame context waits once for what was
  // submitted in it (one queue used: one semaphore wait) and resets only the
  // command pools that handed out command buffers; calibration is sampled
  // again at every 64th advance.
  TEST_F(wavelet_layered_device, frame_ring_waits_resets_and_recalibrates) {
    WAVELET_REQUIRE_VULKAN();
    ASSERT_TRUE(open({}));
    ASSERT_TRUE(device->calibrated_timestamps_usable());
    const std::uint64_t waits = vk_test_layer::calls("vkWaitSemaphores");
    const std::uint64_t resets = vk_test_layer::calls("vkResetCommandPool");
    auto cmd = device->request_command_buffer(CommandBuffer::Type::AsyncCompute);
    device->submit(cmd);
    device->advance_frame_context();
    EXPECT_EQ(vk_test_layer::calls("vkWaitSemaphores"), waits);  // the other context is idle
    EXPECT_EQ(vk_test_layer::calls("vkResetCommandPool"), resets);
    device->advance_frame_context();
    EXPECT_EQ(vk_test_layer::calls("vkWaitSemaphores"), waits + 1);
    EXPECT_EQ(vk_test_layer::calls("vkResetCommandPool"), resets + 1);

    const std::uint64_t samples = device->get_calibration_samples();
    for (int advance = 3; advance <= 63; ++advance) {
      device->advance_frame_context();
    }
    EXPECT_EQ(device->get_calibration_samples(), samples);
    device->advance_frame_context();  // the 64th
    EXPECT_EQ(device->get_calibration_samples(), samples + 1);
    EXPECT_EQ(vk_test_layer::calls("vkResetCommandPool"), resets + 1);
  }

  // Timestamp queries are reset on the host where the device can, so no
  // command buffer records a reset; otherwise each query is reset just
  // before it is written (the validation layer checks every write).
  struct wavelet_layered_timestamps: wavelet_layered_device, testing::WithParamInterface<bool> {};

  TEST_P(wavelet_layered_timestamps, queries_are_reset_before_they_are_written) {
    WAVELET_REQUIRE_VULKAN();
    const bool host_reset = GetParam();
    ASSERT_TRUE(open({{"QUILLMERE_VK_LAYER_NO_HOST_RESET", host_reset ? "0" : "1"}}));
    const std::uint64_t host_resets = vk_test_layer::calls("vkResetQueryPool");
    for (int frame = 0; frame < 3; ++frame) {
      auto cmd = device->request_command_buffer(CommandBuffer::Type::AsyncCompute);
      auto start = device->write_timestamp(cmd->get_command_buffer(), VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT);
      auto end = device->write_timestamp(cmd->get_command_buffer(), VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT);
      ASSERT_TRUE(start && end);
      device->submit(cmd);
      device->advance_frame_context();
      device->advance_frame_context();
      EXPECT_TRUE(start->is_signalled() && end->is_signalled());
    }
    EXPECT_EQ(vk_test_layer::calls("vkCmdResetQueryPool"), host_reset ? 0u : 6u);
    if (host_reset) {
      EXPECT_GT(vk_test_layer::calls("vkResetQueryPool"), host_resets);
    } else {
      EXPECT_EQ(vk_test_layer::calls("vkResetQueryPool"), host_resets);
    }
  }

  INSTANTIATE_TEST_SUITE_P(host_reset, wavelet_layered_timestamps, testing::Bool());

  TEST_F(wavelet_layered_device, semaphore_signalled_and_never_waited_is_waited_by_the_next_submission) {
    WAVELET_REQUIRE_VULKAN();
    ASSERT_TRUE(open({}));
    const std::uint64_t semaphores_at_start = vk_test_layer::calls("vkCreateSemaphore");
    for (int round = 0; round < 3; ++round) {
      Semaphore signal = device->request_binary_semaphore();
      ASSERT_TRUE(signal);
      signal->set_pending_wait();
      device->submit_empty(QUEUE_INDEX_COMPUTE, nullptr, signal.get());
      EXPECT_TRUE(signal->is_signalled());
      signal.reset();  // nobody waits: the device must, before it signals it again

      auto cmd = device->request_command_buffer();
      Fence fence;
      device->submit(cmd, &fence);
      ASSERT_TRUE(fence);
      EXPECT_TRUE(fence->wait());
      fence.reset();
      device->advance_frame_context();
      device->advance_frame_context();
    }
    EXPECT_EQ(vk_test_layer::calls("vkCreateSemaphore") - semaphores_at_start, 1u);
  }

  TEST(wavelet_semaphore_fate, last_release_by_holder_state) {
    using Type = SemaphoreHolder::Type;
    const VkSemaphore some = reinterpret_cast<VkSemaphore>(std::uintptr_t(0x10));
    struct case_t {
      const char *what;
      VkSemaphore semaphore;
      Type type;
      bool owned, signalled, pending_wait;
      int external_handle;
      SemaphoreFate fate;
    } cases[] = {
      {"not owned", some, Type::Binary, false, true, true, -1, SemaphoreFate::Keep},
      {"already consumed", VK_NULL_HANDLE, Type::Binary, true, false, false, -1, SemaphoreFate::Keep},
      {"timeline", some, Type::Timeline, true, false, false, -1, SemaphoreFate::Destroy},
      {"unsignalled binary", some, Type::Binary, true, false, false, -1, SemaphoreFate::Recycle},
      {"unsignalled binary with an external handle", some, Type::Binary, true, false, false, 7, SemaphoreFate::Destroy},
      {"signalled, wait pending", some, Type::Binary, true, true, true, -1, SemaphoreFate::Consume},
      {"signalled, wait pending, external handle 0", some, Type::Binary, true, true, true, 0, SemaphoreFate::Destroy},
      {"signalled, no wait pending", some, Type::Binary, true, true, false, -1, SemaphoreFate::Destroy},
      {"external handle, not owned", some, Type::Binary, false, false, false, 7, SemaphoreFate::Keep},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      SemaphoreHolder h(nullptr, c.semaphore, 0, c.type, c.owned);
      h.set_external_handle(c.external_handle);
      if (c.signalled) {
        h.signal();
      }
      if (c.pending_wait) {
        h.set_pending_wait();
      }
      EXPECT_EQ(semaphore_fate(h), c.fate);
    }
  }

}  // namespace

namespace {

  // 32-bit format features in their 64-bit form: storage formats of the
  // listed kinds gain read and write without format as the device allows.
  TEST(wavelet_format_features, widened_for_listed_storage_formats) {
    constexpr VkFormatFeatureFlags2 read = VK_FORMAT_FEATURE_2_STORAGE_READ_WITHOUT_FORMAT_BIT;
    constexpr VkFormatFeatureFlags2 write = VK_FORMAT_FEATURE_2_STORAGE_WRITE_WITHOUT_FORMAT_BIT;
    constexpr VkFormatFeatureFlags storage = VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT, sampled = VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT;
    struct case_t {
      VkFormat format;
      VkFormatFeatureFlags features;
      bool read, write;
      VkFormatFeatureFlags2 want;
    } cases[] = {
      {VK_FORMAT_R16_SFLOAT, storage | sampled, true, true, storage | sampled | read | write},
      {VK_FORMAT_R8G8B8A8_UNORM, storage, true, false, storage | read},
      {VK_FORMAT_B10G11R11_UFLOAT_PACK32, storage, false, true, storage | write},
      {VK_FORMAT_R16_SFLOAT, sampled, true, true, sampled},  // no storage: nothing to widen
      {VK_FORMAT_B8G8R8A8_UNORM, storage, true, true, storage},  // not a listed format
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.format);
      EXPECT_EQ(Vulkan::widen_format_features(c.format, c.features, c.read, c.write), c.want);
    }
  }

  // A device without 64-bit format features answers from the 32-bit query,
  // widened; the caller's own chain is filled on either device.
  struct wavelet_layered_format: wavelet_layered_device, testing::WithParamInterface<bool> {};

  TEST_P(wavelet_layered_format, properties_in_their_64_bit_form) {
    WAVELET_REQUIRE_VULKAN();
    const bool narrow = GetParam();
    if (narrow) {
      ASSERT_TRUE(open({{"QUILLMERE_VK_LAYER_DEVICE_API", "1.2"}, {"QUILLMERE_VK_LAYER_HIDE", "VK_KHR_format_feature_flags2"}}));
    } else {
      ASSERT_TRUE(open({}));
    }
    EXPECT_EQ(device->get_device_features().supports_format_feature_flags2, !narrow);
    VkFormatProperties3 props = Vulkan::typed_struct<VkFormatProperties3>(VK_STRUCTURE_TYPE_FORMAT_PROPERTIES_3);
    device->get_format_properties(VK_FORMAT_R8G8B8A8_UNORM, props);
    EXPECT_TRUE(props.optimalTilingFeatures & VK_FORMAT_FEATURE_2_STORAGE_IMAGE_BIT);
    EXPECT_TRUE(props.optimalTilingFeatures & VK_FORMAT_FEATURE_2_SAMPLED_IMAGE_BIT);
    const auto &core = vk.context->get_enabled_core_features();
    EXPECT_EQ((props.optimalTilingFeatures & VK_FORMAT_FEATURE_2_STORAGE_READ_WITHOUT_FORMAT_BIT) != 0, core.shaderStorageImageReadWithoutFormat == VK_TRUE);
    EXPECT_EQ((props.optimalTilingFeatures & VK_FORMAT_FEATURE_2_STORAGE_WRITE_WITHOUT_FORMAT_BIT) != 0, core.shaderStorageImageWriteWithoutFormat == VK_TRUE);
  }

  INSTANTIATE_TEST_SUITE_P(devices, wavelet_layered_format, testing::Values(false, true),
                           [](const auto &info) { return std::string(info.param ? "without_64_bit_features" : "with_64_bit_features"); });

}  // namespace

namespace {

  // With masked fault reports enabled (post-mortem mode), every advance and
  // every wait-idle writes the driver's fault records to standard error;
  // without them nothing is written.
  struct wavelet_layered_masked_faults: wavelet_layered_device, testing::WithParamInterface<bool> {};

  TEST_P(wavelet_layered_masked_faults, reported_at_each_advance_and_wait_idle) {
    WAVELET_REQUIRE_VULKAN();
    const bool masked = GetParam();
    // The device-fault extension and record are newer than the validation
    // layer here (its "not supported" warning is 0x79de34d4).
    const auto restore = [](const char *name, const char *value) {
      const char *saved = std::getenv(name);
      std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
      setenv(name, value, 1);
      return [name, before] {
        if (before) {
          setenv(name, before->c_str(), 1);
        } else {
          unsetenv(name);
        }
      };
    };
    auto put_back_mode = restore("VANTILE_VULKAN_POST_MORTEM", "1");
    auto put_back_filter = restore(wavelet_test::validation_filter_variable, "VUID-VkDeviceCreateInfo-pNext-pNext,0x79de34d4");
    const bool opened = open({{"QUILLMERE_VK_LAYER_DIAGNOSTICS", masked ? "masked" : "1"}});
    put_back_mode();
    put_back_filter();
    ASSERT_TRUE(opened);
    const std::string record = "=== Fault ===\n  Desc: injected fault\n";
    testing::internal::CaptureStderr();
    device->advance_frame_context();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find(record) != std::string::npos, masked) << err;
    testing::internal::CaptureStderr();
    device->wait_idle();
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find(record) != std::string::npos, masked) << err;
  }

  INSTANTIATE_TEST_SUITE_P(modes, wavelet_layered_masked_faults, testing::Values(false, true),
                           [](const auto &info) { return std::string(info.param ? "masked" : "not_masked"); });

  // A semaphore signalled and never waited on is waited on when the frame
  // context ends, though nothing else is submitted.
  TEST_F(wavelet_layered_device, frame_end_waits_on_semaphores_signalled_and_never_waited_on) {
    WAVELET_REQUIRE_VULKAN();
    ASSERT_TRUE(open({}));
    auto holder = device->request_binary_semaphore();
    ASSERT_TRUE(holder);
    holder->set_pending_wait();
    device->submit_empty(QUEUE_INDEX_COMPUTE, nullptr, holder.get());
    ASSERT_TRUE(holder->is_signalled());
    holder.reset();  // to the consumed list
    const std::uint64_t submissions = vk_test_layer::calls("vkQueueSubmit2");
    device->advance_frame_context();
    EXPECT_EQ(vk_test_layer::calls("vkQueueSubmit2"), submissions + 1);
    // One wait of a binary semaphore at no stage: what a consumed semaphore
    // gets (the validation layer between renames the handles).
    const auto waits = vk_test_layer::last_waits();
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0].value, 0u);
    EXPECT_EQ(waits[0].stages, 0u);
  }

}  // namespace
