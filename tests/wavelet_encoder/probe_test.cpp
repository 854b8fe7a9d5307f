// The host's wavelet-codec probe on lavapipe disguised as the capture GPU,
// each case in a child process: lavapipe reads its vector width (and so its
// subgroup size) once per process.
#include <gtest/gtest.h>

#include <shared_mutex>

#include "config/records/config.h"
#include "foundation/log_capture.h"
#include "gpu_fixture.h"
#include "support/self_child.h"
#include "video/wavelet_codec.h"
#include "video/wavelet_probe.h"
#include "support/skip.h"

namespace {

  namespace lg = sablewave::linux_gpu;

  bool has_line(const std::vector<std::string> &lines, const std::string &start) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string &l) { return l.rfind(start, 0) == 0; });
  }

  // The probe's own frame (128 x 128 4:2:0, mid-grey) on a new context, a
  // few tries: lavapipe compiles each program inside the first frame's
  // 2 s wait.
  bool encode_probe_frame(std::vector<std::uint8_t> &bytes, std::vector<lg::packet_t> &packets, std::string &error) {
    auto config = sablewave::host::make_encoder_config({128, 128, false, 1, false, 8});
    config.render_node = "/dev/null";
    auto core = lg::core_t::create(config, error);
    if (!core) {
      return false;
    }
    std::vector<std::uint8_t> pixels(65536, 128);
    lg::frame_t frame;
    frame.pixels = pixels.data();
    frame.width = 128;
    frame.height = 128;
    frame.row_pitch = 512;
    for (int attempt = 0; attempt < 4; ++attempt) {
      if (core->encode_frame(frame, 65536, 0xFFFFFFFFu, bytes, packets, error)) {
        return true;
      }
    }
    return false;
  }

  // "wide": lavapipe as the capture GPU with subgroups of 16 lanes, the
  // probe passes; "narrow": the same at lavapipe's own 8; "bare": lavapipe
  // as it is, a CPU device.
  TEST(wavelet_probe, DISABLED_in_a_child) {
    const auto scenario = test_support::child_scenario();
    ASSERT_TRUE(scenario == "wide" || scenario == "narrow" || scenario == "bare") << scenario;
    test_support::environment_restore_t environment;
    if (scenario == "narrow") {
      environment.unset("LP_NATIVE_VECTOR_WIDTH");
    } else {
      wavelet_gpu_test::use_wide_subgroups(environment);
    }
    const auto validation_log = wavelet_test::use_lavapipe_with_validation(environment);
    std::unique_ptr<vk_test_layer::scoped_t> layer;
    if (scenario != "bare") {
      layer = std::make_unique<vk_test_layer::scoped_t>(std::initializer_list<std::pair<const char *, const char *>> {{"QUILLMERE_VK_LAYER_DISGUISE", "capture"}});
    }
    {
      std::unique_lock lk {config::config_lock};
      config::video.adapter_name = "/dev/null";
    }

    bool ok = false;
    std::vector<std::string> lines;
    {
      test_support::log_capture_t log {0, "wavelet-probe"};
      testing::internal::CaptureStderr();
      ok = video::probe_wavelet_codec();
      const auto err = testing::internal::GetCapturedStderr();
      lines = log.lines();
      if (scenario == "wide") {
        EXPECT_NE(err.find("Using texel buffers instead of SSBO."), std::string::npos) << err;
      }
    }
    if (scenario == "wide") {
      EXPECT_TRUE(ok);
      EXPECT_TRUE(has_line(lines, "Info: Found SableWave encoder [Vulkan] (probe took ")) << testing::PrintToString(lines);

      // The probe's own frame: its header names the picture's size.
      std::string error;
      std::vector<std::uint8_t> bytes;
      std::vector<lg::packet_t> packets;
      ASSERT_TRUE(encode_probe_frame(bytes, packets, error)) << error;
      ASSERT_FALSE(packets.empty());
      ASSERT_GE(packets[0].size, 4u);
      const auto *p = bytes.data() + packets[0].offset;
      const std::uint32_t first = std::uint32_t {p[0]} | std::uint32_t {p[1]} << 8 | std::uint32_t {p[2]} << 16 | std::uint32_t {p[3]} << 24;
      EXPECT_EQ(first & 0x8FFFFFFFu, 0x801FC07Fu) << std::hex << first;
    } else {
      EXPECT_FALSE(ok);
      const std::string why = scenario == "narrow" ? "GPU does not support the SableWave encoder" : "no compatible Vulkan GPU for capture device";
      EXPECT_TRUE(has_line(lines, "Info: SableWave is unavailable: " + why)) << testing::PrintToString(lines);
    }
    EXPECT_EQ(wavelet_test::read_file(validation_log), "");
    std::error_code ec;
    std::filesystem::remove_all(validation_log.parent_path(), ec);
  }

  TEST(wavelet_probe, passes_only_on_the_capture_gpu_with_subgroups_of_sixteen) {
    if (const auto why = wavelet_test::missing_vulkan(); !why.empty()) {
      QM_SKIP_MISSING() << why;
    }
    {
      // Lavapipe compiles each program at its first dispatch, inside the
      // probe frame's 2 s wait; a loaded machine with a cold shader cache
      // can overrun it. A warm frame here (a few tries) fills the cache the
      // children share.
      test_support::environment_restore_t environment;
      wavelet_gpu_test::use_wide_subgroups(environment);
      const auto validation_log = wavelet_test::use_lavapipe_with_validation(environment);
      vk_test_layer::scoped_t layer {{"QUILLMERE_VK_LAYER_DISGUISE", "capture"}};
      std::string error;
      std::vector<std::uint8_t> bytes;
      std::vector<lg::packet_t> packets;
      ASSERT_TRUE(encode_probe_frame(bytes, packets, error)) << error;
      EXPECT_EQ(wavelet_test::read_file(validation_log), "");
      std::error_code ec;
      std::filesystem::remove_all(validation_log.parent_path(), ec);
    }
    for (const char *scenario : {"wide", "narrow", "bare"}) {
      SCOPED_TRACE(scenario);
      test_support::process_options_t options;
      options.timeout = std::chrono::seconds {120};
      // Even warm, a probe frame on a heavily loaded machine can outlast its
      // 2 s wait on lavapipe: that one answer is tried again, a few times.
      auto result = test_support::run_child_scenario("wavelet_probe.DISABLED_in_a_child", scenario, options);
      for (int retry = 0; retry < 3 && !test_support::child_passed(result) &&
                          result.out.find("SableWave is unavailable: GPU encode wait failed") != std::string::npos;
           ++retry) {
        result = test_support::run_child_scenario("wavelet_probe.DISABLED_in_a_child", scenario, options);
      }
      QM_EXPECT_CHILD_PASSED(result);
    }
  }

}  // namespace
