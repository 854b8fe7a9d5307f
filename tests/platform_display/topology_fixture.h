// The process-wide topology coordinator, emptied around each test, with
// helpers that build entries, monitors and placements.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/display/topology_coordinator.h"

namespace topology_fixture {

  using nlohmann::json;
  using remote_display_topology::coordinator_t;
  using remote_display_topology::lifecycle_e;
  // Not "mode_t": through the tests' using-directives it would meet the C
  // library's mode_t in the global namespace.
  using display_mode_t = remote_display_topology::mode_t;
  using remote_display_topology::hook_settings_t;
  using remote_display_topology::node_t;

  // Runtime hooks that record each call ("claim:A", "apply:A,B",
  // "capture:A", "release:A") and answer as the test sets them.
  struct recorded_hooks_t {
    bool claim_ok = true;
    bool apply_ok = true;
    bool release_ok = true;
    std::optional<std::string> capture = std::string {"Virtual-1"};
    std::vector<std::string> calls;
    std::vector<std::vector<node_t>> applied;

    coordinator_t::runtime_t runtime() {
      coordinator_t::runtime_t r;
      r.claim_output = [this](const std::string &id, const hook_settings_t &) {
        calls.push_back("claim:" + id);
        return claim_ok;
      };
      r.apply_topology = [this](const std::vector<node_t> &nodes, const hook_settings_t &) {
        std::string ids;
        for (const auto &n : nodes) {
          ids += (ids.empty() ? "" : ",") + n.id;
        }
        calls.push_back("apply:" + ids);
        applied.push_back(nodes);
        return apply_ok;
      };
      r.capture_output = [this](const std::string &id, const display_mode_t &) {
        calls.push_back("capture:" + id);
        return capture;
      };
      r.release_output = [this](const std::string &id) {
        calls.push_back("release:" + id);
        return release_ok;
      };
      return r;
    }
  };

  class topology: public testing::Test {
  protected:
    coordinator_t &c = coordinator_t::instance();

    void SetUp() override { reset(); }
    void TearDown() override { reset(); }

    void reset() {
      std::lock_guard lk {c.mutex};
      c.clients.clear();
      c.physical_nodes.clear();
      c.runtime = {};
      c.layout = remote_display_topology::default_layout();
      c.desired_generation_counter = 0;
      c.order_counter = 0;
    }

    // A client entry the way a launch registers its desired display.
    coordinator_t::client_t &add_client(const std::string &id, bool desired, bool lease, display_mode_t mode = {}) {
      std::lock_guard lk {c.mutex};
      auto &client = c.clients[id];
      client.order = ++c.order_counter;
      client.label = id;
      client.effective_mode = mode;
      if (desired) {
        client.desired = true;
        client.requested_mode = mode;
        client.desired_generation = ++c.desired_generation_counter;
      }
      if (lease) {
        client.monitor_lease = true;
        client.monitor_mode = mode;
      }
      return client;
    }

    std::vector<node_t> compose(std::vector<std::string> &warnings) {
      std::lock_guard lk {c.mutex};
      return c.compose_locked(warnings);
    }

    static node_t monitor(const std::string &id, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h) {
      node_t n;
      n.id = id;
      n.existing_output = true;
      n.physical = true;
      n.active = true;
      n.x = x;
      n.y = y;
      n.logical_width = w;
      n.logical_height = h;
      return n;
    }

    static json place(const std::string &kind, const std::string &anchor, const std::string &edge, const std::string &alignment,
                      int gap = 0) {
      return {{"anchor_kind", kind}, {"anchor_id", anchor}, {"edge", edge}, {"alignment", alignment}, {"gap_px", gap}};
    }
  };

}  // namespace topology_fixture
