// Lavapipe disguised as the capture GPU (the tests' Vulkan layer, subgroups
// of 16 lanes) under the validation layer, for the wavelet encoder's GPU
// tests: a device, plane images with contents, one-shot submissions and
// read-backs of buffers and coefficient images.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "support/vk_test_layer/vk_test_layer.h"
#include "support/wavelet_decoder.h"
#include "wavelet/command_buffer.h"
#include "wavelet/device.h"
#include "wavelet/fence.h"
#include "wavelet/image.h"
#include "wavelet/vulkan_fixture.h"
#include "support/skip.h"

namespace wavelet_gpu_test {

  // Lavapipe's subgroup size follows its vector width, read when the driver
  // starts: 512 bits give the 16 lanes the encoder asks for.
  inline void use_wide_subgroups(test_support::environment_restore_t &environment) {
    environment.set("LP_NATIVE_VECTOR_WIDTH", "512");
  }

  // The environment of a context's own instance: lavapipe under the
  // validation layer and (with a disguise) the tests' layer with the given
  // further switches.
  struct context_env_t {
    test_support::environment_restore_t environment;
    std::filesystem::path log;
    std::unique_ptr<vk_test_layer::scoped_t> layer;

    explicit context_env_t(const char *disguise, std::initializer_list<std::pair<const char *, const char *>> switches = {}) {
      use_wide_subgroups(environment);
      log = wavelet_test::use_lavapipe_with_validation(environment);
      if (disguise) {
        std::vector<std::pair<const char *, const char *>> all {{"QUILLMERE_VK_LAYER_DISGUISE", disguise}};
        all.insert(all.end(), switches.begin(), switches.end());
        layer = std::make_unique<vk_test_layer::scoped_t>(all);
      }
    }
    ~context_env_t() {
      layer.reset();
      std::error_code ec;
      std::filesystem::remove_all(log.parent_path(), ec);
    }
    std::string messages() const {
      return wavelet_test::read_file(log);
    }
  };

  struct gpu_fixture: testing::Test {
    test_support::environment_restore_t environment;
    std::unique_ptr<vk_test_layer::scoped_t> layer;
    wavelet_test::lavapipe_t vk;
    std::unique_ptr<Vulkan::Device> device;

    void SetUp() override {
      if (const auto why = wavelet_test::missing_vulkan(); !why.empty()) {
        QM_SKIP_MISSING() << why;
      }
      use_wide_subgroups(environment);
      environment.unset("VANTILE_VULKAN_POST_MORTEM");
      layer = std::make_unique<vk_test_layer::scoped_t>(std::initializer_list<std::pair<const char *, const char *>> {{"QUILLMERE_VK_LAYER_DISGUISE", "capture"}});
      ASSERT_TRUE(vk.open_device());
      device = std::make_unique<Vulkan::Device>();
      ASSERT_TRUE(device->init_from_context(vk.context.get(), {false, true}));
    }

    void TearDown() override {
      device.reset();
      if (vk.context) {
        vk.context->destroy();
        EXPECT_EQ(vk.validation_messages(), "");
      }
      layer.reset();
    }

    // Records with `record`, submits with a fence and waits for it.
    void run(const std::function<void(Vulkan::CommandBuffer &)> &record) {
      auto cmd = device->request_command_buffer();
      ASSERT_TRUE(cmd);
      record(*cmd);
      Vulkan::Fence fence;
      device->submit(cmd, &fence);
      ASSERT_TRUE(fence);
      ASSERT_TRUE(fence->wait());
      device->next_frame_context();
    }

    Vulkan::BufferHandle host_buffer(VkDeviceSize size) {
      Vulkan::BufferCreateInfo info;
      info.domain = Vulkan::BufferDomain::CachedHost;
      info.size = size;
      info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
      return device->create_buffer(info);
    }

    template<typename T>
    std::vector<T> read(const Vulkan::Buffer &buffer) {
      const VkDeviceSize size = buffer.get_create_info().size;
      auto host = host_buffer(size);
      run([&](Vulkan::CommandBuffer &cmd) {
        cmd.copy_whole_buffer(*host, buffer);
        cmd.memory_barrier(VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
      });
      std::vector<T> out(size / sizeof(T));
      std::memcpy(out.data(), host->get_allocation().host_pointer(), out.size() * sizeof(T));
      return out;
    }

    // Device-local buffer with the given words.
    Vulkan::BufferHandle device_buffer(const std::vector<std::uint32_t> &words, VkDeviceSize size = 0) {
      Vulkan::BufferCreateInfo info;
      info.domain = Vulkan::BufferDomain::Device;
      info.size = size ? size : words.size() * 4;
      info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
      auto buffer = device->create_buffer(info);
      write(*buffer, words);
      return buffer;
    }

    void write(const Vulkan::Buffer &buffer, const std::vector<std::uint32_t> &words) {
      auto host = host_buffer(buffer.get_create_info().size);
      std::memset(host->get_allocation().host_pointer(), 0, buffer.get_create_info().size);
      std::memcpy(host->get_allocation().host_pointer(), words.data(), std::min<std::size_t>(words.size() * 4, buffer.get_create_info().size));
      run([&](Vulkan::CommandBuffer &cmd) {
        cmd.copy_whole_buffer(buffer, *host);
        cmd.memory_barrier(VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                           VK_ACCESS_2_SHADER_STORAGE_READ_BIT);
      });
    }

    // A sampled and storage R16_UNORM plane in the general layout.
    Vulkan::ImageHandle plane_image(const wavelet_decoder::plane_t &plane) {
      std::vector<std::uint16_t> texels(plane.samples.size());
      for (std::size_t i = 0; i < texels.size(); ++i) {
        texels[i] = static_cast<std::uint16_t>(std::lround(std::clamp(plane.samples[i], 0.0f, 1.0f) * 65535.0f));
      }
      Vulkan::ImageCreateInfo info;
      info.width = static_cast<std::uint32_t>(plane.width);
      info.height = static_cast<std::uint32_t>(plane.height);
      info.format = VK_FORMAT_R16_UNORM;
      info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT;
      info.initial_layout = VK_IMAGE_LAYOUT_GENERAL;
      info.layout_type = Vulkan::ImageLayoutType::General;
      const Vulkan::ImageInitialData data {texels.data(), 0, 0};
      return device->create_image(info, &data);
    }

    // Layer `layer` of mip `level` of a 32- or 16-bit float image.
    std::vector<float> read_layer(const Vulkan::Image &image, std::uint32_t level, std::uint32_t layer) {
      const auto &info = image.get_create_info();
      const std::uint32_t w = std::max(1u, info.width >> level), h = std::max(1u, info.height >> level);
      const bool wide = info.format == VK_FORMAT_R32_SFLOAT;
      const VkDeviceSize texel = wide ? 4 : 2;
      auto host = host_buffer(VkDeviceSize {w} * h * texel);
      run([&](Vulkan::CommandBuffer &cmd) {
        cmd.memory_barrier(VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, VK_PIPELINE_STAGE_2_COPY_BIT,
                           VK_ACCESS_2_TRANSFER_READ_BIT);
        VkBufferImageCopy region {};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, layer, 1};
        region.imageExtent = {w, h, 1};
        device->get_device_table().vkCmdCopyImageToBuffer(cmd.get_command_buffer(), image.get_image(), VK_IMAGE_LAYOUT_GENERAL, host->get_buffer(), 1,
                                                          &region);
        cmd.memory_barrier(VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
      });
      std::vector<float> out(std::size_t {w} * h);
      const auto *bytes = host->get_allocation().host_pointer();
      for (std::size_t i = 0; i < out.size(); ++i) {
        if (wide) {
          std::memcpy(&out[i], bytes + 4 * i, 4);
        } else {
          std::uint16_t half;
          std::memcpy(&half, bytes + 2 * i, 2);
          out[i] = half_to_float(half);
        }
      }
      return out;
    }

    static float half_to_float(std::uint16_t h) {
      const int exponent = (h >> 10) & 0x1F, mantissa = h & 0x3FF;
      float v = exponent == 0 ? std::ldexp(static_cast<float>(mantissa), -24) : std::ldexp(static_cast<float>(mantissa | 0x400), exponent - 25);
      if (exponent == 31) {
        v = INFINITY;
      }
      return (h & 0x8000) ? -v : v;
    }
  };

  // Smooth content with some texture and edges, in 0..1.
  inline wavelet_decoder::plane_t test_plane(int w, int h, unsigned seed) {
    std::mt19937 rng {seed};
    std::uniform_real_distribution<float> noise(-0.04f, 0.04f);
    wavelet_decoder::plane_t p(w, h);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        float v = 0.5f + 0.3f * std::sin(0.07f * x + 0.002f * seed) * std::cos(0.05f * y) + noise(rng);
        if ((x / 24 + y / 17) % 5 == 0) {
          v = 0.9f;
        }
        p.at(x, y) = std::clamp(std::round(v * 65535.0f) / 65535.0f, 0.0f, 1.0f);
      }
    }
    return p;
  }

  // B, G, R, X pixels of a test picture (rows of `pitch` bytes).
  inline std::vector<std::uint8_t> picture(int w, int h, int pitch) {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(pitch) * h, 0x55);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        auto *p = &px[static_cast<std::size_t>(y) * pitch + 4 * x];
        p[0] = static_cast<std::uint8_t>(40 + (x * 3 + y) % 180);
        p[1] = static_cast<std::uint8_t>(((x / 16 + y / 16) % 2) ? 200 : 30);
        p[2] = static_cast<std::uint8_t>(16 + (y * 2) % 220);
        p[3] = 0;
      }
    }
    return px;
  }

  // Every decoded plane within the bound of the frame's steps (16-bit
  // coefficients add a quarter).
  inline void expect_planes_close(const wavelet_decoder::frame_t &got, const std::array<wavelet_decoder::plane_t, 3> &want) {
    const auto bounds = wavelet_decoder::error_bounds(got.layout, got.max_step);
    for (int c = 0; c < 3; ++c) {
      double worst = 0;
      for (int y = 0; y < want[c].height; ++y) {
        for (int x = 0; x < want[c].width; ++x) {
          worst = std::max(worst, static_cast<double>(std::abs(got.planes[c].at(x, y) - want[c].at(x, y))));
        }
      }
      EXPECT_LE(worst, 1.25 * bounds[c] + 1e-3) << "component " << c;
    }
  }

}  // namespace wavelet_gpu_test
