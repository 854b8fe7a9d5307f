// Remote Input / Remote Monitor ownership: the registry, the hook table and
// the Remote Monitor hooks driving the remote display topology.
#include "session/remote_ownership.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "nvhttp/remote_monitor_runtime.h"
#include "platform/linux/display/private_display.h"
#include "platform/linux/display/topology_coordinator.h"
#include "rtsp/rtsp.h"

namespace {

  using remote_display_topology::coordinator_t;
  using remote_display_topology::hook_settings_t;
  using remote_display_topology::lifecycle_e;
  using remote_display_topology::mode_t;
  using owner_t = rtsp_stream::pending_policy::pending_owner_t;

  void clear_registries() {
    {
      std::lock_guard lk {nvhttp::remote_ownership_mutex};
      nvhttp::remote_ownerships.clear();
    }
    std::lock_guard lk {nvhttp::app_replacement_confirmations_mutex};
    nvhttp::app_replacement_confirmations.clear();
  }

  // ---- registry ----

  class ownership: public testing::Test {
  protected:
    void SetUp() override {
      clear_registries();
      nvhttp::set_remote_monitor_hooks({});
    }

    void TearDown() override { SetUp(); }
  };

  TEST_F(ownership, release_only_by_the_current_owner) {
    nvhttp::remote_ownership_record("client", nvhttp::remote_kind_monitor, 7);
    nvhttp::remote_ownership_record("client", nvhttp::remote_kind_monitor, 9);
    EXPECT_EQ(nvhttp::remote_ownership_find("client", nvhttp::remote_kind_monitor), 9u);
    EXPECT_FALSE(nvhttp::remote_ownership_find("client", nvhttp::remote_kind_input));

    nvhttp::remote_ownership_release("client", nvhttp::remote_kind_monitor, 7);
    EXPECT_EQ(nvhttp::remote_ownership_find("client", nvhttp::remote_kind_monitor), 9u);
    nvhttp::remote_ownership_release("client", nvhttp::remote_kind_input, 9);  // other kind
    EXPECT_EQ(nvhttp::remote_ownership_find("client", nvhttp::remote_kind_monitor), 9u);
    nvhttp::remote_ownership_release("client", nvhttp::remote_kind_monitor, 9);
    EXPECT_FALSE(nvhttp::remote_ownership_find("client", nvhttp::remote_kind_monitor));
  }

  TEST_F(ownership, keys_are_uuid_and_kind) {
    nvhttp::remote_ownership_record("client", nvhttp::remote_kind_input, 3);
    std::lock_guard lk {nvhttp::remote_ownership_mutex};
    ASSERT_TRUE(nvhttp::remote_ownerships.contains("client:1"));
    EXPECT_EQ(nvhttp::remote_ownerships.at("client:1").kind, nvhttp::remote_kind_input);
    EXPECT_EQ(nvhttp::remote_ownerships.at("client:1").owner, 3u);
  }

  TEST_F(ownership, both_kinds_report_monitor_and_clear_together) {
    nvhttp::remote_ownership_record("client", nvhttp::remote_kind_input, 4);
    nvhttp::remote_ownership_record("client", nvhttp::remote_kind_monitor, 5);
    const auto now = std::chrono::steady_clock::now();
    EXPECT_FALSE(nvhttp::confirm_app_replacement("client", 1, 2, now));  // arms one

    EXPECT_EQ(nvhttp::remote_ownership_state("client").kind, nvhttp::remote_kind_monitor);

    nvhttp::remote_ownership_clear_client("client");
    EXPECT_FALSE(nvhttp::remote_ownership_find("client", nvhttp::remote_kind_input));
    EXPECT_FALSE(nvhttp::remote_ownership_find("client", nvhttp::remote_kind_monitor));
    std::lock_guard lk {nvhttp::app_replacement_confirmations_mutex};
    EXPECT_FALSE(nvhttp::app_replacement_confirmations.contains("client"));
  }

  TEST_F(ownership, state_of_each_kind) {
    EXPECT_EQ(nvhttp::remote_ownership_state("nobody").kind, 0);
    EXPECT_FALSE(nvhttp::remote_ownership_state("nobody").any_ownership);

    nvhttp::remote_ownership_record("input", nvhttp::remote_kind_input, 1);
    const auto input = nvhttp::remote_ownership_state("input");
    EXPECT_EQ(input.kind, nvhttp::remote_kind_input);
    EXPECT_FALSE(input.monitor_claimed || input.monitor_ready || input.monitor_retryable);
    EXPECT_FALSE(input.capture_target);
    EXPECT_TRUE(input.any_ownership);

    // Another client's record counts for any_ownership.
    const auto other = nvhttp::remote_ownership_state("nobody");
    EXPECT_EQ(other.kind, 0);
    EXPECT_TRUE(other.any_ownership);
  }

  TEST_F(ownership, without_hooks_the_monitor_is_not_ready) {
    nvhttp::remote_ownership_record("client", nvhttp::remote_kind_monitor, 2);
    const auto state = nvhttp::remote_ownership_state("client");
    EXPECT_EQ(state.kind, nvhttp::remote_kind_monitor);
    EXPECT_FALSE(state.monitor_claimed);
    EXPECT_FALSE(state.monitor_ready);
    EXPECT_TRUE(state.monitor_retryable);
    EXPECT_FALSE(state.capture_target);

    const auto prepared = nvhttp::prepare_remote_monitor("client", "Phone", false, "1920x1080@60", 2);
    EXPECT_FALSE(prepared.claimed);
    EXPECT_FALSE(prepared.ready);
    EXPECT_TRUE(prepared.retryable);
    EXPECT_TRUE(prepared.capture_target.empty());
    EXPECT_FALSE(prepared.target_hdr_active);
    EXPECT_EQ(prepared.message, "Remote Monitor topology is not ready.");

    // Nothing to call; nothing happens.
    nvhttp::release_remote_monitor("client", 2, "gone");
    nvhttp::disconnect_remote_monitor("client");
  }

  TEST_F(ownership, hooks_are_called_with_the_callers_arguments) {
    std::vector<std::string> calls;
    nvhttp::remote_monitor_hooks_t hooks;
    hooks.request = [&](std::string_view uuid, std::string_view name, std::string_view mode, bool hdr, std::uint64_t generation) {
      calls.push_back("request " + std::string {uuid} + " " + std::string {name} + " " + std::string {mode} + " " +
                      (hdr ? "hdr " : "sdr ") + std::to_string(generation));
      nvhttp::remote_monitor_prepare_result_t r;
      r.claimed = true;
      return r;
    };
    hooks.status = [&](std::string_view uuid, std::uint64_t generation) {
      calls.push_back("status " + std::string {uuid} + " " + std::to_string(generation));
      nvhttp::remote_monitor_prepare_result_t r;
      r.claimed = r.ready = true;
      r.capture_target = "Virtual-2";
      return r;
    };
    hooks.release = [&](std::string_view uuid, std::uint64_t generation, std::string_view reason) {
      calls.push_back("release " + std::string {uuid} + " " + std::to_string(generation) + " " + std::string {reason});
    };
    hooks.disconnect = [&](std::string_view uuid) {
      calls.push_back("disconnect " + std::string {uuid});
    };
    nvhttp::set_remote_monitor_hooks(std::move(hooks));

    EXPECT_TRUE(nvhttp::prepare_remote_monitor("c", "Tablet", true, "2560x1440@120", 8).claimed);
    nvhttp::remote_ownership_record("c", nvhttp::remote_kind_monitor, 8);
    const auto state = nvhttp::remote_ownership_state("c");
    EXPECT_TRUE(state.monitor_claimed && state.monitor_ready && !state.monitor_retryable);
    EXPECT_EQ(state.capture_target, "Virtual-2");
    nvhttp::release_remote_monitor("c", 8, "done");
    nvhttp::disconnect_remote_monitor("c");
    EXPECT_EQ(calls, (std::vector<std::string> {"request c Tablet 2560x1440@120 hdr 8", "status c 8", "release c 8 done",
                                                "disconnect c"}));
  }

  TEST(remote_input_filter, keeps_remote_input_records_in_order) {
    EXPECT_TRUE(nvhttp::remote_input_ownerships({}).empty());
    const std::vector<owner_t> owners {{1, "a", 1}, {2, "b", 2}, {3, "c", 3}, {1, "d", 4}, {1, "a", 5}};
    const auto kept = nvhttp::remote_input_ownerships(owners);
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].client_id, "a");
    EXPECT_EQ(kept[0].owner, 1u);
    EXPECT_EQ(kept[1].client_id, "d");
    EXPECT_EQ(kept[2].owner, 5u);
  }

  // ---- Remote Monitor hooks against the coordinator ----

  // Registers the real runtime, then replaces the coordinator callbacks that
  // would reach real outputs with recorders.
  class monitor_hooks: public testing::Test {
  protected:
    coordinator_t &c = coordinator_t::instance();
    int claims = 0;
    int applies = 0;
    std::vector<std::string> released;
    bool claim_result = true;
    bool apply_result = true;
    std::optional<std::string> capture = "Virtual-3";

    void SetUp() override {
      reset();
      nvhttp::register_remote_monitor_runtime();
      std::lock_guard lk {c.mutex};
      c.runtime.claim_output = [this](const std::string &, const hook_settings_t &) {
        ++claims;
        return claim_result;
      };
      c.runtime.adjust_mode = nullptr;
      c.runtime.apply_topology = [this](const std::vector<remote_display_topology::node_t> &, const hook_settings_t &) {
        ++applies;
        return apply_result;
      };
      c.runtime.capture_output = [this](const std::string &, const mode_t &) {
        return capture;
      };
      c.runtime.release_output = [this](const std::string &id) {
        released.push_back(id);
        return true;
      };
    }

    void TearDown() override {
      nvhttp::set_remote_monitor_hooks({});
      reset();
    }

    void reset() {
      clear_registries();
      std::lock_guard lk {c.mutex};
      c.clients.clear();
      c.physical_nodes.clear();
      c.runtime = {};
      c.desired_generation_counter = 0;
      c.order_counter = 0;
    }

    std::optional<coordinator_t::client_t> entry(const std::string &id) {
      std::lock_guard lk {c.mutex};
      const auto it = c.clients.find(id);
      return it == c.clients.end() ? std::nullopt : std::optional {it->second};
    }

    void add_entry(const std::string &id, bool desired, bool lease) {
      std::lock_guard lk {c.mutex};
      auto &client = c.clients[id];
      client.order = ++c.order_counter;
      client.desired = desired;
      client.monitor_lease = lease;
    }

    static nvhttp::remote_monitor_prepare_result_t request(const std::string &uuid, std::string_view mode,
                                                           std::uint64_t generation, bool hdr = false) {
      return nvhttp::prepare_remote_monitor(uuid, "Phone " + uuid, hdr, mode, generation);
    }
  };

  TEST_F(monitor_hooks, mode_text_is_checked_before_the_coordinator) {
    for (const auto *mode : {"1920x1080", "0x1080@60", "1920x0@60", "1920x1080@0", "-1920x1080@60", "1920X1080@60",
                             "x1080@60", "", "99999999999x1080@60", "1920 x1080@60"}) {
      SCOPED_TRACE(mode);
      const auto r = request("client", mode, 1);
      EXPECT_FALSE(r.claimed);
      EXPECT_FALSE(r.ready);
      EXPECT_TRUE(r.retryable);
      EXPECT_EQ(r.message, "Remote Monitor requested an invalid display mode.");
      EXPECT_FALSE(entry("client"));
    }
  }

  TEST_F(monitor_hooks, request_leases_publishes_applies_and_becomes_ready) {
    const auto r = request("client", "2560x1440@120", 4, true);
    EXPECT_TRUE(r.claimed);
    EXPECT_TRUE(r.ready);
    EXPECT_FALSE(r.retryable);
    EXPECT_EQ(r.capture_target, "Virtual-3");
    EXPECT_TRUE(r.message.empty());
    EXPECT_TRUE(r.target_hdr_active);
    EXPECT_EQ(claims, 1);
    EXPECT_EQ(applies, 1);

    const auto e = entry("client");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->label, "Phone client");
    EXPECT_TRUE(e->monitor_lease);
    EXPECT_TRUE(e->lease_held);
    EXPECT_EQ(e->lease_sequence, 4u);
    EXPECT_EQ(e->order, 1u);
    EXPECT_EQ(e->lifecycle, lifecycle_e::ready);
    EXPECT_EQ(e->output, "Virtual-3");
    EXPECT_EQ(e->effective_mode, (mode_t {2560, 1440, 120, true}));

    // A reserved connector is not asked for again.
    EXPECT_TRUE(request("client", "1920x1080@60", 4).ready);
    EXPECT_EQ(claims, 1);
    EXPECT_EQ(applies, 2);
    EXPECT_EQ(entry("client")->effective_mode, (mode_t {1920, 1080, 60, false}));
  }

  TEST_F(monitor_hooks, failures_keep_the_claim_and_say_why) {
    struct case_t {
      const char *name;
      bool wired;
      bool claim;
      bool apply;
      std::optional<std::string> capture;
      const char *message;
    };
    const case_t cases[] = {
      {"runtime unwired", false, true, true, "Virtual-3",
       "Remote Monitor runtime wiring is unavailable; ownership was retained for Resume."},
      {"no connector", true, false, true, "Virtual-3",
       "The owned virtual display could not be created or reclaimed; Resume will retry the same identity."},
      {"apply failed", true, true, false, "Virtual-3",
       "The composed display topology did not apply; existing owners and their displays were retained."},
      {"not capture-ready", true, true, true, std::nullopt,
       "The requested client display is not yet capture-ready. Existing streamed physical or virtual displays remain "
       "topology anchors, but capture will wait rather than mirror another screen."},
      {"empty capture name", true, true, true, "",
       "The requested client display is not yet capture-ready. Existing streamed physical or virtual displays remain "
       "topology anchors, but capture will wait rather than mirror another screen."},
    };
    for (const auto &tc : cases) {
      SCOPED_TRACE(tc.name);
      {
        std::lock_guard lk {c.mutex};
        c.clients.clear();
      }
      claim_result = tc.claim;
      apply_result = tc.apply;
      capture = tc.capture;
      if (!tc.wired) {
        std::lock_guard lk {c.mutex};
        c.runtime.capture_output = nullptr;
      }
      const auto r = request("client", "1920x1080@60", 1);
      EXPECT_TRUE(r.claimed);
      EXPECT_FALSE(r.ready);
      EXPECT_TRUE(r.retryable);
      EXPECT_EQ(r.message, tc.message);
      const auto e = entry("client");
      ASSERT_TRUE(e);
      EXPECT_EQ(e->lifecycle, lifecycle_e::retryable);
      EXPECT_EQ(e->warning, tc.message);
      EXPECT_TRUE(e->monitor_lease);
      if (!tc.wired) {
        SetUp();
      }
    }
  }

  TEST_F(monitor_hooks, capacity_is_four_identities) {
    for (const auto *id : {"a", "b", "c", "d"}) {
      ASSERT_TRUE(request(id, "1920x1080@60", 1).ready);
    }
    const auto fifth = request("e", "1920x1080@60", 1);
    EXPECT_FALSE(fifth.claimed);
    EXPECT_TRUE(fifth.retryable);
    EXPECT_EQ(fifth.message, "Remote display capacity is four paired-client identities.");
    EXPECT_FALSE(entry("e"));
    EXPECT_TRUE(request("c", "2560x1440@60", 2).ready);
  }

  TEST_F(monitor_hooks, older_generation_reads_the_status_without_change) {
    ASSERT_TRUE(request("client", "2560x1440@120", 6).ready);
    const int applies_before = applies;

    const auto stale = request("client", "1280x720@30", 5);
    EXPECT_TRUE(stale.claimed);
    EXPECT_TRUE(stale.ready);
    EXPECT_EQ(stale.capture_target, "Virtual-3");
    EXPECT_EQ(applies, applies_before);
    EXPECT_EQ(entry("client")->effective_mode, (mode_t {2560, 1440, 120, false}));
    EXPECT_EQ(entry("client")->lease_sequence, 6u);

    // The same generation runs again.
    EXPECT_TRUE(request("client", "1280x720@30", 6).ready);
    EXPECT_EQ(applies, applies_before + 1);
    EXPECT_EQ(entry("client")->effective_mode, (mode_t {1280, 720, 30, false}));
  }

  TEST_F(monitor_hooks, status_answers_only_for_the_lease_generation) {
    capture = std::nullopt;
    request("client", "1920x1080@60", 3);
    nvhttp::remote_ownership_record("client", nvhttp::remote_kind_monitor, 3);
    const auto state = nvhttp::remote_ownership_state("client");
    EXPECT_TRUE(state.monitor_claimed);
    EXPECT_FALSE(state.monitor_ready);
    EXPECT_TRUE(state.monitor_retryable);
    EXPECT_FALSE(state.capture_target);

    nvhttp::remote_ownership_record("client", nvhttp::remote_kind_monitor, 4);
    const auto other = nvhttp::remote_ownership_state("client");
    EXPECT_FALSE(other.monitor_claimed || other.monitor_ready || other.monitor_retryable);

    capture = "Virtual-3";
    request("client", "1920x1080@60", 4);
    EXPECT_EQ(nvhttp::remote_ownership_state("client").capture_target, "Virtual-3");
  }

  TEST_F(monitor_hooks, generation_must_match_for_transport_lost_and_release) {
    ASSERT_TRUE(request("client", "1920x1080@60", 5).ready);
    nvhttp::remote_monitor_hooks_t hooks;
    {
      std::lock_guard lk {nvhttp::remote_monitor_hooks_mutex};
      hooks = nvhttp::remote_monitor_hooks;
    }

    hooks.transport_lost("client", 4);
    nvhttp::release_remote_monitor("client", 6, "stream ended");
    ASSERT_TRUE(entry("client"));
    EXPECT_EQ(entry("client")->lifecycle, lifecycle_e::ready);

    hooks.transport_lost("client", 5);
    EXPECT_EQ(entry("client")->lifecycle, lifecycle_e::retryable);
    EXPECT_EQ(entry("client")->warning,
              "Transport was lost; Remote Monitor ownership and desired settings were retained for Resume.");
    EXPECT_TRUE(entry("client")->monitor_lease);

    nvhttp::release_remote_monitor("client", 5, "stream ended");
    EXPECT_FALSE(entry("client"));
    EXPECT_EQ(released, (std::vector<std::string> {"client"}));
  }

  TEST_F(monitor_hooks, release_keeps_an_entry_that_a_stream_still_wants) {
    ASSERT_TRUE(request("client", "1920x1080@60", 5).ready);
    {
      std::lock_guard lk {c.mutex};
      auto &e = c.clients.at("client");
      e.desired = true;
      e.desired_generation = 1;
      e.requested_mode = mode_t {2560, 1440, 60000, false};
    }
    nvhttp::release_remote_monitor("client", 5, "stream ended");
    const auto e = entry("client");
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->monitor_lease);
    EXPECT_EQ(e->lifecycle, lifecycle_e::released);
    EXPECT_EQ(e->warning, "stream ended");
    EXPECT_TRUE(released.empty());
  }

  TEST_F(monitor_hooks, disconnect_ignores_the_generation) {
    ASSERT_TRUE(request("client", "1920x1080@60", 9).ready);
    nvhttp::disconnect_remote_monitor("client");
    EXPECT_FALSE(entry("client"));
    EXPECT_EQ(released, (std::vector<std::string> {"client"}));
    nvhttp::disconnect_remote_monitor("unknown");  // nothing to drop
  }

  TEST_F(monitor_hooks, release_all_approves_former_clients_in_order) {
    add_entry("zeta", true, false);
    add_entry("alpha", false, true);
    add_entry("idle", false, false);
    add_entry("mid", true, true);
    nvhttp::remote_monitor_hooks_t hooks;
    {
      std::lock_guard lk {nvhttp::remote_monitor_hooks_mutex};
      hooks = nvhttp::remote_monitor_hooks;
    }
    hooks.release_all();
    {
      std::lock_guard lk {c.mutex};
      EXPECT_TRUE(c.clients.empty());
    }
    EXPECT_EQ(applies, 1);
    EXPECT_EQ(released, (std::vector<std::string> {"alpha", "mid", "zeta"}));
  }

  TEST_F(monitor_hooks, release_all_during_shutdown_only_erases) {
    // The shutdown flag is never cleared, so this runs in a child process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
      {
        add_entry("a", true, false);
        add_entry("b", false, true);
        platf::linux_private_display::shutting_down.store(true);
        nvhttp::remote_monitor_hooks_t hooks;
        {
          std::lock_guard lk {nvhttp::remote_monitor_hooks_mutex};
          hooks = nvhttp::remote_monitor_hooks;
        }
        hooks.release_all();
        bool empty;
        {
          std::lock_guard lk {c.mutex};
          empty = c.clients.empty();
        }
        std::exit(empty && applies == 0 && released.empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  }

  TEST_F(monitor_hooks, registered_connector_and_warning_callbacks) {
    // The real callbacks, as registered.
    nvhttp::register_remote_monitor_runtime();
    coordinator_t::runtime_t runtime;
    {
      std::lock_guard lk {c.mutex};
      runtime = c.runtime;
    }
    ASSERT_TRUE(runtime.claim_output && runtime.adjust_mode && runtime.apply_topology && runtime.capture_output &&
                runtime.release_output && runtime.plaintext_rtsp_warning);
    EXPECT_FALSE(runtime.claim_output("", {}));

    {
      std::lock_guard lk {rtsp_stream::launch_mutex};
      rtsp_stream::plaintext_rtsp_warning = "Plaintext RTSP refused";
    }
    EXPECT_EQ(runtime.plaintext_rtsp_warning("any"), "Plaintext RTSP refused");
    {
      std::lock_guard lk {rtsp_stream::launch_mutex};
      rtsp_stream::plaintext_rtsp_warning.clear();
    }

    // This host has no private connector to give: the request keeps the
    // lease and asks to retry.
    const auto r = request("client", "1920x1080@60", 1);
    EXPECT_TRUE(r.claimed);
    EXPECT_TRUE(r.retryable);
    EXPECT_EQ(r.message, "The owned virtual display could not be created or reclaimed; Resume will retry the same identity.");

    // The server stop installs an empty table; the coordinator keeps its callbacks.
    nvhttp::set_remote_monitor_hooks({});
    EXPECT_EQ(request("client", "1920x1080@60", 2).message, "Remote Monitor topology is not ready.");
    std::lock_guard lk {c.mutex};
    EXPECT_TRUE(c.runtime.claim_output && c.runtime.apply_topology);
  }

}  // namespace
