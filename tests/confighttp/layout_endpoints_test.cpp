// The client display layout's placement rules: paired clients, one primary,
// known anchors and no anchor cycle.
#include <gtest/gtest.h>

#include "confighttp/layout_endpoints.h"

namespace {

  using nlohmann::json;

  json placement(const char *kind, const char *anchor, bool primary = false) {
    json p {{"anchor_kind", kind}, {"anchor_id", anchor}, {"edge", "right"}, {"alignment", "center"}, {"gap_px", 0}};
    if (primary) {
      p["primary"] = true;
    }
    return p;
  }

  json layout(json placements) {
    return {{"version", 1}, {"placements", std::move(placements)}};
  }

  TEST(display_layout, placement_table) {
    const std::set<std::string> paired {"A", "B", "C", "D"};
    const std::set<std::string> monitors {"screen", "HDMI-1"};
    struct case_t {
      const char *what;
      json body;
      std::string refusal;
    };
    auto gap = [](json p, json value) {
      p["gap_px"] = std::move(value);
      return p;
    };
    const case_t cases[] {
      {"empty", layout(json::object()), ""},
      {"version 1.0", {{"version", 1.0}, {"placements", json::object()}}, "Layout must be version 1 with an object of placements."},
      {"version text", {{"version", "1"}, {"placements", json::object()}}, "Layout must be version 1 with an object of placements."},
      {"placements array", {{"version", 1}, {"placements", json::array()}}, "Layout must be version 1 with an object of placements."},
      {"fractional gap", layout({{"A", gap(placement("physical", "screen"), 10.5)}}), "Every layout placement must use the expected field types."},
      {"negative gap", layout({{"A", gap(placement("physical", "screen"), -1)}}), "Placement has an unsupported anchor, edge, alignment, or gap."},
      {"gap too big", layout({{"A", gap(placement("physical", "screen"), 100001)}}), "Placement has an unsupported anchor, edge, alignment, or gap."},
      {"largest gap", layout({{"A", gap(placement("physical", "screen"), 100000)}}), ""},
      {"primary text", layout({{"A", [] {
                                  auto p = placement("physical", "screen");
                                  p["primary"] = "yes";
                                  return p;
                                }()}}),
       "Placement primary must be a boolean."},
      {"unpaired", layout({{"Z", placement("physical", "screen")}}), "Every placement must name a paired client."},
      {"two primaries", layout({{"A", placement("physical", "screen", true)}, {"B", placement("physical", "screen", true)}}),
       "Only one client display may be primary."},
      {"self anchor", layout({{"A", placement("client", "A")}}), "A client placement cannot anchor to itself or an unknown client."},
      {"unknown client anchor", layout({{"A", placement("client", "Z")}}), "A client placement cannot anchor to itself or an unknown client."},
      {"unknown monitor", layout({{"A", placement("physical", "DP-9")}}), "A physical placement must anchor to a currently known monitor device path."},
      {"chain to a monitor", layout({{"A", placement("client", "B")}, {"B", placement("physical", "HDMI-1")}}), ""},
      {"anchor without placement", layout({{"A", placement("client", "B")}}), ""},
      {"two-cycle", layout({{"A", placement("client", "B")}, {"B", placement("client", "A")}}), "Client placements must not contain an anchor cycle."},
      {"three-cycle", layout({{"A", placement("client", "B")}, {"B", placement("client", "C")}, {"C", placement("client", "A")}}),
       "Client placements must not contain an anchor cycle."},
      {"tail into a cycle", layout({{"D", placement("client", "A")}, {"A", placement("client", "B")}, {"B", placement("client", "A")}}),
       "Client placements must not contain an anchor cycle."},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(confighttp::check_display_layout(c.body, paired, monitors), c.refusal) << c.what;
    }
  }

}  // namespace
