// Composed topology activation against the kscreen-doctor stand-in: how the
// nodes map to outputs, the transactions it sends, HDR, verification and
// retirement, and each failure that stops it.
#include <gtest/gtest.h>

#include "foundation/log_capture.h"
#include "platform/linux/display/private_display.h"
#include "private_display_fixture.h"
#include "support/skip.h"

namespace {

  namespace lpd = platf::linux_private_display;
  namespace rdt = remote_display_topology;
  using display_fixture::json;
  using display_fixture::output;

  rdt::node_t client(const std::string &id, std::int32_t x, std::int32_t y, rdt::mode_t mode = {}) {
    rdt::node_t n;
    n.id = id;
    n.active = true;
    n.x = x;
    n.y = y;
    n.mode = mode;
    n.current_mode = mode;
    return n;
  }

  rdt::node_t monitor(const std::string &name, std::int32_t x, std::int32_t y, bool primary = false) {
    rdt::node_t n;
    n.id = name;
    n.output_name = name;
    n.existing_output = true;
    n.physical = true;
    n.active = true;
    n.primary = primary;
    n.x = x;
    n.y = y;
    return n;
  }

  class composed: public display_fixture::private_display_test {
  protected:
    void SetUp() override {
      private_display_test::SetUp();
      for (const auto *name : {"Virtual-1", "Virtual-2", "Virtual-3"}) {
        add_connector(name);
      }
      add_connector("DP-1", false);
      start_connecting_broker();
      {
        std::unique_lock lk {config::config_lock};
        config::video.dd.dd_virtual_display_scale = 100;
      }
    }

    void desktop(json extra = json::array()) {
      json outputs = json::array({output("DP-1", true, true, 0, 0, 1920, 1080, 1.0, 1)});
      for (auto &o : extra) {
        outputs.push_back(o);
      }
      set_outputs(outputs);
    }

    void reserve(const std::string &id, const std::string &output_name, bool fresh = false) {
      auto &s = lpd::state();
      std::lock_guard lk {s.mutex};
      s.reservations["client:" + id] = output_name;
      if (fresh) {
        s.connected_keys.insert("client:" + id);
      }
    }

    std::string first_apply() {
      const auto a = applies();
      return a.empty() ? std::string {} : a.front();
    }
  };

  TEST_F(composed, two_clients_beside_the_monitor_in_one_transaction) {
    desktop(json::array({output("Virtual-1", true, true), output("Virtual-2", true, true), output("Virtual-3", true, true)}));
    reserve("A", "Virtual-1");
    reserve("B", "Virtual-2");
    test_support::log_capture_t logs {0, "composed"};
    // B left of the monitor with a gap of 10: the desktop starts at B.
    ASSERT_TRUE(lpd::remote_apply_composed_topology({monitor("DP-1", 0, 0), client("B", -1930, 0), client("A", 1920, 0)}));
    const auto done = applies();
    ASSERT_EQ(done.size(), 2u) << "the composition, then the retirement";
    EXPECT_EQ(done[0],
              "output.DP-1.enable output.DP-1.position.1930,0 output.DP-1.priority.1 "
              "output.Virtual-2.enable output.Virtual-2.mode.1920x1080@60 output.Virtual-2.vrrpolicy.always "
              "output.Virtual-2.scale.1.000000 output.Virtual-2.position.0,0 output.Virtual-2.priority.2 "
              "output.Virtual-1.enable output.Virtual-1.mode.1920x1080@60 output.Virtual-1.vrrpolicy.always "
              "output.Virtual-1.scale.1.000000 output.Virtual-1.position.3850,0 output.Virtual-1.priority.3");
    EXPECT_EQ(done[1], "output.Virtual-3.disable");
    EXPECT_NE(logs.out().find("Linux Remote Monitor: applied a 3-output composed desktop."), std::string::npos);
    const auto state = read_state();
    EXPECT_FALSE((*lpd::find_kscreen_output(state, "Virtual-3"))["enabled"]);
    EXPECT_EQ((*lpd::find_kscreen_output(state, "Virtual-2"))["pos"], (json {{"x", 0}, {"y", 0}}));
    auto &s = lpd::state();
    std::lock_guard lk {s.mutex};
    EXPECT_TRUE(s.saved_topology) << "the desktop before the first composition is kept";
  }

  TEST_F(composed, primary_choice) {
    struct case_t {
      const char *name;
      bool node_primary;
      int dp_priority;
      const char *primary;
    };
    const case_t cases[] {
      {"a primary node", true, 1, "Virtual-1"},
      {"KScreen's primary stays", false, 1, "DP-1"},
      {"else the first node", false, 0, "Virtual-1"},
    };
    for (const auto &c : cases) {
      reset_manager();
      set_outputs(json::array({output("DP-1", true, true, 0, 0, 1920, 1080, 1.0, c.dp_priority), output("Virtual-1", true, true)}));
      reserve("A", "Virtual-1");
      clear_runs();
      auto a = client("A", 1920, 0);
      a.primary = c.node_primary;
      ASSERT_TRUE(lpd::remote_apply_composed_topology({a, monitor("DP-1", 0, 0)})) << c.name;
      EXPECT_NE(first_apply().find(std::string {"output."} + c.primary + ".priority.1"), std::string::npos) << c.name << ": " << first_apply();
    }
  }

  TEST_F(composed, a_client_display_wins_over_an_existing_output_of_the_same_name) {
    desktop(json::array({output("Virtual-1", true, true)}));
    reserve("A", "Virtual-1");
    ASSERT_TRUE(lpd::remote_apply_composed_topology({monitor("Virtual-1", 0, 0), client("A", 1920, 0), monitor("DP-1", 0, 0)}));
    const auto line = first_apply();
    EXPECT_EQ(line.find("output.Virtual-1.enable"), line.rfind("output.Virtual-1.enable")) << line;
    EXPECT_NE(line.find("output.Virtual-1.mode."), std::string::npos) << line;
  }

  TEST_F(composed, failures_before_anything_changes) {
    struct case_t {
      const char *name;
      std::vector<rdt::node_t> nodes;
      rdt::mode_t mode;
      const char *error;
    };
    const case_t cases[] {
      {"no reservation", {client("Z", 0, 0)}, {}, "Linux Remote Monitor: composed client 'Z' has no private connector reservation."},
      {"a vanished output", {monitor("HDMI-A-9", 0, 0)}, {}, "Linux Remote Monitor: composed output disappeared: HDMI-A-9"},
      {"HDR without an HDR switch", {client("A", 0, 0, {1920, 1080, 60, true})}, {},
       "Linux Remote Monitor: Virtual-1 does not advertise HDR10 capability."},
    };
    for (const auto &c : cases) {
      reset_manager();
      desktop(json::array({output("Virtual-1", true, true)}));
      reserve("A", "Virtual-1");
      clear_runs();
      test_support::log_capture_t logs {0, "composed"};
      EXPECT_FALSE(lpd::remote_apply_composed_topology(c.nodes)) << c.name;
      EXPECT_NE(logs.out().find(c.error), std::string::npos) << c.name << "\n" << logs.out();
      EXPECT_TRUE(applies().empty()) << c.name;
    }
  }

  TEST_F(composed, a_fresh_hdr_output_goes_hdr_off_first_then_on) {
    auto v1 = output("Virtual-1", true, true);
    v1["hdr"] = true;  // left on from an earlier stream
    desktop(json::array({v1}));
    reserve("A", "Virtual-1", true);
    test_support::log_capture_t logs {0, "composed"};
    ASSERT_TRUE(lpd::remote_apply_composed_topology({monitor("DP-1", 0, 0), client("A", 1920, 0, {1920, 1080, 60, true})}))
      << logs.out();
    const auto done = applies();
    ASSERT_EQ(done.size(), 2u);
    EXPECT_NE(done[0].find("output.Virtual-1.hdr.disable"), std::string::npos) << done[0];
    EXPECT_EQ(done[0].find("hdr.enable"), std::string::npos) << done[0];
    EXPECT_EQ(done[1], "output.Virtual-1.hdr.enable");
    EXPECT_TRUE((*lpd::find_kscreen_output(read_state(), "Virtual-1"))["hdr"]);
    auto &s = lpd::state();
    std::lock_guard lk {s.mutex};
    EXPECT_FALSE(s.connected_keys.contains("client:A")) << "activated keys are no longer fresh";
  }

  TEST_F(composed, a_mode_no_output_lists_fails) {
    desktop(json::array({output("Virtual-1", true, true)}));
    reserve("A", "Virtual-1");
    // The broker refuses custom modes.
    broker_.reset();
    broker_ = std::make_unique<display_fixture::broker_t>(broker_path_, [](const std::string &) { return "ERR mode\n"; });
    EXPECT_FALSE(lpd::remote_apply_composed_topology({client("A", 0, 0, {2560, 1440, 120, false})}));
    EXPECT_TRUE(applies().empty());
  }

  // A client mode the output does not list goes to the broker before the
  // transaction; the transaction uses the mode once KScreen lists it.
  TEST_F(composed, a_custom_mode_is_admitted_before_the_transaction) {
    if (::geteuid() != 0) {
      QM_SKIP_MACHINE() << "the mode admission trusts only a root-owned broker";
    }
    struct case_t {
      const char *name;
      bool published;  // KScreen lists the admitted mode
      bool applied;
      const char *log;
    };
    const case_t cases[] {
      {"admitted and listed", true, true, "Linux Remote Monitor: applied a 2-output composed desktop."},
      {"admitted but never listed", false, false,
       "Linux private display: KScreen did not publish the admitted 2560x1440@120000 mHz mode on Virtual-1."},
    };
    for (const auto &c : cases) {
      reset_manager();
      desktop(json::array({output("Virtual-1", true, true)}));
      reserve("A", "Virtual-1");
      clear_runs();
      broker_.reset();
      broker_ = std::make_unique<display_fixture::broker_t>(broker_path_, [this, &c](const std::string &line) {
        if (line != "mode Virtual-1 2560 1440 120000") {
          return std::string {"ERR\n"};
        }
        if (c.published) {
          edit_output("Virtual-1", [](json &o) { display_fixture::add_mode(o, 2560, 1440, 120.0); });
        }
        return std::string {"OK mode Virtual-1 2560 1440 120000\n"};
      });
      test_support::log_capture_t logs {0, "custom-mode"};
      EXPECT_EQ(lpd::remote_apply_composed_topology({monitor("DP-1", 0, 0), client("A", 1920, 0, {2560, 1440, 120, false})}),
                c.applied)
        << c.name;
      EXPECT_EQ(broker_->requests(), std::vector<std::string> {"mode Virtual-1 2560 1440 120000"}) << c.name;
      EXPECT_NE(logs.out().find(c.log), std::string::npos) << c.name << "\n" << logs.out();
      if (c.applied) {
        EXPECT_NE(first_apply().find("output.Virtual-1.mode.2560x1440@120.000000"), std::string::npos) << first_apply();
        EXPECT_EQ((*lpd::find_kscreen_output(read_state(), "Virtual-1"))["currentModeId"], "2560x1440@120.000000");
      } else {
        EXPECT_TRUE(applies().empty()) << c.name << ": nothing changes before the mode is listed";
      }
    }
  }

  TEST_F(composed, a_failed_verification_retires_nothing) {
    auto v1 = output("Virtual-1", true, true);
    display_fixture::add_mode(v1, 1280, 720, 60.0);
    desktop(json::array({v1, output("Virtual-2", true, true)}));
    reserve("A", "Virtual-1");
    // KScreen accepts the settings but keeps showing the old layout.
    auto state = read_state();
    state["stand_in"] = {{"lag", 1000}};
    write_state(state);
    test_support::log_capture_t logs {0, "composed"};
    EXPECT_FALSE(lpd::remote_apply_composed_topology({monitor("DP-1", 0, 0), client("A", 1920, 0, {1280, 720, 60, false})}));
    EXPECT_EQ(applies().size(), 1u);
    EXPECT_NE(logs.out().find("Linux Remote Monitor: timed out verifying the composed mode/HDR/scale state."), std::string::npos);
  }

  TEST_F(composed, an_empty_list_restores_and_shutdown_touches_nothing) {
    desktop(json::array({output("Virtual-1", true, true)}));
    reserve("A", "Virtual-1");
    // Nothing saved: the restore lets the reservation go.
    EXPECT_TRUE(lpd::remote_apply_composed_topology({}));
    EXPECT_FALSE(lpd::reserved_output_for_client("A"));

    reserve("A", "Virtual-1");
    clear_runs();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
      {
        lpd::begin_shutdown();
        const bool ok = lpd::remote_apply_composed_topology({client("A", 0, 0)}) && runs().empty();
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  }

}  // namespace
