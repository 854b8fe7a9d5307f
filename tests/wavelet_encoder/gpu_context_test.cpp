// The wavelet codec's GPU context and frame encode on lavapipe: the
// context's refusals, whole frames decoded by the CPU reader against the
// CPU conversion of the input, and the frame's own refusals, after which
// the next frame still encodes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "gpu_fixture.h"
#include "support/wavelet_decoder.h"
#include "video/wavelet_codec.h"
#include "video/wavelet_codec_framing.h"
#include "support/skip.h"
#include "support/self_child.h"
#include "foundation/log_capture.h"

namespace {

  namespace lg = sablewave::linux_gpu;
  namespace wd = wavelet_decoder;

  using wavelet_gpu_test::context_env_t;

  // BT.601, 8-bit, limited range.
  lg::encoder_config_t config(int w, int h, bool yuv444, const char *node) {
    auto c = sablewave::host::make_encoder_config({w, h, yuv444, 0, false, 8});
    c.render_node = node;
    return c;
  }

  TEST(wavelet_gpu_context, refusals) {
    if (const auto why = wavelet_test::missing_vulkan(); !why.empty()) {
      QM_SKIP_MISSING() << why;
    }
    const auto file = std::filesystem::temp_directory_path() / ("sablewave-not-a-node-" + std::to_string(getpid()));
    std::ofstream(file) << "x";
    struct case_t {
      const char *name;
      const char *disguise;
      int width, height;
      bool yuv444;
      std::string node;
      std::string error;
      std::string stderr_has;
    } cases[] = {
      {"odd 4:2:0", "capture", 1921, 1080, false, "/dev/null", "invalid output dimensions", ""},
      {"regular file", "capture", 128, 128, false, file.string(), "capture render device is not a DRM node: " + file.string(), ""},
      {"missing node", "capture", 128, 128, false, "/nonexistent/renderD200", "capture render device is not a DRM node: /nonexistent/renderD200", ""},
      {"bare lavapipe is a CPU", nullptr, 128, 128, false, "/dev/null", "no compatible Vulkan GPU for capture device", ""},
      {"no node, only a CPU", nullptr, 128, 128, false, "", "no compatible Vulkan GPU for capture device", ""},
      {"no clustered operations", "capture-no-clustered", 128, 128, false, "/dev/null", "GPU does not support the SableWave encoder",
       "[ERROR]: There are missing subgroup features. Device supports #bf, but requires #7f."},
      {"odd 4:4:4", "capture", 129, 97, true, "/dev/null", "", ""},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      context_env_t env(c.disguise);
      std::string error;
      testing::internal::CaptureStderr();
      auto core = lg::core_t::create(config(c.width, c.height, c.yuv444, c.node.c_str()), error);
      const auto err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(error, c.error);
      EXPECT_EQ(core != nullptr, c.error.empty());
      if (!c.stderr_has.empty()) {
        EXPECT_NE(err.find(c.stderr_has), std::string::npos) << err;
      }
      core.reset();
      EXPECT_EQ(env.messages(), "");
    }
    std::filesystem::remove(file);
  }

  using wavelet_gpu_test::picture;

  // A GPU that stops answering from the next frame's own wait on (every
  // wait times out, held for its timeout by the tests' layer).
  // Both frame contexts hold finished work first (one good frame after the
  // warm ones), so the next frame's advance waits exactly once before the
  // frame's own wait.
  std::string hang_from_the_frames_wait() {
    return "vkWaitSemaphores@" + std::to_string(vk_test_layer::calls("vkWaitSemaphores") + 2) + "=2,vkWaitForFences=2";
  }

  struct frame_fixture: testing::Test {
    std::unique_ptr<context_env_t> env;
    std::unique_ptr<lg::core_t> core;
    int width = 160, height = 96;
    bool yuv444 = false;

    void open() {
      if (const auto why = wavelet_test::missing_vulkan(); !why.empty()) {
        QM_SKIP_MISSING() << why;
      }
      env = std::make_unique<context_env_t>("capture");
      std::string error;
      core = lg::core_t::create(config(width, height, yuv444, "/dev/null"), error);
      ASSERT_TRUE(core) << error;
      // Lavapipe compiles each program at its first dispatch, inside the
      // first frame's 2 s fence wait: on a loaded machine that frame may
      // time out. One warm frame (a few tries) takes that out of the tests.
      auto px = picture(width, height, 4 * width);
      lg::frame_t warm;
      warm.pixels = px.data();
      warm.width = width;
      warm.height = height;
      warm.row_pitch = 4 * width;
      std::vector<std::uint8_t> bytes;
      std::vector<lg::packet_t> packets;
      bool warmed = false;
      for (int attempt = 0; attempt < 4 && !warmed; ++attempt) {
        warmed = core->encode_frame(warm, 1 << 20, 0xFFFFFFFFu, bytes, packets, error);
      }
      ASSERT_TRUE(warmed) << error;
    }

    void TearDown() override {
      core.reset();
      if (env) {
        EXPECT_EQ(env->messages(), "");
      }
      env.reset();
    }

    // Encodes and decodes one frame (one packet, no limit).
    std::optional<wd::frame_t> round_trip(const lg::frame_t &frame, std::uint64_t budget = 1u << 22) {
      std::vector<std::uint8_t> bytes;
      std::vector<lg::packet_t> packets;
      std::string error;
      if (!core->encode_frame(frame, budget, 0xFFFFFFFFu, bytes, packets, error)) {
        ADD_FAILURE() << error;
        return std::nullopt;
      }
      EXPECT_EQ(packets.size(), 1u);
      if (packets.size() != 1) {
        return std::nullopt;
      }
      auto decoded = wd::decode(bytes.data() + packets[0].offset, packets[0].size, false, error);
      EXPECT_TRUE(decoded) << error;
      return decoded;
    }

    void expect_close(const wd::frame_t &got, const std::array<wd::plane_t, 3> &want) {
      wavelet_gpu_test::expect_planes_close(got, want);
    }
  };

  struct conversion_case_t {
    const char *name;
    bool yuv444;
    bool flip;
    bool cursor;
    bool gamma;
  };

  class frame_conversion: public frame_fixture, public testing::WithParamInterface<conversion_case_t> {};

  // A memory frame comes back as the CPU converts it: BT.601 limited range,
  // chroma averaged over 2x2 for 4:2:0, rows flipped, a premultiplied cursor
  // blended in, and an identity gamma table changing nothing.
  TEST_P(frame_conversion, decodes_to_the_cpu_conversion) {
    const auto c = GetParam();
    yuv444 = c.yuv444;
    open();
    ASSERT_FALSE(HasFatalFailure());
    const int pitch = 4 * width + 64;
    auto px = picture(width, height, pitch);

    lg::frame_t frame;
    frame.pixels = px.data();
    frame.width = width;
    frame.height = height;
    frame.row_pitch = pitch;
    frame.flip = c.flip;
    // A 16 x 8 cursor at (20, 30): opaque left half, half-transparent right
    // half, premultiplied.
    std::vector<std::uint8_t> cursor(16 * 8 * 4);
    for (int y = 0; y < 8; ++y) {
      for (int x = 0; x < 16; ++x) {
        auto *p = &cursor[4 * (y * 16 + x)];
        const std::uint8_t a = x < 8 ? 255 : 128;
        p[0] = static_cast<std::uint8_t>(a * 1 / 4);
        p[1] = static_cast<std::uint8_t>(a * 3 / 4);
        p[2] = a;
        p[3] = a;
      }
    }
    if (c.cursor) {
      frame.cursor = cursor.data();
      frame.cursor_buffer_width = 16;
      frame.cursor_buffer_height = 8;
      frame.cursor_x = 20;
      frame.cursor_y = 30;
      frame.cursor_width = 16;
      frame.cursor_height = 8;
    }
    std::vector<egl::gamma_entry_t> ramp(256);
    for (int i = 0; i < 256; ++i) {
      const auto v = static_cast<std::uint16_t>(i * 257);
      ramp[i] = {v, v, v};
    }
    if (c.gamma) {
      frame.gamma = &ramp;
    }

    // What the GPU should see: rows flipped, cursor blended.
    std::vector<std::uint8_t> expected(static_cast<std::size_t>(4 * width) * height);
    for (int y = 0; y < height; ++y) {
      const int from = c.flip ? height - 1 - y : y;
      std::memcpy(&expected[static_cast<std::size_t>(4 * width) * y], &px[static_cast<std::size_t>(pitch) * from], 4 * width);
    }
    if (c.cursor) {
      for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 16; ++x) {
          const auto *s = &cursor[4 * (y * 16 + x)];
          auto *d = &expected[static_cast<std::size_t>(4 * width) * (30 + y) + 4 * (20 + x)];
          for (int k = 0; k < 3; ++k) {
            d[k] = static_cast<std::uint8_t>(std::lround(s[k] + d[k] * (1.0 - s[3] / 255.0)));
          }
        }
      }
    }
    const auto cfg = config(width, height, yuv444, "/dev/null");
    const auto want = wd::convert(expected.data(), width, height, 4 * width, cfg.colour, yuv444);

    const auto got = round_trip(frame);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->layout.width, width);
    EXPECT_EQ(got->layout.height, height);
    expect_close(*got, want);
  }

  INSTANTIATE_TEST_SUITE_P(frames, frame_conversion,
                           testing::Values(conversion_case_t {"plain 4:2:0", false, false, false, false}, conversion_case_t {"4:4:4", true, false, false, false},
                                           conversion_case_t {"flipped", false, true, false, false}, conversion_case_t {"cursor", true, false, true, false},
                                           conversion_case_t {"identity gamma", false, false, false, true}),
                           [](const auto &info) {
                             std::string n = info.param.name;
                             for (auto &ch : n) {
                               ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return n;
                           });

  // Refused frames fail before GPU work with their own text, and the next
  // frame still encodes; length-prefixed packets stay within 1024 bytes.
  TEST_F(frame_fixture, refused_frames_leave_the_context_usable) {
    width = 128;
    height = 128;
    open();
    ASSERT_FALSE(HasFatalFailure());
    auto px = picture(128, 128, 512);
    lg::frame_t good;
    good.pixels = px.data();
    good.width = 128;
    good.height = 128;
    good.row_pitch = 512;

    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    const int small = memfd_create("sablewave-small", MFD_CLOEXEC);
    const int large = memfd_create("sablewave-large", MFD_CLOEXEC);
    ASSERT_GE(small, 0);
    ASSERT_GE(large, 0);
    ASSERT_EQ(ftruncate(small, 4096), 0);
    ASSERT_EQ(ftruncate(large, 128 * 512), 0);
    const auto descriptor = [](int fd, std::uint32_t fourcc, std::uint64_t modifier) {
      egl::surface_descriptor_t d;
      d.width = 128;
      d.height = 128;
      d.fds[0] = fd;
      d.fourcc = fourcc;
      d.modifier = modifier;
      d.pitches[0] = 512;
      return d;
    };
    constexpr std::uint32_t xr24 = 0x34325258, nv12 = 0x3231564E;
    struct case_t {
      const char *name;
      egl::surface_descriptor_t dmabuf;
      bool use_dmabuf;
      int pitch;
      std::uint64_t budget;
      std::string error;
    } cases[] = {
      {"budget of 3", {}, false, 512, 3, "invalid frame dimensions or budget"},
      {"pitch of 500", {}, false, 500, 1 << 20, "no valid capture image"},
      {"pitch short of the width", {}, false, 508, 1 << 20, "no valid capture image"},
      {"producer never done", descriptor(pipe_fds[0], xr24, 0), true, 0, 1 << 20, "capture DMA-BUF producer fence did not signal"},
      {"two-plane format", descriptor(large, nv12, 0), true, 0, 1 << 20, "capture format or explicit DMA-BUF modifier unsupported"},
      {"invalid modifier", descriptor(large, xr24, 0x00FFFFFFFFFFFFFFull), true, 0, 1 << 20, "capture format or explicit DMA-BUF modifier unsupported"},
      {"plane past its buffer", descriptor(small, xr24, 0), true, 0, 1 << 20, "capture DMA-BUF plane exceeds its buffer"},
      {"no modifier import", descriptor(large, xr24, 0), true, 0, 1 << 20, "GPU cannot import capture modifier"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      lg::frame_t frame = good;
      frame.row_pitch = c.pitch;
      if (c.use_dmabuf) {
        frame.dmabuf = &c.dmabuf;
        frame.pixels = nullptr;
      }
      std::vector<std::uint8_t> bytes;
      std::vector<lg::packet_t> packets;
      std::string error;
      const auto start = std::chrono::steady_clock::now();
      EXPECT_FALSE(core->encode_frame(frame, c.budget, 0xFFFFFFFFu, bytes, packets, error));
      EXPECT_EQ(error, c.error);
      if (c.dmabuf.fds[0] == pipe_fds[0]) {
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
      }
      // The next frame encodes, here in length-prefixed packets.
      error.clear();
      ASSERT_TRUE(core->encode_frame(good, 1 << 20, 1024, bytes, packets, error)) << error;
      ASSERT_FALSE(packets.empty());
      EXPECT_EQ(packets[0].offset, 0u);
      for (std::size_t i = 0; i < packets.size(); ++i) {
        if (i + 1 < packets.size()) {
          EXPECT_EQ(packets[i].offset + packets[i].size, packets[i + 1].offset);
        }
      }
      std::vector<std::uint8_t> framed;
      sablewave::policy::frame_length_prefixed(packets, bytes.data(), framed);
      EXPECT_TRUE(wd::decode(framed.data(), framed.size(), true, error)) << error;
    }
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    close(small);
    close(large);
  }

  // A 128 x 128 context that encoded one good frame after the warm ones,
  // and a GPU that stops answering from the next frame's own wait on.
  struct hang_fixture: frame_fixture {
    std::vector<std::uint8_t> px = picture(128, 128, 512);
    lg::frame_t frame;
    std::vector<std::uint8_t> bytes;
    std::vector<lg::packet_t> packets;
    std::string error;

    void start_before_a_hang() {
      width = 128;
      height = 128;
      open();
      ASSERT_FALSE(HasFatalFailure());
      frame.pixels = px.data();
      frame.width = 128;
      frame.height = 128;
      frame.row_pitch = 512;
      ASSERT_TRUE(core->encode_frame(frame, 1 << 20, 0xFFFFFFFFu, bytes, packets, error)) << error;
      ASSERT_TRUE(vk_test_layer::fail(hang_from_the_frames_wait().c_str()));
    }
  };

  // A GPU that never finishes the frame within the wait (the layer answers
  // the waits with VK_TIMEOUT): the frame fails with its own text instead of
  // hanging the encoder, and once the GPU answers again the next frame
  // encodes and the context tears down.
  TEST_F(hang_fixture, a_frame_the_gpu_never_finishes_fails_and_the_next_encodes) {
    start_before_a_hang();
    ASSERT_FALSE(HasFatalFailure());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(core->encode_frame(frame, 1 << 20, 0xFFFFFFFFu, bytes, packets, error));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error, "GPU encode wait failed");
    // The frame's wait is 2 s, held for all of it.
    EXPECT_EQ(vk_test_layer::longest_wait(), 2'000'000'000u);
    EXPECT_GE(waited, std::chrono::milliseconds(1900));
    EXPECT_LT(waited, std::chrono::milliseconds(4000));
    vk_test_layer::fail("");
    error.clear();
    ASSERT_TRUE(core->encode_frame(frame, 1 << 20, 0xFFFFFFFFu, bytes, packets, error)) << error;
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_TRUE(wd::decode(bytes.data() + packets[0].offset, packets[0].size, false, error)) << error;
  }

  // A GPU that stays hung (every wait times out, the device is never
  // reported lost): tearing the context down waits at most 2 s, never
  // calls vkDeviceWaitIdle (which would block for good) and leaves the
  // device behind with a warning, until a later context finds its GPU
  // done. In a child: a device left behind is process-wide.
  TEST_F(hang_fixture, DISABLED_hung_gpu_teardown) {
    if (test_support::child_scenario().empty()) {
      QM_SKIP_CHILD_ONLY() << "run by wavelet_gpu_hang.teardown_is_bounded";
    }
    start_before_a_hang();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_FALSE(core->encode_frame(frame, 1 << 20, 0xFFFFFFFFu, bytes, packets, error));
    vk_test_layer::fail("vkWaitSemaphores=2,vkWaitForFences=2");  // still hung; the frame's wait is not counted below
    const auto idle_before = vk_test_layer::calls("vkDeviceWaitIdle");
    test_support::log_capture_t logs {0, "hung-teardown"};
    const auto start = std::chrono::steady_clock::now();
    core.reset();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::milliseconds(3500));
    EXPECT_GE(vk_test_layer::longest_wait(), 1'000'000'000u) << "the teardown waited for the GPU";
    EXPECT_LE(vk_test_layer::longest_wait(), 2'000'000'000u);
    EXPECT_EQ(vk_test_layer::calls("vkDeviceWaitIdle"), idle_before);
    const auto count = [&](const char *text) {
      const auto lines = logs.lines();
      return std::count_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_EQ(count("Warning: SableWave: the GPU did not finish its work within 2000 ms; its Vulkan device is released once it has"), 1);
    // Once the GPU answers again, the next context made releases it.
    vk_test_layer::fail("");
    std::string create_error;
    core = lg::core_t::create(config(width, height, yuv444, "/dev/null"), create_error);
    ASSERT_TRUE(core) << create_error;
    EXPECT_EQ(count("Info: SableWave: the Vulkan device left behind finished its work and is released"), 1);
  }

}  // namespace

TEST(wavelet_gpu_hang, teardown_is_bounded) {
  test_support::process_options_t options;
  options.timeout = std::chrono::seconds(60);
  QM_EXPECT_CHILD_PASSED(test_support::run_child_scenario("hang_fixture.DISABLED_hung_gpu_teardown", "hung", options));
}
