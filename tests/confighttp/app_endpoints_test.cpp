// The application list rules on parsed documents: the listing's clean-up,
// the save of one application, reorder, delete and purge; and saves through
// the console racing another writer of the list.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <set>
#include <stdexcept>

#include "confighttp/app_endpoints.h"
#include "console_fixture.h"
#include "foundation/file_handler.h"
#include "nvhttp/virtual_apps.h"
#include "proc/proc.h"

namespace {

  using nlohmann::json;

  const std::string input_uuid = nvhttp::virtual_app_uuid(6);
  const std::string monitor_uuid = nvhttp::virtual_app_uuid(5);

  json remote_entries() {
    return json::array({
      {{"name", "Remote Input"}, {"uuid", input_uuid}, {"image-path", "remote-session/remote-input.png"}},
      {{"name", "Remote Monitor"}, {"uuid", monitor_uuid}, {"image-path", "remote-session/remote-monitor.png"}},
    });
  }

  TEST(app_list_normalization, a_list_without_apps_gets_the_two_remote_entries) {
    json doc {{"version", 2}};
    EXPECT_TRUE(confighttp::normalize_app_document(doc));
    EXPECT_EQ(doc["apps"], remote_entries());
    EXPECT_FALSE(confighttp::normalize_app_document(doc)) << "a clean list is no change";
  }

  TEST(app_list_normalization, stored_members_are_converted) {
    struct case_t {
      const char *what;
      json entry;
      json expected;  // members that must hold afterwards
    };
    const case_t cases[] {
      {"integer with blank and letters", {{"uuid", "A"}, {"exit-timeout", " 12abc"}}, {{"exit-timeout", 12}}},
      {"booleans", {{"uuid", "A"}, {"wait-all", "True"}, {"elevated", "true"}}, {{"wait-all", false}, {"elevated", true}}},
      {"command flags", {{"uuid", "A"}, {"prep-cmd", {{{"do", "x"}, {"elevated", "true"}}}}, {"state-cmd", {{"one", {{"elevated", "no"}}}}}},
       {{"prep-cmd", {{{"do", "x"}, {"elevated", true}}}}, {"state-cmd", {{"one", {{"elevated", false}}}}}}},
      {"lossless profile", {{"uuid", "A"}, {"lossless-scaling-custom", {{"flow-scale", "50"}}}}, {{"lossless-scaling-custom", {{"flow-scale", 50}}}}},
      {"numeric uuid kept", {{"uuid", 17}}, {{"uuid", 17}}},
    };
    for (const auto &c : cases) {
      json doc {{"apps", remote_entries()}};
      doc["apps"].push_back(c.entry);
      // A numeric uuid is neither replaced nor a change.
      EXPECT_EQ(confighttp::normalize_app_document(doc), !c.entry["uuid"].is_number()) << c.what;
      for (const auto &[key, value] : c.expected.items()) {
        EXPECT_EQ(doc["apps"][2][key], value) << c.what << ": " << key;
      }
      EXPECT_FALSE(confighttp::normalize_app_document(doc)) << c.what << ": a second pass changes nothing";
    }
  }

  TEST(app_list_normalization, null_element_and_missing_uuids_get_fresh_ones) {
    json doc {{"apps", {nullptr, {{"name", "B"}}, {{"name", "C"}, {"uuid", ""}}}}};
    EXPECT_TRUE(confighttp::normalize_app_document(doc));
    ASSERT_EQ(doc["apps"].size(), 5u);
    EXPECT_EQ(doc["apps"][0].size(), 1u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(doc["apps"][i]["uuid"].get<std::string>().size(), 36u);
    }
    EXPECT_NE(doc["apps"][1]["uuid"], doc["apps"][2]["uuid"]);
  }

  // One entry that cannot be cleaned up is left as stored and reported; the
  // rest of the list is still cleaned up.
  TEST(app_list_normalization, unconvertible_entries_are_skipped_and_left_as_stored) {
    const json bad_entries[] {
      {{"uuid", "A"}, {"wait-all", "true"}, {"exit-timeout", "9999999999"}},
      {{"uuid", "A"}, {"scale-factor", "abc"}},
      5,
      json::array({1}),
    };
    for (const auto &bad : bad_entries) {
      json doc {{"apps", remote_entries()}};
      doc["apps"].push_back(bad);
      doc["apps"].push_back({{"uuid", "B"}, {"elevated", "true"}});
      std::vector<std::size_t> skipped;
      EXPECT_TRUE(confighttp::normalize_app_document(doc, &skipped)) << bad;
      EXPECT_EQ(skipped, std::vector<std::size_t> {2}) << bad;
      EXPECT_EQ(doc["apps"][2], bad) << "not half converted";
      EXPECT_EQ(doc["apps"][3]["elevated"], true) << bad;
    }
  }

  TEST(app_list_normalization, integer_members_within_the_signed_32_bit_range) {
    struct case_t {
      json value;
      std::optional<std::int32_t> expected;
    };
    const case_t cases[] {
      {" 12abc", 12},
      {"+7", 7},
      {"-2147483648", std::numeric_limits<std::int32_t>::min()},
      {"2147483647", std::numeric_limits<std::int32_t>::max()},
      {"2147483648", std::nullopt},
      {"99999999999", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"+-3", std::nullopt},
      {2147483647, std::numeric_limits<std::int32_t>::max()},
      {2147483648LL, std::nullopt},
      {-2147483649LL, std::nullopt},
      {18446744073709551615ULL, std::nullopt},
      {-3.9, -3},
      {1e300, std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(confighttp::app_integer(c.value), c.expected) << c.value;
    }
    EXPECT_EQ(confighttp::check_app_numbers({{"exit-timeout", "5"}, {"scale-factor", nullptr}}), "");
    EXPECT_EQ(confighttp::check_app_numbers({{"lossless-scaling-target-fps", "99999999999"}}),
              "\"lossless-scaling-target-fps\" must be a whole number from -2147483648 to 2147483647");
  }

  TEST(app_list_normalization, a_renamed_remote_entry_gets_its_title_back) {
    json doc {{"apps", {{{"name", "My Input"}, {"uuid", input_uuid}, {"image-path", "custom.png"}}, {{"name", "Remote Monitor"}, {"uuid", monitor_uuid}, {"image-path", ""}}}}};
    EXPECT_TRUE(confighttp::normalize_app_document(doc));
    EXPECT_EQ(doc["apps"][0]["name"], "Remote Input");
    EXPECT_EQ(doc["apps"][0]["image-path"], "custom.png");
    EXPECT_EQ(doc["apps"][1]["image-path"], "remote-session/remote-monitor.png");
    EXPECT_EQ(doc["apps"].size(), 2u);
  }

  json saved(json doc, json app, int index = -1) {
    confighttp::merge_saved_app(doc, std::move(app), index);
    return doc;
  }

  TEST(app_save, upsert_by_uuid_and_append) {
    const json doc {{"apps", {{{"name", "A"}, {"uuid", "U1"}}, {{"name", "B"}, {"uuid", "U2"}}}}};
    auto replaced = saved(doc, {{"name", "B2"}, {"uuid", "U2"}, {"index", 0}, {"launching", true}});
    ASSERT_EQ(replaced["apps"].size(), 2u);
    EXPECT_EQ(replaced["apps"][1], (json {{"name", "B2"}, {"uuid", "U2"}}));

    auto appended = saved(doc, {{"name", "Test App"}, {"cmd", "sleep 600"}});
    ASSERT_EQ(appended["apps"].size(), 3u);
    EXPECT_EQ(appended["apps"][2]["name"], "Test App");
    EXPECT_EQ(appended["apps"][2]["uuid"].get<std::string>().size(), 36u);

    auto into_empty = saved(json::object(), {{"name", "Solo"}});
    EXPECT_EQ(into_empty["apps"].size(), 1u);
  }

  TEST(app_save, frame_generation_fixes_are_refused) {
    for (const char *key : {"gen1-framegen-fix", "gen2-framegen-fix", "dlss-framegen-capture-fix"}) {
      try {
        saved({{"apps", json::array()}}, {{"name", "A"}, {key, true}});
        ADD_FAILURE() << key;
      } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "Frame generation capture fixes are only supported on Windows hosts.");
      }
    }
    EXPECT_NO_THROW(saved({{"apps", json::array()}}, {{"name", "A"}, {"gen2-framegen-fix", false}}));
  }

  TEST(app_save, remote_session_entries_keep_their_identity) {
    auto doc = saved({{"apps", remote_entries()}}, {{"name", "Other"}, {"uuid", monitor_uuid}, {"remote-session", "monitor"}});
    const auto &entry = doc["apps"][1];
    EXPECT_EQ(entry["name"], "Remote Monitor");
    EXPECT_FALSE(entry.contains("remote-session"));
    EXPECT_EQ(doc["apps"].size(), 2u);
  }

  TEST(app_save, split_encode_override_is_migrated) {
    auto only_force = saved({{"apps", json::array()}}, {{"name", "A"}, {"config-overrides", {{"nvenc_force_split_encode", "1"}}}});
    EXPECT_EQ(only_force["apps"][0]["config-overrides"], (json {{"nvenc_split_encode", "1"}}));
    auto both = saved({{"apps", json::array()}},
                      {{"name", "A"}, {"config-overrides", {{"nvenc_force_split_encode", "1"}, {"nvenc_split_encode", "0"}, {"adapter_pnp_id", "P"}}}});
    EXPECT_EQ(both["apps"][0]["config-overrides"], (json {{"nvenc_split_encode", "0"}}));
  }

  TEST(app_reorder, order_table) {
    const json doc {{"apps", {{{"uuid", "A"}}, {{"uuid", "B"}}, {{"uuid", "C"}}, {{"name", "no uuid"}}}}};
    struct case_t {
      json order;
      std::vector<json> expected;
    };
    const case_t cases[] {
      {{"C", "A"}, {{{"uuid", "C"}}, {{"uuid", "A"}}, {{"uuid", "B"}}, {{"name", "no uuid"}}}},
      {{"X", "B", "B", 7}, {{{"uuid", "B"}}, {{"uuid", "A"}}, {{"uuid", "C"}}, {{"name", "no uuid"}}}},
      {json::array(), {{{"uuid", "A"}}, {{"uuid", "B"}}, {{"uuid", "C"}}, {{"name", "no uuid"}}}},
    };
    for (const auto &c : cases) {
      auto copy = doc;
      confighttp::reorder_app_document(copy, {{"order", c.order}}, "apps.json");
      EXPECT_EQ(copy["apps"], json(c.expected)) << c.order;
    }
  }

  TEST(app_reorder, refusals) {
    const std::pair<json, json> cases[] {
      {{{"apps", json::array()}}, {{"order", "A"}}},
      {{{"apps", json::array()}}, json::object()},
      {{{"apps", {{"a", 1}}}}, {{"order", json::array()}}},
    };
    const char *messages[] {"Missing or invalid 'order' array in request body", "Missing or invalid 'order' array in request body",
                            "'apps' in file is not an array, cannot reorder."};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      auto doc = cases[i].first;
      try {
        confighttp::reorder_app_document(doc, cases[i].second, "apps.json");
        ADD_FAILURE() << i;
      } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), messages[i]);
      }
    }
    json no_apps = json::object();
    confighttp::reorder_app_document(no_apps, {{"order", {"A"}}}, "apps.json");
    EXPECT_EQ(no_apps["apps"], json::array());
  }

  confighttp::delete_target_t by_uuid(std::string uuid) {
    confighttp::delete_target_t target;
    target.uuid = std::move(uuid);
    return target;
  }

  confighttp::delete_target_t by_position(std::size_t position) {
    confighttp::delete_target_t target;
    target.position = position;
    return target;
  }

  confighttp::delete_target_t by_path(std::string id) {
    confighttp::delete_target_t target;
    target.path_id = std::move(id);
    return target;
  }

  TEST(app_delete, target_table) {
    const json doc {{"apps", {{{"uuid", "A"}}, {{"uuid", "B"}}, {{"uuid", "A"}}, {{"uuid", input_uuid}}}}};
    struct case_t {
      const char *what;
      confighttp::delete_target_t target;
      std::string refusal;
      std::size_t left;
    };
    const case_t cases[] {
      {"uuid removes every copy", by_uuid("A"), "", 2},
      {"empty uuid", by_uuid(""), "App to delete not found", 4},
      {"unknown uuid", by_uuid("Z"), "App to delete not found", 4},
      {"position", by_position(1), "", 3},
      {"position of a repeated uuid", by_position(0), "", 2},
      {"position past the end", by_position(9), "App to delete not found", 4},
      {"numeric path", by_path("1"), "", 3},
      {"numeric path past the end", by_path("7"), "Application '7' not found", 4},
      {"uuid path", by_path("B"), "", 3},
      {"remote session by uuid", by_uuid(input_uuid), "Remote session applications cannot be deleted", 4},
      {"remote session by path", by_path("3"), "Remote session applications cannot be deleted", 4},
      {"nothing named", {}, "App to delete not found", 4},
    };
    for (const auto &c : cases) {
      auto copy = doc;
      EXPECT_EQ(confighttp::delete_from_app_document(copy, c.target), c.refusal) << c.what;
      EXPECT_EQ(copy["apps"].size(), c.left) << c.what;
    }
    json broken {{"apps", "x"}};
    EXPECT_EQ(confighttp::delete_from_app_document(broken, by_uuid("A")), "Apps configuration missing or invalid");
  }

  TEST(app_purge, only_auto_managed_entries_go) {
    json doc {{"apps", {{{"uuid", "A"}, {"playnite-managed", "auto"}}, {{"uuid", "B"}, {"playnite-managed", "manual"}}, {{"uuid", "C"}}}}};
    EXPECT_EQ(confighttp::purge_auto_synced(doc), 1);
    EXPECT_EQ(doc["apps"].size(), 2u);
    EXPECT_EQ(confighttp::purge_auto_synced(doc), 0);
    json none = json::object();
    EXPECT_EQ(confighttp::purge_auto_synced(none), 0);
    EXPECT_EQ(none["apps"], json::array());
  }

  // Saves from several console clients at once while another writer of the
  // list (as the library sync does) edits it under the list's lock: every
  // read-modify-write is whole, so no entry is lost.
  TEST(app_save, parallel_saves_and_another_writer_lose_no_entry) {
    console_test::console_config_t config {"app-save-race"};
    const auto apps = config.dir + "/apps.json";
    std::ofstream {apps} << R"({"version": 2, "apps": []})";
    {
      std::unique_lock lock {config::config_lock};
      config::stream.file_apps = apps;
    }
    console_test::store_credentials(config, "admin", "secret");
    console_test::running_console_t console {config};
    ASSERT_TRUE(console.ready());

    constexpr int clients = 3;
    constexpr int saves_each = 6;
    constexpr int other_writes = 12;
    std::set<std::string> expected;
    std::vector<std::thread> threads;
    std::atomic<int> refused {0};
    for (int c = 0; c < clients; ++c) {
      for (int i = 0; i < saves_each; ++i) {
        expected.insert("console " + std::to_string(c) + "." + std::to_string(i));
      }
      threads.emplace_back([&, c] {
        for (int i = 0; i < saves_each; ++i) {
          const json body {{"name", "console " + std::to_string(c) + "." + std::to_string(i)}, {"cmd", "true"}};
          const auto reply = console_test::request(config.console_port(), "POST", "/api/apps", body.dump(), {{"Authorization", "Basic YWRtaW46c2VjcmV0"}});
          refused += reply.status != 200;
        }
      });
    }
    for (int i = 0; i < other_writes; ++i) {
      expected.insert("other " + std::to_string(i));
    }
    threads.emplace_back([&] {
      for (int i = 0; i < other_writes; ++i) {
        std::lock_guard lock {proc::apps_file_mutex};
        auto doc = json::parse(file_handler::read_file(apps));
        // Widen the window in which an unlocked writer would interleave.
        std::this_thread::sleep_for(std::chrono::milliseconds {5});
        doc["apps"].push_back({{"name", "other " + std::to_string(i)}, {"uuid", "0THER000-0000-4000-8000-" + std::to_string(100000000000 + i)}});
        ASSERT_EQ(file_handler::write_file_atomic(apps, doc.dump(4)), 0);
      }
    });
    for (auto &thread : threads) {
      thread.join();
    }
    EXPECT_EQ(refused.load(), 0);
    std::set<std::string> stored;
    const auto text = console_test::slurp(apps);
    const auto doc = json::parse(text);
    for (const auto &app : doc["apps"]) {
      stored.insert(app.value("name", ""));
    }
    for (const auto &name : expected) {
      EXPECT_TRUE(stored.contains(name)) << name << " was lost: " << text;
    }
  }

}  // namespace
