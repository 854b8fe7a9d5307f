// Images made by the device on lavapipe under the validation layer: memory
// choice, default views, contents with generated mips read back, and the
// refusals before the driver (an imported descriptor stays the caller's).
#include "wavelet/image.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/skip.h"
#include "vulkan_fixture.h"
#include "wavelet/device.h"

namespace {

  using namespace Vulkan;
  struct wavelet_image: wavelet_test::device_fixture {
    // The regions of an image in the transfer-source layout, copied into a
    // host buffer of size bytes and waited for; empty on failure.
    BufferHandle read_back(const Image &image, const std::vector<VkBufferImageCopy> &regions, VkDeviceSize size,
                           VkImageLayout layout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL) {
      auto readback = host_buffer(size);
      auto cmd = device->request_command_buffer(CommandBuffer::Type::Generic);
      if (!readback || !cmd) {
        return {};
      }
      vk.context->device_table().vkCmdCopyImageToBuffer(cmd->get_command_buffer(), image.get_image(), layout,
                                                        readback->get_buffer(), std::uint32_t(regions.size()), regions.data());
      cmd->memory_barrier(VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
      Fence fence;
      device->submit(cmd, &fence);
      if (!fence || !fence->wait()) {
        return {};
      }
      return readback;
    }
  };

  ImageCreateInfo rgba(std::uint32_t width, std::uint32_t height, VkImageUsageFlags usage) {
    ImageCreateInfo info;
    info.width = width;
    info.height = height;
    info.format = VK_FORMAT_R8G8B8A8_UNORM;
    info.usage = usage;
    info.initial_layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    return info;
  }

  TEST_F(wavelet_image, memory_views_and_levels) {
    // Levels 0 is the full chain.
    auto info = rgba(1920, 1080, VK_IMAGE_USAGE_SAMPLED_BIT);
    info.levels = 0;
    auto big = device->create_image(info);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->get_create_info().levels, 11u);
    // 8 MiB and more: dedicated memory, unless refused by the caller.
    EXPECT_EQ(big->get_allocation().owner, nullptr);
    EXPECT_NE(big->get_view(), VkImageView(VK_NULL_HANDLE));
    info.misc = IMAGE_MISC_FORCE_NO_DEDICATED_BIT;
    info.levels = 1;
    info.width = 1024;
    info.height = 1024;
    auto carved = device->create_image(info);
    ASSERT_TRUE(carved);
    EXPECT_NE(carved->get_allocation().owner, nullptr);

    // Transfer-only usage has no default view.
    auto plain_info = rgba(64, 64, VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    plain_info.initial_layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    auto plain = device->create_image(plain_info);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->get_view(), VkImageView(VK_NULL_HANDLE));

    // Mutable sRGB: the mutable flag and both views.
    auto srgb_info = rgba(64, 64, VK_IMAGE_USAGE_SAMPLED_BIT);
    srgb_info.format = VK_FORMAT_B8G8R8A8_UNORM;
    srgb_info.misc = IMAGE_MISC_MUTABLE_SRGB_BIT;
    auto srgb = device->create_image(srgb_info);
    ASSERT_TRUE(srgb);
    EXPECT_TRUE(srgb->get_create_info().flags & VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT);
    EXPECT_NE(srgb->get_views().srgb_view, VkImageView(VK_NULL_HANDLE));
    EXPECT_NE(srgb->get_views().unorm_view, VkImageView(VK_NULL_HANDLE));
    device->advance_frame_context();
  }

  TEST_F(wavelet_image, generated_mips_read_back_as_box_filtered_levels) {
    constexpr std::uint32_t size = 256;
    // A one-texel checkerboard: every 2×2 box averages to mid grey.
    std::vector<std::uint32_t> texels(size * size);
    for (std::uint32_t y = 0; y < size; ++y) {
      for (std::uint32_t x = 0; x < size; ++x) {
        texels[y * size + x] = ((x ^ y) & 1) ? 0xffffffffu : 0xff000000u;
      }
    }
    auto info = rgba(size, size, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    info.levels = 0;
    info.misc = IMAGE_MISC_GENERATE_MIPS_BIT;
    info.initial_layout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    ImageInitialData data {texels.data(), 0, 0};
    auto image = device->create_image(info, &data);
    ASSERT_TRUE(image);
    const std::uint32_t levels = image->get_create_info().levels;
    ASSERT_EQ(levels, 9u);

    // Every level into one host buffer.
    std::vector<VkBufferImageCopy> regions;
    VkDeviceSize offset = 0;
    for (std::uint32_t l = 0; l < levels; ++l) {
      const std::uint32_t w = std::max(1u, size >> l);
      VkBufferImageCopy r {};
      r.bufferOffset = offset;
      r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, l, 0, 1};
      r.imageExtent = {w, w, 1};
      regions.push_back(r);
      offset += VkDeviceSize(w) * w * 4;
    }
    auto readback = read_back(*image, regions, offset);
    ASSERT_TRUE(readback);

    const auto *bytes = readback->get_allocation().host_pointer();
    EXPECT_EQ(std::memcmp(bytes, texels.data(), size * size * 4), 0);
    for (std::uint32_t l = 1; l < levels; ++l) {
      const std::uint32_t w = std::max(1u, size >> l);
      const auto *level = bytes + regions[l].bufferOffset;
      for (std::uint32_t i = 0; i < w * w; ++i) {
        for (int c = 0; c < 3; ++c) {
          ASSERT_NEAR(int(level[i * 4 + c]), 128, 1) << "level " << l << " texel " << i;
        }
        ASSERT_EQ(level[i * 4 + 3], 255) << "level " << l << " texel " << i;
      }
    }
  }

  TEST_F(wavelet_image, levels_and_layers_travel_in_one_staging_buffer) {
    // 3 levels × 2 layers of 8×8, 4×4, 2×2; each subresource its own value.
    auto info = rgba(8, 8, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    info.levels = 3;
    info.layers = 2;
    info.initial_layout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    std::vector<std::vector<std::uint32_t>> texels;
    std::vector<ImageInitialData> data;
    for (std::uint32_t l = 0; l < 3; ++l) {
      for (std::uint32_t layer = 0; layer < 2; ++layer) {
        const std::uint32_t w = 8u >> l;
        texels.emplace_back(w * w, 0x01010101u * (l * 2 + layer + 1));
      }
    }
    for (auto &t : texels) {
      data.push_back({t.data(), 0, 0});
    }
    auto image = device->create_image(info, data.data());
    ASSERT_TRUE(image);

    std::vector<VkBufferImageCopy> regions;
    VkDeviceSize offset = 0;
    for (std::uint32_t l = 0; l < 3; ++l) {
      const std::uint32_t w = 8u >> l;
      VkBufferImageCopy r {};
      r.bufferOffset = offset;
      r.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, l, 0, 2};
      r.imageExtent = {w, w, 1};
      regions.push_back(r);
      offset += VkDeviceSize(w) * w * 4 * 2;
    }
    auto readback = read_back(*image, regions, offset);
    ASSERT_TRUE(readback);
    const auto *words = reinterpret_cast<const std::uint32_t *>(readback->get_allocation().host_pointer());
    std::size_t at = 0;
    for (const auto &t : texels) {
      for (std::uint32_t v : t) {
        ASSERT_EQ(words[at], v) << at;
        ++at;
      }
    }
  }

  TEST_F(wavelet_image, contents_without_buffer_or_host_bytes_are_refused) {
    InitialImageBuffer nothing;
    testing::internal::CaptureStderr();
    auto image = device->create_image_from_staging_buffer(rgba(16, 16, VK_IMAGE_USAGE_SAMPLED_BIT), &nothing);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ERROR]: Must specifiy either host scratch or buffer.\n");
    EXPECT_FALSE(image);
    device->advance_frame_context();
  }

  bool descriptor_open(int fd) {
    return fcntl(fd, F_GETFD) != -1;
  }

  TEST_F(wavelet_image, refused_imports_leave_the_descriptor_with_the_caller) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Lavapipe here has no external memory by descriptor: the modifier
    // check is reached only where it has.
    const std::string physical = device->get_device_features().supports_external
                                   ? "[ERROR]: Trying to create DRM modifier image without explicit info.\n"
                                   : "[ERROR]: External memory not supported.\n";
    struct case_t {
      const char *name;
      ImageDomain domain;
      std::string message;
    } cases[] = {
      {"DMA-BUF without a modifier", ImageDomain::Physical, physical},
      {"transient domain", ImageDomain::Transient, "[ERROR]: Must use physical image domain for external memory images.\n"},
      {"linear domain", ImageDomain::LinearHost, "[ERROR]: Cannot use non-undefined initial layout for external memory.\n"},
    };
    for (const auto &c : cases) {
      auto info = rgba(64, 64, VK_IMAGE_USAGE_SAMPLED_BIT);
      info.domain = c.domain;
      info.misc = IMAGE_MISC_EXTERNAL_MEMORY_BIT;
      info.external.handle = fds[0];
      info.external.memory_handle_type = VK_EXTERNAL_MEMORY_HANDLE_TYPE_DMA_BUF_BIT_EXT;
      testing::internal::CaptureStderr();
      auto image = device->create_image(info);
      EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message) << c.name;
      EXPECT_FALSE(image) << c.name;
      EXPECT_TRUE(descriptor_open(fds[0])) << c.name;
    }
    close(fds[0]);
    close(fds[1]);
  }

  TEST_F(wavelet_image, further_views_resolve_against_the_image) {
    auto info = rgba(64, 32, VK_IMAGE_USAGE_SAMPLED_BIT);
    info.levels = 5;
    info.layers = 6;
    info.flags = VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
    info.initial_layout = VK_IMAGE_LAYOUT_UNDEFINED;
    info.width = info.height = 64;
    auto image = device->create_image(info);
    ASSERT_TRUE(image);

    struct case_t {
      const char *what;
      std::uint32_t base_level, levels, base_layer, layers, misc;
    } cases[] = {
      // The validation layer checks each view against the image (a cube
      // view, for one, needs six layers of a cube-compatible image).
      {"everything: a cube", 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS, 0},
      {"forced array: a cube array", 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS, VIEW_MISC_FORCE_ARRAY_BIT},
      {"the rest from level 2, layer 1", 2, VK_REMAINING_MIP_LEVELS, 1, VK_REMAINING_ARRAY_LAYERS, 0},
      {"one layer", 1, 2, 3, 1, 0},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      ImageViewCreateInfo view_info;
      view_info.image = image.get();
      view_info.base_level = c.base_level;
      view_info.levels = c.levels;
      view_info.base_layer = c.base_layer;
      view_info.layers = c.layers;
      view_info.misc = c.misc;
      auto view = device->create_image_view(view_info);
      ASSERT_TRUE(view);
      EXPECT_NE(view->get_view(), VkImageView(VK_NULL_HANDLE));
      EXPECT_EQ(view->get_create_info().format, VK_FORMAT_R8G8B8A8_UNORM);  // 0: the image's
      EXPECT_EQ(&view->get_image(), image.get());
    }
    // Each view kept the image: only the test's reference is left.
    EXPECT_EQ(image->references(), 1u);

    // A view outlives the handle it was made from.
    ImageViewCreateInfo view_info;
    view_info.image = image.get();
    auto view = device->create_image_view(view_info);
    ASSERT_TRUE(view);
    image.reset();
    EXPECT_NE(view->get_image().get_image(), VkImage(VK_NULL_HANDLE));
  }

  TEST_F(wavelet_image, further_views_of_depth_stencil_and_transfer_only_images) {
    auto ds = rgba(16, 16, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT);
    ds.format = VK_FORMAT_D32_SFLOAT_S8_UINT;
    ds.initial_layout = VK_IMAGE_LAYOUT_UNDEFINED;
    auto depth = device->create_image(ds);
    ASSERT_TRUE(depth);
    ImageViewCreateInfo view_info;
    view_info.image = depth.get();
    auto view = device->create_image_view(view_info);
    ASSERT_TRUE(view);
    EXPECT_NE(view->get_views().depth_view, VkImageView(VK_NULL_HANDLE));
    EXPECT_NE(view->get_views().stencil_view, VkImageView(VK_NULL_HANDLE));

    auto transfer = rgba(16, 16, VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    transfer.initial_layout = VK_IMAGE_LAYOUT_UNDEFINED;
    auto plain = device->create_image(transfer);
    ASSERT_TRUE(plain);
    view_info.image = plain.get();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(device->create_image_view(view_info));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ERROR]: Cannot create image view unless certain usage flags are present.\n");
    view_info.image = nullptr;
    EXPECT_FALSE(device->create_image_view(view_info));
  }

  TEST_F(wavelet_image, memory_aliases_must_suit_the_image) {
    auto info = rgba(64, 64, VK_IMAGE_USAGE_SAMPLED_BIT);
    info.initial_layout = VK_IMAGE_LAYOUT_UNDEFINED;
    auto owner = device->create_image(info);
    ASSERT_TRUE(owner);
    const DeviceAllocation &memory = owner->get_allocation();

    DeviceAllocation misaligned = memory;
    misaligned.offset += 1;
    DeviceAllocation small = memory;
    small.size = 16;
    DeviceAllocation other_type = memory;
    other_type.memory_type = 31;  // no image allows it
    struct case_t {
      const char *what;
      const DeviceAllocation *alias;
      bool made;
    } cases[] = {
      {"the same memory", &memory, true},
      {"misaligned", &misaligned, false},
      {"too small", &small, false},
      {"a type the image does not allow", &other_type, false},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      const DeviceAllocation *aliases[] = {c.alias};
      auto aliased_info = info;
      aliased_info.memory_aliases = aliases;
      aliased_info.num_memory_aliases = 1;
      testing::internal::CaptureStderr();
      auto aliased = device->create_image(aliased_info);
      const auto err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(bool(aliased), c.made) << err;
      if (c.made) {
        EXPECT_EQ(err, "");
        // The memory stays the owner's: the aliased image frees none.
        EXPECT_EQ(aliased->get_allocation().memory, VkDeviceMemory(VK_NULL_HANDLE));
        EXPECT_NE(aliased->get_view(), VkImageView(VK_NULL_HANDLE));
      } else {
        EXPECT_EQ(err, "[ERROR]: Failed to allocate memory for image.\n");
      }
    }
  }

  TEST_F(wavelet_image, disjoint_two_plane_image_binds_each_plane_to_its_alias) {
    constexpr VkFormat nv12 = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
    VkFormatProperties props {};
    vk.context->instance_table().vkGetPhysicalDeviceFormatProperties(vk.gpu, nv12, &props);
    if (!(props.optimalTilingFeatures & VK_FORMAT_FEATURE_DISJOINT_BIT)) {
      QM_SKIP_MACHINE() << "the driver (lavapipe 22.3 here) has no disjoint two-plane images";
    }
    auto info = rgba(64, 64, VK_IMAGE_USAGE_SAMPLED_BIT);
    info.format = nv12;
    info.flags = VK_IMAGE_CREATE_DISJOINT_BIT;
    info.initial_layout = VK_IMAGE_LAYOUT_UNDEFINED;
    info.misc = IMAGE_MISC_NO_DEFAULT_VIEWS_BIT;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(device->create_image(info));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Must use memory aliases when creating a DISJOINT planar image."), std::string::npos);

    // Two planes, each in a buffer's memory of its own.
    BufferCreateInfo plane_info;
    plane_info.domain = BufferDomain::Device;
    plane_info.size = 64 * 64;
    plane_info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
    plane_info.allocation_requirements.alignment = 4096;
    auto luma = device->create_buffer(plane_info);
    auto chroma = device->create_buffer(plane_info);
    ASSERT_TRUE(luma && chroma);
    const DeviceAllocation *both[] = {&luma->get_allocation(), &chroma->get_allocation()};
    info.memory_aliases = both;
    info.num_memory_aliases = 1;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(device->create_image(info));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ERROR]: Failed to allocate memory for image.\n");
    info.num_memory_aliases = 2;
    EXPECT_TRUE(device->create_image(info));
  }

  // Host image copy, which neither lavapipe 22.3 nor the 1.3.239 validation
  // layer knows, stood in for above the validation layer: the feature is
  // switched on, the driver's answer says optimal access, the host-transfer
  // usage reaches the driver as transfer destination, and the two host calls are done by the
  // GPU (a barrier and a buffer copy, each waited for), so the contents can
  // be read back. What is checked: the calls the layer makes, that it
  // records nothing itself without mips, and the image's contents.
  struct host_copy_standin_t {
    static inline Device *device = nullptr;
    static inline PFN_vkCreateImage create_image = nullptr;
    static inline PFN_vkGetPhysicalDeviceImageFormatProperties2 image_format = nullptr;
    static inline std::vector<newer::HostImageLayoutTransitionInfo> transitions;
    static inline std::vector<newer::MemoryToImageCopy> copies;
    static inline VkImageLayout copy_layout = VK_IMAGE_LAYOUT_UNDEFINED;

    static VKAPI_ATTR VkResult VKAPI_CALL create(VkDevice d, const VkImageCreateInfo *info, const VkAllocationCallbacks *a, VkImage *out) {
      // The stand-in's copy is a transfer: host transfer becomes that below.
      VkImageCreateInfo down = *info;
      if (down.usage & IMAGE_USAGE_HOST_TRANSFER) {
        down.usage = (down.usage & ~IMAGE_USAGE_HOST_TRANSFER) | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
      }
      return create_image(d, &down, a, out);
    }
    static VKAPI_ATTR VkResult VKAPI_CALL query(VkPhysicalDevice gpu, const VkPhysicalDeviceImageFormatInfo2 *info, VkImageFormatProperties2 *out) {
      VkPhysicalDeviceImageFormatInfo2 down = *info;
      down.usage &= ~IMAGE_USAGE_HOST_TRANSFER;
      auto *performance = static_cast<newer::HostImageCopyDevicePerformanceQuery *>(out->pNext);
      out->pNext = nullptr;
      const VkResult r = image_format(gpu, &down, out);
      out->pNext = performance;
      if (performance && performance->sType == newer::stype_host_image_copy_device_performance_query) {
        performance->optimalDeviceAccess = VK_TRUE;
      }
      return r;
    }
    static bool run(const std::function<void(VkCommandBuffer)> &record) {
      auto cmd = device->request_command_buffer(CommandBuffer::Type::Generic);
      record(cmd->get_command_buffer());
      Fence fence;
      device->submit(cmd, &fence);
      return fence && fence->wait();
    }
    static VKAPI_ATTR VkResult VKAPI_CALL transition(VkDevice, std::uint32_t count, const newer::HostImageLayoutTransitionInfo *infos) {
      transitions.insert(transitions.end(), infos, infos + count);
      const bool ok = run([&](VkCommandBuffer cmd) {
        for (std::uint32_t k = 0; k < count; ++k) {
          VkImageMemoryBarrier2 b {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
          b.dstStageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
          b.dstAccessMask = VK_ACCESS_2_MEMORY_WRITE_BIT | VK_ACCESS_2_MEMORY_READ_BIT;
          b.oldLayout = infos[k].oldLayout;
          b.newLayout = infos[k].newLayout;
          b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
          b.image = infos[k].image;
          b.subresourceRange = infos[k].subresourceRange;
          VkDependencyInfo dep {VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
          dep.imageMemoryBarrierCount = 1;
          dep.pImageMemoryBarriers = &b;
          device->get_device_table().vkCmdPipelineBarrier2(cmd, &dep);
        }
      });
      return ok ? VK_SUCCESS : VK_ERROR_DEVICE_LOST;
    }
    // RGBA8 rows only: what the tests below copy.
    static VKAPI_ATTR VkResult VKAPI_CALL copy(VkDevice, const newer::CopyMemoryToImageInfo *info) {
      copy_layout = info->dstImageLayout;
      for (std::uint32_t k = 0; k < info->regionCount; ++k) {
        const auto &r = info->pRegions[k];
        copies.push_back(r);
        const std::uint32_t row = r.memoryRowLength ? r.memoryRowLength : r.imageExtent.width;
        const std::uint32_t rows = r.memoryImageHeight ? r.memoryImageHeight : r.imageExtent.height;
        BufferCreateInfo staging;
        staging.domain = BufferDomain::Host;
        staging.size = VkDeviceSize(row) * rows * 4;
        staging.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
        auto source = device->create_buffer(staging, r.pHostPointer);
        VkBufferImageCopy region {0, r.memoryRowLength, r.memoryImageHeight, r.imageSubresource, r.imageOffset, r.imageExtent};
        const bool ok = source && run([&](VkCommandBuffer cmd) {
          device->get_device_table().vkCmdCopyBufferToImage(cmd, source->get_buffer(), info->dstImage, info->dstImageLayout, 1, &region);
        });
        if (!ok) {
          return VK_ERROR_OUT_OF_DEVICE_MEMORY;
        }
      }
      return VK_SUCCESS;
    }
  };

  TEST_F(wavelet_image, host_image_copy_writes_contents_without_a_command_buffer_of_its_own) {
    auto &features = const_cast<DeviceFeatures &>(device->get_device_features());
    auto &instance = const_cast<InstanceTable &>(vk.context->instance_table());
    auto &table = wavelet_test::writable(*vk.context);
    ASSERT_EQ(device->get_gpu_properties().deviceType, VK_PHYSICAL_DEVICE_TYPE_CPU);
    host_copy_standin_t::transitions.clear();
    host_copy_standin_t::copies.clear();
    host_copy_standin_t::device = device.get();
    host_copy_standin_t::create_image = table.vkCreateImage;
    host_copy_standin_t::image_format = instance.vkGetPhysicalDeviceImageFormatProperties2;
    wavelet_test::table_patch_t feature(features.vk14.hostImageCopy, VkBool32(VK_TRUE));
    wavelet_test::table_patch_t create(table.vkCreateImage, &host_copy_standin_t::create);
    wavelet_test::table_patch_t query(instance.vkGetPhysicalDeviceImageFormatProperties2, &host_copy_standin_t::query);
    wavelet_test::table_patch_t transition(table.vkTransitionImageLayout, &host_copy_standin_t::transition);
    wavelet_test::table_patch_t copy(table.vkCopyMemoryToImage, &host_copy_standin_t::copy);

    // 32×32 of one value per texel; one level, no mips: nothing recorded by
    // the layer (the two submissions are the stand-in's own).
    constexpr std::uint32_t size = 32;
    std::vector<std::uint32_t> texels(size * size);
    for (std::uint32_t i = 0; i < texels.size(); ++i) {
      texels[i] = 0xff000000u | i;
    }
    const std::uint64_t submissions = device->stats().submissions;
    auto info = rgba(size, size, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT);
    ImageInitialData data {texels.data(), 0, 0};
    auto image = device->create_image(info, &data);
    ASSERT_TRUE(image);
    EXPECT_EQ(device->stats().submissions, submissions + 2);
    EXPECT_TRUE(image->get_create_info().usage & IMAGE_USAGE_HOST_TRANSFER);
    EXPECT_FALSE(image->get_create_info().usage & VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    ASSERT_EQ(host_copy_standin_t::transitions.size(), 1u);
    EXPECT_EQ(host_copy_standin_t::transitions[0].oldLayout, VK_IMAGE_LAYOUT_UNDEFINED);
    EXPECT_EQ(host_copy_standin_t::transitions[0].newLayout, VK_IMAGE_LAYOUT_GENERAL);
    EXPECT_EQ(host_copy_standin_t::transitions[0].subresourceRange.levelCount, 1u);
    ASSERT_EQ(host_copy_standin_t::copies.size(), 1u);
    EXPECT_EQ(host_copy_standin_t::copies[0].pHostPointer, texels.data());
    EXPECT_EQ(host_copy_standin_t::copy_layout, VK_IMAGE_LAYOUT_GENERAL);
    VkBufferImageCopy whole {};
    whole.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    whole.imageExtent = {size, size, 1};
    auto readback = read_back(*image, {whole}, texels.size() * 4, VK_IMAGE_LAYOUT_GENERAL);
    ASSERT_TRUE(readback);
    EXPECT_EQ(std::memcmp(readback->get_allocation().host_pointer(), texels.data(), texels.size() * 4), 0);
    image.reset();

    // With mips: level 0 written on the host in the general layout, the
    // chain blitted from it on a command buffer of the layer's.
    std::vector<std::uint32_t> checker(size * size);
    for (std::uint32_t y = 0; y < size; ++y) {
      for (std::uint32_t x = 0; x < size; ++x) {
        checker[y * size + x] = ((x ^ y) & 1) ? 0xffffffffu : 0xff000000u;
      }
    }
    info.levels = 0;
    info.misc = IMAGE_MISC_GENERATE_MIPS_BIT;
    ImageInitialData checker_data {checker.data(), 0, 0};
    auto mipped = device->create_image(info, &checker_data);
    ASSERT_TRUE(mipped);
    EXPECT_EQ(host_copy_standin_t::transitions.size(), 2u);
    const std::uint32_t levels = mipped->get_create_info().levels;
    ASSERT_EQ(levels, 6u);
    VkBufferImageCopy last {};
    last.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, levels - 1, 0, 1};
    last.imageExtent = {1, 1, 1};
    auto texel = read_back(*mipped, {last}, 4, VK_IMAGE_LAYOUT_GENERAL);
    ASSERT_TRUE(texel);
    const auto *bytes = texel->get_allocation().host_pointer();
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(int(bytes[c]), 128, 1) << c;
    }
  }

}  // namespace
