// A wlroots desktop without a GPU for real: headless sway on its pixman
// renderer (its screen copy offers shared memory only) with two outputs side
// by side, each showing its own quadrant pattern as wallpaper; the host on
// its default capture choice streams the first output, and the second when
// it is named, and the tests' stream client decodes what the output shows.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <optional>

#include "desktop_fixture.h"
#include "platform_capture/sway_session.h"
#include "stream_host.h"
#include "support/skip.h"
#include "support/stream_client.h"

namespace {

  using namespace std::chrono_literals;

  constexpr const auto &left = wayland_test::left_pattern;
  constexpr const auto &right = wayland_test::right_pattern;

  // The mean difference per channel between a decoded picture and the
  // pattern at the picture's size.
  double mean_difference(const test_support::decoded_frame_t &picture, const wayland_test::quadrants_t &q) {
    double sum = 0;
    for (int y = 0; y < picture.height; ++y) {
      for (int x = 0; x < picture.width; ++x) {
        const auto want = wayland_test::quadrant_colour(q, x, y, picture.width, picture.height);
        const auto *got = &picture.rgb[(static_cast<std::size_t>(y) * picture.width + x) * 3];
        for (int c = 0; c < 3; ++c) {
          sum += std::abs(got[c] - want[c]);
        }
      }
    }
    return sum / (3.0 * picture.width * picture.height);
  }

  class wlroots_stream_e2e: public e2e::desktop_fixture_t {};

  TEST_F(wlroots_stream_e2e, sway_without_a_gpu_streams_each_output_through_shared_memory) {
    if (!wayland_test::sway_session_t::available()) {
      QM_SKIP_MISSING() << "sway is not installed (make deps)";
    }
    if (const auto why = pulse_.start(); !why.empty()) {
      if (why == "pulseaudio is not installed") {
        QM_SKIP_MISSING() << why << " (Debian package pulseaudio)";
      }
      FAIL() << why;
    }
    static const auto identity = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    wayland_test::sway_session_t sway;
    ASSERT_TRUE(sway.start_with_patterns()) << sway.error();
    const auto dir = sway.runtime_dir();
    // The host runs without capabilities: sway's folder and socket let it in.
    const auto socket = dir + "/" + wayland_test::sway_session_t::socket_name;
    ASSERT_EQ(chmod(dir.c_str(), 0711), 0);
    ASSERT_EQ(chmod(socket.c_str(), 0777), 0);

    struct case_t {
      const char *name;
      std::vector<std::string> settings;  // no capture= : the host's own choice
      const wayland_test::quadrants_t &pattern;
    };
    const case_t cases[] = {
      {"the first output by default", {}, left},
      {"the second output by name", {"output_name=HEADLESS-2"}, right},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      e2e::stream_host_options_t options;
      options.settings = c.settings;
      options.env["WAYLAND_DISPLAY"] = socket;
      for (const char *name : {"XDG_RUNTIME_DIR", "PULSE_CLIENTCONFIG"}) {
        if (const char *value = std::getenv(name)) {
          options.env[name] = value;
        }
      }
      // Wayland alone, as on a wlroots desktop.
      options.unset_env = {"DISPLAY"};
      e2e::stream_host_t host {"wlr-shm", options};
      ASSERT_TRUE(host.wait_serving()) << host.out() << host.err();
      ASSERT_NO_FATAL_FAILURE(e2e::pair_with_pin(host, identity, "WLRSHMSTREAM0001"));

      test_support::stream_client_t client {e2e::light_stream(host, identity, "WLRSHMSTREAM0001", "Desktop")};
      const e2e::last_picture_t last {client};
      ASSERT_TRUE(client.connect()) << client.error() << host.out();
      ASSERT_TRUE(client.wait_for([](const auto &s) { return s.frames_decoded >= 10; }, 30s)) << host.out();
      // The wallpaper may come a moment after the first frames.
      double difference = 1e9;
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (std::chrono::steady_clock::now() < deadline) {
        if (const auto picture = last.get()) {
          difference = mean_difference(*picture, c.pattern);
        }
        if (difference < 8.0) {
          break;
        }
        std::this_thread::sleep_for(100ms);
      }
      EXPECT_LT(difference, 8.0) << host.out();
      client.stop();
      const auto log = host.out();
      EXPECT_NE(log.find("Screencasting with Wayland's protocol"), std::string::npos) << log;
      EXPECT_NE(log.find("[wlgrab] Capturing through shared memory"), std::string::npos) << log;
      EXPECT_EQ(host.stop(), 0) << host.err();
    }
  }

}  // namespace
