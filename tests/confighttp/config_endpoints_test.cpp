// The configuration endpoints' rules: the written line format, the refused
// names and values, the patch's adapter rule and the apply decision.
#include <gtest/gtest.h>

#include <stdexcept>

#include "confighttp/config_endpoints.h"

namespace {

  using nlohmann::json;
  using confighttp::apply_outcome_e;

  TEST(config_save, line_format_and_changed_keys) {
    confighttp::changed_keys_t keys;
    const json body {{"a", "x"}, {"b", ""}, {"c", nullptr}, {"d", 5}, {"e", {1, 2}}, {"f", {{"k", "ü"}}}, {"g", true}};
    EXPECT_EQ(confighttp::config_text_for_save(body, keys), "a = x\nd = 5\ne = [1,2]\nf = {\"k\":\"ü\"}\ng = true\n");
    EXPECT_EQ(keys, (confighttp::changed_keys_t {"a", "b", "c", "d", "e", "f", "g"}));

    const std::pair<json, std::string> shapes[] {
      {json::object(), ""},
      {nullptr, ""},
      {json::array({"x", 2}), "0 = x\n1 = 2\n"},
      {"word", " = word\n"},
      {"", ""},
    };
    for (const auto &[input, text] : shapes) {
      confighttp::changed_keys_t ignored;
      EXPECT_EQ(confighttp::config_text_for_save(input, ignored), text) << input;
    }
  }

  TEST(config_save, names_and_values_that_would_add_lines_are_refused) {
    const json refused[] {
      {{"port\nupnp", "1"}},
      {{"bad name", "1"}},
      {{"name=", "1"}},
      {{"steam_x", "1\nport = 1"}},
      {{"steam_x", "1\rport = 1"}},
      {{"steam_x", std::string {"a\0b", 3}}},
      {{"steam_x", "tab\there"}},
    };
    for (const auto &body : refused) {
      confighttp::changed_keys_t keys;
      EXPECT_THROW(confighttp::config_text_for_save(body, keys), std::invalid_argument) << body;
      config::vars_t vars {{"keep", "1"}};
      EXPECT_THROW(confighttp::apply_config_patch(vars, body, keys), std::invalid_argument) << body;
      EXPECT_EQ(vars, (config::vars_t {{"keep", "1"}})) << "nothing changes before the refusal";
    }
    // Escaped control characters inside a JSON value are plain text.
    confighttp::changed_keys_t keys;
    EXPECT_EQ(confighttp::config_text_for_save({{"list", {"a\nb"}}}, keys), "list = [\"a\\nb\"]\n");
  }

  TEST(config_patch, set_delete_and_adapter_rule) {
    struct case_t {
      const char *what;
      config::vars_t before;
      json patch;
      config::vars_t after;
      confighttp::changed_keys_t keys;
    };
    const case_t cases[] {
      {"set and delete", {{"a", "1"}, {"b", "2"}, {"c", "3"}}, {{"a", "9"}, {"b", nullptr}, {"c", ""}, {"d", 4}}, {{"a", "9"}, {"d", "4"}}, {"a", "b", "c", "d"}},
      {"pnp id without adapter name is dropped", {{"adapter_pnp_id", "OLD"}}, {{"adapter_pnp_id", "NEW"}}, {{"adapter_pnp_id", "OLD"}}, {}},
      {"new adapter name without pnp id deletes it", {{"adapter_pnp_id", "OLD"}}, {{"adapter_name", "GPU"}}, {{"adapter_name", "GPU"}},
       {"adapter_name", "adapter_pnp_id"}},
      {"both kept", {}, {{"adapter_name", "GPU"}, {"adapter_pnp_id", "P"}}, {{"adapter_name", "GPU"}, {"adapter_pnp_id", "P"}},
       {"adapter_name", "adapter_pnp_id"}},
    };
    for (const auto &c : cases) {
      auto vars = c.before;
      confighttp::changed_keys_t keys;
      confighttp::apply_config_patch(vars, c.patch, keys);
      EXPECT_EQ(vars, c.after) << c.what;
      EXPECT_EQ(keys, c.keys) << c.what;
    }
    EXPECT_EQ(confighttp::config_text_of({{"port", "48000"}}), "port = 48000\n");
  }

  TEST(config_apply, decision_table) {
    struct case_t {
      confighttp::changed_keys_t keys;
      bool streaming;
      apply_outcome_e expected;
    };
    const case_t cases[] {
      {{"port"}, false, apply_outcome_e::restart_required},
      {{"steam_x", "cert"}, true, apply_outcome_e::restart_required},
      {{"upnp"}, true, apply_outcome_e::restart_required},
      {{"steam_x"}, true, apply_outcome_e::applied_now},
      {{"playnite_", "realtime_stats_poll_interval_ms", "rtx_hdr"}, true, apply_outcome_e::applied_now},
      {{"session_history_ttl_days"}, true, apply_outcome_e::applied_now},
      {{"session_history_enabled"}, true, apply_outcome_e::deferred},
      {{"session_history_enabled"}, false, apply_outcome_e::applied_now},
      {{"steam_x", "encoder"}, true, apply_outcome_e::deferred},
      {{}, true, apply_outcome_e::deferred},
      {{}, false, apply_outcome_e::applied_now},
    };
    for (const auto &c : cases) {
      int asked = 0;
      const auto outcome = confighttp::decide_apply(c.keys, [&] {
        ++asked;
        return c.streaming;
      });
      EXPECT_EQ(outcome, c.expected) << testing::PrintToString(c.keys);
      if (c.expected == apply_outcome_e::restart_required) {
        EXPECT_EQ(asked, 0) << "a restart key decides without looking at streams";
      }
    }
    EXPECT_FALSE(confighttp::changes_are_live_safe({}));
    EXPECT_FALSE(confighttp::changes_are_live_safe({"steam"}));
    EXPECT_TRUE(confighttp::changes_are_live_safe({"steam_"}));
  }

}  // namespace
