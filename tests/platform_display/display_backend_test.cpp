// The desktop backend on a host without KScreen or private connectors, and
// the display-power lease outside machine-host mode.
#include "platform/linux/display/display_backend.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "config/records/config.h"
#include "foundation/log_capture.h"
#include "platform/linux/capture_backends.h"
#include "platform/linux/display/device_json.h"
#include "platform/linux/display/display_power.h"
#include "platform/linux/display/private_display.h"
#include "platform/linux/display/stream_stop.h"
#include "platform/linux/display/topology_restore.h"
#include "private_display_fixture.h"
#include "session/launch_session.h"

namespace {

  namespace lpd = platf::linux_private_display;

  class desktop_backend: public testing::Test {
  protected:
    void SetUp() override {
      ::unsetenv("QUILLMERE_MACHINE_HOST");
      std::unique_lock lk {config::config_lock};
      saved_ = config::video;
      // A name no card exposes, so the set is not empty while nothing is
      // connectable.
      config::video.dd.virtual_display_outputs = {"Quillmere-Test-None"};
      config::video.virtual_display_mode = 1;
    }

    void TearDown() override {
      std::unique_lock lk {config::config_lock};
      config::video = saved_;
    }

    config::video_t saved_;
  };

  TEST_F(desktop_backend, needed_private_display_without_a_connector_fails_with_its_message) {
    rtsp_stream::launch_session_t session;
    session.unique_id = "client-a";
    session.private_output_name = "stale";
    session.topology_refresh = true;
    test_support::log_capture_t logs {0, "display-backend"};
    const auto result = platf::linux_display::active_backend().prepare_for_stream(session, true, true);
    EXPECT_FALSE(result.private_display);
    EXPECT_EQ(result.message, "No unreserved Linux private display could be connected");
    EXPECT_TRUE(session.display_failed);
    EXPECT_TRUE(session.private_output_name.empty());
    EXPECT_FALSE(session.topology_refresh);
    EXPECT_TRUE(session.display_power_lease);
    EXPECT_NE(logs.out().find("Linux private display: No unreserved Linux private display could be connected"), std::string::npos);
    EXPECT_FALSE(lpd::reserved_output_for_client("client-a"));
  }

  TEST_F(desktop_backend, preparation_decision_table) {
    struct case_t {
      const char *name;
      int configured_mode;
      std::optional<bool> choice;
      bool always;
      std::optional<std::string> output_override;
      bool needed;
    };
    const case_t cases[] {
      {"mode disabled", 0, std::nullopt, false, std::nullopt, false},
      {"per client", 1, std::nullopt, false, std::nullopt, true},
      {"asked off in shared mode", 2, false, false, std::nullopt, false},
      {"asked on while disabled", 0, true, false, std::nullopt, true},
      {"always while disabled", 0, std::nullopt, true, std::nullopt, true},
      {"output override", 1, std::nullopt, false, std::string {"DP-1"}, false},
      {"output override but asked", 1, true, false, std::string {"DP-1"}, true},
    };
    for (const auto &c : cases) {
      {
        std::unique_lock lk {config::config_lock};
        config::video.virtual_display_mode = c.configured_mode;
      }
      rtsp_stream::launch_session_t session;
      session.virtual_display_choice = c.choice;
      session.always_use_virtual_display = c.always;
      session.output_name_override = c.output_override;
      const auto result = platf::linux_display::active_backend().prepare_for_stream(session, true, true);
      EXPECT_EQ(!result.message.empty(), c.needed) << c.name;
      EXPECT_EQ(session.display_failed, c.needed) << c.name;
    }
  }

  TEST_F(desktop_backend, nothing_is_capable_and_nothing_enumerates) {
    // No kscreen-doctor on the search path, whatever this machine has
    // installed; the configured connector exists nowhere.
    const test_support::temp_dir_t empty_bin {"no-kscreen"};
    const std::string path = std::getenv("PATH");
    ::setenv("PATH", empty_bin.path.c_str(), 1);
    const auto caps = platf::linux_display::active_backend().capabilities();
    const auto devices = platf::linux_display::active_backend().enumerate_devices(true);
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_STREQ(caps.name, "kscreen-vkms");
    EXPECT_FALSE(caps.capable);
    EXPECT_FALSE(caps.driver_ready);
    EXPECT_FALSE(devices);
    EXPECT_FALSE(caps.hdr_capable);
  }

  TEST_F(desktop_backend, configured_outputs_form_the_private_set) {
    EXPECT_TRUE(lpd::is_private_display("Quillmere-Test-None"));
    EXPECT_FALSE(lpd::is_private_connector("Quillmere-Test-None"));
    EXPECT_FALSE(lpd::connector_supports_hdr10("Quillmere-Test-None"));
  }

  // Inside a gamescope session every operation leaves the outputs alone and
  // the compositor's own output is captured.
  TEST(gamescope_backend, every_operation_keeps_the_compositor_output) {
    const auto saved = platf::capture_backends;
    platf::capture_backends |= platf::bit(platf::capture_backend_e::gamescope);
    auto &backend = platf::linux_display::active_backend();
    rtsp_stream::launch_session_t session;
    session.private_display_requested = true;
    session.private_output_name = "Virtual-1";
    session.display_failed = true;
    session.recreate_virtual_display = session.topology_refresh = true;
    session.verification_time = std::chrono::steady_clock::now();
    session.hdr_active = true;
    test_support::log_capture_t logs {0, "gamescope"};
    const auto result = backend.prepare_for_stream(session, true, true);
    EXPECT_NE(logs.out().find("Gaming Mode: capturing the existing Gamescope compositor output."), std::string::npos);
    EXPECT_FALSE(result.private_display);
    EXPECT_EQ(result.output_name, "gamescope");
    EXPECT_TRUE(result.message.empty());
    EXPECT_FALSE(session.private_display_requested);
    EXPECT_FALSE(session.display_failed);
    EXPECT_TRUE(session.private_output_name.empty());
    EXPECT_FALSE(session.recreate_virtual_display || session.topology_refresh);
    EXPECT_FALSE(session.verification_time);
    EXPECT_FALSE(session.hdr_active);
    EXPECT_EQ(session.virtual_display_mode, 0);
    EXPECT_EQ(session.output_name_override, "gamescope");

    const auto caps = backend.capabilities();
    EXPECT_STREQ(caps.name, "gamescope");
    EXPECT_FALSE(caps.capable || caps.driver_ready || caps.hdr_capable);
    EXPECT_EQ(backend.capture_output_name("DP-1"), "gamescope");
    EXPECT_TRUE(backend.cleanup_private_outputs());
    EXPECT_TRUE(backend.apply_output_configuration(session));
    const auto generation = lpd::state().generation.load();
    EXPECT_TRUE(backend.revert_now());
    EXPECT_TRUE(backend.clear_saved_scales());
    backend.schedule_revert(std::chrono::milliseconds {0}, "stream-end delay");
    backend.cancel_scheduled_revert();
    EXPECT_EQ(lpd::state().generation.load(), generation) << "nothing of the desktop's restore runs";
    EXPECT_EQ(platf::linux_display::enumerate_devices_json(false),
              R"([{"device_id":"gamescope","display_name":"gamescope","edid":null,"friendly_name":"Gamescope compositor output",)"
              R"("info":null,"monitor_device_path":"","supported_refresh_rates":[]}])");
    platf::capture_backends = saved;
    EXPECT_STREQ(platf::linux_display::active_backend().capabilities().name, "kscreen-vkms");
  }

  // The same session with a desktop that could be changed: a private output
  // reserved and on beside the monitor, a saved layout, a broker that would
  // connect. Nothing of it is read or changed, the shutdown restore and a
  // stream's end included.
  class gamescope_session: public display_fixture::private_display_test {};

  TEST_F(gamescope_session, no_operation_reads_or_changes_the_desktop) {
    add_connector("Virtual-1");
    add_connector("DP-1", false);
    set_outputs(json::array({display_fixture::output("DP-1", true, true), display_fixture::output("Virtual-1", true, true, 1920, 0)}));
    set_ready({"DP-1", "Virtual-1"});
    start_connecting_broker();
    auto &s = lpd::state();
    {
      std::lock_guard lk {s.mutex};
      s.saved_topology = json {{"outputs", json::array({display_fixture::output("DP-1", true, true)})}};
      s.reservations["client:a"] = "Virtual-1";
      s.remembered_scales["client:a"] = 1.25;
      s.connected_keys.insert("client:a");
    }
    lpd::stream_hooks_t hooks;
    hooks.launch_happened = [] { return true; };
    hooks.running_app_id = [] { return 0; };
    lpd::set_stream_hooks(hooks);
    const auto saved = platf::capture_backends;
    platf::capture_backends |= platf::bit(platf::capture_backend_e::gamescope);
    auto &backend = platf::linux_display::active_backend();

    rtsp_stream::launch_session_t session;
    session.unique_id = "a";
    session.virtual_display_choice = true;
    EXPECT_EQ(backend.prepare_for_stream(session, true, true).output_name, "gamescope");
    EXPECT_TRUE(backend.enumerate_devices(true));
    EXPECT_TRUE(backend.cleanup_private_outputs());
    EXPECT_TRUE(backend.apply_output_configuration(session));
    EXPECT_TRUE(lpd::on_stream_stopped({}));
    EXPECT_TRUE(backend.revert_now());
    EXPECT_TRUE(backend.clear_saved_scales());
    platf::linux_display::restore_at_shutdown(false);
    // The shutdown stopped the delayed-restore worker; later tests schedule.
    lpd::restart_scheduled_revert();
    platf::capture_backends = saved;
    lpd::set_stream_hooks({});

    EXPECT_TRUE(runs().empty()) << "kscreen-doctor ran " << runs().size() << " times";
    EXPECT_TRUE(broker_->requests().empty());
    std::lock_guard lk {s.mutex};
    EXPECT_TRUE(s.saved_topology);
    EXPECT_EQ(s.reservations, (std::map<std::string, std::string> {{"client:a", "Virtual-1"}}));
    EXPECT_EQ(s.remembered_scales.size(), 1u);
    EXPECT_EQ(s.connected_keys.size(), 1u);
  }

  TEST(display_power, outside_machine_host_every_holder_shares_one_token) {
    ::unsetenv("QUILLMERE_MACHINE_HOST");
    const auto a = platf::display_power::acquire();
    const auto b = platf::display_power::acquire();
    ASSERT_TRUE(a);
    EXPECT_EQ(a.get(), b.get());
  }

  TEST(private_display, releasing_an_unreserved_client_succeeds) {
    EXPECT_TRUE(lpd::release_client_output("nobody"));
  }

  TEST(private_display, find_kscreen_output_by_name) {
    const auto doc = nlohmann::json::parse(R"({"outputs":[{"name":"DP-1","connected":true},7,{"name":"Virtual-1","enabled":false}]})");
    const auto *v = lpd::find_kscreen_output(doc, "Virtual-1");
    ASSERT_NE(v, nullptr);
    EXPECT_FALSE(v->value("enabled", true));
    EXPECT_EQ(lpd::find_kscreen_output(doc, "HDMI-A-1"), nullptr);
    EXPECT_EQ(lpd::find_kscreen_output(nlohmann::json::array(), "DP-1"), nullptr);
  }

}  // namespace
