// The console's JSON helpers: string coercion, the adapter pair rule, the
// lossless-scaling clean-up, uuid lookup and file times.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "confighttp/json_fields.h"
#include "support/process.h"

namespace {

  using nlohmann::json;

  struct coerce_case_t {
    json input;
    json expected;
    bool changed;
  };

  TEST(json_fields, coerce_int_field_reads_like_the_standard_conversion) {
    const coerce_case_t cases[] {
      {"  42", 42, true},
      {"42abc", 42, true},
      {"+7", 7, true},
      {"-12", -12, true},
      {"0x10", 0, true},
      {"abc", "abc", false},
      {"", "", false},
      {"3000000000", "3000000000", false},
      {"-3000000000", "-3000000000", false},
      {5, 5, false},
      {true, true, false},
    };
    for (const auto &c : cases) {
      json value {{"n", c.input}};
      bool changed = false;
      confighttp::coerce_int_field(value, "n", changed);
      EXPECT_EQ(value["n"], c.expected) << c.input;
      EXPECT_EQ(changed, c.changed) << c.input;
    }
    json not_object = json::array({"1"});
    bool changed = false;
    confighttp::coerce_int_field(not_object, "n", changed);
    EXPECT_FALSE(changed);
  }

  TEST(json_fields, coerce_bool_field_takes_four_exact_words) {
    const coerce_case_t cases[] {
      {"1", true, true},
      {"true", true, true},
      {"0", false, true},
      {"false", false, true},
      {"TRUE", "TRUE", false},
      {"yes", "yes", false},
      {"", "", false},
      {1, 1, false},
    };
    for (const auto &c : cases) {
      json value {{"b", c.input}};
      bool changed = false;
      confighttp::coerce_bool_field(value, "b", changed);
      EXPECT_EQ(value["b"], c.expected) << c.input;
      EXPECT_EQ(changed, c.changed) << c.input;
    }
  }

  TEST(json_fields, adapter_pnp_id_survives_only_beside_a_named_adapter) {
    const std::pair<json, json> cases[] {
      {{{"adapter_name", "GPU"}, {"adapter_pnp_id", "PNP1"}}, {{"adapter_name", "GPU"}, {"adapter_pnp_id", "PNP1"}}},
      {{{"adapter_name", ""}, {"adapter_pnp_id", "PNP1"}}, {{"adapter_name", ""}}},
      {{{"adapter_pnp_id", "PNP1"}}, json::object()},
      {{{"adapter_name", 5}, {"adapter_pnp_id", "PNP1"}}, {{"adapter_name", 5}}},
      {{{"adapter_name", "GPU"}, {"adapter_pnp_id", ""}}, {{"adapter_name", "GPU"}}},
      {{{"adapter_name", "GPU"}, {"adapter_pnp_id", 3}}, {{"adapter_name", "GPU"}}},
      {{{"adapter_name", "GPU"}}, {{"adapter_name", "GPU"}}},
    };
    for (auto [input, expected] : cases) {
      confighttp::normalize_adapter_fields(input);
      EXPECT_EQ(input, expected);
    }
    json list = json::array({1});
    confighttp::normalize_adapter_fields(list);
    EXPECT_EQ(list, json::array({1}));
  }

  TEST(json_fields, lossless_scaling_profile_reports_only_real_changes) {
    json profile {{"performance-mode", "1"}, {"flow-scale", "75"}, {"scaling-type", "LS1"}, {"anime4k-size", "s"}, {"sharpening", 3}};
    EXPECT_TRUE(confighttp::normalize_lossless_scaling_fields(profile));
    EXPECT_EQ(profile, (json {{"performance-mode", true}, {"flow-scale", 75}, {"scaling-type", "ls1"}, {"anime4k-size", "S"}, {"sharpening", 3}}));

    // Already clean: the listing must not take this for a change (it would
    // rewrite apps.json on every request).
    EXPECT_FALSE(confighttp::normalize_lossless_scaling_fields(profile));
    json words {{"flow-scale", "none"}, {"anime4k-vrs", "maybe"}, {"scaling-type", "ls1"}};
    EXPECT_FALSE(confighttp::normalize_lossless_scaling_fields(words));
    EXPECT_EQ(words["flow-scale"], "none");
    json text = "LS1";
    EXPECT_FALSE(confighttp::normalize_lossless_scaling_fields(text));
    EXPECT_EQ(text, "LS1");
  }

  TEST(json_fields, find_app_index_by_uuid_matches_exactly) {
    const json apps = json::array({5, {{"uuid", 7}}, {{"uuid", "AB"}}, {{"uuid", "ab"}}, {{"uuid", "AB"}}});
    EXPECT_EQ(confighttp::find_app_index_by_uuid(apps, "AB"), 2u);
    EXPECT_EQ(confighttp::find_app_index_by_uuid(apps, "ab"), 3u);
    EXPECT_FALSE(confighttp::find_app_index_by_uuid(apps, "Ab"));
    EXPECT_FALSE(confighttp::find_app_index_by_uuid(apps, ""));
    EXPECT_FALSE(confighttp::find_app_index_by_uuid(json {{"uuid", "AB"}}, "AB"));
  }

  TEST(json_fields, file_last_write_time_is_zero_for_a_missing_file) {
    const auto dir = test_support::make_temp_dir("json-fields");
    const auto path = dir + "/cover.png";
    EXPECT_EQ(confighttp::file_last_write_time(path), 0);
    std::ofstream {path} << "x";
    const auto expected = std::filesystem::last_write_time(path).time_since_epoch();
    EXPECT_EQ(confighttp::file_last_write_time(path), std::chrono::duration_cast<std::chrono::nanoseconds>(expected).count());
    std::filesystem::remove_all(dir);
  }

}  // namespace
