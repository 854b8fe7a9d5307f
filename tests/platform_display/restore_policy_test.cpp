// The desktop snapshot, the restore plan and logical sizes.
#include "platform/linux/display/restore_policy.h"

#include <gtest/gtest.h>

#include "private_display_fixture.h"

namespace {

  namespace lpd = platf::linux_private_display;
  using display_fixture::json;
  using display_fixture::output;

  using restore_plan = display_fixture::private_display_test;

  json document(std::vector<json> outputs) {
    return json {{"outputs", outputs}};
  }

  TEST_F(restore_plan, saved_physical_output_commands_in_order) {
    auto dp = output("DP-1", true, true, 0, 0, 1920, 1080, 1.5, 1);
    dp["currentModeId"] = "3";
    const auto plan = lpd::restore_policy::plan_restore(document({dp}), document({output("DP-1", true, false)}), {});
    EXPECT_EQ(plan.enable_commands, (std::vector<std::string> {"output.DP-1.enable", "output.DP-1.mode.3", "output.DP-1.rotation.none",
                                                               "output.DP-1.scale.1.500000", "output.DP-1.position.0,0",
                                                               "output.DP-1.priority.1"}));
    EXPECT_EQ(plan.guard, "DP-1");
    EXPECT_EQ(plan.guard_commands, plan.enable_commands);
    EXPECT_TRUE(plan.disable_commands.empty());
  }

  TEST_F(restore_plan, plan_table) {
    add_connector("Virtual-1");
    add_connector("Virtual-2");
    add_connector("DP-2", false);
    auto rotated = output("DP-1", true, true);
    rotated["rotation"] = 3;
    auto hdr_dp = output("DP-2", true, true, 1920, 0);
    hdr_dp["hdr"] = true;
    struct case_t {
      const char *name;
      json saved;
      json current;
      std::set<std::string> reserved;
      std::optional<std::string> guard;
      std::vector<std::string> must_have;
      std::vector<std::string> must_not_have;
    };
    const case_t cases[] {
      {"rotation 3 emits no rotation", document({rotated}), document({output("DP-1", true, true)}), {}, "DP-1", {"output.DP-1.enable"},
       {"output.DP-1.rotation."}},
      {"hdr on a connector without HDR10", document({hdr_dp}), document({output("DP-2", true, true)}), {}, "DP-2", {"output.DP-2.enable"},
       {"output.DP-2.hdr."}},
      {"disconnected now: nothing and no guard", document({output("DP-1", true, true)}), document({output("DP-1", false, false)}), {},
       std::nullopt, {}, {"output.DP-1."}},
      {"saved disabled and connected: disabled", document({output("DP-1", true, true), output("HDMI-A-1", true, false)}),
       document({output("DP-1", true, true), output("HDMI-A-1", true, true)}), {}, "DP-1", {"output.HDMI-A-1.disable"}, {}},
      {"physical on: unsaved private outputs switched off", document({output("DP-1", true, true)}),
       document({output("DP-1", true, true), output("Virtual-2", true, true)}), {}, "DP-1", {"output.Virtual-2.disable"}, {}},
      {"only private on: a private output guards", document({output("Virtual-1", true, true)}),
       document({output("Virtual-1", true, true), output("Virtual-2", true, true)}), {}, "Virtual-1", {"output.Virtual-1.enable"},
       {"output.Virtual-2.disable"}},
      {"reserved never guards", document({output("Virtual-1", true, true)}), document({output("Virtual-1", true, true)}), {"Virtual-1"},
       std::nullopt, {"output.Virtual-1.enable"}, {}},
      {"reserved physical skipped for the next", document({output("DP-1", true, true), output("HDMI-A-1", true, true, 1920)}),
       document({output("DP-1", true, true), output("HDMI-A-1", true, true)}), {"DP-1"}, "HDMI-A-1", {}, {}},
    };
    for (const auto &c : cases) {
      const auto plan = lpd::restore_policy::plan_restore(c.saved, c.current, c.reserved);
      EXPECT_EQ(plan.guard, c.guard) << c.name;
      std::vector<std::string> all = plan.enable_commands;
      all.insert(all.end(), plan.disable_commands.begin(), plan.disable_commands.end());
      for (const auto &m : c.must_have) {
        EXPECT_NE(std::find(all.begin(), all.end(), m), all.end()) << c.name << ": " << m;
      }
      for (const auto &m : c.must_not_have) {
        EXPECT_TRUE(std::none_of(all.begin(), all.end(), [&](const std::string &a) { return a.rfind(m, 0) == 0; })) << c.name << ": " << m;
      }
    }
  }

  TEST_F(restore_plan, snapshot_switches_private_outputs_off_only_beside_a_physical_one) {
    add_connector("Virtual-1");
    const auto beside = lpd::desktop_topology_snapshot(document({output("DP-1", true, true), output("Virtual-1", true, true)}));
    EXPECT_FALSE(beside["outputs"][1]["enabled"]);
    EXPECT_TRUE(beside["outputs"][0]["enabled"]);
    const auto alone = lpd::desktop_topology_snapshot(document({output("DP-1", true, false), output("Virtual-1", true, true)}));
    EXPECT_TRUE(alone["outputs"][1]["enabled"]);
  }

  TEST(logical_size, table) {
    struct case_t {
      int w;
      int h;
      std::optional<double> scale;
      std::pair<std::int32_t, std::int32_t> size;
    };
    const case_t cases[] {
      {3840, 2160, 1.5, {2560, 1440}},
      {1366, 768, 1.5, {911, 512}},
      {1920, 1080, 0.2, {7680, 4320}},
      // An impossible scale reads as absent.
      {1920, 1080, 0.0, {1920, 1080}},
      {1920, 1080, std::nullopt, {1920, 1080}},
    };
    for (const auto &c : cases) {
      json o {{"size", {{"width", c.w}, {"height", c.h}}}};
      if (c.scale) {
        o["scale"] = *c.scale;
      }
      EXPECT_EQ(lpd::logical_size(o), c.size) << c.w;
    }
  }

}  // namespace
