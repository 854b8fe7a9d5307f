// KScreen apply, private output activation, the restore and the start-up
// clean-up against a real KWin. Virtual-0 plays the physical monitor;
// Virtual-1 and Virtual-2 are named in virtual_display_outputs, so they
// act as configured private outputs off the host's own device.
#include <gtest/gtest.h>

#include "foundation/log_capture.h"
#include "kwin_fixture.h"
#include "platform/linux/display/display_backend.h"
#include "platform/linux/display/kscreen_outputs.h"
#include "platform/linux/display/restore_policy.h"
#include "platform/linux/display/topology_restore.h"
#include "session/launch_session.h"

namespace {

  namespace lpd = platf::linux_private_display;
  using nlohmann::json;

  class private_output_on_kwin: public kwin_fixture::kwin_desktop {
  protected:
    void SetUp() override {
      kwin_desktop::SetUp();
      if (IsSkipped() || HasFatalFailure()) {
        return;
      }
      {
        std::unique_lock lk {config::config_lock};
        config::video.dd.virtual_display_outputs = {"Virtual-1", "Virtual-2"};
        config::video.virtual_display_mode = 1;
        config::video.virtual_display_layout = 0;
        config::video.dd.dd_virtual_display_scale = 100;
      }
      // The capture layer knows none of KWin's virtual outputs.
      lpd::set_capture_ready_source([] { return std::vector<std::string> {"Virtual-0", "Virtual-1", "Virtual-2"}; });
    }

    void TearDown() override {
      lpd::set_capture_ready_source(nullptr);
      kwin_desktop::TearDown();
    }

    // A client's launch reserved through the desktop backend.
    rtsp_stream::launch_session_t launch(const std::string &client) {
      rtsp_stream::launch_session_t s;
      s.unique_id = client;
      s.width = 1920;
      s.height = 1080;
      s.refresh_mhz = 60000;
      s.private_display_requested = true;
      const auto r = platf::linux_display::active_backend().prepare_for_stream(s, true, true);
      EXPECT_TRUE(r.message.empty()) << r.message;
      return s;
    }

    // "name enabled x,y priority" for every output, as KWin shows them.
    std::vector<std::string> shown() {
      std::vector<std::string> lines;
      for (const auto &o : outputs()) {
        const bool on = o.value("enabled", false);
        std::string line = o.value("name", "") + (on ? " on" : " off");
        if (on) {
          line += " " + std::to_string(o["pos"].value("x", -1)) + "," + std::to_string(o["pos"].value("y", -1)) + " p" +
                  std::to_string(o.value("priority", -1)) + " s" + std::to_string(o.value("scale", 0.0)).substr(0, 4);
        }
        lines.push_back(line);
      }
      return lines;
    }
  };

  TEST_F(private_output_on_kwin, apply_table) {
    struct case_t {
      const char *name;
      std::vector<std::string> args;
      bool ok;
      const char *log;  // expected in the log, or null
    };
    // KWin's own refusal texts: exit 2 for a setting the output lacks,
    // exit 9 for an unknown mode.
    const case_t cases[] {
      {"an empty list runs nothing", {}, true, nullptr},
      {"a setting KWin takes", {"output.Virtual-2.disable"}, true, nullptr},
      {"a setting the output cannot take", {"output.Virtual-1.hdr.enable"}, false,
       "Linux private display: KScreen apply failed: Unable to parse arguments: output.Virtual-1.hdr.enable"},
      {"an unknown mode", {"output.Virtual-1.mode.77"}, false, "Linux private display: KScreen apply failed: Output mode 77 not found."},
    };
    for (const auto &c : cases) {
      test_support::log_capture_t logs {0, "apply"};
      EXPECT_EQ(lpd::apply_kscreen(c.args, "apply"), c.ok) << c.name;
      if (c.log) {
        EXPECT_NE(logs.out().find(c.log), std::string::npos) << c.name << "\n" << logs.out();
      }
    }
    EXPECT_EQ(shown(), (std::vector<std::string> {"Virtual-0 on 0,0 p1 s1.00", "Virtual-1 on 1920,0 p2 s1.00", "Virtual-2 off"}));
  }

  TEST_F(private_output_on_kwin, activation_by_layout) {
    struct case_t {
      const char *name;
      int layout;
      int scale;
      std::vector<std::string> expected;
      const char *log;
    };
    const case_t cases[] {
      {"default: the others off, at 0,0 primary", 0, 100, {"Virtual-0 off", "Virtual-1 on 0,0 p1 s1.00", "Virtual-2 off"},
       "Linux private display: applied private output Virtual-1 at 100% scale."},
      {"extended: right of the monitor", 1, 100, {"Virtual-0 on 0,0 p1 s1.00", "Virtual-1 on 1920,0 p2 s1.00", "Virtual-2 off"}, nullptr},
      {"extended primary", 2, 100, {"Virtual-0 on 0,0 p2 s1.00", "Virtual-1 on 1920,0 p1 s1.00", "Virtual-2 off"}, nullptr},
      {"automatic scale", 1, -1, {"Virtual-0 on 0,0 p1 s1.00", "Virtual-1 on 1920,0 p2 s1.25", "Virtual-2 off"},
       "Linux private display: applied private output Virtual-1 at 125% scale."},
    };
    for (const auto &c : cases) {
      {
        std::unique_lock lk {config::config_lock};
        config::video.virtual_display_layout = c.layout;
        config::video.dd.dd_virtual_display_scale = c.scale;
      }
      auto s = launch("client-a");
      ASSERT_EQ(s.private_output_name, "Virtual-1") << c.name;
      test_support::log_capture_t logs {0, "activation"};
      EXPECT_TRUE(platf::linux_display::active_backend().apply_output_configuration(s)) << c.name << "\n" << logs.out();
      EXPECT_TRUE(s.output_verified) << c.name;
      EXPECT_EQ(shown(), c.expected) << c.name;
      if (c.log) {
        EXPECT_NE(logs.out().find(c.log), std::string::npos) << c.name << "\n" << logs.out();
      }
      // The restore brings KWin back to the desktop before the launch:
      // the monitor alone, the configured outputs off.
      EXPECT_TRUE(platf::linux_display::active_backend().revert_now()) << c.name;
      EXPECT_EQ(shown(), (std::vector<std::string> {"Virtual-0 on 0,0 p1 s1.00", "Virtual-1 off", "Virtual-2 off"})) << c.name;
      EXPECT_FALSE(lpd::reserved_output_for_client("client-a")) << c.name;
      // Back to the session's start for the next case. Once under a
      // sanitizer build's full load, Debian's kscreen-doctor printed that
      // the settings were applied and then did not exit within the limit;
      // the settings are the same each time, so a second run is the reset.
      const std::vector<std::string> reset {"output.Virtual-1.enable",   "output.Virtual-1.position.1920,0", "output.Virtual-1.priority.2",
                                            "output.Virtual-1.scale.1", "output.Virtual-2.enable",          "output.Virtual-2.position.3840,0",
                                            "output.Virtual-2.priority.3"};
      ASSERT_TRUE(lpd::apply_kscreen(reset, "reset") || lpd::apply_kscreen(reset, "reset")) << c.name << "\n" << logs.out();
      reset_manager();
    }
  }

  // The snapshot and the restore plan bring back a layout that was changed
  // behind the host's back, strictly and stably.
  TEST_F(private_output_on_kwin, a_changed_layout_is_restored_strictly) {
    const auto before = lpd::query_kscreen();
    ASSERT_TRUE(before);
    {
      auto &s = lpd::state();
      std::lock_guard lk {s.mutex};
      s.save_topology(*before);
    }
    ASSERT_TRUE(lpd::apply_kscreen({"output.Virtual-0.position.1920,0", "output.Virtual-0.priority.2", "output.Virtual-1.position.0,0",
                                    "output.Virtual-1.priority.1", "output.Virtual-1.scale.1.5"},
                                   "change"));
    EXPECT_TRUE(platf::linux_display::active_backend().revert_now());
    nlohmann::json saved;
    {
      auto &s = lpd::state();
      std::lock_guard lk {s.mutex};
      EXPECT_FALSE(s.saved_topology) << "a finished restore forgets its snapshot";
      saved = lpd::desktop_topology_snapshot(*before);
    }
    EXPECT_TRUE(lpd::wait_for_saved_layout(saved, true, true));
    EXPECT_EQ(shown(), (std::vector<std::string> {"Virtual-0 on 0,0 p1 s1.00", "Virtual-1 off", "Virtual-2 off"}));
  }

  TEST_F(private_output_on_kwin, start_up_clean_up_switches_off_a_configured_output_beside_the_monitor) {
    {
      std::unique_lock lk {config::config_lock};
      config::video.dd.virtual_display_outputs = {"Virtual-1"};
    }
    EXPECT_TRUE(platf::linux_display::active_backend().cleanup_private_outputs());
    const auto shown_now = shown();
    EXPECT_EQ(shown_now[1], "Virtual-1 off");
    EXPECT_EQ(shown_now[0].rfind("Virtual-0 on", 0), 0u);
  }

}  // namespace
