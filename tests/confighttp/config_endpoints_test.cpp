// The configuration endpoints' rules: the written line format, the refused
// names and values, the patch's adapter rule and the apply decision; and
// how the metadata answer maps the host's live state.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "confighttp/config_endpoints.h"
#include "console_fixture.h"
#include "platform/linux/capture/kms.h"
#include "video/video.h"

namespace {

  using nlohmann::json;
  using confighttp::apply_outcome_e;

  TEST(config_save, line_format_and_changed_keys) {
    confighttp::changed_keys_t keys;
    const json body {{"a", "x"}, {"b", ""}, {"c", nullptr}, {"d", 5}, {"e", {1, 2}}, {"f", {{"k", "ü"}}}, {"g", true}};
    EXPECT_EQ(confighttp::config_text_for_save(body, keys), "a = x\nd = 5\ne = [1,2]\nf = {\"k\":\"ü\"}\ng = true\n");
    EXPECT_EQ(keys, (confighttp::changed_keys_t {"a", "b", "c", "d", "e", "f", "g"}));

    confighttp::changed_keys_t none;
    EXPECT_EQ(confighttp::config_text_for_save(json::object(), none), "");
    EXPECT_TRUE(none.empty());
    // Only an object names options: anything else would replace the whole
    // file with options called "0", "1" or nothing.
    for (const json &shape : {json(nullptr), json::array({"x", 2}), json::array(), json("word"), json(""), json(5), json(true)}) {
      confighttp::changed_keys_t ignored;
      EXPECT_THROW(confighttp::config_text_for_save(shape, ignored), std::invalid_argument) << shape;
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

  // What the running host uses where the saved file says otherwise, and
  // when a restart is owed: only an option read at start whose next start
  // (the file under the command line) would take another value, as the
  // host reads the texts.
  TEST(config_running, values_in_force_and_the_pending_restart) {
    struct case_t {
      const char *what;
      config::vars_t saved;
      config::vars_t command_line;
      config::taken_options_t taken;
      json running;
      std::vector<std::string> pending;
    };
    const config::vars_t started {{"bind_address", "0.0.0.0"}, {"sw_preset", "fast"}};
    const case_t cases[] {
      {"as started", started, {}, {started, started}, json::object(), {}},
      {"a start-time option saved anew", {{"bind_address", "127.0.0.1"}, {"enable_discovery", "false"}, {"sw_preset", "fast"}}, {}, {started, started},
       {{"bind_address", "0.0.0.0"}, {"enable_discovery", ""}}, {"bind_address", "enable_discovery"}},
      {"a start-time option taken out of the file", {{"sw_preset", "fast"}}, {}, {started, started}, {{"bind_address", "0.0.0.0"}},
       {"bind_address"}},
      // A later reload took the new text, but the socket is the start's.
      {"reloaded since", {{"bind_address", "127.0.0.1"}, {"sw_preset", "fast"}}, {}, {started, {{"bind_address", "127.0.0.1"}, {"sw_preset", "fast"}}},
       {{"bind_address", "0.0.0.0"}}, {"bind_address"}},
      {"the command line wins at the next start too", {{"port", "48000"}}, {{"port", "47000"}}, {{{"port", "47000"}}, {{"port", "47000"}}},
       {{"port", "47000"}}, {}},
      {"a reload held back while a stream runs", {{"sw_preset", "slow"}}, {}, {{{"sw_preset", "fast"}}, {{"sw_preset", "fast"}}},
       {{"sw_preset", "fast"}}, {}},
      {"applied at once", {{"sw_preset", "slow"}}, {}, {{{"sw_preset", "fast"}}, {{"sw_preset", "slow"}}}, json::object(), {}},
      {"an unset start-time option saved as its default", {{"enable_discovery", "true"}}, {}, {}, {{"enable_discovery", ""}}, {}},
      {"and as the absolute path the default names", {{"pkey", (platf::application_data_dir() / "credentials/cakey.pem").string()}}, {},
       {{{"pkey", "credentials/cakey.pem"}}, {{"pkey", "credentials/cakey.pem"}}}, {{"pkey", "credentials/cakey.pem"}}, {}},
      // A save moves the state files at once.
      {"a state file saved at a new path", {{"file_state", "/elsewhere/state.json"}}, {}, {{}, {{"file_state", "/elsewhere/state.json"}}},
       json::object(), {}},
      {"and the credentials file", {{"credentials_file", "/elsewhere/creds.json"}}, {}, {{}, {{"credentials_file", "/elsewhere/creds.json"}}},
       json::object(), {}},
      // The `upnp` option and the `flags` letter "p" set one bit: each is
      // read on its own.
      {"UPnP switched on", {{"upnp", "true"}}, {}, {}, {{"upnp", ""}}, {"upnp"}},
      {"a flag letter given", {{"flags", "p"}}, {}, {}, {{"flags", ""}}, {"flags"}},
    };
    for (const auto &c : cases) {
      const auto answer = confighttp::running_config_answer(c.saved, c.command_line, c.taken);
      EXPECT_EQ(answer["running"], c.running) << c.what;
      EXPECT_EQ(answer["restartPendingOptions"], json(c.pending)) << c.what;
      EXPECT_EQ(answer["restartPending"], !c.pending.empty()) << c.what;
    }
  }

  // The settings page says that a change waits for the restart for exactly
  // the options the host reads only at its start.
  TEST(config_running, the_settings_page_marks_the_options_read_only_at_start) {
    std::set<std::string> marked;
    for (const auto &option : json::parse(console_test::slurp(WEB_OPTION_TABLE))) {
      if (option.value("when", "") == "restart") {
        marked.insert(option.at("name").get<std::string>());
      }
    }
    std::set<std::string> read_at_start;
    for (const auto name : confighttp::restart_bound_option_names()) {
      read_at_start.emplace(name);
    }
    EXPECT_EQ(marked, read_at_start);
  }

  // A whole save that leaves out a path of the host's files keeps the
  // stored one; naming it (empty too) is a change, and other options left
  // out go.
  TEST(config_save, the_host_files_a_whole_save_leaves_out_keep_their_stored_paths) {
    const config::vars_t stored {{"file_apps", "/own/apps.json"}, {"file_state", "/own/state.json"}, {"credentials_file", "/own/creds.json"},
                                 {"cert", "/own/cert.pem"}, {"fec_percentage", "25"}};
    struct case_t {
      const char *what;
      json body;
      json kept;
    };
    const case_t cases[] {
      // pkey and kestrabel_file_state are not in the stored file either.
      {"every path left out", {{"fec_percentage", "20"}},
       {{"cert", "/own/cert.pem"}, {"credentials_file", "/own/creds.json"}, {"file_apps", "/own/apps.json"}, {"file_state", "/own/state.json"}}},
      {"paths named anew, sent empty or null", {{"file_apps", "/new/apps.json"}, {"file_state", ""}, {"credentials_file", nullptr}, {"cert", "/own/cert.pem"}},
       json::object()},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(confighttp::kept_file_options(c.body, stored), c.kept) << c.what;
    }
  }

  // Each live source the metadata reads at every request, and what the
  // answer makes of it.
  TEST(config_metadata, live_state_mappings) {
    console_test::console_config_t config {"config-metadata"};
    console_test::store_credentials(config, "admin", "secret");
    const std::optional<std::string> saved_role = std::getenv("QUILLMERE_SESSION_ROLE") ? std::optional<std::string> {std::getenv("QUILLMERE_SESSION_ROLE")} : std::nullopt;
    int saved_mode = 0;
    {
      std::shared_lock lock {config::config_lock};
      saved_mode = config::video.virtual_display_mode;
    }
    console_test::running_console_t console {config};
    ASSERT_TRUE(console.ready());
    auto metadata = [&] {
      return console_test::json_of(
        console_test::request(config.console_port(), "GET", "/api/metadata", {}, {{"Authorization", "Basic YWRtaW46c2VjcmV0"}}));
    };

    const std::pair<const char *, const char *> roles[] {
      {nullptr, "unknown"}, {"desktop", "desktop"}, {"greeter", "greeter"}, {"Desktop", "unknown"}, {"desktop ", "unknown"}, {"", "unknown"},
    };
    for (const auto &[value, expected] : roles) {
      if (value) {
        ::setenv("QUILLMERE_SESSION_ROLE", value, 1);
      } else {
        ::unsetenv("QUILLMERE_SESSION_ROLE");
      }
      EXPECT_EQ(metadata()["linux"]["session_role"], expected) << (value ? value : "(unset)");
    }

    for (const int captures : {0, 2}) {
      platf::kms::event_driven_captures_in_flight = captures;
      const auto status = metadata()["capture_status"];
      EXPECT_EQ(status["observed_backend"], captures ? "kms" : "unknown");
      EXPECT_EQ(status["managed_event_driven"], captures != 0);
    }
    platf::kms::event_driven_captures_in_flight = 0;
    for (const int mode : {0, 1}) {
      {
        std::unique_lock lock {config::config_lock};
        config::video.virtual_display_mode = mode;
      }
      EXPECT_EQ(metadata()["capture_status"]["virtual_display_configured"], mode != 0);
    }

    // The encoder probe cache: nothing, a failure, a success.
    video::reset_probe_cache();
    EXPECT_EQ(metadata()["encoder_status"], (nlohmann::json {{"state", "unknown"}, {"h264", false}, {"hevc", false}, {"av1", false}}));
    const auto key = video::make_probe_cache_key();
    video::record_probe_attempt(key);
    video::record_probe_result(key, false, {}, {});
    EXPECT_EQ(metadata()["encoder_status"], (nlohmann::json {{"state", "failed"}, {"h264", false}, {"hevc", false}, {"av1", false}}));
    video::record_probe_attempt(key);
    video::record_probe_result(key, true, {}, {.hevc_mode = 3, .av1_mode = 1});
    EXPECT_EQ(metadata()["encoder_status"], (nlohmann::json {{"state", "ready"}, {"h264", true}, {"hevc", true}, {"av1", false}}));
    video::reset_probe_cache();

    // This machine has no virtual-KMS driver and no KScreen outputs of it.
    const auto display = metadata()["virtual_display"];
    EXPECT_EQ(display["capable"], false);
    EXPECT_EQ(display["ready"], false);
    EXPECT_EQ(display["reason"], "driver_or_outputs_unavailable");
    struct reason_case_t {
      bool capable, ready;
      const char *reason;
    };
    for (const auto &c : {reason_case_t {false, false, "driver_or_outputs_unavailable"}, reason_case_t {true, false, "session_or_output_unavailable"},
                          reason_case_t {true, true, ""}, reason_case_t {false, true, ""}}) {
      EXPECT_STREQ(confighttp::virtual_display_reason(c.capable, c.ready), c.reason) << c.capable << c.ready;
    }

    {
      std::unique_lock lock {config::config_lock};
      config::video.virtual_display_mode = saved_mode;
    }
    if (saved_role) {
      ::setenv("QUILLMERE_SESSION_ROLE", saved_role->c_str(), 1);
    } else {
      ::unsetenv("QUILLMERE_SESSION_ROLE");
    }
  }

}  // namespace
