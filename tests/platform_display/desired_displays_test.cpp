// Desired displays of launches, their generations and capacity, and the
// capture references that hold a display while a stream captures it.
#include <gtest/gtest.h>

#include <thread>

#include "topology_fixture.h"

namespace {

  using namespace topology_fixture;

  const display_mode_t hd {1920, 1080, 60, false};

  TEST_F(topology, capacity_is_four_identities) {
    for (const auto *id : {"a", "b", "c", "d"}) {
      EXPECT_TRUE(c.request_desired(id, id, hd).registered) << id;
    }
    // A failed activation leaves an entry that still counts.
    {
      std::lock_guard lk {c.mutex};
      c.clients.at("b").lifecycle = lifecycle_e::retryable;
    }
    const auto fifth = c.request_desired("e", "e", hd);
    EXPECT_FALSE(fifth.registered);
    EXPECT_EQ(fifth.generation, 0u);
    EXPECT_FALSE(c.clients.contains("e"));
    // An existing identity is never refused for capacity.
    EXPECT_TRUE(c.request_desired("b", "b", {2560, 1440, 120, false}).registered);
    EXPECT_FALSE(c.request_desired("", "nobody", hd).registered);
  }

  TEST_F(topology, generations_and_arrival_order) {
    const auto first = c.request_desired("B", "Phone", hd);
    EXPECT_TRUE(first.registered);
    EXPECT_EQ(first.generation, 1u);
    EXPECT_TRUE(first.is_new);
    // A second launch joins the display already desired.
    const auto joined = c.request_desired("B", "Phone", {1280, 720, 30, true});
    EXPECT_EQ(joined.generation, 1u);
    EXPECT_FALSE(joined.is_new);
    EXPECT_EQ(c.clients.at("B").effective_mode, (display_mode_t {1280, 720, 30, true}));
    EXPECT_EQ(c.clients.at("B").label, "Phone");

    c.request_desired("A", "Tablet", hd);
    EXPECT_EQ(c.clients.at("B").order, 1u);
    EXPECT_EQ(c.clients.at("A").order, 2u);
    EXPECT_EQ(c.clients.at("A").desired_generation, 2u);

    // A pending release is taken over by a new generation; a withdrawal of
    // the old one no longer matches.
    {
      std::lock_guard lk {c.mutex};
      c.clients.at("B").capture_refs[1] = 1;
    }
    EXPECT_FALSE(c.withdraw_desired("B", 1));
    EXPECT_TRUE(c.clients.at("B").release_pending);
    const auto again = c.request_desired("B", "Phone", hd);
    EXPECT_EQ(again.generation, 3u);
    EXPECT_TRUE(again.is_new);
    EXPECT_FALSE(c.clients.at("B").release_pending);
    EXPECT_FALSE(c.withdraw_desired("B", 1));
    EXPECT_TRUE(c.clients.at("B").desired);
  }

  TEST_F(topology, a_leased_display_keeps_its_mode_when_a_launch_joins) {
    add_client("m", false, true, {3840, 2160, 60, false});
    c.request_desired("m", "m", hd);
    EXPECT_EQ(c.clients.at("m").effective_mode, (display_mode_t {3840, 2160, 60, false}));
    EXPECT_EQ(c.clients.at("m").requested_mode, hd);
  }

  TEST_F(topology, capture_references_defer_the_release) {
    recorded_hooks_t hooks;
    c.set_runtime(hooks.runtime());
    const auto g = c.request_desired("a", "a", hd).generation;

    EXPECT_FALSE(c.acquire_capture_reference("a", g + 1));
    EXPECT_FALSE(c.acquire_capture_reference("nobody", g));
    auto first = c.acquire_capture_reference("a", g);
    auto second = c.acquire_capture_reference("a", g);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(c.clients.at("a").capture_refs.at(g), 2u);

    // The app ends while two streams capture: the release waits.
    c.release_client("a", g);
    EXPECT_TRUE(c.has_pending_release());
    EXPECT_TRUE(hooks.calls.empty());
    EXPECT_FALSE(c.acquire_capture_reference("a", g));

    // References go on other threads; dropping them completes nothing.
    std::thread([r = std::move(first)]() mutable { r.reset(); }).join();
    std::thread([r = std::move(second)]() mutable { r.reset(); }).join();
    EXPECT_TRUE(c.clients.at("a").capture_refs.empty());
    EXPECT_TRUE(c.clients.contains("a"));

    c.complete_deferred_releases();
    EXPECT_FALSE(c.clients.contains("a"));
    EXPECT_FALSE(c.has_pending_release());
    EXPECT_EQ(hooks.calls, (std::vector<std::string> {"apply:", "release:a"}));
  }

  TEST_F(topology, release_client_cases) {
    recorded_hooks_t hooks;
    c.set_runtime(hooks.runtime());
    const auto g = c.request_desired("a", "a", hd).generation;
    c.release_client("a", 0);
    c.release_client("a", g + 1);
    c.release_client("missing", g);
    EXPECT_TRUE(hooks.calls.empty());
    EXPECT_FALSE(c.clients.at("a").release_pending);

    // The output must stay: the display goes back, the release stays pending.
    hooks.release_ok = false;
    c.release_client("a", g);
    ASSERT_TRUE(c.clients.contains("a"));
    EXPECT_TRUE(c.clients.at("a").desired);
    EXPECT_EQ(c.clients.at("a").desired_generation, g);
    EXPECT_TRUE(c.clients.at("a").release_pending);
    EXPECT_EQ(hooks.calls, (std::vector<std::string> {"apply:", "release:a", "apply:a"}));

    // A later stream end retries it.
    hooks.release_ok = true;
    c.complete_deferred_releases();
    EXPECT_FALSE(c.clients.contains("a"));

    // A client that also holds a lease keeps its entry and nothing is
    // recomposed.
    hooks.calls.clear();
    add_client("m", false, true);
    const auto gm = c.request_desired("m", "m", hd).generation;
    c.release_client("m", gm);
    ASSERT_TRUE(c.clients.contains("m"));
    EXPECT_FALSE(c.clients.at("m").desired);
    EXPECT_FALSE(c.clients.at("m").release_pending);
    EXPECT_TRUE(hooks.calls.empty());
  }

  TEST_F(topology, a_release_without_an_apply_hook_keeps_the_display) {
    const auto g = c.request_desired("a", "a", hd).generation;
    c.release_client("a", g);
    ASSERT_TRUE(c.clients.contains("a"));
    EXPECT_TRUE(c.clients.at("a").desired);
    EXPECT_TRUE(c.has_pending_release());
  }

  TEST_F(topology, dropping_a_reference_whose_entry_is_gone_changes_nothing) {
    const auto g = c.request_desired("a", "a", hd).generation;
    auto reference = c.acquire_capture_reference("a", g);
    ASSERT_TRUE(reference);
    {
      std::lock_guard lk {c.mutex};
      c.clients.clear();
    }
    reference.reset();
    EXPECT_TRUE(c.clients.empty());

    // An unarmed reference (one whose acquisition failed) uncounts nothing.
    const auto g2 = c.request_desired("b", "b", hd).generation;
    auto held = c.acquire_capture_reference("b", g2);
    {
      coordinator_t::capture_reference_t unarmed;
      unarmed.coordinator = &c;
      unarmed.client_id = "b";
      unarmed.generation = g2;
    }
    EXPECT_EQ(c.clients.at("b").capture_refs.at(g2), 1u);
  }

  // Launches, streams and stream ends on many threads at once: the
  // coordinator serialises them, and every count returns to zero.
  TEST_F(topology, many_threads_request_capture_and_release) {
    {
      std::lock_guard lk {c.mutex};
      c.runtime.apply_topology = [](const std::vector<node_t> &, const hook_settings_t &) { return true; };
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([this, t] {
        const std::string id = "client-" + std::to_string(t % 4);
        for (int i = 0; i < 200; ++i) {
          const auto desired = c.request_desired(id, id, hd);
          auto reference = c.acquire_capture_reference(id, desired.generation);
          (void) c.status_json(nlohmann::json::array());
          std::thread([r = std::move(reference)]() mutable { r.reset(); }).join();
          c.release_client(id, desired.generation);
          c.complete_deferred_releases();
        }
      });
    }
    for (auto &thread : threads) {
      thread.join();
    }
    c.release_idle_nodes();
    c.complete_deferred_releases();
    std::lock_guard lk {c.mutex};
    for (const auto &[id, client] : c.clients) {
      EXPECT_TRUE(client.capture_refs.empty()) << id;
    }
  }

}  // namespace
