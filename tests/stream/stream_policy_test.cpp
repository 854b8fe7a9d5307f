// What the first application session asks of the application's stream
// policy: the colour mode, the Wayland HDR hand-off and its log lines, and
// the frame-generation request built from the launch's settings.
#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>

#include "config/records/config.h"
#include "foundation/log_capture.h"
#include "stream/session.h"

namespace {

  struct config_guard_t {
    config::video_t video;
    config::frame_limiter_t limiter;

    config_guard_t() {
      std::shared_lock lock {config::config_lock};
      video = config::video;
      limiter = config::frame_limiter;
    }

    ~config_guard_t() {
      std::unique_lock lock {config::config_lock};
      config::video = video;
      config::frame_limiter = limiter;
    }
  };

  void set_config(bool wayland_compatibility, int auto_framegen) {
    std::unique_lock lock {config::config_lock};
    config::video.dd.wayland_hdr_compatibility = wayland_compatibility;
    config::frame_limiter.frame_limiter_auto_virtual_framegen = auto_framegen;
  }

  TEST(stream_policy, colour_mode_and_wayland_hand_off) {
    config_guard_t guard;
    struct case_t {
      int dynamic_range;
      bool sdr_10bit;
      bool suppressed;
      bool compatibility;
      bool wayland;
      int color_mode;
      bool hand_off;
      const char *line;  // the debug line, empty for none
    };
    const case_t cases[] {
      {1, false, false, true, true, 2, true, ""},
      {1, false, false, false, true, 2, false, ""},
      {1, true, false, true, true, 1, false, "Wayland HDR compatibility skipped: 10-bit SDR preferred."},
      {1, false, true, true, true, 0, false, "Wayland HDR compatibility skipped: HDR disabled by the final session/display policy."},
      {0, false, false, true, true, 0, false, "Wayland HDR compatibility skipped: session resolved to SDR."},
      {1, false, false, true, false, 2, false, "Wayland HDR compatibility skipped: the active session is not Wayland."},
      {0, false, false, true, false, 0, false, "Wayland HDR compatibility skipped: the active session is not Wayland."},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(testing::Message() << "range " << c.dynamic_range << " 10-bit " << c.sdr_10bit << " suppressed " << c.suppressed
                                      << " compatibility " << c.compatibility << " wayland " << c.wayland);
      set_config(c.compatibility, 0);
      stream::session_t s;
      s.config.video.dynamic_range = c.dynamic_range;
      s.config.video.sdr_10bit = c.sdr_10bit;
      s.config.video.hdr_suppressed = c.suppressed;
      test_support::log_capture_t logs {0, "policy-log"};
      const auto out = stream::session::stream_policy_for(s, c.wayland);
      logs.stop();
      EXPECT_EQ(out.color_mode, c.color_mode);
      EXPECT_EQ(out.wayland_hdr, c.hand_off);
      const auto text = logs.out();
      if (*c.line) {
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
      } else {
        EXPECT_EQ(text.find("Wayland HDR compatibility"), std::string::npos) << text;
      }
    }
  }

  TEST(stream_policy, frame_generation_request) {
    config_guard_t guard;
    struct case_t {
      int auto_framegen;  // 0 smooth, 1 off, 2 fixed 2x, 3 fixed 1000 Hz
      bool vrr;
      bool lossless_framegen;
      const char *provider;
      std::optional<double> target_fps;
      std::optional<std::int32_t> rtss_limit;
      std::optional<std::int32_t> limit;
      bool auto_switch;
      std::int32_t multiplier;
      std::optional<std::uint32_t> target_millihz;
    };
    const case_t cases[] {
      {0, false, true, "Lossless-Scaling", 120.0, std::nullopt, 60, true, 4, 240000},
      {0, true, true, "lossless-scaling", 120.0, 50, 50, true, 1, 1000000},
      {1, false, true, "lossless-scaling", 0.8, std::nullopt, std::nullopt, false, 1, std::nullopt},
      {2, false, false, "lossless-scaling", 120.0, 50, std::nullopt, true, 2, 120000},
      {3, false, true, "nvidia-smooth-motion", 120.0, 50, std::nullopt, true, 1, 1000000},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(testing::Message() << "mode " << c.auto_framegen << " provider " << c.provider);
      set_config(false, c.auto_framegen);
      stream::session_t s;
      s.fps = 60;
      s.fps_millihz = 60000;
      s.virtual_screen = true;
      s.config.video.vrr_low_latency = c.vrr;
      s.config.frame_generation.flags = {false, false, false, c.lossless_framegen};
      s.config.frame_generation.provider = c.provider;
      s.config.frame_generation.lossless_target_fps = c.target_fps;
      s.config.frame_generation.lossless_rtss_limit = c.rtss_limit;
      const auto out = stream::session::stream_policy_for(s, false);
      EXPECT_EQ(out.policy.frame_rate, 60);
      EXPECT_EQ(out.policy.fallback_rate_millihz, 60000);
      EXPECT_EQ(out.policy.limit_override, c.limit);
      EXPECT_EQ(out.policy.auto_switch, c.auto_switch);
      EXPECT_EQ(out.policy.multiplier, c.multiplier);
      EXPECT_EQ(out.policy.target_millihz, c.target_millihz);
      EXPECT_TRUE(out.policy.frame_generation_requested) << "the application's virtual screen asks for it";
    }
  }

}  // namespace
