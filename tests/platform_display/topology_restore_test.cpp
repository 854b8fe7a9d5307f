// The topology restore against the kscreen-doctor stand-in and a broker
// that disconnects in it: the cases without a snapshot, the guarded restore
// and each way it stops with the private outputs kept.
#include "platform/linux/display/topology_restore.h"

#include <gtest/gtest.h>

#include "foundation/log_capture.h"
#include "platform/linux/display/display_backend.h"
#include "platform/linux/display/restore_policy.h"
#include "private_display_fixture.h"

namespace {

  namespace lpd = platf::linux_private_display;
  using display_fixture::json;
  using display_fixture::output;

  class topology_restore: public display_fixture::private_display_test {
  protected:
    void SetUp() override {
      private_display_test::SetUp();
      add_connector("Virtual-1");
      add_connector("Virtual-2");
      add_connector("DP-1", false);
      start_connecting_broker();
    }

    // The desktop before the stream: DP-1 on alone; then the stream's
    // Virtual-1 reserved for "client:a", on beside a DP-1 that moved.
    void stream_running(const std::string &reserved = "Virtual-1") {
      set_outputs(json::array({output("DP-1", true, true, 0, 0, 1920, 1080, 1.0, 1), output("Virtual-1", false, false),
                               output("Virtual-2", false, false)}));
      auto &s = lpd::state();
      {
        std::lock_guard lk {s.mutex};
        s.save_topology(*lpd::query_kscreen());
        s.reservations["client:a"] = reserved;
        s.connected_keys.insert("client:a");
      }
      edit_output("DP-1", [](json &o) { o["pos"] = {{"x", 1920}, {"y", 0}}; o["priority"] = 2; });
      edit_output(reserved, [](json &o) {
        o["connected"] = true;
        o["enabled"] = true;
        o["priority"] = 1;
      });
      clear_runs();
    }

    bool revert() {
      auto &s = lpd::state();
      std::lock_guard lk {s.mutex};
      return lpd::revert_now(s);
    }

    std::size_t reservations() {
      auto &s = lpd::state();
      std::lock_guard lk {s.mutex};
      return s.reservations.size();
    }

    bool has_snapshot() {
      auto &s = lpd::state();
      std::lock_guard lk {s.mutex};
      return s.saved_topology.has_value();
    }
  };

  TEST_F(topology_restore, without_a_snapshot_only_ownership_is_released) {
    set_outputs(json::array({output("DP-1", true, true), output("Virtual-1", true, true)}));
    {
      auto &s = lpd::state();
      std::lock_guard lk {s.mutex};
      s.connected_keys.insert("client:a");
    }
    clear_runs();
    EXPECT_TRUE(revert());
    // With nothing reserved and no snapshot KScreen is not asked at all: a
    // hanging kscreen-doctor must not hold up a stream's end or a shutdown.
    EXPECT_TRUE(runs().empty());
    {
      auto &s = lpd::state();
      std::lock_guard lk {s.mutex};
      EXPECT_TRUE(s.connected_keys.empty());
      s.reservations["client:a"] = "Virtual-1";
    }
    test_support::log_capture_t logs {0, "restore"};
    EXPECT_TRUE(revert());
    EXPECT_EQ(reservations(), 0u);
    EXPECT_NE(logs.out().find("no saved replacement topology can guard connector release"), std::string::npos);
    EXPECT_TRUE(broker_->requests().empty());
    EXPECT_TRUE(applies().empty());
  }

  TEST_F(topology_restore, unreadable_kscreen_with_a_snapshot_changes_nothing) {
    stream_running();
    set_outputs(json::array(), {{"query_text", "not json"}});
    EXPECT_FALSE(revert());
    EXPECT_EQ(reservations(), 1u);
    EXPECT_TRUE(has_snapshot());
  }

  TEST_F(topology_restore, no_guard_keeps_the_private_scanout) {
    // The desktop had nothing but the private output on.
    set_outputs(json::array({output("Virtual-1", true, true)}));
    {
      auto &s = lpd::state();
      std::lock_guard lk {s.mutex};
      s.save_topology(*lpd::query_kscreen());
      s.reservations["client:a"] = "Virtual-1";
    }
    test_support::log_capture_t logs {0, "restore"};
    EXPECT_TRUE(revert());
    EXPECT_NE(logs.out().find("no distinct connected saved output can guard topology restore"), std::string::npos);
    EXPECT_EQ(reservations(), 0u);
    EXPECT_FALSE(has_snapshot());
    EXPECT_TRUE(broker_->requests().empty());
  }

  TEST_F(topology_restore, guarded_restore_brings_the_desktop_back_and_retires_the_connector) {
    stream_running();
    set_ready({"DP-1", "Virtual-1"});
    test_support::log_capture_t logs {0, "restore"};
    ASSERT_TRUE(revert());
    EXPECT_NE(logs.out().find("Linux private display: restored the pre-stream output topology."), std::string::npos);
    EXPECT_EQ(broker_->requests(), std::vector<std::string> {"disconnect Virtual-1"});
    EXPECT_EQ(reservations(), 0u);
    EXPECT_FALSE(has_snapshot());
    const auto done = applies();
    ASSERT_GE(done.size(), 1u);
    EXPECT_EQ(done[0].rfind("output.DP-1.enable", 0), 0u) << done[0];
    for (const auto &line : done) {
      EXPECT_EQ(line.find("output.Virtual-1."), std::string::npos) << "a private output leaves only through the broker: " << line;
    }
    const auto now = read_state();
    const auto *dp = lpd::find_kscreen_output(now, "DP-1");
    EXPECT_EQ((*dp)["pos"], (json {{"x", 0}, {"y", 0}}));
    EXPECT_EQ((*dp)["priority"], 1);
  }

  // Four clients' outputs: each leaves through the broker, and the restore
  // ends only after three KScreen reads in a row without any of them.
  TEST_F(topology_restore, every_reserved_connector_leaves_through_the_broker) {
    add_connector("Virtual-3");
    add_connector("Virtual-4");
    auto outputs = json::array({output("DP-1", true, true, 0, 0, 1920, 1080, 1.0, 1)});
    std::vector<std::string> names;
    for (int i = 1; i <= 4; ++i) {
      names.push_back("Virtual-" + std::to_string(i));
      outputs.push_back(output(names.back(), false, false));
    }
    set_outputs(outputs);
    {
      auto &s = lpd::state();
      std::lock_guard lk {s.mutex};
      s.save_topology(*lpd::query_kscreen());
      for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string key = "client:" + std::string(1, static_cast<char>('a' + i));
        s.reservations[key] = names[i];
        s.connected_keys.insert(key);
      }
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      edit_output(names[i], [i](json &o) {
        o["connected"] = true;
        o["enabled"] = true;
        o["pos"] = {{"x", 1920 * static_cast<int>(i + 1)}, {"y", 0}};
      });
    }
    set_ready({"DP-1", "Virtual-1", "Virtual-2", "Virtual-3", "Virtual-4"});
    // Each disconnect is marked in the stand-in's run log, between its runs.
    broker_.reset();
    broker_ = std::make_unique<display_fixture::broker_t>(broker_path_, [this](const std::string &line) -> std::string {
      const auto name = line.substr(line.find(' ') + 1);
      edit_output(name, [](json &o) {
        o["connected"] = false;
        o["enabled"] = false;
      });
      std::ofstream {root_ / "argv.log", std::ios::app} << "broker " << line << "\n";
      return "OK disconnected " + name + "\n";
    });
    clear_runs();
    ASSERT_TRUE(revert());
    auto requests = broker_->requests();
    std::sort(requests.begin(), requests.end());
    EXPECT_EQ(requests, (std::vector<std::string> {"disconnect Virtual-1", "disconnect Virtual-2", "disconnect Virtual-3", "disconnect Virtual-4"}));
    EXPECT_EQ(reservations(), 0u);
    const auto log = runs();
    const auto last = std::find_if(log.rbegin(), log.rend(), [](const std::string &l) { return l.rfind("broker ", 0) == 0; });
    ASSERT_NE(last, log.rend());
    EXPECT_GE(std::count(log.rbegin(), last, std::string {"-j"}), 3) << "reads after the last disconnect";
  }

  // In machine-host mode every setting of the restore, a rotated and scaled
  // monitor included, is one the session helper accepts.
  TEST_F(topology_restore, machine_host_restore_sends_only_accepted_settings) {
    auto dp = display_fixture::numbered_modes(output("DP-1", true, true, 0, 0, 1920, 1080, 1.25, 1));
    dp["rotation"] = 2;
    set_outputs(json::array({dp, display_fixture::numbered_modes(output("Virtual-1", false, false))}));
    {
      auto &s = lpd::state();
      std::lock_guard lk {s.mutex};
      s.save_topology(*lpd::query_kscreen());
      s.reservations["client:a"] = "Virtual-1";
    }
    edit_output("DP-1", [](json &o) {
      o["pos"] = {{"x", -1920}, {"y", 0}};
      o["rotation"] = 1;
      o["scale"] = 1.0;
      o["priority"] = 2;
    });
    edit_output("Virtual-1", [](json &o) {
      o["connected"] = true;
      o["enabled"] = true;
      o["priority"] = 1;
    });
    set_ready({"DP-1", "Virtual-1"});
    use_checking_session_exec();
    clear_runs();
    test_support::log_capture_t logs {0, "restore"};
    EXPECT_TRUE(revert()) << logs.out();
    const auto refusals = refused();
    EXPECT_TRUE(refusals.empty()) << refusals.front();
    EXPECT_FALSE(applies().empty()) << "the settings reached kscreen-doctor through the helper";
    const auto now = read_state();
    const auto *restored = lpd::find_kscreen_output(now, "DP-1");
    EXPECT_EQ((*restored)["rotation"], 2);
    EXPECT_EQ((*restored)["pos"], (json {{"x", 0}, {"y", 0}}));
    EXPECT_EQ(broker_->requests(), std::vector<std::string> {"disconnect Virtual-1"});
  }

  TEST_F(topology_restore, guard_failures_keep_every_reservation) {
    struct case_t {
      const char *name;
      int ready_calls;  // calls of the capture list that still show DP-1
      const char *error;
    };
    const case_t cases[] {
      {"never capturable", 0,
       "saved output DP-1 activated in KScreen but did not publish to the capture backend; preserving the current private scanout."},
      {"lost before retirement", 1,
       "restore guard DP-1 lost capture publication before connector retirement; preserving the current private scanout."},
    };
    for (const auto &c : cases) {
      reset_manager();
      stream_running();
      auto calls = std::make_shared<std::atomic<int>>(0);
      lpd::set_capture_ready_source([calls, left = c.ready_calls] {
        return calls->fetch_add(1) < left ? std::vector<std::string> {"DP-1"} : std::vector<std::string> {};
      });
      test_support::log_capture_t logs {0, "restore"};
      EXPECT_FALSE(revert()) << c.name;
      EXPECT_NE(logs.out().find(c.error), std::string::npos) << c.name << "\n" << logs.out();
      EXPECT_EQ(reservations(), 1u) << c.name;
      EXPECT_TRUE(has_snapshot()) << c.name;
      EXPECT_TRUE(broker_->requests().empty()) << c.name;
    }
  }

  TEST_F(topology_restore, a_refused_guard_activation_stops_at_once) {
    stream_running();
    set_ready({"DP-1"});
    auto state = read_state();
    state["stand_in"] = {{"apply_exit", 1}, {"apply_stderr", "applying config failed!"}};
    write_state(state);
    EXPECT_FALSE(revert());
    EXPECT_EQ(reservations(), 1u);
    EXPECT_EQ(applies().size(), 1u);
  }

  // A configured output that is not on the own device cannot be
  // disconnected: it is switched off through KScreen, and the restore does
  // not wait for it to vanish (it would wait forever and never succeed).
  TEST_F(topology_restore, a_configured_output_off_the_device_is_switched_off) {
    {
      std::unique_lock lk {config::config_lock};
      config::video.dd.virtual_display_outputs = {"HDMI-A-2"};
    }
    set_outputs(json::array({output("DP-1", true, true, 0, 0, 1920, 1080, 1.0, 1), output("HDMI-A-2", true, false)}));
    {
      auto &s = lpd::state();
      std::lock_guard lk {s.mutex};
      s.save_topology(*lpd::query_kscreen());
      s.reservations["client:a"] = "HDMI-A-2";
    }
    edit_output("HDMI-A-2", [](json &o) { o["enabled"] = true; o["pos"] = {{"x", 1920}, {"y", 0}}; });
    set_ready({"DP-1", "HDMI-A-2"});
    clear_runs();
    ASSERT_TRUE(revert());
    EXPECT_TRUE(broker_->requests().empty());
    EXPECT_EQ(reservations(), 0u);
    const auto now = read_state();
    const auto *hdmi = lpd::find_kscreen_output(now, "HDMI-A-2");
    EXPECT_FALSE((*hdmi)["enabled"]);
    EXPECT_TRUE((*hdmi)["connected"]);
  }

  TEST_F(topology_restore, after_shutdown_nothing_is_touched) {
    stream_running();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
      {
        lpd::begin_shutdown();
        const bool ok = revert() && lpd::revert_now_locked() && reservations() == 1 && applies().empty();
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  }

  TEST_F(topology_restore, clearing_saved_scales_restores_first) {
    auto &backend = platf::linux_display::active_backend();
    stream_running();
    {
      auto &s = lpd::state();
      std::lock_guard lk {s.mutex};
      s.remembered_scales["client:a"] = 1.5;
    }
    // The restore fails: nothing is forgotten.
    set_outputs(json::array(), {{"query_text", "not json"}});
    EXPECT_FALSE(backend.clear_saved_scales());
    EXPECT_EQ(reservations(), 1u);
    EXPECT_TRUE(has_snapshot());
    {
      auto &s = lpd::state();
      std::lock_guard lk {s.mutex};
      EXPECT_EQ(s.remembered_scales.size(), 1u);
      s.saved_topology.reset();
    }
    set_outputs(json::array({output("DP-1", true, true)}));
    EXPECT_TRUE(backend.clear_saved_scales());
    EXPECT_EQ(reservations(), 0u);
    auto &s = lpd::state();
    std::lock_guard lk {s.mutex};
    EXPECT_TRUE(s.remembered_scales.empty());
    EXPECT_TRUE(s.connected_keys.empty());
  }

  TEST(seconds_to_ms, saturates) {
    EXPECT_EQ(lpd::seconds_to_ms(7200).count(), 7200000);
    EXPECT_EQ(lpd::seconds_to_ms(0).count(), 0);
    EXPECT_EQ(lpd::seconds_to_ms(std::numeric_limits<std::int64_t>::max()), std::chrono::milliseconds::max());
    EXPECT_EQ(lpd::seconds_to_ms(std::numeric_limits<std::int64_t>::max() / 1000 + 1), std::chrono::milliseconds::max());
  }

}  // namespace
