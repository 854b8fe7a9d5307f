// Validation and sanitising of the saved client display layout.
#include <gtest/gtest.h>

#include "platform/linux/display/topology_coordinator.h"

namespace {

  using nlohmann::json;
  using remote_display_topology::sanitize_layout;
  using remote_display_topology::validate_layout;

  const std::string version_error = "Layout must be version 1 with an object of placements.";
  const std::string types_error = "Every layout placement must use the expected field types.";
  const std::string primary_error = "Placement primary must be a boolean.";
  const std::string value_error = "Placement has an unsupported anchor, edge, alignment, or gap.";

  json placement(json changes = json::object()) {
    json p = {{"anchor_kind", "physical"}, {"anchor_id", "DP-1"}, {"edge", "right"}, {"alignment", "center"}, {"gap_px", 10}};
    for (auto &[k, v] : changes.items()) {
      if (v.is_null()) {
        p.erase(k);
      } else {
        p[k] = v;
      }
    }
    return p;
  }

  json layout_with(const std::string &key, json p) {
    return {{"version", 1}, {"placements", {{key, std::move(p)}}}};
  }

  TEST(client_layout, validation_table) {
    struct case_t {
      const char *name;
      json layout;
      std::string error;  // empty: valid
    };
    const case_t cases[] {
      {"empty placements", json::parse(R"({"version":1,"placements":{}})"), ""},
      {"no placements", json::parse(R"({"version":1})"), version_error},
      {"placements array", json::parse(R"({"version":1,"placements":[]})"), version_error},
      {"version 1.0", json::parse(R"({"version":1.0,"placements":{}})"), version_error},
      {"version text", json::parse(R"({"version":"1","placements":{}})"), version_error},
      {"version 2", json::parse(R"({"version":2,"placements":{}})"), version_error},
      {"not an object", json::array(), version_error},
      {"gap 100000", layout_with("a", placement({{"gap_px", 100000}})), ""},
      {"gap 100001", layout_with("a", placement({{"gap_px", 100001}})), value_error},
      {"gap -1", layout_with("a", placement({{"gap_px", -1}})), value_error},
      {"gap 10.5", layout_with("a", placement({{"gap_px", 10.5}})), types_error},
      {"gap text", layout_with("a", placement({{"gap_px", "10"}})), types_error},
      {"primary text", layout_with("a", placement({{"primary", "true"}})), primary_error},
      {"primary bool", layout_with("a", placement({{"primary", true}})), ""},
      {"empty key", layout_with("", placement()), types_error},
      {"missing edge", layout_with("a", placement({{"edge", nullptr}})), types_error},
      {"anchor monitor", layout_with("a", placement({{"anchor_kind", "monitor"}})), value_error},
      {"empty anchor id", layout_with("a", placement({{"anchor_id", ""}})), value_error},
      {"edge diagonal", layout_with("a", placement({{"edge", "diagonal"}})), value_error},
      {"alignment middle", layout_with("a", placement({{"alignment", "middle"}})), value_error},
      {"first bad key decides",
       json {{"version", 1}, {"placements", {{"b", placement({{"gap_px", "x"}})}, {"a", placement({{"edge", "up"}})}}}}, value_error},
      {"self anchor is fine", layout_with("a", placement({{"anchor_kind", "client"}, {"anchor_id", "a"}})), ""},
    };
    for (const auto &c : cases) {
      std::string error;
      EXPECT_EQ(validate_layout(c.layout, error), c.error.empty()) << c.name;
      if (!c.error.empty()) {
        EXPECT_EQ(error, c.error) << c.name;
      }
    }
  }

  TEST(client_layout, sanitize_keeps_valid_documents_and_replaces_the_rest) {
    const auto empty = json::parse(R"({"version":1,"placements":{}})");
    EXPECT_EQ(sanitize_layout(json {}), empty);
    EXPECT_EQ(sanitize_layout(json::parse(R"({"version":2,"placements":{}})")), empty);
    EXPECT_EQ(sanitize_layout(json::array()).dump(), empty.dump());
    auto extra = layout_with("a", placement({{"note", "kept"}}));
    extra["comment"] = "also kept";
    EXPECT_EQ(sanitize_layout(extra), extra);
  }

}  // namespace
