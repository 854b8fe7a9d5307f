// Paired-client records: snapshots, command lists, client names and the
// last-seen stamp.
#include "nvhttp/client_store.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foundation/log_capture.h"
#include "nvhttp_fixture.h"

namespace {

  using nvhttp_test::make_record;
  using nvhttp_test::uuid_for;

  std::size_t count_lines(const std::vector<std::string> &lines, const std::string &prefix) {
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string &line) {
      return line.starts_with(prefix);
    }));
  }

  TEST(client_store, snapshot_is_a_deep_copy) {
    nvhttp_test::clear_clients();
    auto empty = nvhttp::snapshot_client_store();
    EXPECT_TRUE(empty.named_devices.empty());
    EXPECT_EQ(empty.remote_display_layout, R"({"placements":{},"version":1})");

    auto record = make_record(uuid_for(1), "deck", "PEM");
    record->do_cmds.push_back({"echo hi", true});
    record->config_overrides["encoder"] = "software";
    {
      std::lock_guard lock {nvhttp::client_store_mutex};
      nvhttp::client_store.named_devices.push_back(record);
      nvhttp::client_store.named_devices.push_back(nullptr);
    }
    auto copy = nvhttp::snapshot_client_store();
    ASSERT_EQ(copy.named_devices.size(), 1u) << "null records are left out";
    EXPECT_NE(copy.named_devices[0].get(), record.get());
    copy.named_devices[0]->name = "changed";
    copy.named_devices[0]->do_cmds.clear();
    copy.named_devices[0]->config_overrides.clear();
    EXPECT_EQ(record->name, "deck");
    EXPECT_EQ(record->do_cmds.size(), 1u);
    EXPECT_EQ(record->config_overrides.size(), 1u);
    nvhttp_test::clear_clients();
  }

  TEST(client_store, parse_command_entries_skips_bad_entries) {
    test_support::log_capture_t logs {0, "nvhttp-cmds"};
    auto value = nlohmann::json::parse(R"({
      "do": [
        {"cmd": "first"},
        {"cmd": "second", "elevated": "YES"},
        {"elevated": true},
        {"cmd": "fourth", "elevated": 1},
        {"cmd": "fifth", "elevated": "maybe"},
        {"cmd": "sixth", "elevated": null},
        "not an object"
      ]
    })");
    auto entries = nvhttp::parse_command_entries(value, "do");
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].cmd, "first");
    EXPECT_FALSE(entries[0].elevated);
    EXPECT_EQ(entries[1].cmd, "second");
    EXPECT_TRUE(entries[1].elevated);
    EXPECT_EQ(entries[2].cmd, "fifth");
    EXPECT_FALSE(entries[2].elevated) << "an unknown word falls back to false";
    EXPECT_EQ(entries[3].cmd, "sixth");
    EXPECT_EQ(count_lines(logs.lines(), "Warning: Error parsing command entry: "), 3u);

    EXPECT_EQ(nvhttp::command_entry_to_json(entries[1]), nlohmann::json::parse(R"({"cmd":"second","elevated":true})"));
  }

  TEST(client_store, parse_command_entries_absent_or_not_a_list) {
    test_support::log_capture_t logs {0, "nvhttp-cmds-absent"};
    EXPECT_TRUE(nvhttp::parse_command_entries(nlohmann::json::parse(R"({"undo": []})"), "do").empty());
    EXPECT_TRUE(nvhttp::parse_command_entries(nlohmann::json::parse(R"([1, 2])"), "do").empty());
    EXPECT_TRUE(nvhttp::parse_command_entries(nlohmann::json::parse(R"({"do": "text"})"), "do").empty());
    auto lines = logs.lines();
    EXPECT_EQ(count_lines(lines, "Debug: Key \"do\" not found in the JSON."), 2u);
    EXPECT_EQ(count_lines(lines, "Warning: Error retrieving key \"do\": "), 1u);
  }

  TEST(client_store, client_names) {
    struct {
      const char *name;
      bool placeholder;
    } const placeholders[] {
      {"self", true}, {"SELF", true}, {"  Self \t", true}, {"selfie", false}, {"", false}, {"my self", false},
    };
    for (const auto &c : placeholders) {
      EXPECT_EQ(nvhttp::is_placeholder_client_name(c.name), c.placeholder) << '"' << c.name << '"';
    }
    EXPECT_EQ(nvhttp::choose_client_name("   ", "Self", " Steam Deck "), "Steam Deck");
    EXPECT_EQ(nvhttp::choose_client_name("", "", ""), "Marrowby");
    EXPECT_EQ(nvhttp::choose_client_name(" first", "second", "third"), "first");
  }

  TEST(client_store, last_seen_under_the_fresh_flag_changes_only_memory) {
    nvhttp_test::server_config_t config {"nvhttp-last-seen"};  // sets the -1 flag
    auto record = make_record(uuid_for(7), "tv", "PEM");
    nvhttp_test::install_clients({record});
    nvhttp::touch_client_last_seen(uuid_for(7));
    ASSERT_TRUE(record->last_seen.has_value());
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(now - *record->last_seen, 5);
    nvhttp::touch_client_last_seen(uuid_for(8));  // nobody: nothing happens
    EXPECT_FALSE(std::filesystem::exists(config::nvhttp.file_state));
    nvhttp_test::clear_clients();
  }

  // A request the client is served moves the stamp only once it is a
  // minute old (clients ask every few seconds); a stream's start always
  // does.
  TEST(client_store, a_served_request_moves_a_stamp_a_minute_old) {
    nvhttp_test::server_config_t config {"nvhttp-served"};  // sets the -1 flag
    auto record = make_record(uuid_for(9), "tv", "PEM");
    nvhttp_test::install_clients({record});
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const struct {
      const char *what;
      std::optional<std::int64_t> before;
      bool moves;
    } cases[] {
      {"never seen", std::nullopt, true},
      {"seen 20 s ago", now - 20, false},
      {"seen 2 minutes ago", now - 120, true},
    };
    for (const auto &c : cases) {
      record->last_seen = c.before;
      nvhttp::touch_client_served(uuid_for(9));
      ASSERT_TRUE(record->last_seen.has_value()) << c.what;
      EXPECT_EQ(*record->last_seen >= now, c.moves) << c.what;
    }
    record->last_seen = now - 20;
    nvhttp::touch_client_last_seen(uuid_for(9));
    EXPECT_GE(*record->last_seen, now);
    nvhttp_test::clear_clients();
  }

}  // namespace
