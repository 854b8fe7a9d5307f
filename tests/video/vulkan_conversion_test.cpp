// The Vulkan encode device's compute conversion on lavapipe: its planes
// against libswscale, the ring of three slots, the cursor, and the frame and
// queue locks on every way out.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "capture_fixture.h"
#include "picture_fixture.h"
#include "platform/linux/capture/vulkan_conversion.h"
#include "platform/linux/capture/vulkan_device.h"
#include "support/vk_test_layer/vk_test_layer.h"
#include "video_fixture.h"
#include "vulkan_frame_fixture.h"
#include "support/skip.h"

namespace {

  using vulkan_fixture::test_frame_t;

  class vulkan_conversion_test: public ::testing::Test {
  protected:
    void SetUp() override {
      if (const auto reason = gpu_.make(); !reason.empty()) {
        QM_SKIP_MISSING() << reason;
      }
    }

    // A conversion ready as set_frame leaves it, reading `picture`.
    std::unique_ptr<vk::conversion_t> make(const picture_fixture::picture_t &picture, bool p010, int *imports = nullptr) {
      auto conversion = std::make_unique<vk::conversion_t>(picture.width, picture.height, 0, 0);
      if (conversion->init(gpu_.handles, p010) != 0) {
        return nullptr;
      }
      conversion->apply_colorspace({video::colorspace_e::bt709, false, p010 ? 10 : 8});
      conversion->import = vulkan_fixture::upload_picture(picture.bytes.data(), picture.width, picture.height, picture.width * 4, imports);
      return conversion;
    }

    static std::unique_ptr<egl::img_descriptor_t> captured(int width, int height, std::uint64_t sequence = 1) {
      auto img = std::make_unique<egl::img_descriptor_t>();
      img->width = width;
      img->height = height;
      img->sequence = sequence;
      return img;
    }

    vulkan_fixture::lavapipe_t gpu_;
  };

  TEST_F(vulkan_conversion_test, nv12_and_p010_equal_libswscale) {
    struct case_t {
      const char *what;
      bool p010;
      AVPixelFormat format;
      bool bottom_up;
    };

    const case_t cases[] {
      {"nv12", false, AV_PIX_FMT_NV12, false},
      {"p010", true, AV_PIX_FMT_P010LE, false},
      {"nv12 of a frame stored bottom-up", false, AV_PIX_FMT_NV12, true},
    };
    const picture_fixture::picture_t picture {96, 64};
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      auto stored = picture;
      if (c.bottom_up) {
        const std::size_t row = std::size_t(picture.width) * 4;
        for (int y = 0; y < picture.height; ++y) {
          std::memcpy(stored.bytes.data() + row * std::size_t(y), picture.bytes.data() + row * std::size_t(picture.height - 1 - y), row);
        }
      }
      auto conversion = make(stored, c.p010);
      ASSERT_TRUE(conversion);
      test_frame_t frame {gpu_, picture.width, picture.height, c.p010};
      auto img = captured(picture.width, picture.height);
      img->y_invert = c.bottom_up;
      ASSERT_EQ(conversion->convert(frame, *img), 0);

      const auto y = frame.read_plane(0, conversion->compute_family());
      const auto uv = frame.read_plane(1, conversion->compute_family());
      auto expected = picture_fixture::swscale_planes(picture, c.format);
      if (!c.p010) {
        picture_fixture::expect_close(y.data(), picture.width, uv.data(), picture.width, expected, picture.width, picture.height);
        continue;
      }
      // P010 keeps ten bits in the top of each word; compare those.
      const auto word = [](const std::vector<std::uint8_t> &v, std::size_t i) {
        return int(std::uint16_t(v[2 * i] | (v[2 * i + 1] << 8)) >> 6);
      };
      const std::size_t luma = std::size_t(picture.width * picture.height);
      int worst_y = 0;
      int worst_uv = 0;
      for (std::size_t i = 0; i < luma; ++i) {
        worst_y = std::max(worst_y, std::abs(word(y, i) - word(expected, i)));
      }
      for (std::size_t i = 0; i < luma / 2; ++i) {
        worst_uv = std::max(worst_uv, std::abs(word(uv, i) - word(expected, luma + i)));
      }
      EXPECT_LE(worst_y, 4);  // one 8-bit step
      EXPECT_LE(worst_uv, 8);
    }
  }

  TEST_F(vulkan_conversion_test, the_ring_reuses_a_slot_only_after_its_fence) {
    const picture_fixture::picture_t picture {64, 32};
    int imports = 0;
    auto conversion = make(picture, false, &imports);
    ASSERT_TRUE(conversion);
    test_frame_t frame {gpu_, picture.width, picture.height, false};

    const std::size_t slots[] {0, 1, 2, 0};
    for (std::uint64_t n = 0; n < 4; ++n) {
      SCOPED_TRACE(n);
      EXPECT_EQ(conversion->ring_index(), slots[n]);
      auto img = captured(picture.width, picture.height, n + 1);
      ASSERT_EQ(conversion->convert(frame, *img), 0);
      EXPECT_TRUE(conversion->in_flight(slots[n]));
      EXPECT_EQ(frame.state.sem_value[0], n + 1);
      EXPECT_EQ(frame.state.sem_value[1], n + 1);
    }
    // The fourth waited for slot 0 alone: the other two are still counted in flight.
    EXPECT_TRUE(conversion->in_flight(1));
    EXPECT_TRUE(conversion->in_flight(2));
    EXPECT_EQ(imports, 4);
    EXPECT_EQ(frame.state.layout[0], VK_IMAGE_LAYOUT_GENERAL);
    EXPECT_EQ(frame.state.access[1], VkAccessFlags(VK_ACCESS_SHADER_WRITE_BIT));
    EXPECT_EQ(frame.state.queue_family[0], conversion->compute_family());
    EXPECT_EQ(frame.frame_locks, 0);
    EXPECT_EQ(frame.queue_locks, 0);
  }

  TEST_F(vulkan_conversion_test, an_image_without_a_capture_records_nothing) {
    const picture_fixture::picture_t picture {32, 32};
    int imports = 0;
    auto conversion = make(picture, false, &imports);
    ASSERT_TRUE(conversion);
    test_frame_t frame {gpu_, picture.width, picture.height, false};
    auto img = captured(picture.width, picture.height, 0);
    EXPECT_EQ(conversion->convert(frame, *img), 0);
    EXPECT_EQ(frame.get_buffer_calls, 1);
    EXPECT_EQ(imports, 0);
    EXPECT_EQ(frame.loads, 0);
    EXPECT_EQ(conversion->ring_index(), 0u);
  }

  TEST_F(vulkan_conversion_test, refusals_name_the_cause_and_leave_nothing_locked) {
    struct case_t {
      const char *line;
      std::size_t images;
      void (*arrange)(test_frame_t &);
    };

    const case_t cases[] {
      {"Error: Failed to get Vulkan frame", 2, [](test_frame_t &f) { f.get_buffer_result = -1; }},
      {"Error: FFmpeg Vulkan frame synchronization hooks are unavailable", 2, [](test_frame_t &f) { f.frame_hooks = false; }},
      {"Error: Unsupported FFmpeg Vulkan frame image layout", 3, [](test_frame_t &) {}},
      {"Error: FFmpeg Vulkan frame is missing timeline semaphores", 2, [](test_frame_t &f) { f.drop_semaphores = true; }},
      {"Error: FFmpeg Vulkan queue synchronization hooks are unavailable", 2, [](test_frame_t &f) { f.queue_hooks = false; }},
    };
    const picture_fixture::picture_t picture {32, 32};
    for (const auto &c : cases) {
      SCOPED_TRACE(c.line);
      auto conversion = make(picture, false);
      ASSERT_TRUE(conversion);
      test_frame_t frame {gpu_, picture.width, picture.height, false, c.images};
      c.arrange(frame);
      test_support::log_capture_t log {0, "vk-refuse"};
      auto img = captured(picture.width, picture.height);
      EXPECT_EQ(conversion->convert(frame, *img), -1);
      EXPECT_TRUE(video_test::contains_line(log.lines(), c.line));
      EXPECT_EQ(frame.frame_locks, 0);
      EXPECT_EQ(frame.queue_locks, 0);
      EXPECT_EQ(frame.state.sem_value[0], 0u);  // nothing handed to the encoder
    }
  }

  TEST_F(vulkan_conversion_test, the_cursor_is_uploaded_once_per_serial_and_scaled_to_the_output) {
    const picture_fixture::picture_t picture {128, 96};
    auto conversion = std::make_unique<vk::conversion_t>(128, 96, 0, 0);
    ASSERT_EQ(conversion->init(gpu_.handles, false), 0);
    conversion->import = vulkan_fixture::upload_picture(picture.bytes.data(), picture.width, picture.height, picture.width * 4);
    test_frame_t frame {gpu_, 64, 48, false};

    std::vector<std::uint8_t> bitmap(16 * 16 * 4, 0xff);
    auto img = captured(128, 96);
    EXPECT_EQ(conversion->convert(frame, *img), 0);
    EXPECT_EQ(conversion->push_constants().cursor_size[0], 0);  // no cursor pixels
    const auto placeholder = conversion->cursor_image();

    img->data = bitmap.data();
    img->src_w = 16;
    img->src_h = 16;
    img->x = 20;
    img->y = 10;
    img->width = 16;
    img->height = 16;
    img->serial = 7;
    img->sequence = 2;
    ASSERT_EQ(conversion->convert(frame, *img), 0);
    const auto first = conversion->cursor_image();
    EXPECT_NE(first, placeholder);
    const auto &push = conversion->push_constants();
    EXPECT_EQ(push.cursor_position[0], 10);
    EXPECT_EQ(push.cursor_position[1], 5);
    EXPECT_EQ(push.cursor_size[0], 8);
    EXPECT_EQ(push.cursor_size[1], 8);

    img->sequence = 3;
    ASSERT_EQ(conversion->convert(frame, *img), 0);
    EXPECT_EQ(conversion->cursor_image(), first);

    img->serial = 8;
    img->sequence = 4;
    ASSERT_EQ(conversion->convert(frame, *img), 0);
    EXPECT_NE(conversion->cursor_image(), first);
    // A new bitmap waited for every slot in flight.
    EXPECT_FALSE(conversion->in_flight(1));
    EXPECT_FALSE(conversion->in_flight(2));
  }

  TEST_F(vulkan_conversion_test, frames_that_cannot_be_imported_fail_the_conversion) {
    struct case_t {
      const char *what;
      bool memfd;
      const char *line;
    };

    // Lavapipe takes no DMA-BUF handle, so a real descriptor stops at the
    // memory-type query.
    const case_t cases[] {
      {"no descriptor", false, "Error: Invalid DMA-BUF descriptor"},
      {"a descriptor lavapipe cannot import", true, "Error: vkGetMemoryFdPropertiesKHR failed: "},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      vk::conversion_t conversion {32, 32, 0, 0};
      ASSERT_EQ(conversion.init(gpu_.handles, false), 0);
      test_frame_t frame {gpu_, 32, 32, false};
      auto img = captured(32, 32);
      img->sd.width = 32;
      img->sd.height = 32;
      img->sd.pitches[0] = 128;
      img->sd.fourcc = 0x34325258;  // XR24
      img->sd.modifier = 0x00ffffffffffffffULL;
      if (c.memfd) {
        img->sd.fds[0] = memfd_create("vk-frame", MFD_CLOEXEC);
        ASSERT_GE(img->sd.fds[0], 0);
        ASSERT_EQ(ftruncate(img->sd.fds[0], 128 * 32), 0);
      }
      test_support::log_capture_t log {0, "vk-import"};
      EXPECT_EQ(conversion.convert(frame, *img), -1);
      EXPECT_TRUE(video_test::contains_line(log.lines(), c.line));
      EXPECT_TRUE(video_test::contains_line(log.lines(), "Error: Failed to import DMA-BUF"));
      EXPECT_EQ(frame.frame_locks, 0);
    }
  }

  // FFmpeg's queue lock is held across the submit: a failed submit that kept
  // it would hang the encoder's next frame.
  TEST(vulkan_conversion, a_failed_submit_is_reported_and_leaves_queue_and_frame_unlocked) {
    // The tests' layer alone: the validation layer would count the refused
    // submit as made.
    vk_test_layer::scoped_t layer {{"VK_INSTANCE_LAYERS", vk_test_layer::layer_name}, {"QUILLMERE_VK_LAYER_FAIL", "vkQueueSubmit=-2"}};
    vulkan_fixture::lavapipe_t gpu;
    if (const auto reason = gpu.make(); !reason.empty()) {
      QM_SKIP_MISSING() << reason;
    }
    const picture_fixture::picture_t picture {32, 32};
    vk::conversion_t conversion {picture.width, picture.height, 0, 0};
    ASSERT_EQ(conversion.init(gpu.handles, false), 0);
    conversion.import = vulkan_fixture::upload_picture(picture.bytes.data(), picture.width, picture.height, picture.width * 4);
    test_frame_t frame {gpu, picture.width, picture.height, false};
    egl::img_descriptor_t img;
    img.width = picture.width;
    img.height = picture.height;
    img.sequence = 1;
    {
      test_support::log_capture_t log {0, "vk-submit"};
      EXPECT_EQ(conversion.convert(frame, img), -1);
      EXPECT_TRUE(video_test::contains_line(log.lines(), "Error: vkQueueSubmit failed: "));
    }
    ASSERT_EQ(vk_test_layer::calls("vkQueueSubmit"), 1u);
    EXPECT_EQ(frame.queue_locks, 0);
    EXPECT_EQ(frame.frame_locks, 0);
    EXPECT_EQ(frame.state.sem_value[0], 0u);  // nothing handed to the encoder
    EXPECT_FALSE(conversion.in_flight(0));

    ASSERT_TRUE(vk_test_layer::fail(""));
    img.sequence = 2;
    ASSERT_EQ(conversion.convert(frame, img), 0);
    EXPECT_EQ(vk_test_layer::calls("vkQueueSubmit"), 2u);
    EXPECT_EQ(frame.queue_locks, 0);
    EXPECT_EQ(frame.frame_locks, 0);
    EXPECT_EQ(frame.state.sem_value[0], 1u);
    EXPECT_EQ(frame.state.sem_value[1], 1u);
  }

  TEST(vulkan_conversion, one_workgroup_per_sixteen_by_sixteen_pixels) {
    EXPECT_EQ(vk::dispatch_size(1920, 1080), (std::array<std::uint32_t, 3> {120, 68, 1}));
    EXPECT_EQ(vk::dispatch_size(16, 17), (std::array<std::uint32_t, 3> {1, 2, 1}));
  }

}  // namespace
