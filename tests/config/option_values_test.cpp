// What the console may write: values the file's line syntax would read back
// differently, and values the option table would not take as start-up reads
// them (one table per kind); and a start on a file with such a value.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/config_file.h"
#include "config/option_parsers.h"
#include "config/records/config.h"

namespace {

  TEST(option_value_syntax, values_that_would_not_read_back_are_named) {
    struct case_t {
      std::string value;
      bool reads_back;
    };
    const case_t cases[] {
      {"plain", true},
      {"]", true},
      {"a]", true},
      {"[a]", true},
      {"[a, [b, c]]", true},
      {R"([{"do":"true"}])", true},
      {"a b", true},
      {"[", false},
      {"[[[[", false},
      {"[a] b", false},
      {"[a] x = y", false},
      {"a\nb", false},
      {"a\rb", false},
      {" lead", false},
      {"\tlead", false},
      {"trail ", false},
      {"a # b", false},
      {"#", false},
    };
    for (const auto &c : cases) {
      const auto problem = config::value_syntax_problem(c.value);
      EXPECT_EQ(problem.empty(), c.reads_back) << "'" << c.value << "': " << problem;
      if (c.reads_back) {
        // What the check lets through is what the file gives back.
        const auto vars = config::parse_config_text("name = " + c.value + "\nnext = 1\n");
        EXPECT_EQ(vars, (config::vars_t {{"name", c.value}, {"next", "1"}})) << c.value;
      }
    }
  }

  // The first problem the option table reports for one option set alone.
  std::string problem_of(const std::string &name, const std::string &value) {
    for (const auto &problem : config::check_option_values({{name, value}})) {
      if (problem.name == name || problem.name.empty()) {
        return problem.reason.empty() ? "(empty reason)" : problem.reason;
      }
    }
    return {};
  }

  TEST(option_value_check, refused_and_accepted_values_per_kind) {
    config::vars_t defaults;
    ASSERT_TRUE(config::apply_config(defaults));  // the defaults the check starts from
    struct case_t {
      const char *kind;
      const char *name;
      const char *value;
      const char *reason;  // nullptr: accepted
    };
    const case_t cases[] {
      {"json", "global_prep_cmd", "x", "must be JSON"},
      {"json", "global_state_cmd", "[{\"do\": ", "must be JSON"},
      {"json", "server_cmd", "{", "must be JSON"},
      {"json", "global_prep_cmd", R"([{"do":"true","undo":"false"}])", nullptr},
      {"json", "dd_mode_remapping", "banana", "must be a JSON object"},
      {"json", "dd_mode_remapping", R"({"mixed":[]})", "must be a JSON object"},
      {"json", "dd_mode_remapping", R"({"mixed":[],"resolution_only":[],"refresh_rate_only":[]})", nullptr},
      {"list", "keybindings", "[1, 2, 3]", "pairs of key codes"},
      {"list", "keybindings", "[1, x]", "whole numbers"},
      {"list", "keybindings", "[1, 2]", nullptr},
      {"list", "csrf_allowed_origins", "[http://example.com]", "https://"},
      {"list", "csrf_allowed_origins", "[https://example.com]", nullptr},
      {"integer", "fec_percentage", "abc", "whole number"},
      {"integer", "fec_percentage", "300", "between 1 and 255"},
      {"integer", "fec_percentage", "0", "between 1 and 255"},
      {"integer", "fec_percentage", "25", nullptr},
      {"integer", "port", "80", "between 1019 and 65514"},
      {"integer", "port", "48000", nullptr},
      {"integer", "amd_ltr_frames", "9", "between 0 and 2"},
      {"integer", "video_max_batch_size_kb", "20", "0, 16, 32 or 64"},
      {"integer", "dd_virtual_display_scale", "123", "must be one of"},
      {"number", "minimum_fps_target", "2000", "between 0 and 1000"},
      {"number", "minimum_fps_target", "fast", "must be a number"},
      {"number", "minimum_fps_target", "59.94", nullptr},
      {"number", "frame_limiter_fps_limit", "1000.0001", "three decimals"},
      {"number", "frame_limiter_fps_limit", "59.94", nullptr},
      {"number", "key_repeat_frequency", "-1", "greater than 0"},
      {"bool", "system_tray", "maybe", "true or false"},
      {"bool", "system_tray", "disabled", nullptr},
      {"bool", "stream_audio", "true", nullptr},
      {"word", "sw_preset", "banana", "must be one of ultrafast"},
      {"word", "sw_preset", "superfast", nullptr},
      {"word", "sw_tune", "film", "must be one of"},  // libx265 has no "film"
      {"word", "sw_tune", "zerolatency", nullptr},
      {"word", "origin_web_ui_allowed", "everyone", "must be one of pc, lan, wan"},
      {"word", "origin_web_ui_allowed", "wan", nullptr},
      {"word", "address_family", "ipv6", "must be one of ipv4, both"},
      {"word", "min_log_level", "loud", "must be one of"},
      {"word", "min_log_level", "warning", nullptr},
      {"word", "nvenc_twopass", "half", "must be one of"},
      {"word", "amd_vbaq", "sometimes", "must be one of"},
      {"word", "amd_vbaq", "auto", nullptr},
      {"word", "dd_configuration_option", "banana", "must be one of"},
      {"word", "dd_configuration_option", "ensure_active", nullptr},
      {"word", "virtual_display_layout", "tiled", "must be one of"},
      {"word", "mangohud_limiter_method", "Late", nullptr},  // read lower-cased
      {"word", "mangohud_limiter_method", "never", "must be one of"},
      {"text", "update_repository_name", "anything", nullptr},
      {"text", "audio_sink", "]", nullptr},
    };
    for (const auto &c : cases) {
      const auto problem = problem_of(c.name, c.value);
      if (!c.reason) {
        EXPECT_EQ(problem, "") << c.kind << " " << c.name << " = " << c.value;
      } else {
        EXPECT_NE(problem.find(c.reason), std::string::npos) << c.kind << " " << c.name << " = " << c.value << ": '" << problem << "'";
      }
    }
  }

  TEST(option_value_check, a_check_changes_nothing) {
    config::vars_t defaults;
    ASSERT_TRUE(config::apply_config(defaults));
    const auto applied_before = config::applied_options;
    const auto refused_before = config::refused_path_options;
    const auto port_before = config::marrowby.port;
    EXPECT_FALSE(config::check_option_values({{"port", "48123"}, {"global_prep_cmd", "x"}, {"headless_mode", "1"}}).empty());
    EXPECT_EQ(config::marrowby.port, port_before);
    EXPECT_EQ(config::applied_options, applied_before);
    EXPECT_EQ(config::refused_path_options, refused_before);
    EXPECT_FALSE(config::checking_values());
  }

  // A value written by hand (or by an older version) that start-up cannot
  // take keeps that option's default with one line saying so; the other
  // options apply.
  TEST(option_value_start, one_bad_value_keeps_its_default_and_the_rest_applies) {
    struct case_t {
      const char *name;
      const char *value;
      const char *line;
    };
    const case_t cases[] {
      {"global_prep_cmd", "x", "Option global_prep_cmd is not used: it must be JSON"},
      {"server_cmd", "[{\"name\": ", "Option server_cmd is not used: it must be JSON"},
      {"dd_mode_remapping", "{\"mixed\": []}", "Option dd_mode_remapping is not used: it must be a JSON object"},
      {"sw_preset", "banana", "Option sw_preset is not used: it must be one of ultrafast"},
      {"sw_tune", "film", "Option sw_tune is not used: it must be one of"},
    };
    config::vars_t defaults;
    ASSERT_TRUE(config::apply_config(defaults));
    const auto default_preset = config::video.sw_preset;
    const auto default_tune = config::video.sw_tune;
    for (const auto &c : cases) {
      config::vars_t vars {{c.name, c.value}, {"fec_percentage", "37"}};
      ASSERT_TRUE(config::apply_config(vars)) << c.name;
      EXPECT_EQ(config::stream.fec_percentage, 37) << c.name;
      EXPECT_TRUE(config::marrowby.server_cmd.empty());
      EXPECT_TRUE(config::marrowby.global_prep_cmd.empty());
      EXPECT_EQ(config::video.sw_preset, default_preset);
      EXPECT_EQ(config::video.sw_tune, default_tune);
      ASSERT_EQ(config::refused_path_options.size(), 1u) << c.name;
      EXPECT_TRUE(config::refused_path_options.front().starts_with(c.line)) << config::refused_path_options.front();
      EXPECT_TRUE(config::refused_path_options.front().ends_with("; keeping the default") ||
                  config::refused_path_options.front().ends_with("; keeping " + default_preset) ||
                  config::refused_path_options.front().ends_with("; keeping " + default_tune))
        << config::refused_path_options.front();
    }
    ASSERT_TRUE(config::apply_config(defaults));
  }

}  // namespace
