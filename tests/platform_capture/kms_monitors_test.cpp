// KMS monitor naming and order, desktop extents, the process-wide scan
// results, and the correlation with Wayland outputs.
#include "platform/linux/capture/kms_monitors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "foundation/log_capture.h"

namespace {

  using namespace platf::kms;
  using test_support::logged;

  monitor_t monitor(std::uint32_t type, std::uint32_t index, std::string name, std::optional<std::uint32_t> monitor_index, viewport_t viewport = {0, 0, 1920, 1080}) {
    monitor_t m;
    m.type = type;
    m.index = index;
    m.name = std::move(name);
    m.monitor_index = monitor_index;
    m.viewport = viewport;
    return m;
  }

  std::vector<std::string> names_of(const std::vector<selection::named_monitor_t> &named) {
    std::vector<std::string> names;
    for (const auto &m : named) {
      names.push_back(m.name);
    }
    return names;
  }

  TEST(kms_naming, names_follow_index_order_and_qualify_shared_connectors) {
    // card1 is listed first but its monitor has the higher index.
    const std::vector<card_descriptor_t> cards {
      {"card1", {{40, monitor(11, 1, "HDMI-A-1", 2)}, {41, monitor(10, 1, "DP-1", 3)}}},
      {"card0", {{31, monitor(11, 1, "HDMI-A-1", 0)}, {32, monitor(10, 2, "DP-2", std::nullopt)}}},
    };
    const auto named = name_monitors(cards, "");
    EXPECT_EQ(names_of(named), (std::vector<std::string> {"card0:HDMI-A-1", "card1:HDMI-A-1", "DP-1"}));
    EXPECT_EQ(named[1].crtc_id, 40u);
    EXPECT_EQ(named[1].card, "card1");
    EXPECT_EQ(named[2].monitor_index, 3u);
  }

  TEST(kms_naming, the_configured_output_index_moves_first) {
    const std::vector<card_descriptor_t> cards {
      {"card0", {{1, monitor(10, 1, "DP-1", 0)}, {2, monitor(10, 2, "DP-2", 1)}, {3, monitor(10, 3, "DP-3", 2)}, {4, monitor(10, 4, "DP-4", 3)}}},
    };
    const struct {
      const char *output_name;
      std::vector<std::string> order;
    } cases[] {
      {"2", {"DP-3", "DP-1", "DP-2", "DP-4"}},
      {"0", {"DP-1", "DP-2", "DP-3", "DP-4"}},
      {"7", {"DP-1", "DP-2", "DP-3", "DP-4"}},
      {"", {"DP-1", "DP-2", "DP-3", "DP-4"}},
      {"DP-3", {"DP-1", "DP-2", "DP-3", "DP-4"}},
      {"+2", {"DP-1", "DP-2", "DP-3", "DP-4"}},
      {" 2", {"DP-1", "DP-2", "DP-3", "DP-4"}},
      {"4294967298", {"DP-1", "DP-2", "DP-3", "DP-4"}},  // 2 past 32 bits
    };
    for (const auto &c : cases) {
      EXPECT_EQ(names_of(name_monitors(cards, c.output_name)), c.order) << '"' << c.output_name << '"';
    }
  }

  TEST(kms_naming, requested_names_resolve_by_index_display_name_then_connector) {
    const std::vector<card_descriptor_t> cards {
      {"card0", {{31, monitor(11, 1, "HDMI-A-1", 0)}, {32, monitor(10, 1, "DP-1", 1)}}},
      {"card1", {{40, monitor(11, 1, "HDMI-A-1", 2)}, {41, monitor(15, 1, "Virtual-1", 3)}}},
    };
    const auto named = name_monitors(cards, "");
    struct case_t {
      const char *name;
      std::optional<std::uint32_t> index;  // empty: no match
      const char *card;  // null: any card
      std::uint32_t crtc;
    };
    const case_t cases[] {
      {"", 0, nullptr, 0},
      {"1", 1, nullptr, 0},  // digits are an index on any card, names unread
      {"3", 3, nullptr, 0},
      {"dp-1", 1, "card0", 32},
      {"CARD1:hdmi-a-1", 2, "card1", 40},
      {"virtual-1", 3, "card1", 41},
      {"HDMI-A-1", std::nullopt, nullptr, 0},  // on two cards: only the qualified form
      {"DP-9", std::nullopt, nullptr, 0},
      {"4294967296", std::nullopt, nullptr, 0},
    };
    for (const auto &c : cases) {
      test_support::log_capture_t log {0, "kms"};
      const auto resolved = resolve_display_name(c.name, named);
      ASSERT_EQ(resolved.has_value(), c.index.has_value()) << c.name;
      if (!resolved) {
        EXPECT_TRUE(log.lines().empty()) << c.name;
        continue;
      }
      EXPECT_EQ(resolved->monitor_index, *c.index) << c.name;
      EXPECT_EQ(resolved->monitor.has_value(), c.card != nullptr) << c.name;
      if (c.card) {
        EXPECT_EQ(resolved->monitor->card, c.card);
        EXPECT_EQ(resolved->monitor->crtc_id, c.crtc);
        EXPECT_TRUE(logged(log, std::string {"Debug: Resolved DRM connector ["} + c.name + "] to monitor [" + std::to_string(*c.index) + "] on " + c.card));
      }
    }
  }

  TEST(kms_naming, decimal_u32_takes_digits_only_within_32_bits) {
    EXPECT_EQ(parse_decimal_u32("0"), 0u);
    EXPECT_EQ(parse_decimal_u32("4294967295"), 4294967295u);
    EXPECT_EQ(parse_decimal_u32("007"), 7u);
    for (const char *bad : {"", "4294967296", "-1", "+1", "1 ", "0x10", "1a"}) {
      EXPECT_FALSE(parse_decimal_u32(bad)) << '"' << bad << '"';
    }
  }

  TEST(kms_naming, extents_cover_indexed_monitors_only) {
    std::vector<card_descriptor_t> cards {
      {"card0", {{1, monitor(10, 1, "DP-1", 0, {0, 0, 1920, 1080})}, {2, monitor(10, 2, "DP-2", 1, {1920, 0, 2560, 1440})},
                 {3, monitor(10, 3, "DP-3", std::nullopt, {0, 0, 8000, 8000})}}},
    };
    cards[0].crtc_to_monitor[2].logical_width = 1280;
    cards[0].crtc_to_monitor[2].logical_height = 720;
    test_support::log_capture_t log {0, "kms"};
    const auto e = desktop_extents(cards);
    EXPECT_EQ(e.env_width, 4480);
    EXPECT_EQ(e.env_height, 1440);
    EXPECT_EQ(e.env_logical_width, 3200);
    EXPECT_EQ(e.env_logical_height, 720);
    EXPECT_TRUE(logged(log, "Debug: Resolution: 2560x1440"));
    EXPECT_TRUE(logged(log, "Debug: Offset: 1920x0"));
    EXPECT_TRUE(logged(log, "Debug: Desktop resolution: 4480x1440"));
  }

  // A reader never sees the cards of one scan beside the names of another.
  TEST(kms_scan_results, are_replaced_and_read_as_one) {
    std::atomic<bool> stop {false};
    std::thread writer {[&] {
      for (std::uint32_t i = 0; !stop; ++i) {
        scan_t scan;
        scan.card_descriptors.push_back({"card" + std::to_string(i), {}});
        selection::named_monitor_t m;
        m.card = "card" + std::to_string(i);
        scan.named_monitors.push_back(m);
        scan.extents.env_width = static_cast<std::int32_t>(i);
        publish_scan(std::move(scan));
      }
    }};
    for (int n = 0; n < 20000; ++n) {
      const auto scan = scan_snapshot();
      if (scan.card_descriptors.empty()) {
        continue;
      }
      ASSERT_EQ(scan.named_monitors.size(), 1u);
      ASSERT_EQ(scan.card_descriptors[0].path, scan.named_monitors[0].card);
      ASSERT_EQ(scan.card_descriptors[0].path, "card" + std::to_string(scan.extents.env_width));
    }
    stop = true;
    writer.join();
  }

  wl::output_record_t output(std::string name, wl::viewport_t viewport, std::string description = "a monitor") {
    return {std::move(name), std::move(description), viewport};
  }

  TEST(kms_correlation, outputs_match_by_name_then_type_and_index_then_size) {
    struct case_t {
      const char *what;
      std::vector<card_descriptor_t> cards;
      wl::output_record_t out;
      std::optional<std::pair<std::string, std::uint32_t>> taken;  // card and CRTC
      std::vector<std::string> lines;
    };
    const wl::viewport_t at_100 {100, 50, 1920, 1080, 1280, 720};
    const case_t cases[] {
      {"name without regard to case",
       {{"card0", {{5, monitor(11, 1, "HDMI-A-1", 0)}}}},
       output("hdmi-a-1", at_100),
       std::pair {std::string {"card0"}, 5u},
       {"Info: Monitor 0 is hdmi-a-1: a monitor"}},
      {"type and index",
       {{"card0", {{5, monitor(10, 2, "DisplayPort-7", 0)}}}},
       output("DP-2", at_100),
       std::pair {std::string {"card0"}, 5u},
       {}},
      {"size breaks a tie",
       {{"card0", {{5, monitor(11, 1, "X", 0, {0, 0, 1280, 720})}}}, {"card1", {{6, monitor(11, 1, "Y", 1)}}}},
       output("HDMI-A-1", at_100),
       std::pair {std::string {"card1"}, 6u},
       {}},
      {"a tie of sizes too",
       {{"card0", {{5, monitor(11, 1, "X", 0)}}}, {"card1", {{6, monitor(11, 1, "Y", 1)}}}},
       output("HDMI-A-1", at_100),
       std::nullopt,
       {"Warning: Couldn't uniquely correlate Wayland output [HDMI-A-1] to a DRM connector"}},
      {"Unknown with a number",
       {{"card0", {{5, monitor(5, 3, "Z", 0)}}}},
       output("Unknown5-3", at_100),
       std::pair {std::string {"card0"}, 5u},
       {}},
      {"Unknown alone",
       {{"card0", {{5, monitor(0, 2, "Z", 0)}}}},
       output("Unknown-2", at_100),
       std::pair {std::string {"card0"}, 5u},
       {"Error: Unknown Monitor connector type [Unknown]: Please report this to the GitHub issue tracker"}},
      {"unlisted type, no dash: index 1",
       {{"card0", {{5, monitor(0, 1, "Z", 0)}}}},
       output("HEADLESS", at_100),
       std::pair {std::string {"card0"}, 5u},
       {"Error: Unknown Monitor connector type [HEADLESS]: Please report this to the GitHub issue tracker"}},
      {"unindexed monitors are not candidates",
       {{"card0", {{5, monitor(11, 1, "HDMI-A-1", std::nullopt)}}}},
       output("HDMI-A-1", at_100),
       std::nullopt,
       {"Warning: Couldn't uniquely correlate Wayland output [HDMI-A-1] to a DRM connector"}},
      {"size mismatch still applies",
       {{"card0", {{5, monitor(11, 1, "HDMI-A-1", 0, {0, 0, 3840, 2160})}}}},
       output("HDMI-A-1", at_100),
       std::pair {std::string {"card0"}, 5u},
       {"Warning: Mismatch on expected Resolution compared to actual resolution: 3840x2160 vs 1920x1080"}},
    };
    for (auto c : cases) {
      test_support::log_capture_t log {0, "kms"};
      correlate_wayland_outputs(c.cards, {c.out});
      for (const auto &card : c.cards) {
        for (const auto &[crtc, m] : card.crtc_to_monitor) {
          const bool taken = c.taken && c.taken->first == card.path && c.taken->second == crtc;
          EXPECT_EQ(m.viewport.offset_x, taken ? 100 : 0) << c.what << ' ' << card.path;
          EXPECT_EQ(m.logical_width, taken ? 1280 : 0) << c.what << ' ' << card.path;
        }
      }
      const auto lines = log.lines();
      EXPECT_EQ(lines.front(), "Info: -------- Start of KMS monitor list --------") << c.what;
      EXPECT_EQ(lines.back(), "Info: --------- End of KMS monitor list ---------") << c.what;
      for (const auto &line : c.lines) {
        EXPECT_TRUE(logged(log, line)) << c.what << ": " << line;
      }
    }
  }

  TEST(kms_correlation, type_names_follow_the_table_exactly) {
    EXPECT_EQ(connector_type("HDMI-A"), 11u);
    EXPECT_EQ(connector_type("HDMI"), 11u);
    EXPECT_EQ(connector_type("eDP"), 14u);
    EXPECT_EQ(connector_type("Virtual"), 15u);
    EXPECT_EQ(connector_type("Unknown20"), 20u);
    EXPECT_FALSE(connector_type("hdmi-a"));
    EXPECT_FALSE(connector_type("EDP"));
    EXPECT_FALSE(connector_type("Unknown"));
  }

}  // namespace
