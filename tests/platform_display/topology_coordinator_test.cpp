// The remote display topology coordinator: composition of the desktop,
// published modes, desired-display withdrawal and release, and lease drop.
#include "platform/linux/display/topology_coordinator.h"

#include <gtest/gtest.h>

#include <functional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "config/records/config.h"
#include "topology_fixture.h"

namespace {

  using namespace topology_fixture;

  TEST_F(topology, worked_example_places_then_appends) {
    c.physical_nodes = {monitor("DP-1", 0, 0, 2560, 1440)};
    c.layout["placements"]["P"] = place("physical", "DP-1", "right", "center", 10);
    add_client("P", true, false);
    add_client("Q", true, false);
    std::vector<std::string> warnings;
    const auto nodes = compose(warnings);
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[1].id, "P");
    EXPECT_EQ(nodes[1].x, 2570);
    EXPECT_EQ(nodes[1].y, 180);
    EXPECT_EQ(nodes[2].id, "Q");
    EXPECT_EQ(nodes[2].x, 4490);
    EXPECT_EQ(nodes[2].y, 0);
    EXPECT_TRUE(warnings.empty());
  }

  TEST_F(topology, placement_table) {
    struct case_t {
      const char *name;
      json placement;
      display_mode_t mode;
      std::int32_t x, y;
    };
    // Anchor at (100, 200), 1920x1081.
    const case_t cases[] {
      {"above end", place("physical", "M", "above", "end", 5), {1280, 720, 60, false}, 100 + 1920 - 1280, 200 - 720 - 5},
      {"below start", place("physical", "M", "below", "start"), {1280, 720, 60, false}, 100, 200 + 1081},
      {"left end", place("physical", "M", "left", "end", 7), {1280, 720, 60, false}, 100 - 1280 - 7, 200 + 1081 - 720},
      {"odd centre truncates", place("physical", "M", "right", "center"), {1920, 1080, 60, false}, 100 + 1920, 200},
      {"negative half truncates to zero", place("physical", "M", "right", "center"), {1920, 1082, 60, false}, 100 + 1920, 200},
    };
    for (const auto &cs : cases) {
      reset();
      c.physical_nodes = {monitor("M", 100, 200, 1920, 1081)};
      c.layout["placements"]["A"] = cs.placement;
      add_client("A", true, false, cs.mode);
      std::vector<std::string> warnings;
      const auto nodes = compose(warnings);
      ASSERT_EQ(nodes.size(), 2u) << cs.name;
      EXPECT_EQ(nodes[1].x, cs.x) << cs.name;
      EXPECT_EQ(nodes[1].y, cs.y) << cs.name;
      EXPECT_TRUE(warnings.empty()) << cs.name;
    }
  }

  TEST_F(topology, anchors_cycles_and_missing_anchors) {
    // Only monitors left of the origin: appended clients start at x = 0.
    c.physical_nodes = {monitor("L", -1920, 0, 1920, 1080)};
    c.layout["placements"]["A"] = place("client", "B", "right", "start");
    c.layout["placements"]["B"] = place("client", "A", "below", "start");
    json gone = place("physical", "nowhere", "right", "start");
    gone["primary"] = true;
    c.layout["placements"]["C"] = gone;
    add_client("A", true, false);
    add_client("B", false, true);
    add_client("C", true, false);
    std::vector<std::string> warnings;
    const auto nodes = compose(warnings);
    ASSERT_EQ(nodes.size(), 4u);
    // A arrived first; resolving its anchor B comes back to A: A is appended
    // with the cycle warning, then B placed below A.
    EXPECT_EQ(nodes[1].id, "A");
    EXPECT_EQ(nodes[1].x, 0);
    EXPECT_EQ(nodes[2].id, "B");
    EXPECT_EQ(nodes[2].x, 0);
    EXPECT_EQ(nodes[2].y, 1080);
    EXPECT_EQ(nodes[3].id, "C");
    EXPECT_EQ(nodes[3].x, 1920);
    EXPECT_TRUE(nodes[3].primary);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], "Saved client anchors contain a cycle; 'A' was appended to the right for this activation.");
    EXPECT_EQ(warnings[1], "Saved anchor 'nowhere' is unavailable; the client display was appended to the right for this activation.");
  }

  TEST_F(topology, client_anchored_to_a_later_client_follows_it) {
    c.layout["placements"]["A"] = place("client", "B", "right", "start", 0);
    add_client("A", true, false, {1280, 720, 60, false});
    add_client("B", true, false);
    std::vector<std::string> warnings;
    const auto nodes = compose(warnings);
    ASSERT_EQ(nodes.size(), 2u);
    EXPECT_EQ(nodes[0].id, "B");
    EXPECT_EQ(nodes[0].x, 0);
    EXPECT_EQ(nodes[1].id, "A");
    EXPECT_EQ(nodes[1].x, 1920);
  }

  TEST_F(topology, published_mode_precedence_and_republish) {
    auto &both = add_client("both", true, true, {2560, 1440, 120, true});
    {
      std::lock_guard lk {c.mutex};
      both.requested_mode = display_mode_t {1280, 720, 30, false};
    }
    auto &none = add_client("none", false, false, {800, 600, 75, false});
    // No apply hook: false, and no mode is recomputed.
    EXPECT_FALSE(c.republish_modes());
    EXPECT_EQ(none.effective_mode, (display_mode_t {800, 600, 75, false}));

    std::vector<std::vector<node_t>> applied;
    std::vector<std::string> adjusted;
    {
      std::lock_guard lk {c.mutex};
      c.runtime.apply_topology = [&](const std::vector<node_t> &nodes, const hook_settings_t &) {
        applied.push_back(nodes);
        return true;
      };
      c.runtime.adjust_mode = [&](const std::string &id, const hook_settings_t &, display_mode_t &mode) {
        adjusted.push_back(id);
        mode.hdr = false;
      };
      c.publish_mode_locked("none", none);
    }
    EXPECT_EQ(none.effective_mode, display_mode_t {});
    EXPECT_TRUE(c.republish_modes());
    EXPECT_EQ(both.effective_mode, (display_mode_t {2560, 1440, 120, false}));
    ASSERT_EQ(applied.size(), 1u);
    ASSERT_EQ(applied[0].size(), 1u);  // "none" is not managed
    EXPECT_EQ(applied[0][0].id, "both");
    EXPECT_EQ(c.active_client_ids(), std::vector<std::string> {"both"});
  }

  TEST_F(topology, active_and_leased_ids_are_sorted) {
    add_client("zeta", true, false);
    add_client("alpha", false, true);
    add_client("mid", true, true);
    add_client("idle", false, false);
    EXPECT_EQ(c.active_client_ids(), (std::vector<std::string> {"alpha", "mid", "zeta"}));
    EXPECT_EQ(c.leased_client_ids(), (std::vector<std::string> {"alpha", "mid"}));
  }

  TEST_F(topology, withdraw_desired_cases) {
    auto &a = add_client("a", true, false);
    const auto generation = a.desired_generation;
    EXPECT_FALSE(c.withdraw_desired("a", generation + 1));
    EXPECT_FALSE(c.withdraw_desired("missing", generation));
    EXPECT_TRUE(c.clients.contains("a"));

    {
      std::lock_guard lk {c.mutex};
      a.capture_refs[generation] = 1;
    }
    EXPECT_FALSE(c.withdraw_desired("a", generation));
    EXPECT_TRUE(a.release_pending);
    EXPECT_TRUE(a.desired);

    {
      std::lock_guard lk {c.mutex};
      a.capture_refs.clear();
    }
    EXPECT_TRUE(c.withdraw_desired("a", generation));
    EXPECT_FALSE(c.clients.contains("a"));

    // A lease keeps the entry: only the desired display goes.
    auto &b = add_client("b", true, true);
    EXPECT_FALSE(c.withdraw_desired("b", b.desired_generation));
    ASSERT_TRUE(c.clients.contains("b"));
    EXPECT_FALSE(b.desired);
    EXPECT_EQ(b.desired_generation, 0u);
    EXPECT_FALSE(b.requested_mode);
  }

  TEST_F(topology, release_idle_nodes_releases_unreferenced_and_defers_the_rest) {
    std::vector<std::string> released;
    {
      std::lock_guard lk {c.mutex};
      c.runtime.apply_topology = [](const std::vector<node_t> &, const hook_settings_t &) { return true; };
      c.runtime.release_output = [&](const std::string &id) {
        released.push_back(id);
        return id != "stuck";
      };
    }
    add_client("idle", true, false);
    auto &busy = add_client("busy", true, false);
    auto &stuck = add_client("stuck", true, false);
    {
      std::lock_guard lk {c.mutex};
      busy.capture_refs[busy.desired_generation] = 2;
    }
    c.release_idle_nodes();
    EXPECT_FALSE(c.clients.contains("idle"));
    ASSERT_TRUE(c.clients.contains("busy"));
    EXPECT_TRUE(busy.release_pending);
    EXPECT_TRUE(busy.desired);
    // A refused release puts the display back and keeps the release pending.
    ASSERT_TRUE(c.clients.contains("stuck"));
    EXPECT_TRUE(stuck.desired);
    EXPECT_NE(stuck.desired_generation, 0u);
    EXPECT_TRUE(stuck.release_pending);

    {
      std::lock_guard lk {c.mutex};
      busy.capture_refs.clear();
    }
    c.complete_deferred_releases();
    EXPECT_FALSE(c.clients.contains("busy"));
  }

  TEST_F(topology, drop_applied_restores_the_lease_when_the_output_must_stay) {
    int applies = 0;
    bool release_ok = false;
    {
      std::lock_guard lk {c.mutex};
      c.runtime.apply_topology = [&](const std::vector<node_t> &, const hook_settings_t &) {
        ++applies;
        return true;
      };
      c.runtime.release_output = [&](const std::string &) { return release_ok; };
    }
    auto &m = add_client("m", false, true, {2560, 1440, 120, false});
    {
      std::lock_guard lk {c.mutex};
      m.lease_held = true;
      m.lifecycle = lifecycle_e::ready;
      c.drop_applied_locked("m", m, "Remote Monitor was disconnected.");
    }
    EXPECT_TRUE(m.monitor_lease);
    EXPECT_TRUE(m.lease_held);
    EXPECT_EQ(m.lifecycle, lifecycle_e::ready);
    EXPECT_EQ(m.effective_mode, (display_mode_t {2560, 1440, 120, false}));
    EXPECT_EQ(applies, 2);

    // With a desired display the drop keeps the reservation and falls back
    // to the launch's mode.
    auto &both = add_client("both", true, true, {1920, 1080, 60, false});
    {
      std::lock_guard lk {c.mutex};
      both.monitor_mode = display_mode_t {3840, 2160, 60, false};
      both.lease_held = true;
      c.drop_applied_locked("both", both, "Remote Monitor stream ended");
    }
    EXPECT_FALSE(both.monitor_lease);
    EXPECT_TRUE(both.lease_held);
    EXPECT_EQ(both.lifecycle, lifecycle_e::released);
    EXPECT_EQ(both.warning, "Remote Monitor stream ended");
    EXPECT_EQ(both.effective_mode, (display_mode_t {1920, 1080, 60, false}));

    release_ok = true;
    {
      std::lock_guard lk {c.mutex};
      c.drop_applied_locked("m", m, "gone");
    }
    EXPECT_FALSE(m.monitor_lease);
    EXPECT_FALSE(m.lease_held);
    EXPECT_EQ(m.lifecycle, lifecycle_e::released);
  }

  // Each operation that runs hooks hands them the configuration read as it
  // starts, not a copy an earlier operation left behind.
  TEST_F(topology, hooks_are_handed_the_configuration_their_operation_read) {
    struct config_restore_t {
      config::video_t saved;

      config_restore_t() {
        std::shared_lock lk {config::config_lock};
        saved = config::video;
      }

      ~config_restore_t() {
        std::unique_lock lk {config::config_lock};
        config::video = saved;
      }
    } restore;

    struct case_t {
      const char *name;
      std::function<void()> setup;
      std::function<void()> run;
    };
    const std::vector<case_t> cases {
      {"request_lease", [] {}, [&] { (void) c.request_lease("L", "L", "1920x1080@60", true, 1); }},
      {"republish_modes", [&] { add_client("D", true, false); }, [&] { EXPECT_TRUE(c.republish_modes()); }},
      {"release_lease", [&] { add_client("M", false, true); }, [&] { c.release_lease("M", 0, "gone"); }},
      {"disconnect_lease", [&] { add_client("M", false, true); }, [&] { c.disconnect_lease("M"); }},
      {"release_client", [&] { add_client("D", true, false); }, [&] { c.release_client("D", 1); }},
      {"complete_deferred_releases",
       [&] {
         auto &d = add_client("D", true, false);
         std::lock_guard lk {c.mutex};
         d.release_pending = true;
       },
       [&] { c.complete_deferred_releases(); }},
      {"release_all", [&] { add_client("D", true, false); }, [&] { c.release_all(); }},
    };
    int index = 0;
    for (const auto &row : cases) {
      reset();
      ++index;
      {
        std::unique_lock lk {config::config_lock};
        config::video.dd.virtual_display_outputs = {row.name};
        config::video.rtx_hdr = index % 2 == 1;
        config::video.dd.dd_wa_dummy_plug_hdr10 = index % 2 == 0;
        config::video.dd.dd_hdr_option = index;
        config::video.dd.dd_virtual_display_scale = 100 + index;
      }
      std::vector<std::string> seen;
      const auto record = [&, index](const char *hook, const hook_settings_t &s) {
        const bool fresh = s.configured_outputs == std::vector<std::string> {row.name} && s.rtx_hdr == (index % 2 == 1) &&
                           s.dummy_plug_hdr10 == (index % 2 == 0) && s.hdr_option == index &&
                           s.virtual_display_scale == 100 + index;
        seen.push_back(std::string {hook} + (fresh ? "" : " (stale)"));
      };
      row.setup();
      {
        std::lock_guard lk {c.mutex};
        c.runtime.claim_output = [&](const std::string &, const hook_settings_t &s) {
          record("claim", s);
          return true;
        };
        c.runtime.adjust_mode = [&](const std::string &, const hook_settings_t &s, display_mode_t &) { record("adjust", s); };
        c.runtime.apply_topology = [&](const std::vector<node_t> &, const hook_settings_t &s) {
          record("apply", s);
          return true;
        };
        c.runtime.capture_output = [](const std::string &, const display_mode_t &) { return std::optional<std::string> {"Virtual-1"}; };
        c.runtime.release_output = [](const std::string &) { return true; };
      }
      row.run();
      EXPECT_FALSE(seen.empty()) << row.name;
      for (const auto &hook : seen) {
        EXPECT_EQ(hook.find("(stale)"), std::string::npos) << row.name << ": " << hook;
      }
    }
  }

}  // namespace
