// Wayland connection, registry and output records: the listing against a
// headless sway, and against the stand-in compositor what sway cannot show
// (several mode events, unnamed outputs, missing or newer globals, a
// compositor that goes away).
#include <gtest/gtest.h>

#include <wayland-client.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/log_capture.h"
#include "platform/linux/capture/wayland.h"
#include "stand_in_compositor.h"
#include "support/environment.h"
#include "support/skip.h"
#include "sway_session.h"

namespace {

  std::string wl_joined(const std::vector<std::string> &lines) {
    std::string all;
    for (const auto &l : lines) {
      all += l + '\n';
    }
    return all;
  }

  bool wl_logged(test_support::log_capture_t &log, const std::string &needle) {
    return log.out().find(needle) != std::string::npos;
  }

  class sway_listing_test: public wayland_test::sway_test_t {};

  TEST_F(sway_listing_test, lists_the_headless_output_with_the_desktop_size) {
    test_support::log_capture_t log {0, "wlsway"};
    wl::env_width = 0;
    wl::env_height = 0;
    const auto names = wl::enumerate_displays();
    EXPECT_EQ(names, std::vector<std::string> {"HEADLESS-1"});
    EXPECT_EQ(wl::env_width.load(), 1280);
    EXPECT_EQ(wl::env_height.load(), 720);
    const auto out = log.out();
    const auto start = out.find("[wlgrab] -------- Start of Wayland monitor list --------");
    const auto monitor = out.find("[wlgrab] Monitor 0 is HEADLESS-1: ");
    const auto end = out.find("[wlgrab] --------- End of Wayland monitor list ---------");
    ASSERT_NE(start, std::string::npos) << out;
    ASSERT_NE(monitor, std::string::npos) << out;
    ASSERT_NE(end, std::string::npos) << out;
    EXPECT_LT(start, monitor);
    EXPECT_LT(monitor, end);
    EXPECT_TRUE(wl_logged(log, "[wayland] Found display [wayland-1]")) << out;
  }

  TEST_F(sway_listing_test, monitor_records_carry_names_and_geometry) {
    const auto outputs = wl::list_monitors();
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0].name, "HEADLESS-1");
    EXPECT_EQ(outputs[0].viewport.width, 1280);
    EXPECT_EQ(outputs[0].viewport.height, 720);
    EXPECT_EQ(outputs[0].viewport.logical_width, 1280);
    EXPECT_FALSE(outputs[0].description.empty());
  }

  TEST_F(sway_listing_test, a_failed_reconnect_empties_the_handle) {
    test_support::log_capture_t log {0, "wlreconnect"};
    wl::display_handle_t handle;
    ASSERT_EQ(wl::connect_display(handle), 0);
    ASSERT_TRUE(handle);
    EXPECT_EQ(wl::connect_display(handle, "quillmere-no-such-display"), -1);
    EXPECT_FALSE(handle);
    EXPECT_TRUE(wl_logged(log, "[wayland] Couldn't connect to Wayland display: quillmere-no-such-display")) << log.out();
  }

  TEST(wayland_connection, without_wayland_display_nothing_is_listed) {
    test_support::log_capture_t log {0, "wlnoenv"};
    test_support::environment_restore_t environment;
    environment.unset("WAYLAND_DISPLAY");
    wl::display_handle_t handle;
    EXPECT_EQ(wl::connect_display(handle), -1);
    EXPECT_TRUE(wl::enumerate_displays().empty());
    EXPECT_TRUE(wl_logged(log, "[wayland] Environment variable WAYLAND_DISPLAY has not been defined")) << log.out();
  }

  // The listing against one stand-in compositor.
  struct listing_t {
    std::vector<std::string> names;
    std::string log;
  };

  listing_t list_on(wayland_test::compositor_spec_t spec) {
    test_support::log_capture_t log {0, "wllist"};
    wayland_test::stand_in_compositor_t compositor {std::move(spec)};
    if (!compositor.start()) {
      ADD_FAILURE() << compositor.error();
      return {};
    }
    compositor.export_environment();
    listing_t result;
    result.names = wl::enumerate_displays();
    result.log = log.out();
    return result;
  }

  TEST(wayland_registry, output_records_follow_the_compositors_events) {
    wayland_test::compositor_spec_t spec;
    spec.outputs = {
      {.modes = {{640, 480}, {1920, 1080}, {800, 600}}, .name = "DP-1", .description = "first"},
      {.modes = {{1024, 768}}, .name = std::nullopt, .description = "unnamed", .x = 800, .y = 100},
    };
    const auto listing = list_on(spec);
    // The last mode event wins; an unnamed output is listed by its index.
    EXPECT_EQ(listing.names, (std::vector<std::string> {"DP-1", "1"})) << listing.log;
    EXPECT_NE(listing.log.find("[wayland] Resolution: 800x600"), std::string::npos);
    EXPECT_NE(listing.log.find("[wlgrab] Monitor 1 is : unnamed"), std::string::npos) << listing.log;
    // The desktop reaches the second output's mode at its logical position.
    EXPECT_EQ(wl::env_width.load(), 800 + 1024);
    EXPECT_EQ(wl::env_height.load(), 100 + 768);
  }

  TEST(wayland_registry, missing_managers_list_nothing) {
    struct case_t {
      std::uint32_t xdg_output_version;
      std::uint32_t screencopy_version;
      const char *warning;
    };
    for (const auto &c : {case_t {3, 0, "[wlgrab] Missing Wayland wire for wlr-export-dmabuf"},
                          case_t {0, 3, "[wlgrab] Missing Wayland wire for xdg_output"}}) {
      wayland_test::compositor_spec_t spec;
      spec.xdg_output_version = c.xdg_output_version;
      spec.screencopy_version = c.screencopy_version;
      const auto listing = list_on(spec);
      EXPECT_TRUE(listing.names.empty()) << c.warning;
      EXPECT_NE(listing.log.find(c.warning), std::string::npos) << listing.log;
      EXPECT_EQ(listing.log.find("Start of Wayland monitor list"), std::string::npos);
    }
  }

  TEST(wayland_registry, monitor_records_need_xdg_output_only) {
    for (const std::uint32_t xdg : {3u, 0u}) {
      test_support::log_capture_t log {0, "wlrecords"};
      wayland_test::compositor_spec_t spec;
      spec.screencopy_version = 0;
      spec.xdg_output_version = xdg;
      spec.outputs = {{.modes = {{1024, 768}}, .name = "DP-3", .description = "third", .x = 640, .y = 0}};
      wayland_test::stand_in_compositor_t compositor {std::move(spec)};
      ASSERT_TRUE(compositor.start()) << compositor.error();
      compositor.export_environment();
      const auto outputs = wl::list_monitors();
      if (xdg) {
        ASSERT_EQ(outputs.size(), 1u);
        EXPECT_EQ(outputs[0].name, "DP-3");
        EXPECT_EQ(outputs[0].description, "third");
        EXPECT_EQ(outputs[0].viewport.offset_x, 640);
        EXPECT_EQ(outputs[0].viewport.width, 1024);
      } else {
        EXPECT_TRUE(outputs.empty());
        EXPECT_TRUE(wl_logged(log, "Error: [wayland] Missing Wayland wire XDG_OUTPUT")) << log.out();
      }
    }
  }

  TEST(wayland_registry, newer_globals_are_bound_at_the_versions_we_speak) {
    test_support::log_capture_t log {0, "wlversions"};
    wayland_test::compositor_spec_t spec;
    spec.screencopy_version = 9;
    spec.linux_dmabuf_version = 9;
    spec.xdg_output_version = 9;
    wayland_test::stand_in_compositor_t compositor {spec};
    ASSERT_TRUE(compositor.start()) << compositor.error();
    compositor.export_environment();

    wl::display_handle_t display;
    ASSERT_EQ(wl::connect_display(display), 0);
    {
      wl::registry_state_t state;
      state.listen(display.get());
      ASSERT_GE(wl_display_roundtrip(display.get()), 0);
      ASSERT_GE(wl_display_roundtrip(display.get()), 0);  // the binds reach the compositor
      EXPECT_EQ(state.found, wl::registry_state_t::found_xdg_output | wl::registry_state_t::found_screencopy | wl::registry_state_t::found_linux_dmabuf |
                               wl::registry_state_t::found_shm);
      EXPECT_NE(state.shm, nullptr);
      ASSERT_EQ(state.monitors.size(), 1u);
    }
    EXPECT_EQ(compositor.bound_version("zwlr_screencopy_manager_v1"), 3u);
    EXPECT_EQ(compositor.bound_version("zxdg_output_manager_v1"), 3u);
    EXPECT_EQ(compositor.bound_version("zwp_linux_dmabuf_v1"), 4u);
    EXPECT_EQ(compositor.bound_version("wl_output"), 2u);
    // A listing on the same compositor works at those versions.
    EXPECT_EQ(wl::enumerate_displays(), std::vector<std::string> {"0"}) << wl_joined(log.lines());
  }

  TEST(wayland_registry, a_compositor_that_goes_away_lists_nothing) {
    test_support::log_capture_t log {0, "wlgone"};
    wayland_test::stand_in_compositor_t compositor {{}};
    ASSERT_TRUE(compositor.start()) << compositor.error();
    compositor.export_environment();
    compositor.stop();
    EXPECT_TRUE(wl::enumerate_displays().empty());
  }

}  // namespace
