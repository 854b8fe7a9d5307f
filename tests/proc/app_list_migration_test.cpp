// Version 1 to version 2 conversion and the insert-or-replace of one entry.
#include "proc/app_list.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foundation/log_capture.h"

namespace {

  using nlohmann::json;

  bool is_generated_uuid(const json &value) {
    if (!value.is_string()) {
      return false;
    }
    auto text = value.get<std::string>();
    return text.size() == 36 && text.find_first_of("abcdef") == std::string::npos && text[8] == '-' && text[13] == '-';
  }

  TEST(AppListUpsert, ReplacesOnlyTheFirstEntryOfTheSameUuid) {
    json doc {{"apps", json::array({{{"uuid", "U1"}, {"name", "first"}}, {{"uuid", "U1"}, {"name", "second"}}, {{"uuid", "U2"}}})}};
    json entry {{"uuid", "U1"}, {"name", "posted"}, {"launching", true}, {"index", 3}};
    proc::upsert_app_entry(doc, &entry);
    ASSERT_EQ(doc["apps"].size(), 3u);
    EXPECT_EQ(doc["apps"][0], (json {{"uuid", "U1"}, {"name", "posted"}}));
    EXPECT_EQ(doc["apps"][1]["name"], "second");
    EXPECT_EQ(doc["apps"][2]["uuid"], "U2");
  }

  TEST(AppListUpsert, NewEntriesAndEntriesWithoutUuidGetOne) {
    json doc {{"apps", json::array({{{"name", "old"}, {"launching", true}}, nullptr, {{"uuid", ""}, {"name", "blank"}}})}};
    json entry {{"name", "new"}, {"prep-cmd", json::array()}, {"detached", json::object()}};
    proc::upsert_app_entry(doc, &entry);
    ASSERT_EQ(doc["apps"].size(), 4u);
    for (const auto &app : doc["apps"]) {
      EXPECT_TRUE(is_generated_uuid(app["uuid"])) << app.dump();
      EXPECT_FALSE(app.contains("launching"));
    }
    EXPECT_EQ(doc["apps"][3]["name"], "new");
    EXPECT_FALSE(doc["apps"][3].contains("prep-cmd"));
    EXPECT_FALSE(doc["apps"][3].contains("detached"));
    EXPECT_EQ(entry["uuid"], doc["apps"][3]["uuid"]);
    EXPECT_NE(doc["apps"][0]["uuid"], doc["apps"][1]["uuid"]);

    json kept {{"uuid", "U9"}, {"prep-cmd", ""}};
    proc::upsert_app_entry(doc, &kept);
    EXPECT_EQ(doc["apps"].back()["prep-cmd"], "");  // a string is not empty

    json no_list = json::object();
    proc::upsert_app_entry(no_list, nullptr);
    EXPECT_EQ(no_list["apps"], json::array());
  }

  TEST(AppListMigration, ValuesConvertedByKind) {
    struct convert_case_t {
      const char *key;
      json value;
      json expected;
    };
    const convert_case_t cases[] = {
      {"auto-detach", "Yes", true},
      {"auto-detach", "sure", false},
      {"wait-all", json::array({"on", "x"}), true},
      {"wait-all", json::array(), false},
      {"wait-all", json::array({1}), false},
      {"virtual-display", 0.0, false},
      {"virtual-display", 3, true},
      {"elevated", nullptr, false},
      {"allow-client-commands", json::object(), false},
      {"allow-client-commands", {{"a", 1}}, true},
      {"prefer-10bit-sdr", "ON", true},
      {"exclude-global-prep-cmd", true, true},
      {"exit-timeout", "  20s", 20},
      {"exit-timeout", "-4", -4},
      {"scale-factor", 150, 150},
      {"scale-factor", 1.5, 1.5},
      {"name", "Yes", "Yes"},  // other keys stay
    };
    for (const auto &c : cases) {
      json doc {{"apps", json::array({{{"uuid", "U"}, {c.key, c.value}}})}};
      proc::migrate_apps_v1_to_v2(doc);
      EXPECT_EQ(doc["apps"][0][c.key], c.expected) << c.key << " " << c.value.dump();
      EXPECT_EQ(doc["version"], 2);
    }

    json doc {{"apps", json::array({{{"uuid", "U"}, {"prep-cmd", json::array({{{"elevated", "true"}}, {{"elevated", "True"}}, "x"})}}})}};
    proc::migrate_apps_v1_to_v2(doc);
    EXPECT_EQ(doc["apps"][0]["prep-cmd"][0]["elevated"], true);
    EXPECT_EQ(doc["apps"][0]["prep-cmd"][1]["elevated"], false);  // case-sensitive
  }

  TEST(AppListMigration, UnparsableIntegersThrow) {
    for (const char *text : {"soon", "99999999999"}) {
      json doc {{"apps", json::array({{{"scale-factor", text}}})}};
      EXPECT_ANY_THROW(proc::migrate_apps_v1_to_v2(doc)) << text;
    }
  }

  TEST(AppListMigration, VersionDecidesWhetherToMigrate) {
    for (json version : {json(2), json(1e300), json(2.5), json(18446744073709551615ULL)}) {
      json current {{"version", version}, {"apps", json::array({{{"auto-detach", "Yes"}}})}};
      auto before = current;
      proc::migrate_apps_v1_to_v2(current);
      EXPECT_EQ(current, before) << version.dump();
    }
    for (json version : {json(1), json(1.9), json(-1e300), json(0)}) {
      json old {{"version", version}, {"apps", json::array({{{"auto-detach", "Yes"}}})}};
      proc::migrate_apps_v1_to_v2(old);
      EXPECT_EQ(old["apps"][0]["auto-detach"], true) << version.dump();
    }

    test_support::log_capture_t logs {0, "proc-log"};
    json textual {{"version", "2"}, {"apps", json::array()}};
    proc::migrate_apps_v1_to_v2(textual);
    logs.stop();
    EXPECT_EQ(textual["version"], 2);
    bool noted = false;
    for (const auto &line : logs.lines()) {
      noted = noted || line.find("Cannot parse apps.json version, treating as v1: ") != std::string::npos;
    }
    EXPECT_TRUE(noted);
  }

}  // namespace
