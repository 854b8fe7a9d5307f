// Option value readers: conversion tables, consumption of the option, log
// lines and the redaction of the option log.
#include "config/option_parsers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "foundation/log_file.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace {

  // Runs the real log sink into a private folder and reads back its lines.
  class log_capture_t {
  public:
    log_capture_t():
        dir_ {test_support::make_temp_dir("cfglog")},
        guard_ {logging::init(0, (dir_ / "quillmere.log").string())} {}

    ~log_capture_t() {
      guard_.reset();
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }

    std::string text() {
      logging::flush();
      std::ifstream in {logging::session_log_file, std::ios::binary};
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
    }

    bool has(const std::string &needle) {
      return text().find(needle) != std::string::npos;
    }

  private:
    fs::path dir_;
    std::unique_ptr<logging::deinit_t> guard_;
  };

  TEST(parse_int, table) {
    constexpr auto max = std::numeric_limits<std::int32_t>::max();
    constexpr auto min = std::numeric_limits<std::int32_t>::min();
    const std::pair<const char *, std::optional<std::int32_t>> cases[] {
      {"", 0},
      {"42", 42},
      {"\"42\"", 42},
      {"-12", -12},
      {"+5", 5},
      {"0", 0},
      {"007", 7},
      {" 7 ", 7},
      {"7\t", 7},
      {"0x1F", 31},
      {"0x10", 16},
      {"0xA0", 160},
      {"0xa0", 160},
      {"0x5", 5},
      {"0x123", 0x123},
      {"0x0000000001", 1},
      {"0x7FFFFFFF", max},
      {"2147483647", max},
      {"-2147483648", min},
      // Not numbers: the reader keeps the field.
      {"12a", std::nullopt},
      {"abc", std::nullopt},
      {"1.5", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"+-5", std::nullopt},
      {"--5", std::nullopt},
      {"1 2", std::nullopt},
      {"0x", std::nullopt},
      {"0xG1", std::nullopt},
      {"0X10", std::nullopt},
      {"\"42", std::nullopt},
      {"\"\"", 0},
      // Overflow.
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"0x80000000", std::nullopt},
      {"0x123456789", std::nullopt},
    };
    for (const auto &[text, expected] : cases) {
      EXPECT_EQ(config::parse_int(text), expected) << "'" << text << "'";
    }
  }

  TEST(read_int_option, absent_empty_valid_invalid) {
    struct case_t {
      std::optional<std::string> value;
      std::int32_t expected;
    };
    const case_t cases[] {
      {std::nullopt, 77},
      {"", 0},
      {"12", 12},
      {"\"42\"", 42},
      {"0x1F", 31},
      {"-12", -12},
      {"12a", 77},
      {"+5x", 77},
      {"4294967296", 77},
    };
    for (const auto &c : cases) {
      config::vars_t vars {{"other", "1"}};
      if (c.value) {
        vars["port"] = *c.value;
      }
      std::int32_t out = 77;
      config::read_int_option(vars, "port", out);
      EXPECT_EQ(out, c.expected) << c.value.value_or("<absent>");
      EXPECT_FALSE(vars.count("port")) << "the option is consumed";
      EXPECT_TRUE(vars.count("other"));
    }
  }

  TEST(read_int_option, invalid_value_is_logged_with_the_option_name) {
    log_capture_t log;
    config::vars_t vars {{"fec_percentage", "12a"}};
    int out = 20;
    config::read_int_option(vars, "fec_percentage", out);
    EXPECT_EQ(out, 20);
    EXPECT_TRUE(log.has("config: invalid integer value for [fec_percentage]: '12a', keeping the previous value")) << log.text();
  }

  TEST(parse_bool, words) {
    for (const char *word : {"true", "yes", "enable", "enabled", "on", "1"}) {
      EXPECT_TRUE(config::parse_bool(word)) << word;
    }
    for (const char *word : {"false", "no", "off", "0", "", "TRUE", "On", "Yes", " on", "on ", "10", "01", "-1", "11", "disable1", "y"}) {
      EXPECT_FALSE(config::parse_bool(word)) << "'" << word << "'";
    }
  }

  TEST(read_bool_option, table) {
    const std::pair<std::optional<std::string>, bool> cases[] {
      {std::nullopt, true},  // absent: unchanged
      {"", true},  // empty: unchanged
      {"on", true},
      {"off", false},
      {"enabled", true},
      {"TRUE", false},
    };
    for (const auto &[value, expected] : cases) {
      config::vars_t vars;
      if (value) {
        vars["keyboard"] = *value;
      }
      bool out = true;
      config::read_bool_option(vars, "keyboard", out);
      EXPECT_EQ(out, expected) << value.value_or("<absent>");
      EXPECT_TRUE(vars.empty());
    }
  }

  TEST(read_string_and_choice, table) {
    config::vars_t vars {{"s", ""}};
    std::string s = "old";
    config::read_string_option(vars, "s", s);
    EXPECT_EQ(s, "") << "an empty value is stored";
    config::read_string_option(vars, "s", s = "kept");
    EXPECT_EQ(s, "kept");

    const std::vector<std::string_view> families {"ipv4", "both"};
    struct case_t {
      std::optional<std::string> value;
      std::vector<std::string_view> allowed;
      std::string expected;
    };
    const case_t cases[] {
      {"both", families, "both"},
      {"BOTH", families, "ipv4"},
      {" both", families, "ipv4"},
      {"", families, "ipv4"},
      {std::nullopt, families, "ipv4"},
      // The empty text as a choice: an absent option empties the field.
      {std::nullopt, {"", "x"}, ""},
    };
    for (const auto &c : cases) {
      config::vars_t v;
      if (c.value) {
        v["address_family"] = *c.value;
      }
      std::string out = "ipv4";
      config::read_choice_option(v, "address_family", out, c.allowed);
      EXPECT_EQ(out, c.expected) << c.value.value_or("<absent>");
      EXPECT_TRUE(v.empty());
    }
  }

  TEST(read_double_option, table) {
    const std::pair<std::optional<std::string>, double> cases[] {
      {std::nullopt, 1.0},
      {"", 1.0},
      {"2.5", 2.5},
      {"2.5abc", 2.5},
      {" 3", 3.0},
      {"abc", 1.0},
      {"-4e1", -40.0},
    };
    for (const auto &[value, expected] : cases) {
      config::vars_t vars;
      if (value) {
        vars["minimum_fps_target"] = *value;
      }
      double out = 1.0;
      config::read_double_option(vars, "minimum_fps_target", out);
      EXPECT_DOUBLE_EQ(out, expected) << value.value_or("<absent>");
      EXPECT_TRUE(vars.empty());
    }
  }

  TEST(read_string_list, table) {
    using list_t = std::vector<std::string>;
    const std::pair<std::string, list_t> cases[] {
      {"[a, b ,c]", {"a", "b ", "c"}},
      {"[]", {}},
      {"[   ]", {}},
      {"[,]", {""}},
      {"a, b", {"a", "b"}},
      {"[x, [1, 2], y]", {"x", "[1, 2]", "y"}},
      {"[a] b", {"a"}},
      {"[\n  one,\n  two\n]", {"one", "two\n"}},
      {"[\"q\", 'r']", {"\"q\"", "'r'"}},
      {"[a, [b", {"a", "[b"}},
      {"[a,,b]", {"a", "", "b"}},
    };
    for (const auto &[value, expected] : cases) {
      config::vars_t vars {{"csrf_allowed_origins", value}};
      list_t list {"old"};
      config::read_string_list(vars, "csrf_allowed_origins", list);
      EXPECT_EQ(list, expected) << value;
      EXPECT_TRUE(vars.empty());
    }

    // Absent or empty: the list stays.
    config::vars_t vars {{"csrf_allowed_origins", ""}};
    list_t list {"old"};
    config::read_string_list(vars, "csrf_allowed_origins", list);
    config::read_string_list(vars, "csrf_allowed_origins", list);
    EXPECT_EQ(list, list_t {"old"});
    EXPECT_TRUE(vars.empty());
  }

  TEST(read_int_pairs, keybindings) {
    using map_t = std::unordered_map<int, int>;
    const map_t builtin {{0x10, 0xA0}, {0x11, 0xA2}, {0x12, 0xA4}};
    struct case_t {
      std::string value;
      map_t added;
    };
    const case_t cases[] {
      {"[0x10, 0xA1, 0x5B, 0x5C]", {{0x5B, 0x5C}}},
      {"[1, 2, 1, 3]", {{1, 2}}},
      {"[165, 91]", {{165, 91}}},
      {"[1 , 2 ]", {{1, 2}}},
      {"[1, 2, 3]", {}},
      {"[1, x]", {}},
      {"[1, 4294967296]", {}},
      {"[]", {}},
      {"", {}},
    };
    for (const auto &c : cases) {
      config::vars_t vars {{"keybindings", c.value}};
      map_t bindings = builtin;
      config::read_int_pairs(vars, "keybindings", bindings);
      map_t expected = builtin;
      expected.insert(c.added.begin(), c.added.end());
      EXPECT_EQ(bindings, expected) << c.value;
      EXPECT_TRUE(vars.empty());
    }
  }

  TEST(read_int_pairs, warnings) {
    log_capture_t log;
    std::unordered_map<int, int> bindings;
    config::vars_t vars {{"keybindings", "[1, 2, 3]"}};
    config::read_int_pairs(vars, "keybindings", bindings);
    vars = {{"keybindings", "[1, zz]"}};
    config::read_int_pairs(vars, "keybindings", bindings);
    EXPECT_TRUE(bindings.empty());
    auto text = log.text();
    EXPECT_NE(text.find("config: expected keybindings to have a multiple of two elements --> not 3"), std::string::npos) << text;
    EXPECT_NE(text.find("[keybindings]: 'zz'"), std::string::npos) << text;
  }

  TEST(read_fps_limit, table) {
    const std::pair<std::string, int> cases[] {
      {"0", 0},
      {"1000", 1000000},
      {"59.94", 59940},
      {"0.001", 1},
      {"  30  ", 30000},
      {"120.5", 120500},
      {"1000.000", 1000000},
      {"0001000", 1000000},
      // Invalid or out of range: unchanged.
      {"1001", -7},
      {"1000.5", -7},
      {".5", -7},
      {"5.", -7},
      {"5.1234", -7},
      {"1.2.3", -7},
      {"-1", -7},
      {"abc", -7},
      {"", -7},
      {"   ", -7},
    };
    for (const auto &[value, expected] : cases) {
      config::vars_t vars {{"frame_limiter_fps_limit", value}};
      int limit = -7;
      config::read_fps_limit(vars, "frame_limiter_fps_limit", limit);
      EXPECT_EQ(limit, expected) << "'" << value << "'";
      EXPECT_TRUE(vars.empty());
    }
  }

  TEST(read_fps_limit, warnings) {
    log_capture_t log;
    int limit = 0;
    for (const char *value : {"1000.5", " abc ", ""}) {
      config::vars_t vars {{"frame_limiter_fps_limit", value}};
      config::read_fps_limit(vars, "frame_limiter_fps_limit", limit);
    }
    auto text = log.text();
    EXPECT_NE(text.find("Ignoring out-of-range frame_limiter_fps_limit '1000.5'."), std::string::npos) << text;
    EXPECT_NE(text.find("Ignoring invalid frame_limiter_fps_limit 'abc'; use 0 to 1000 with up to three decimal places."), std::string::npos)
      << text;
    EXPECT_EQ(text.find("frame_limiter_fps_limit ''"), std::string::npos) << "an empty value logs nothing";
  }

  TEST(read_mapped_option, integer_and_optional_fields) {
    auto mapper = [](const std::string &text) -> std::optional<int> {
      if (text == "one") {
        return 1;
      }
      return std::nullopt;
    };
    std::optional<int> field = 5;
    config::vars_t vars {{"opt", "one"}};
    config::read_mapped_option(vars, "opt", field, mapper);
    EXPECT_EQ(field, 1);

    vars = {{"opt", "other"}};
    config::read_mapped_option(vars, "opt", field, mapper);
    EXPECT_EQ(field, std::nullopt) << "an empty result makes the field automatic";

    field = 5;
    vars = {{"opt", ""}};
    config::read_mapped_option(vars, "opt", field, mapper);
    EXPECT_EQ(field, 5);
    EXPECT_TRUE(vars.empty());

    int plain = 9;
    vars = {{"opt", "x"}};
    config::read_mapped_option(vars, "opt", plain, [](const std::string &t) { return static_cast<int>(t.size()); });
    EXPECT_EQ(plain, 1);
  }

  TEST(log_config_vars, lines_redaction_and_store) {
    config::applied_options.clear();
    config::vars_t vars {
      {"port", "48000"},
      {"csrf_allowed_origins", "[https://secret.example]"},
      {"global_prep_cmd", "[{\"do\":\"login --password hunter2\"}]"},
      {"server_cmd", "[{\"name\":\"x\",\"cmd\":\"token=abc\"}]"},
    };
    {
      log_capture_t log;
      config::log_config_vars(vars, true);
      auto text = log.text();
      EXPECT_NE(text.find("config: 'port' = 48000"), std::string::npos) << text;
      EXPECT_NE(text.find("config: 'csrf_allowed_origins' = [redacted]"), std::string::npos) << text;
      EXPECT_NE(text.find("config: 'global_prep_cmd' = [redacted]"), std::string::npos) << text;
      EXPECT_NE(text.find("config: 'server_cmd' = [redacted]"), std::string::npos) << text;
      EXPECT_EQ(text.find("secret.example"), std::string::npos);
      EXPECT_EQ(text.find("hunter2"), std::string::npos);
      EXPECT_EQ(text.find("token=abc"), std::string::npos);
    }
    EXPECT_EQ(config::applied_options, vars) << "the record keeps the real values";
    EXPECT_EQ(vars.size(), 4u) << "logging consumes nothing";

    // A later store replaces an entry of the same name; no store leaves it.
    config::log_config_vars({{"port", "1"}}, true);
    config::log_config_vars({{"port", "2"}, {"new", "x"}}, false);
    EXPECT_EQ(config::applied_options.at("port"), "1");
    EXPECT_FALSE(config::applied_options.count("new"));
    config::applied_options.clear();
  }

  TEST(warn_removed_option, drops_from_map_and_record) {
    config::applied_options = {{"headless_mode", "true"}, {"port", "1"}};
    config::vars_t vars {{"headless_mode", "true"}, {"port", "1"}};
    {
      log_capture_t log;
      config::warn_removed_option(vars, "headless_mode");
      config::warn_removed_option(vars, "legacy_virtual_display_mode");
      auto text = log.text();
      EXPECT_NE(text.find("config: [headless_mode] is no longer supported and will be ignored."), std::string::npos) << text;
      EXPECT_EQ(text.find("legacy_virtual_display_mode"), std::string::npos);
    }
    EXPECT_EQ(vars, (config::vars_t {{"port", "1"}}));
    EXPECT_EQ(config::applied_options, (config::vars_t {{"port", "1"}}));
    config::applied_options.clear();
  }

  // The configuration folder is fixed for the life of a process, so this
  // test runs itself again in a child whose CONFIGURATION_DIRECTORY is a
  // private temporary folder.
  TEST(read_path_option, resolves_under_config_folder_and_creates_nothing) {
    const char *child_root = std::getenv("QM_PATH_TEST_ROOT");
    if (!child_root) {
      auto root = test_support::make_temp_dir("cfgpath");
      test_support::process_options_t options;
      options.env = {{"CONFIGURATION_DIRECTORY", root}, {"QM_PATH_TEST_ROOT", root}};
      options.timeout = std::chrono::seconds {60};
      auto r = test_support::run_process(
        {"/proc/self/exe", "--gtest_filter=read_path_option.resolves_under_config_folder_and_creates_nothing"}, options
      );
      fs::remove_all(root);
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
      return;
    }

    fs::path dir = fs::path {child_root} / "quillmere";
    ASSERT_EQ(platf::application_data_dir(), dir);

    // A relative value lands under the configuration folder.
    config::vars_t vars {{"cert", "credentials/cacert.pem"}};
    std::string cert = "default.pem";
    config::read_path_option(vars, "cert", cert);
    EXPECT_EQ(cert, (dir / "credentials/cacert.pem").string());
    EXPECT_FALSE(fs::exists(dir / "credentials")) << "folders are made once a whole application succeeded";
    EXPECT_TRUE(vars.empty());

    // Absent: the relative default is made absolute all the same.
    std::string state = "state/marrowby_state.json";
    config::read_path_option(vars, "file_state", state);
    EXPECT_EQ(state, (dir / "state/marrowby_state.json").string());
    EXPECT_FALSE(fs::exists(dir / "state"));

    // An empty value resolves the current path.
    vars = {{"file_state", ""}};
    config::read_path_option(vars, "file_state", state);
    EXPECT_EQ(state, (dir / "state/marrowby_state.json").string());

    // An absolute value is used as it is.
    fs::path absolute = fs::path {child_root} / "elsewhere/deep/apps.json";
    vars = {{"file_apps", absolute.string()}};
    std::string apps = "apps.json";
    config::read_path_option(vars, "file_apps", apps);
    EXPECT_EQ(apps, absolute.string());
    EXPECT_FALSE(fs::exists(absolute.parent_path()));
  }

}  // namespace
