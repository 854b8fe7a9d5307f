// The topology status document of the console's display layout page.
#include <gtest/gtest.h>

#include "topology_fixture.h"

namespace {

  using namespace topology_fixture;

  TEST_F(topology, status_of_an_empty_coordinator) {
    const auto clients = json::array({{{"uuid", "x"}, {"name", "Phone"}}});
    const auto status = c.status_json(clients);
    EXPECT_EQ(status.dump(),
              R"({"capacity":{"max":4,"used":0},"clients":[{"name":"Phone","uuid":"x"}],"layout":{"placements":{},"version":1},)"
              R"("nodes":[],"status":true,"version":1,"warnings":[]})");
    EXPECT_FALSE(status.contains("runtime"));
  }

  TEST_F(topology, status_shows_nodes_warnings_and_each_client) {
    auto screen = monitor("DP-1", 0, 0, 2560, 1440);
    screen.label = "Desk";
    screen.mode = {2560, 1440, 60, false};
    screen.current_mode = display_mode_t {2560, 1440, 144, true};
    c.set_physical_nodes({screen});
    json layout = remote_display_topology::default_layout();
    layout["placements"]["a"] = place("client", "b", "left", "start");
    layout["placements"]["b"] = place("client", "a", "left", "start");
    c.set_layout(layout);
    c.request_desired("a", "Phone", {1920, 1080, 60, false});
    c.request_lease("b", "Tablet", "1280x720@30", false, 1);  // no hooks: retryable
    {
      std::lock_guard lk {c.mutex};
      c.runtime.plaintext_rtsp_warning = [](const std::string &id) { return "plain " + id; };
    }

    const auto status = c.status_json(json::array());
    EXPECT_EQ(status["capacity"], (json {{"max", 4}, {"used", 2}}));
    EXPECT_EQ(status["warnings"],
              json::array({"Saved client anchors contain a cycle; 'a' was appended to the right for this activation."}));
    ASSERT_EQ(status["nodes"].size(), 3u);
    EXPECT_EQ(status["nodes"][0],
              (json {{"id", "DP-1"},
                     {"label", "Desk"},
                     {"kind", "physical"},
                     {"active", true},
                     {"primary", false},
                     {"desired_position", {{"x", 0}, {"y", 0}}},
                     {"current_position", {{"x", 0}, {"y", 0}}},
                     {"mode", {{"width", 2560}, {"height", 1440}, {"refresh_hz", 144}, {"hdr", true}}}}));
    EXPECT_EQ(status["nodes"][1]["id"], "a");
    EXPECT_EQ(status["nodes"][1]["kind"], "client");
    EXPECT_EQ(status["nodes"][1]["desired_position"], (json {{"x", 2560}, {"y", 0}}));
    EXPECT_EQ(status["nodes"][2]["id"], "b");
    EXPECT_EQ(status["nodes"][2]["desired_position"], (json {{"x", 2560 - 1280}, {"y", 0}}));

    EXPECT_EQ(status["runtime"]["a"], (json {{"lifecycle", "desired"},
                                             {"ready", false},
                                             {"retryable", false},
                                             {"lease_held", false},
                                             {"warning", ""},
                                             {"plaintext_rtsp_warning", "plain a"}}));
    EXPECT_EQ(status["runtime"]["b"]["lifecycle"], "retryable");
    EXPECT_TRUE(status["runtime"]["b"]["retryable"]);
    EXPECT_EQ(status["runtime"]["b"]["warning"], "Remote Monitor runtime wiring is unavailable; ownership was retained for Resume.");
  }

  TEST_F(topology, lifecycle_names) {
    const std::pair<lifecycle_e, const char *> names[] {
      {lifecycle_e::desired, "desired"},     {lifecycle_e::leased, "leased"},       {lifecycle_e::applying, "applying"},
      {lifecycle_e::ready, "ready"},         {lifecycle_e::retryable, "retryable"}, {lifecycle_e::released, "released"},
      {static_cast<lifecycle_e>(9), "retryable"},
    };
    for (const auto &[value, name] : names) {
      EXPECT_STREQ(remote_display_topology::lifecycle_status_name(value), name);
    }
  }

  TEST_F(topology, an_invalid_layout_is_stored_as_the_empty_one) {
    c.set_layout(json {{"version", 2}, {"placements", json::object()}});
    EXPECT_EQ(c.layout_copy(), remote_display_topology::default_layout());
  }

}  // namespace
