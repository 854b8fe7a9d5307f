// gamescope capture against our stand-in compositor: the compositor
// connection (node, HDR10 profile, largest mode, bounded round trips), the
// capture bounds, the display name check and a whole SDR display over the
// private PipeWire daemon and our producer.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <wayland-client.h>

#include "foundation/log_capture.h"
#include "gamescope_compositor.h"
#include "pipewire_producer.h"
#include "platform/linux/capture/gamescope.h"
#include "support/environment.h"
#include "support/skip.h"

namespace {

  using namespace std::chrono_literals;

  TEST(gamescope_bounds, largest_size_of_the_output_aspect) {
    struct case_t {
      std::int32_t w, h, out_w, out_h;
      std::optional<std::pair<std::int32_t, std::int32_t>> bounds;
    };
    const case_t cases[] {
      {1920, 1080, 1280, 800, std::pair {1280, 800}},  // larger than the output
      {1280, 720, 2560, 1600, std::pair {1152, 720}},
      {2560, 1600, 2560, 1600, std::pair {2560, 1600}},
      {1279, 719, 1280, 720, std::pair {1280, 720}},  // 1279 wide: odd sizes round up to even
      {1920, 1080, 0, 0, std::nullopt},  // output size unknown
      {0, 0, 1280, 720, std::nullopt},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " on " + std::to_string(c.out_w) + "x" + std::to_string(c.out_h));
      EXPECT_EQ(gamescope::capture_bounds(c.w, c.h, c.out_w, c.out_h), c.bounds);
    }
  }

  TEST(gamescope_handlers, largest_current_mode_and_node) {
    gamescope::compositor_connection_t c;
    gamescope::compositor_connection_t::on_output_mode(&c, nullptr, 1, 1920, 1080, 60000);
    gamescope::compositor_connection_t::on_output_mode(&c, nullptr, 0, 3840, 2160, 60000);  // not current
    gamescope::compositor_connection_t::on_output_mode(&c, nullptr, 1, 2560, 1440, 60000);
    gamescope::compositor_connection_t::on_output_mode(&c, nullptr, 1, 1280, 720, 60000);  // smaller
    gamescope::compositor_connection_t::on_output_mode(&c, nullptr, 1, -5, 9000, 60000);
    EXPECT_EQ(c.largest_mode, (std::pair {2560, 1440}));

    gamescope::compositor_connection_t::on_stream_node(&c, nullptr, 0xffffffffu);
    EXPECT_EQ(c.stream_node, 0xffffffffu);
    EXPECT_FALSE(c.stream_node_valid);
    gamescope::compositor_connection_t::on_stream_node(&c, nullptr, 44);
    EXPECT_TRUE(c.stream_node_valid);
    EXPECT_FALSE(c.hdr10_profile_matches());
    gamescope::compositor_connection_t::on_hdr10_profile(&c, nullptr, 43, 1);
    EXPECT_FALSE(c.hdr10_profile_matches()) << "another node";
    gamescope::compositor_connection_t::on_hdr10_profile(&c, nullptr, 44, 2);
    EXPECT_FALSE(c.hdr10_profile_matches()) << "another profile";
    gamescope::compositor_connection_t::on_hdr10_profile(&c, nullptr, 44, 1);
    EXPECT_TRUE(c.hdr10_profile_matches());
  }

  // A compositor announcing `node` (none: no stream_node event).
  gamescope_test::compositor_spec_t announcing(std::optional<std::uint32_t> node, std::optional<std::pair<std::uint32_t, std::uint32_t>> profile = std::nullopt,
                                               std::vector<std::vector<gamescope_test::mode_t>> outputs = {{{1280, 720}}}) {
    gamescope_test::compositor_spec_t spec;
    spec.stream_node = node;
    spec.hdr10_profile = profile;
    spec.outputs = std::move(outputs);
    return spec;
  }

  TEST(gamescope_connection, what_the_compositor_announces) {
    struct case_t {
      const char *what;
      gamescope_test::compositor_spec_t spec;
      int result;
      const char *message;
    };
    const case_t cases[] {
      {"node advertised", announcing(31, std::pair {31u, 1u}, {{{1920, 1080}}, {{2560, 1440}}}), 0, nullptr},
      {"no node", announcing(std::nullopt), -1, "[gamescope] gamescope_pipewire v1 did not advertise a PipeWire node"},
      {"all-ones node", announcing(0xffffffffu), -1, "[gamescope] gamescope_pipewire v1 did not advertise a PipeWire node"},
      {"no gamescope_pipewire", announcing(31), -1, "[gamescope] gamescope_pipewire v1 did not advertise a PipeWire node"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      test_support::log_capture_t log {0, "gsconnect"};
      auto spec = c.spec;
      spec.pipewire_global = std::string {c.what} != "no gamescope_pipewire";
      gamescope_test::compositor_t compositor {spec};
      ASSERT_TRUE(compositor.start()) << compositor.error();
      compositor.export_environment();
      gamescope::compositor_connection_t connection;
      EXPECT_EQ(connection.connect(compositor.socket_name(), true), c.result);
      if (c.result == 0) {
        EXPECT_EQ(connection.stream_node, 31u);
        EXPECT_TRUE(connection.hdr10_profile_matches());
        EXPECT_EQ(connection.largest_mode, (std::pair {2560, 1440}));
        EXPECT_EQ(connection.outputs.size(), 2u);
      } else {
        EXPECT_TRUE(test_support::wait_logged(log, c.message));
      }
      connection.disconnect();
    }
  }

  TEST(gamescope_connection, quiet_and_missing_compositors) {
    test_support::log_capture_t log {0, "gsmissing"};
    gamescope::compositor_connection_t connection;
    EXPECT_EQ(connection.connect("gamescope-nowhere", false), -1);
    EXPECT_EQ(connection.connect("gamescope-nowhere", true), -1);
    EXPECT_TRUE(test_support::wait_logged(log, "[gamescope] Could not connect to Wayland display 'gamescope-nowhere'"));
  }

  TEST(gamescope_connection, an_unresponsive_compositor_times_out_after_1500_ms) {
    test_support::log_capture_t log {0, "gssilent"};
    gamescope_test::compositor_spec_t spec;
    spec.silent = true;
    gamescope_test::compositor_t compositor {spec};
    ASSERT_TRUE(compositor.start()) << compositor.error();
    compositor.export_environment();
    gamescope::compositor_connection_t connection;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(connection.connect(compositor.socket_name(), true), -1);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 1490ms);
    EXPECT_LT(took, 30s);
    EXPECT_TRUE(test_support::wait_logged(log, "[gamescope] Failed to enumerate the Wayland registry"));

    // The bounded round trip itself reports the timeout.
    wl_display *display = nullptr;
    {
      gamescope::compositor_connection_t raw;
      raw.connect(compositor.socket_name(), false);
      display = raw.display;
      ASSERT_NE(display, nullptr);
      errno = 0;
      EXPECT_EQ(wl::roundtrip_with_timeout(display, 200), -1);
      EXPECT_EQ(errno, ETIMEDOUT);
    }
  }

  class gamescope_display_test: public ::testing::Test {
  protected:
    static void SetUpTestSuite() { daemon_ = new pipewire_test::daemon_t; }

    static void TearDownTestSuite() {
      delete daemon_;
      daemon_ = nullptr;
    }

    void SetUp() override {
      QM_REQUIRE_PIPEWIRE_DAEMON(*daemon_);
    }

    static pipewire_test::daemon_t *daemon_;
  };

  pipewire_test::daemon_t *gamescope_display_test::daemon_ = nullptr;

  video::config_t gamescope_config(int w, int h, int dynamic_range = 0) {
    video::config_t c;
    c.width = w;
    c.height = h;
    c.framerate = 60;
    c.dynamic_range = dynamic_range;
    return c;
  }

  TEST_F(gamescope_display_test, sdr_capture_negotiates_the_bounds) {
    test_support::log_capture_t log {0, "gsdisplay"};
    // What stock gamescope does with 1280x720 on a 2560x1600 output.
    pipewire_test::producer_t producer {{1152, 720, 0}};
    gamescope_test::compositor_t compositor {announcing(producer.node_id(), std::nullopt, {{{2560, 1600}}})};
    ASSERT_TRUE(compositor.start()) << compositor.error();
    compositor.export_environment();
    auto display = gamescope::make_display(platf::mem_type_e::system, "gamescope", gamescope_config(1280, 720));
    ASSERT_NE(display, nullptr);
    EXPECT_EQ(display->width, 1152);
    EXPECT_EQ(display->height, 720);
    EXPECT_EQ(display->env_width, 1152);
    EXPECT_EQ(display->logical_height, 720);
    EXPECT_FALSE(display->is_hdr());
    EXPECT_TRUE(test_support::wait_logged(log, "[gamescope] Requesting compositor-side capture bounds 1280x720 without changing the physical output mode"));
    EXPECT_TRUE(test_support::wait_logged(log, "[pipewire] Using negotiated Resolution: 1152x720"));
    EXPECT_TRUE(test_support::wait_logged(log, "[gamescope] Using SDR capture"));
  }

  TEST_F(gamescope_display_test, refusals_before_any_stream) {
    gamescope_test::compositor_t compositor {announcing(77, std::pair {78u, 1u})};
    ASSERT_TRUE(compositor.start()) << compositor.error();
    compositor.export_environment();
    struct case_t {
      const char *what;
      platf::mem_type_e type;
      std::string name;
      int dynamic_range;
      const char *message;
    };
    const case_t cases[] {
      {"a suffixed name", platf::mem_type_e::system, "gamescope-2", 0, "[gamescope] Unknown display name 'gamescope-2'"},
      {"HDR without a matching profile", platf::mem_type_e::vaapi, "", 1, "[gamescope] HDR requires the version-matched Kestrabel capture extension; this compositor exposes SDR only."},
      {"HDR from system memory", platf::mem_type_e::system, "", 1, "[gamescope] HDR capture requires the VAAPI or Vulkan DMA-BUF path."},
      {"unknown memory type", platf::mem_type_e::unknown, "", 0, "[gamescope] Unsupported capture memory type"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      test_support::log_capture_t log {0, "gsrefuse"};
      EXPECT_EQ(gamescope::make_display(c.type, c.name, gamescope_config(1280, 720, c.dynamic_range)), nullptr);
      EXPECT_TRUE(test_support::wait_logged(log, c.message));
    }
    {
      test_support::log_capture_t log {0, "gsnoenv"};
      test_support::environment_restore_t environment;
      environment.unset("GAMESCOPE_WAYLAND_DISPLAY");
      environment.set("XDG_RUNTIME_DIR", "/nonexistent-runtime");
      EXPECT_EQ(gamescope::make_display(platf::mem_type_e::system, "", gamescope_config(1280, 720)), nullptr);
      EXPECT_TRUE(test_support::wait_logged(log, "[gamescope] GAMESCOPE_WAYLAND_DISPLAY was not found for the current session"));
    }
  }

}  // namespace
