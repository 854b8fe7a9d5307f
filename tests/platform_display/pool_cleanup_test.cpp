// Start-up clean-up of the private output pool.
#include <gtest/gtest.h>

#include "foundation/log_capture.h"
#include "platform/linux/display/private_display.h"
#include "private_display_fixture.h"

namespace {

  namespace lpd = platf::linux_private_display;
  using display_fixture::json;
  using display_fixture::output;

  using pool_cleanup = display_fixture::private_display_test;

  TEST_F(pool_cleanup, nothing_provisioned_queries_nothing) {
    test_support::log_capture_t logs {0, "cleanup"};
    EXPECT_FALSE(lpd::cleanup_private_outputs());
    EXPECT_NE(logs.out().find("Linux private display: no managed or explicitly reserved outputs are provisioned."), std::string::npos);
    EXPECT_TRUE(runs().empty());
  }

  TEST_F(pool_cleanup, table) {
    struct case_t {
      const char *name;
      json outputs;
      std::vector<std::string> ready;
      std::vector<std::string> configured;
      std::vector<std::string> disconnected;
      std::vector<std::string> applied;
      const char *log;
    };
    const case_t cases[] {
      {"on alone and capture-ready: preserved", json::array({output("DP-1", true, false), output("Virtual-1", true, true)}), {"Virtual-1"}, {},
       {"disconnect Virtual-2"}, {}, "preserving capture-ready Virtual-1 during startup because no physical capture output is ready."},
      {"on alone, capture pending", json::array({output("Virtual-1", true, true)}), {}, {}, {"disconnect Virtual-2"}, {},
       "preserving capture-ready Virtual-1 during startup because no physical capture output is ready and capture enumeration is still pending."},
      {"beside a capture-ready physical output: disconnected", json::array({output("DP-1", true, true), output("Virtual-1", true, true)}),
       {"DP-1", "Virtual-1"}, {}, {"disconnect Virtual-1", "disconnect Virtual-2"}, {}, "ready with 2 private output(s)."},
      {"configured output off the device beside a physical one", json::array({output("DP-1", true, true), output("HDMI-A-1", true, true, 1920)}),
       {"DP-1"}, {"HDMI-A-1", "Virtual-1"}, {"disconnect Virtual-1", "disconnect Virtual-2"}, {"output.HDMI-A-1.disable"},
       "ready with 2 private output(s)."},
    };
    add_connector("Virtual-1");
    add_connector("Virtual-2");
    for (const auto &c : cases) {
      clear_runs();
      broker_.reset();
      start_connecting_broker();
      {
        std::unique_lock lk {config::config_lock};
        config::video.dd.virtual_display_outputs = c.configured;
      }
      set_outputs(c.outputs);
      set_ready(c.ready);
      test_support::log_capture_t logs {0, "cleanup"};
      EXPECT_TRUE(lpd::cleanup_private_outputs()) << c.name << "\n" << logs.out();
      EXPECT_EQ(broker_->requests(), c.disconnected) << c.name;
      EXPECT_EQ(applies(), c.applied) << c.name;
      EXPECT_NE(logs.out().find(c.log), std::string::npos) << c.name << "\n" << logs.out();
    }
  }

  TEST_F(pool_cleanup, a_failed_disconnect_stops_the_cleanup) {
    add_connector("Virtual-1");
    set_outputs(json::array({output("DP-1", true, true)}));
    test_support::log_capture_t logs {0, "cleanup"};
    EXPECT_FALSE(lpd::cleanup_private_outputs());
    EXPECT_NE(logs.out().find("failed to disconnect stale pool output Virtual-1."), std::string::npos);
  }

}  // namespace
