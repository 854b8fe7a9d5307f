// The option table: fixture files applied by the fixture driver (records and
// log lines against expected files), row bounds in-process, the reset to
// defaults, the command-line flags and the all-or-nothing application.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/option_parsers.h"
#include "config/records/config.h"
#include "config/fixtures/records_dump.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace {

  const std::string fixture_dir = CONFIG_FIXTURE_DIR;

  std::vector<std::string> read_lines(const std::string &path) {
    std::ifstream in {path};
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  }

  std::string join(const std::vector<std::string> &lines) {
    std::string out;
    for (const auto &l : lines) {
      out += l + '\n';
    }
    return out;
  }

  // ---------------------------------------------------------------------
  // Fixture files: <case>.args (driver arguments, one per line), <case>.records
  // (dump lines that differ from an empty configuration; the full dump for
  // "defaults") and <case>.log (log lines and driver lines, in any order).

  std::vector<std::string> fixture_cases() {
    std::vector<std::string> cases;
    for (const auto &entry : fs::directory_iterator(fixture_dir)) {
      if (entry.path().extension() == ".records") {
        cases.push_back(entry.path().stem().string());
      }
    }
    std::sort(cases.begin(), cases.end());
    return cases;
  }

  struct driver_output_t {
    std::vector<std::string> dump;
    std::vector<std::string> log;  // sorted
  };

  void replace_all(std::string &text, const std::string &what, const std::string &with) {
    for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + with.size())) {
      text.replace(p, what.size(), with);
    }
  }

  // Dump lines are "record.field = value"; a log line loses its time stamp,
  // and the folders of the run are written as $TMP and $FIXTURES.
  driver_output_t split_output(std::string out, const std::string &tmp) {
    replace_all(out, tmp, "$TMP");
    replace_all(out, fixture_dir, "$FIXTURES");
    static const std::regex dump_line {R"(^[a-z_]+\.[a-z0-9_.]+ = .*)"};
    static const std::regex log_line {R"(^\[[^\]]*\]: (.*)$)"};
    driver_output_t result;
    std::istringstream in {out};
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line == "--- records ---") {
        continue;
      }
      std::smatch m;
      if (std::regex_match(line, dump_line)) {
        result.dump.push_back(line);
      } else if (std::regex_match(line, m, log_line)) {
        result.log.push_back(m[1]);
      } else {
        result.log.push_back(line);
      }
    }
    std::sort(result.log.begin(), result.log.end());
    return result;
  }

  class option_table_fixture: public ::testing::TestWithParam<std::string> {};

  TEST_P(option_table_fixture, records_and_log_match_expected) {
    const std::string name = GetParam();
    const std::string dir = test_support::make_temp_dir("cfgtable");

    std::vector<std::string> argv {CONFIG_FIXTURE_DRIVER, "--packaged", fixture_dir + "/packaged_apps.json"};
    for (auto arg : read_lines(fixture_dir + "/" + name + ".args")) {
      if (arg.starts_with("$FIXTURES")) {
        arg.replace(0, 9, fixture_dir);
      }
      argv.push_back(arg);
    }
    test_support::process_options_t options;
    options.env["CONFIGURATION_DIRECTORY"] = dir;
    options.timeout = std::chrono::seconds {60};
    auto r = test_support::run_process(argv, options);
    fs::remove_all(dir);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");

    auto output = split_output(r.out, dir);
    auto defaults = read_lines(fixture_dir + "/defaults.records");
    ASSERT_EQ(output.dump.size(), defaults.size()) << r.out;
    std::vector<std::string> changed;
    for (std::size_t i = 0; i < output.dump.size(); ++i) {
      if (name == "defaults" || output.dump[i] != defaults[i]) {
        changed.push_back(output.dump[i]);
      }
    }
    EXPECT_EQ(join(changed), join(read_lines(fixture_dir + "/" + name + ".records")));
    EXPECT_EQ(join(output.log), join(read_lines(fixture_dir + "/" + name + ".log")));
  }

  INSTANTIATE_TEST_SUITE_P(fixtures, option_table_fixture, ::testing::ValuesIn(fixture_cases()), [](const auto &info) {
    return info.param;
  });

  // ---------------------------------------------------------------------
  // In-process applications. The configuration folder is computed once per
  // process, so every test of this program that reaches it shares one
  // private folder.

  class config_dir_environment_t: public ::testing::Environment {
  public:
    void SetUp() override {
      if (!std::getenv("CONFIGURATION_DIRECTORY")) {
        dir_ = test_support::make_temp_dir("cfgtable-proc");
        setenv("CONFIGURATION_DIRECTORY", dir_.c_str(), 1);
      }
    }

    void TearDown() override {
      if (!dir_.empty()) {
        fs::remove_all(dir_);
      }
    }

  private:
    std::string dir_;
  };

  [[maybe_unused]] auto *const config_dir_environment = ::testing::AddGlobalTestEnvironment(new config_dir_environment_t);

  class apply_test: public ::testing::Test {
  protected:
    void SetUp() override {
      config::packaged_apps_path = fixture_dir + "/packaged_apps.json";
      fs::create_directories(platf::application_data_dir());
      config::init_defaults();
    }

    // Applies `vars` to fresh records.
    static config::records_t apply(config::vars_t vars) {
      config::records_t r = config::copy_records();
      config::apply_effects_t effects;
      config::apply_config_to(r, vars, effects);
      return r;
    }

    static config::records_t apply_one(const std::string &name, const std::string &value) {
      return apply({{name, value}});
    }
  };

  // The console's settings page lists the options from its own table: each
  // one must be an option this host reads, so a renamed or removed option
  // cannot linger on the page.
  TEST_F(apply_test, every_option_of_the_settings_page_is_read_by_the_host) {
    std::ifstream in {WEB_OPTION_TABLE};
    ASSERT_TRUE(in) << WEB_OPTION_TABLE;
    const auto table = nlohmann::json::parse(in);
    ASSERT_TRUE(table.is_array());
    ASSERT_FALSE(table.empty());
    config::vars_t vars;
    for (const auto &option : table) {
      const auto name = option.at("name").get<std::string>();
      // Its default where the page gives one as text, else an empty value:
      // either way the row takes the name out of the map.
      vars[name] = option.contains("default") ? option["default"].get<std::string>() : std::string {};
    }
    vars["file_apps"] = fixture_dir + "/packaged_apps.json";
    config::records_t r = config::copy_records();
    config::apply_effects_t effects;
    config::apply_config_to(r, vars, effects);
    std::vector<std::string> left;
    for (const auto &[name, value] : vars) {
      left.push_back(name);
    }
    EXPECT_EQ(left, std::vector<std::string> {}) << "options the page shows that the host does not read";
  }

  struct bound_case_t {
    std::string option;
    std::string value;
    std::string field;  // dump name of the field
    std::string expected;  // dump value afterwards
  };

  std::string dump_value(const config::records_t &r, const std::string &field) {
    std::istringstream in {test_config::dump_records(r)};
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(field + " = ")) {
        return line.substr(field.size() + 3);
      }
    }
    return "<no field " + field + ">";
  }

  TEST_F(apply_test, row_bounds) {
    const bound_case_t cases[] {
      {"port", "1018", "marrowby.port", "47989"},
      {"port", "1019", "marrowby.port", "1019"},
      {"port", "65514", "marrowby.port", "65514"},
      {"port", "65515", "marrowby.port", "47989"},
      {"port", "port", "marrowby.port", "47989"},
      {"fec_percentage", "0", "stream.fec_percentage", "20"},
      {"fec_percentage", "255", "stream.fec_percentage", "255"},
      {"fec_percentage", "256", "stream.fec_percentage", "20"},
      {"ping_timeout", "0", "stream.ping_timeout", "0"},
      {"ping_timeout", "-1", "stream.ping_timeout", "10000"},
      {"ping_timeout", "-5", "stream.ping_timeout", "10000"},
      {"video_max_batch_size_kb", "16", "stream.video_max_batch_size_kb", "16"},
      {"video_max_batch_size_kb", "32", "stream.video_max_batch_size_kb", "32"},
      {"video_max_batch_size_kb", "0", "stream.video_max_batch_size_kb", "64"},
      {"video_max_batch_size_kb", "8", "stream.video_max_batch_size_kb", "64"},
      {"video_max_batch_size_kb", "65", "stream.video_max_batch_size_kb", "64"},
      {"video_max_batch_size_kb", "128", "stream.video_max_batch_size_kb", "64"},
      {"min_log_level", "5x", "marrowby.min_log_level", "5"},
      {"min_log_level", "verbose", "marrowby.min_log_level", "0"},
      {"min_log_level", "none", "marrowby.min_log_level", "6"},
      {"min_log_level", "Info", "marrowby.min_log_level", "2"},
      {"min_log_level", "7", "marrowby.min_log_level", "2"},
      {"min_log_level", "", "marrowby.min_log_level", "2"},
      {"key_repeat_frequency", "50", "input.key_repeat_period", "0.02"},
      {"key_repeat_frequency", "0", "input.key_repeat_period", "0.040160642570281124"},
      {"key_repeat_frequency", "-3", "input.key_repeat_period", "0.040160642570281124"},
      {"key_repeat_frequency", "inf", "input.key_repeat_period", "0.040160642570281124"},
      {"key_repeat_frequency", "nan", "input.key_repeat_period", "0.040160642570281124"},
      {"hevc_mode", "3", "video.hevc_mode", "3"},
      {"hevc_mode", "4", "video.hevc_mode", "0"},
      {"nvenc_preset", "0", "video.nvenc_preset", "1"},
      {"nvenc_preset", "8", "video.nvenc_preset", "1"},
      {"nvenc_preset", "7", "video.nvenc_ffmpeg_preset", "18"},
      {"nvenc_twopass", "full_res", "video.nvenc_ffmpeg_multipass", "2"},
      {"nvenc_twopass", "disabled", "video.nvenc_ffmpeg_multipass", "0"},
      {"nvenc_split_encode", "enabled", "video.nvenc_ffmpeg_split_encode_mode", "1"},
      {"sw_preset", "slow", "video.svtav1_preset", "4"},
      {"amd_quality", "auto", "video.amd_quality_hevc", "auto"},
      {"amd_qvbr_quality_level", "0", "video.amd_qvbr_quality_level", "auto"},
      {"amd_qvbr_quality_level", "-1", "video.amd_qvbr_quality_level", "auto"},
      {"amd_input_queue_size", "33", "video.amd_input_queue_size", "32"},
      {"dd_virtual_display_scale", "500", "video.dd.dd_virtual_display_scale", "500"},
      {"dd_virtual_display_scale", "501", "video.dd.dd_virtual_display_scale", "0"},
      {"dd_config_revert_delay", "-1", "video.dd.dd_config_revert_delay", "3000"},
      {"dd_vdd_static_monitor_count", "2", "video.dd.dd_virtual_display_permanent_count", "2"},
      {"minimum_fps_target", "0", "video.minimum_fps_target", "0"},
      {"minimum_fps_target", "-0.5", "video.minimum_fps_target", "20"},
      {"minimum_fps_target", "1000.5", "video.minimum_fps_target", "20"},
      {"rtx_hdr_peak_brightness", "399", "video.rtx_hdr_peak_brightness", "1000"},
      {"rtx_hdr_peak_brightness", "400", "video.rtx_hdr_peak_brightness", "400"},
      {"realtime_stats_poll_interval_ms", "249", "marrowby.realtime_stats_poll_interval_ms", "2000"},
      {"realtime_stats_poll_interval_ms", "60000", "marrowby.realtime_stats_poll_interval_ms", "60000"},
      {"session_token_ttl_seconds", "0", "marrowby.session_token_ttl_seconds", "7200"},
      {"session_token_ttl_seconds", "1", "marrowby.session_token_ttl_seconds", "1"},
      {"packetsize", "65536", "stream.packetsize", "0"},
      {"pacing_max_bitrate_kbps", "10000000", "stream.pacing_max_bitrate_kbps", "10000000"},
      {"lan_encryption_mode", "-1", "stream.lan_encryption_mode", "0"},
      {"frame_limiter_fps_limit", "0.001", "frame_limiter.frame_limiter_fps_limit", "1"},
      {"frame_limiter_fps_limit", "1000", "frame_limiter.frame_limiter_fps_limit", "1000000"},
      {"frame_limiter_auto_virtual_framegen", "1000", "frame_limiter.frame_limiter_auto_virtual_framegen", "3"},
      {"frame_limiter_auto_virtual_framegen", "0", "frame_limiter.frame_limiter_auto_virtual_framegen", "1"},
      {"frame_limiter_auto_virtual_framegen", "1", "frame_limiter.frame_limiter_auto_virtual_framegen", "0"},
      {"mangohud_limiter_method", "  Early\t", "frame_limiter.mangohud_limiter_method", "\"early\""},
      {"gamepad", "switch", "input.gamepad", "\"switch\""},
      {"gamepad", "", "input.gamepad", "\"auto\""},
      {"address_family", "both", "marrowby.address_family", "\"both\""},
      {"origin_web_ui_allowed", "LAN", "nvhttp.origin_web_ui_allowed", "\"lan\""},
      {"virtual_display_mode", "per_client", "video.virtual_display_mode", "1"},
      {"virtual_display_mode", "shared", "video.virtual_display_mode", "2"},
      {"virtual_display_mode", "disabled", "video.virtual_display_mode", "0"},
    };
    for (const auto &c : cases) {
      auto r = apply_one(c.option, c.value);
      EXPECT_EQ(dump_value(r, c.field), c.expected) << c.option << " = '" << c.value << "'";
    }
  }

  TEST_F(apply_test, recognised_options_are_consumed_and_unknown_ones_left) {
    config::vars_t vars {
      {"port", "48000"},
      {"prot", "48000"},
      {"steam_enabled", "true"},
      {"lutris_exclude_games", "[1]"},
      {"realtime_stats_show_session_history", "true"},
      {"headless_mode", "true"},
      {"dd_wa_hdr_toggle_delay", "100"},
      {"double_refreshrate", "true"},
      {"ds5_uinputkit_randomize_mac", "true"},
    };
    config::records_t r = config::copy_records();
    config::apply_effects_t effects;
    config::apply_config_to(r, vars, effects);

    std::vector<std::string> left;
    for (auto &[name, value] : vars) {
      left.push_back(name);
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string> {"dd_wa_virtual_double_refresh", "ds5_uinputkit_randomize_mac", "prot"}));
    EXPECT_EQ(effects.steam_options, (config::vars_t {{"steam_enabled", "true"}}));
    EXPECT_EQ(effects.lutris_options, (config::vars_t {{"lutris_exclude_games", "[1]"}}));
    EXPECT_FALSE(config::applied_options.contains("headless_mode"));
    EXPECT_FALSE(config::applied_options.contains("double_refreshrate"));
  }

  TEST_F(apply_test, private_displays_fall_back_to_disabled_without_connectors) {
    struct case_t {
      std::vector<std::string> connectors;
      config::vars_t vars;
      int expected;
    };
    const case_t cases[] {
      {{}, {}, 0},
      {{"Virtual-1"}, {}, 1},
      {{}, {{"virtual_display_mode", "per_client"}}, 1},
      {{}, {{"virtual_display_mode", ""}}, 0},
      {{}, {{"virtual_display_outputs", "[\"Virtual-2\"]"}}, 1},
      {{}, {{"virtual_display_outputs", ""}}, 0},
      {{"Virtual-1"}, {{"virtual_display_mode", "disabled"}}, 0},
    };
    for (const auto &c : cases) {
      config::set_private_connector_lister([names = c.connectors] {
        return names;
      });
      EXPECT_EQ(apply(c.vars).video.virtual_display_mode, c.expected) << c.connectors.size() << " connectors, " << c.vars.size() << " options";
    }
    config::set_private_connector_lister(nullptr);
  }

  TEST_F(apply_test, packaged_application_list_is_copied_only_when_missing) {
    const auto dir = test_support::make_temp_dir("cfgtable-apps");
    const std::string path = dir + "/lists/apps.json";

    auto r = apply_one("file_apps", path);
    EXPECT_EQ(r.stream.file_apps, path);
    ASSERT_TRUE(fs::exists(path));
    const auto perms = fs::status(path).permissions();
    EXPECT_NE(perms & fs::perms::owner_write, fs::perms::none);

    // An existing list is left alone.
    { std::ofstream {path, std::ios::trunc} << "mine"; }
    apply_one("file_apps", path);
    std::ifstream in {path};
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "mine");
    fs::remove_all(dir);
  }

  TEST_F(apply_test, missing_packaged_application_list_is_not_a_failure) {
    // A host run from a build tree (nothing installed) has no packaged list:
    // the application goes on and the list reader falls back to the
    // built-in applications.
    const auto dir = test_support::make_temp_dir("cfgtable-nopkg");
    const std::string path = dir + "/apps.json";
    config::packaged_apps_path = dir + "/not-installed/apps.json";

    config::records_t r;
    EXPECT_NO_THROW(r = apply_one("file_apps", path));
    EXPECT_EQ(r.stream.file_apps, path);
    EXPECT_FALSE(fs::exists(path));
    fs::remove_all(dir);
  }

  TEST(records, reset_restores_defaults_and_keeps_the_owned_fields) {
    config::records_t r;
    r.marrowby.username = "alice";
    r.marrowby.password = "hash";
    r.marrowby.salt = "salt";
    r.marrowby.config_file = "/etc/q.conf";
    r.marrowby.cmd = {"creds", 2, nullptr};
    r.marrowby.port = 50000;
    r.marrowby.flags.set(config::flag::upnp);
    r.input.keybindings.emplace(165, 91);
    r.input.keybindings[16] = 1;
    r.video.dd.virtual_display_outputs = {"Virtual-1"};
    r.frame_limiter.mangohud_preset = "2";
    r.nvhttp.pkey = "/kept/key.pem";

    config::reset_to_defaults(r);

    EXPECT_EQ(r.marrowby.username, "alice");
    EXPECT_EQ(r.marrowby.password, "hash");
    EXPECT_EQ(r.marrowby.salt, "salt");
    EXPECT_EQ(r.marrowby.config_file, "/etc/q.conf");
    EXPECT_EQ(r.marrowby.cmd.name, "creds");
    EXPECT_EQ(r.marrowby.cmd.argc, 2);
    EXPECT_EQ(r.marrowby.port, 47989);
    EXPECT_EQ(r.marrowby.flags, config::command_line_flags);
    EXPECT_EQ(r.input.keybindings, (std::unordered_map<int, int> {{16, 160}, {17, 162}, {18, 164}}));
    EXPECT_TRUE(r.video.dd.virtual_display_outputs.empty());
    EXPECT_EQ(r.frame_limiter.mangohud_preset, "custom");
    // The GameStream record is reset too, so an option removed from the
    // file returns to its default.
    EXPECT_EQ(r.nvhttp.pkey, "credentials/cakey.pem");
  }

  TEST(records, default_log_level_follows_the_version) {
    EXPECT_EQ(config::default_min_log_level("2.0.0"), 2);
    EXPECT_EQ(config::default_min_log_level("2.1.0-beta.1"), 1);
    EXPECT_EQ(config::default_min_log_level("2.1.0-rc1+build.5"), 1);
    EXPECT_EQ(config::default_min_log_level("2.0.0-Stable"), 2);
    EXPECT_EQ(config::default_min_log_level("2.0.0-stable+build.7"), 2);
    EXPECT_EQ(config::default_min_log_level("2.0.0+build.7"), 2);
  }

  TEST(flags, letters_toggle_and_unknown_letters_fail) {
    struct case_t {
      const char *letters;
      unsigned long long expected;
      int result;
    };
    const case_t cases[] {
      {"", 0, 0},
      {"0", 1, 0},
      {"1", 2, 0},
      {"2", 4, 0},
      {"p", 8, 0},
      {"00", 0, 0},
      {"012p", 15, 0},
      {"0x1", 3, -1},
      {"P", 0, -1},
    };
    for (const auto &c : cases) {
      config::flags_t word;
      EXPECT_EQ(config::apply_flags(c.letters, word), c.result) << c.letters;
      EXPECT_EQ(word.to_ullong(), c.expected) << c.letters;
    }
  }

  TEST_F(apply_test, command_line_flags_survive_every_application) {
    const auto saved = config::command_line_flags;
    config::command_line_flags.reset();

    EXPECT_EQ(config::apply_flags("0p"), 0);
    config::vars_t none;
    ASSERT_TRUE(config::apply_config(none));
    EXPECT_EQ(config::marrowby.flags.to_ullong(), 9u);

    // The options toggle on top of the command line's bits, again at every
    // application.
    for (int i = 0; i < 2; ++i) {
      config::vars_t vars {{"upnp", "true"}, {"flags", "2"}};
      ASSERT_TRUE(config::apply_config(vars));
      EXPECT_EQ(config::marrowby.flags.to_ullong(), 5u);
    }

    config::command_line_flags = saved;
    config::vars_t restore;
    config::apply_config(restore);
  }

  // A value that is no JSON keeps that option's default (one line each) and
  // the rest of the file applies: one bad value no longer stops a start.
  TEST_F(apply_test, a_malformed_json_value_keeps_its_default_and_the_rest_applies) {
    config::vars_t good {{"port", "48000"}, {"audio_sink", "good"}, {"origin_web_ui_allowed", "pc"}};
    ASSERT_TRUE(config::apply_config(good));

    struct case_t {
      config::vars_t vars;
      const char *option;
    };
    const case_t cases[] {
      {{{"port", "49000"}, {"origin_web_ui_allowed", "wan"}, {"server_cmd", "[{\"name\": "}}, "server_cmd"},
      {{{"port", "49000"}, {"dd_mode_remapping", "{\"mixed\": []}"}}, "dd_mode_remapping"},
      {{{"audio_sink", "bad"}, {"global_state_cmd", "not json"}}, "global_state_cmd"},
    };
    for (auto c : cases) {
      const auto expected_port = c.vars.contains("port") ? 49000 : 47989;
      EXPECT_TRUE(config::apply_config(c.vars)) << c.option;
      EXPECT_EQ(config::marrowby.port, expected_port) << c.option;
      EXPECT_TRUE(config::marrowby.server_cmd.empty() && config::marrowby.global_state_cmd.empty()) << c.option;
      EXPECT_TRUE(config::video.dd.dd_mode_remapping.mixed.empty()) << c.option;
      ASSERT_EQ(config::refused_path_options.size(), 1u) << c.option;
      EXPECT_TRUE(config::refused_path_options.front().starts_with(std::string {"Option "} + c.option + " is not used: it must be"))
        << config::refused_path_options.front();
    }

    // The folders of the file options are made once the application is done.
    const auto dir = test_support::make_temp_dir("cfgtable-failed");
    config::vars_t moved {{"file_apps", dir + "/lists/apps.json"}, {"file_state", dir + "/state/marrowby_state.json"}};
    EXPECT_TRUE(config::apply_config(moved));
    EXPECT_TRUE(fs::exists(dir + "/lists/apps.json"));
    EXPECT_TRUE(fs::is_directory(dir + "/state"));
    // A path under a folder that cannot be made is not taken: the host
    // keeps its default and says so, instead of refusing to start.
    std::ofstream(dir + "/plain_file") << "x";
    config::vars_t blocked {{"log_path", dir + "/plain_file/sub/quillmere.log"}};
    config::vars_t defaults;
    ASSERT_TRUE(config::apply_config(defaults));
    const auto default_log = config::marrowby.log_path;
    EXPECT_TRUE(config::apply_config(blocked));
    EXPECT_EQ(config::marrowby.log_path, default_log);
    ASSERT_EQ(config::refused_path_options.size(), 1u);
    EXPECT_NE(config::refused_path_options.front().find("Option log_path = " + dir + "/plain_file/sub/quillmere.log is not used"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(dir + "/plain_file/sub"));
    fs::remove_all(dir);

    config::vars_t restore;
    config::apply_config(restore);
  }

  TEST_F(apply_test, readers_never_see_a_half_applied_configuration) {
    // Two configurations that differ in fields applied far apart in the
    // table; a reader holding the lock must always see one or the other.
    const config::vars_t a {{"qp", "11"}, {"audio_sink", "a"}, {"realtime_stats_poll_interval_ms", "1111"}};
    const config::vars_t b {{"qp", "22"}, {"audio_sink", "b"}, {"realtime_stats_poll_interval_ms", "2222"}};
    { auto vars = a; ASSERT_TRUE(config::apply_config(vars)); }

    std::atomic<bool> done {false};
    std::atomic<int> torn {0};
    std::atomic<int> reads {0};
    std::thread reader {[&] {
      while (!done.load()) {
        {
          std::shared_lock lock {config::config_lock};
          const int qp = config::video.qp;
          const std::string sink = config::audio.audio_sink;
          const int poll = config::marrowby.realtime_stats_poll_interval_ms;
          const bool is_a = qp == 11 && sink == "a" && poll == 1111;
          const bool is_b = qp == 22 && sink == "b" && poll == 2222;
          if (!is_a && !is_b) {
            ++torn;
          }
          ++reads;
        }
        // The lock prefers readers: retaking it at once can keep the
        // applications waiting for as long as this thread keeps its core.
        std::this_thread::yield();
      }
    }};
    // On a loaded machine the new thread may not run before the applications
    // are done; the check means something only once it reads.
    const auto started_by = std::chrono::steady_clock::now() + std::chrono::seconds {20};
    while (reads.load() == 0 && std::chrono::steady_clock::now() < started_by) {
      std::this_thread::sleep_for(std::chrono::milliseconds {1});
    }
    for (int i = 0; i < 200; ++i) {
      auto vars = i % 2 ? a : b;
      if (!config::apply_config(vars)) {
        ADD_FAILURE() << "application " << i << " failed";
        break;
      }
    }
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(reads.load(), 0);

    config::vars_t restore;
    config::apply_config(restore);
  }

}  // namespace
