// The Vulkan encode device on lavapipe: the GPU it makes FFmpeg's device on
// (lavapipe has no DRM node, so an exact match cannot resolve), its frames
// and codec options, and the captured formats it samples.
#include <gtest/gtest.h>

#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>

#include "capture_fixture.h"
#include "config/records/config.h"
#include "platform/linux/capture/vulkan_device.h"
#include "video_fixture.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_vulkan.h>
#include "support/skip.h"
}

#include "support/environment.h"

namespace {

  constexpr const char *lavapipe_icd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

  class vulkan_device_test: public ::testing::Test {
  protected:
    void SetUp() override {
      if (!std::filesystem::exists(lavapipe_icd)) {
        QM_SKIP_MISSING() << "lavapipe (mesa-vulkan-drivers) is not installed";
      }
      environment_.set("VK_ICD_FILENAMES", lavapipe_icd);
      // The loader unloads the driver with the last device, and what
      // lavapipe keeps in its globals for the life of the process then reads
      // as leaked from an unknown module at the leak check. Kept loaded, it
      // stays reachable.
      static void *const keep_driver = dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
      (void) keep_driver;
      dir_ = test_support::make_temp_dir("vk-device");
      regular_file_ = dir_ / "not-a-device";
      std::ofstream {regular_file_} << "x";
    }

    void TearDown() override {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }

    // Runs the initialiser stored in the device's data, as the session does.
    static int init(platf::avcodec_encode_device_t &device, AVBufferRef **out) {
      auto fn = reinterpret_cast<platf::avcodec_encode_device_t::make_hwdevice_fn>(device.data);
      return fn(&device, out);
    }

    std::filesystem::path dir_;
    std::filesystem::path regular_file_;
    test_support::environment_restore_t environment_;
  };

  TEST_F(vulkan_device_test, an_explicit_path_that_cannot_be_resolved_is_an_error) {
    auto device = vk::make_avcodec_encode_device(1920, 1080, 0, 0, regular_file_.string());
    test_support::log_capture_t log {0, "vk-explicit"};
    AVBufferRef *ctx = nullptr;
    EXPECT_EQ(init(*device, &ctx), -1);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_TRUE(video_test::contains_line(log.lines(), "Error: Could not resolve exact Vulkan capture device " + regular_file_.string()));
  }

  TEST_F(vulkan_device_test, without_an_explicit_path_the_default_device_serves) {
    struct case_t {
      const char *what;
      std::string adapter;
    };

    const case_t cases[] {
      {"a configured node that is no device", regular_file_.string()},
      {"a device string", "0"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      std::string saved;
      {
        std::unique_lock lk {config::config_lock};
        saved = config::video.adapter_name;
        config::video.adapter_name = c.adapter;
      }
      auto device = vk::make_avcodec_encode_device(640, 360, 0, 0);
      AVBufferRef *ctx = nullptr;
      EXPECT_EQ(init(*device, &ctx), 0);
      ASSERT_NE(ctx, nullptr);
      auto *hw = reinterpret_cast<AVHWDeviceContext *>(ctx->data);
      EXPECT_EQ(hw->type, AV_HWDEVICE_TYPE_VULKAN);
      av_buffer_unref(&ctx);
      std::unique_lock lk {config::config_lock};
      config::video.adapter_name = saved;
    }
  }

  TEST_F(vulkan_device_test, a_node_without_a_vulkan_device_resolves_to_none) {
    // Lavapipe reports no DRM node, so no device node matches it.
    if (!std::filesystem::exists("/dev/null")) {
      QM_SKIP_MACHINE() << "no /dev/null";
    }
    EXPECT_FALSE(vk::resolve_vulkan_device("/dev/null"));
    EXPECT_FALSE(vk::resolve_vulkan_device(regular_file_.string()));
    EXPECT_FALSE(vk::resolve_vulkan_device((dir_ / "missing").string()));
  }

  TEST_F(vulkan_device_test, frames_are_prepared_for_sampling_storage_and_encoding) {
    auto device = vk::make_avcodec_encode_device(640, 360, 0, 0);
    AVBufferRef *ctx = nullptr;
    ASSERT_EQ(init(*device, &ctx), 0);
    AVBufferRef *frames = av_hwframe_ctx_alloc(ctx);
    ASSERT_NE(frames, nullptr);
    device->prepare_hw_frames(frames);
    auto *f = reinterpret_cast<AVHWFramesContext *>(frames->data);
    auto *vk_frames = static_cast<AVVulkanFramesContext *>(f->hwctx);
    EXPECT_EQ(f->initial_pool_size, 4);
    EXPECT_EQ(vk_frames->tiling, VK_IMAGE_TILING_OPTIMAL);
    EXPECT_EQ(unsigned(vk_frames->usage), unsigned(VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT | 0x00004000));
    av_buffer_unref(&frames);
    av_buffer_unref(&ctx);
  }

  TEST(vulkan_device, variable_bit_rate_drops_the_minimum_rate) {
    struct case_t {
      int mode;
      std::int64_t min_rate;
    };

    const case_t cases[] {{4, 0}, {2, 8'000'000}, {1, 8'000'000}};
    for (const auto &c : cases) {
      SCOPED_TRACE(c.mode);
      int saved;
      {
        std::unique_lock lk {config::config_lock};
        saved = config::video.vk_rc_mode;
        config::video.vk_rc_mode = c.mode;
      }
      auto device = vk::make_avcodec_encode_device(640, 360, 0, 0);
      AVCodecContext *ctx = avcodec_alloc_context3(nullptr);
      ctx->rc_min_rate = 8'000'000;
      AVDictionary *options = nullptr;
      device->prepare_codec_options(ctx, &options);
      EXPECT_EQ(ctx->rc_min_rate, c.min_rate);
      EXPECT_EQ(options, nullptr);
      avcodec_free_context(&ctx);
      std::unique_lock lk {config::config_lock};
      config::video.vk_rc_mode = saved;
    }
  }

  TEST(vulkan_device, captured_formats_map_to_what_the_shader_samples) {
    constexpr auto code = [](const char (&s)[5]) {
      return std::uint32_t(s[0]) | (std::uint32_t(s[1]) << 8) | (std::uint32_t(s[2]) << 16) | (std::uint32_t(s[3]) << 24);
    };
    struct case_t {
      std::uint32_t fourcc;
      VkFormat format;
      bool swapped;  // red and blue exchanged
    };

    const case_t cases[] {
      {code("XR24"), VK_FORMAT_B8G8R8A8_UNORM, false},
      {code("AB24"), VK_FORMAT_R8G8B8A8_UNORM, false},
      {code("XR30"), VK_FORMAT_A2R10G10B10_UNORM_PACK32, false},
      {code("AB30"), VK_FORMAT_A2B10G10R10_UNORM_PACK32, false},
      {code("AB48"), VK_FORMAT_R16G16B16A16_UNORM, false},
      {code("AR48"), VK_FORMAT_R16G16B16A16_UNORM, true},
      {code("XR4H"), VK_FORMAT_R16G16B16A16_SFLOAT, true},
      {code("XB4H"), VK_FORMAT_R16G16B16A16_SFLOAT, false},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.fourcc);
      const auto f = vk::source_format(c.fourcc);
      EXPECT_EQ(f.format, c.format);
      EXPECT_EQ(f.components.r, c.swapped ? VK_COMPONENT_SWIZZLE_B : VK_COMPONENT_SWIZZLE_IDENTITY);
      EXPECT_EQ(f.components.b, c.swapped ? VK_COMPONENT_SWIZZLE_R : VK_COMPONENT_SWIZZLE_IDENTITY);
    }

    test_support::log_capture_t log {0, "vk-fourcc"};
    EXPECT_EQ(vk::source_format(code("NV12")).format, VK_FORMAT_B8G8R8A8_UNORM);
    EXPECT_TRUE(video_test::contains_line(log.lines(), "Warning: Unknown DRM fourcc 0x3231564e, assuming B8G8R8A8"));
  }

}  // namespace
