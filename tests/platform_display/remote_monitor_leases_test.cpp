// Remote Monitor leases: requests with their modes, sequences and failures,
// status, lost transports, releases and the release of everything.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/linux/display/shutdown_gate.h"
#include "topology_fixture.h"

namespace {

  using namespace topology_fixture;

  constexpr const char *not_ready =
    "The requested client display is not yet capture-ready. Existing streamed physical or virtual displays remain topology anchors, "
    "but capture will wait rather than mirror another screen.";

  TEST_F(topology, lease_modes_are_checked_before_anything_changes) {
    recorded_hooks_t hooks;
    c.set_runtime(hooks.runtime());
    for (const auto *text : {"1920x1080@0", "0x1080@60", "1920x0@60", "1920x1080", "abc", "", "-1920x1080@60", "99999999999x1@60"}) {
      const auto r = c.request_lease("m", "Monitor", text, false, 1);
      EXPECT_FALSE(r.accepted) << text;
      EXPECT_FALSE(r.ready) << text;
      EXPECT_TRUE(r.retryable) << text;
      EXPECT_EQ(r.message, "Remote Monitor requested an invalid display mode.") << text;
    }
    EXPECT_TRUE(c.clients.empty());
    EXPECT_TRUE(hooks.calls.empty());

    const auto r = c.request_lease("m", "Monitor", "2560x1440@120", true, 1);
    EXPECT_TRUE(r.accepted);
    EXPECT_TRUE(r.ready);
    EXPECT_FALSE(r.retryable);
    EXPECT_EQ(r.output, "Virtual-1");
    EXPECT_EQ(r.message, "");
    EXPECT_TRUE(r.hdr);
    EXPECT_EQ(c.clients.at("m").effective_mode, (display_mode_t {2560, 1440, 120, true}));
    EXPECT_EQ(hooks.calls, (std::vector<std::string> {"claim:m", "apply:m", "capture:m"}));
  }

  TEST_F(topology, a_fifth_lease_identity_is_refused_as_retryable) {
    recorded_hooks_t hooks;
    c.set_runtime(hooks.runtime());
    for (const auto *id : {"a", "b", "c", "d"}) {
      c.request_desired(id, id, {});
    }
    const auto r = c.request_lease("e", "e", "1920x1080@60", false, 1);
    EXPECT_FALSE(r.accepted);
    EXPECT_TRUE(r.retryable);
    EXPECT_EQ(r.message, "Remote display capacity is four paired-client identities.");
    EXPECT_FALSE(c.clients.contains("e"));
    EXPECT_TRUE(c.request_lease("c", "c", "1920x1080@60", false, 1).ready);
  }

  TEST_F(topology, lease_sequences) {
    recorded_hooks_t hooks;
    c.set_runtime(hooks.runtime());
    EXPECT_TRUE(c.request_lease("m", "M", "1920x1080@60", false, 7).ready);
    hooks.calls.clear();

    // A stale request reports the state reached by 7 and changes nothing.
    const auto stale = c.request_lease("m", "Other", "1280x720@30", true, 5);
    EXPECT_TRUE(stale.accepted);
    EXPECT_TRUE(stale.ready);
    EXPECT_EQ(stale.output, "Virtual-1");
    EXPECT_FALSE(stale.hdr);
    EXPECT_EQ(c.clients.at("m").label, "M");
    EXPECT_TRUE(hooks.calls.empty());

    // The same sequence repeats the activation without claiming again.
    EXPECT_TRUE(c.request_lease("m", "M", "1920x1080@60", false, 7).ready);
    EXPECT_EQ(hooks.calls, (std::vector<std::string> {"apply:m", "capture:m"}));

    EXPECT_TRUE(c.lease_status("m", 7).ready);
    const auto other = c.lease_status("m", 6);
    EXPECT_FALSE(other.accepted || other.ready || other.retryable || other.hdr);
    EXPECT_TRUE(other.output.empty() && other.message.empty());
    EXPECT_FALSE(c.lease_status("nobody", 7).accepted);
  }

  TEST_F(topology, lease_failures_keep_the_lease_for_a_retry) {
    struct case_t {
      const char *name;
      bool claim_ok, apply_ok;
      std::optional<std::string> capture;
      const char *message;
      std::vector<std::string> calls;
    };
    const case_t cases[] {
      {"claim refused", false, true, "Virtual-1",
       "The owned virtual display could not be created or reclaimed; Resume will retry the same identity.", {"claim:m"}},
      {"apply refused", true, false, "Virtual-1",
       "The composed display topology did not apply; existing owners and their displays were retained.", {"claim:m", "apply:m"}},
      {"not capture-ready", true, true, std::nullopt, not_ready, {"claim:m", "apply:m", "capture:m"}},
      {"empty capture name", true, true, std::string {}, not_ready, {"claim:m", "apply:m", "capture:m"}},
    };
    for (const auto &cs : cases) {
      reset();
      recorded_hooks_t hooks;
      hooks.claim_ok = cs.claim_ok;
      hooks.apply_ok = cs.apply_ok;
      hooks.capture = cs.capture;
      c.set_runtime(hooks.runtime());
      const auto r = c.request_lease("m", "M", "1920x1080@60", false, 3);
      EXPECT_TRUE(r.accepted) << cs.name;
      EXPECT_FALSE(r.ready) << cs.name;
      EXPECT_TRUE(r.retryable) << cs.name;
      EXPECT_EQ(r.message, cs.message) << cs.name;
      EXPECT_EQ(hooks.calls, cs.calls) << cs.name;
      const auto &m = c.clients.at("m");
      EXPECT_TRUE(m.monitor_lease) << cs.name;
      EXPECT_EQ(m.lease_sequence, 3u) << cs.name;
      EXPECT_EQ(m.lease_held, cs.claim_ok) << cs.name;
      EXPECT_EQ(m.lifecycle, lifecycle_e::retryable) << cs.name;
      c.set_runtime({});
    }
  }

  TEST_F(topology, a_lease_without_hooks_is_kept_for_resume) {
    const auto r = c.request_lease("m", "M", "1920x1080@60", false, 1);
    EXPECT_TRUE(r.accepted);
    EXPECT_FALSE(r.ready);
    EXPECT_TRUE(r.retryable);
    EXPECT_EQ(r.message, "Remote Monitor runtime wiring is unavailable; ownership was retained for Resume.");
    EXPECT_TRUE(c.clients.at("m").monitor_lease);
  }

  TEST_F(topology, lost_transport_and_releases) {
    recorded_hooks_t hooks;
    c.set_runtime(hooks.runtime());
    ASSERT_TRUE(c.request_lease("m", "M", "1920x1080@60", false, 4).ready);

    c.mark_transport_lost("m", 3);
    EXPECT_EQ(c.clients.at("m").lifecycle, lifecycle_e::ready);
    c.mark_transport_lost("m", 4);
    const auto lost = c.lease_status("m", 4);
    EXPECT_TRUE(lost.retryable);
    EXPECT_EQ(lost.message, "Transport was lost; Remote Monitor ownership and desired settings were retained for Resume.");
    EXPECT_TRUE(c.clients.at("m").lease_held);

    hooks.calls.clear();
    c.release_lease("m", 3, "Remote Monitor stream ended");
    EXPECT_TRUE(c.clients.contains("m"));
    EXPECT_TRUE(hooks.calls.empty());
    c.release_lease("m", 4, "Remote Monitor stream ended");
    EXPECT_FALSE(c.clients.contains("m"));
    EXPECT_EQ(hooks.calls, (std::vector<std::string> {"apply:", "release:m"}));
  }

  TEST_F(topology, dropping_a_lease_beside_a_desired_display_keeps_the_entry) {
    recorded_hooks_t hooks;
    c.set_runtime(hooks.runtime());
    c.request_desired("m", "M", {1920, 1080, 60, false});
    ASSERT_TRUE(c.request_lease("m", "M", "3840x2160@60", false, 1).ready);
    hooks.calls.clear();
    c.disconnect_lease("m");
    ASSERT_TRUE(c.clients.contains("m"));
    const auto &m = c.clients.at("m");
    EXPECT_FALSE(m.monitor_lease);
    EXPECT_TRUE(m.lease_held);
    EXPECT_EQ(m.lifecycle, lifecycle_e::released);
    EXPECT_EQ(m.warning, "Remote Monitor was disconnected.");
    EXPECT_EQ(m.effective_mode, (display_mode_t {1920, 1080, 60, false}));
    EXPECT_EQ(hooks.calls, (std::vector<std::string> {"apply:m"}));
  }

  TEST_F(topology, a_refused_output_release_restores_the_lease) {
    recorded_hooks_t hooks;
    c.set_runtime(hooks.runtime());
    ASSERT_TRUE(c.request_lease("m", "M", "2560x1440@120", false, 1).ready);
    hooks.calls.clear();
    hooks.release_ok = false;
    c.release_lease("m", 1, "Remote Monitor client disconnected");
    ASSERT_TRUE(c.clients.contains("m"));
    const auto &m = c.clients.at("m");
    EXPECT_TRUE(m.monitor_lease);
    EXPECT_TRUE(m.lease_held);
    EXPECT_EQ(m.lifecycle, lifecycle_e::ready);
    EXPECT_EQ(m.effective_mode, (display_mode_t {2560, 1440, 120, false}));
    EXPECT_EQ(hooks.calls, (std::vector<std::string> {"apply:", "release:m", "apply:m"}));
  }

  TEST_F(topology, release_all_applies_the_physical_desktop_and_gives_every_output_back) {
    recorded_hooks_t hooks;
    c.set_runtime(hooks.runtime());
    c.set_physical_nodes({monitor("DP-1", 0, 0, 1920, 1080)});
    c.request_lease("z", "Z", "1920x1080@60", false, 1);
    c.request_desired("a", "A", {});
    hooks.calls.clear();
    c.release_all();
    EXPECT_TRUE(c.clients.empty());
    EXPECT_EQ(hooks.calls, (std::vector<std::string> {"apply:DP-1", "release:a", "release:z"}));
  }

  TEST_F(topology, release_all_without_a_client_of_ours_applies_nothing) {
    recorded_hooks_t hooks;
    c.set_runtime(hooks.runtime());
    c.set_physical_nodes({monitor("DP-1", 0, 0, 1920, 1080)});
    c.release_all();
    EXPECT_TRUE(c.clients.empty());
    EXPECT_TRUE(hooks.calls.empty());
  }

  TEST_F(topology, release_all_during_the_display_shutdown_calls_no_hook) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
      {
        recorded_hooks_t hooks;
        c.set_runtime(hooks.runtime());
        c.request_desired("a", "A", {});
        platf::linux_private_display::begin_shutdown();
        c.release_all();
        std::exit(c.clients.empty() && hooks.calls.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  }

}  // namespace
