// Hot reload of the configuration: the file applied again while the host
// runs, what a running stream defers, and what a failed reload leaves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>

#include "config/config.h"
#include "config/config_file.h"
#include "config/hot_reload.h"
#include "config/runtime_overrides.h"
#include "config/session_activity.h"
#include "foundation/log_capture.h"
#include "foundation/logging.h"
#include "integration/host_stats.h"
#include "session_history/session_history.h"
#include "support/process.h"

namespace {

  namespace fs = std::filesystem;
  using namespace std::chrono_literals;

  std::atomic<bool> streaming {false};
  std::atomic<int> gate_entered {0};
  std::atomic<int> gate_left {0};
  // Times the gate was entered while the configuration lock was free: the
  // services are told of a change without it, so that they may read the
  // records themselves.
  std::atomic<int> gate_entered_unlocked {0};
  std::atomic<int> display_reverts {0};

  int count(const std::string &text, const std::string &needle) {
    int n = 0;
    for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size())) {
      ++n;
    }
    return n;
  }

  class hot_reload: public ::testing::Test {
  protected:
    void SetUp() override {
      config::packaged_apps_path = std::string {CONFIG_FIXTURE_DIR} + "/packaged_apps.json";
      fs::create_directories(platf::application_data_dir());
      config::init_defaults();
      dir_ = test_support::make_temp_dir("reload");
      {
        std::unique_lock lk {config::config_lock};
        saved_config_file_ = config::marrowby.config_file;
        config::marrowby.config_file = dir_ + "/quillmere.conf";
        config::command_line_overrides.clear();
      }
      config::clear_runtime_overrides();
      saved_level_ = logging::min_level.load();

      stream::activity_probes_t probes;
      probes.running_sessions = [] {
        return streaming.load();
      };
      stream::set_activity_probes(probes);
      config::set_stream_lifecycle_hooks({
        [] {
          ++gate_entered;
          if (config::config_lock.try_lock_shared()) {
            config::config_lock.unlock_shared();
            ++gate_entered_unlocked;
          }
        },
        [] {
          ++gate_left;
        },
      });
      // The services main would hand in; the display revert only counted.
      config::set_reload_services({
        [] {
          host_stats::service().wake();
        },
        [](const config::history_settings_t &next) {
          session_history::apply_settings(next.enabled, static_cast<std::int32_t>(next.retention_days), next.size_limit_bytes);
        },
        [] {
          ++display_reverts;
        },
      });
      streaming = false;
      gate_entered = 0;
      gate_left = 0;
      config::hot_apply_pending = false;
      {
        std::lock_guard lk {session_history::settings_mutex};
        session_history::settings.db_path = dir_ + "/session_history/session_history.db";
      }
      // A known starting point: every option at its default.
      write("");
      config::apply_config_now();
    }

    void TearDown() override {
      config::set_catalog_option_consumers({}, {});
      config::clear_runtime_overrides();
      streaming = false;
      {
        std::unique_lock lk {config::config_lock};
        config::command_line_overrides.clear();
      }
      write("");
      config::apply_config_now();
      {
        std::unique_lock lk {config::config_lock};
        config::marrowby.config_file = saved_config_file_;
      }
      stream::set_activity_probes({});
      config::set_stream_lifecycle_hooks({});
      config::set_reload_services({});
      config::hot_apply_pending = false;
      // Closes the database the reloads opened before its folder goes.
      session_history::shutdown();
      logging::set_min_log_level(saved_level_);
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }

    void write(const std::string &text) const {
      std::ofstream out {dir_ + "/quillmere.conf", std::ios::trunc};
      out << text;
    }

    // A reload that must come back; a deadlock fails the test instead of
    // hanging it.
    static void reload_bounded() {
      auto done = std::async(std::launch::async, [] {
        config::apply_config_now();
      });
      ASSERT_EQ(done.wait_for(30s), std::future_status::ready) << "reload did not return";
      done.get();
    }

    // The text the last reload took for `name` ("" when it took none).
    static std::string taken(const std::string &name) {
      std::shared_lock lk {config::config_lock};
      const auto &last = config::taken_options.last_applied;
      const auto it = last.find(name);
      return it == last.end() ? std::string {} : it->second;
    }

    static std::string audio_sink() {
      std::shared_lock lk {config::config_lock};
      return config::audio.audio_sink;
    }

    std::string dir_;
    std::string saved_config_file_;
    int saved_level_ = 2;
  };

}  // namespace

TEST_F(hot_reload, session_history_switch_waits_for_the_stream_to_end) {
  test_support::log_capture_t log {2, "reload-defer"};
  streaming = true;
  write("session_history_enabled = false\nsession_history_ttl_days = -5\nsession_history_db_size_limit_mb = 100\n");
  config::apply_config_now();

  {
    std::shared_lock lk {config::config_lock};
    EXPECT_TRUE(config::marrowby.session_history_enabled);
  }
  EXPECT_TRUE(config::hot_apply_pending.load());
  // What the host runs with: the switch held back, the rest taken.
  EXPECT_EQ(taken("session_history_enabled"), "");
  EXPECT_EQ(taken("session_history_ttl_days"), "-5");
  {
    // The other history settings take effect at once.
    std::lock_guard lk {session_history::settings_mutex};
    EXPECT_TRUE(session_history::settings.enabled);
    EXPECT_EQ(session_history::settings.ttl_days, 0);
    EXPECT_EQ(session_history::settings.db_size_limit_bytes, 104857600u);
  }
  EXPECT_TRUE(session_history::is_enabled());

  // The first consumer that sees the host idle runs the owed reload once.
  streaming = false;
  for (int consumer = 0; consumer < 2; ++consumer) {
    if (!stream::any_session_active() && config::hot_apply_pending.exchange(false)) {
      config::apply_config_now();
    }
  }
  {
    std::shared_lock lk {config::config_lock};
    EXPECT_FALSE(config::marrowby.session_history_enabled);
  }
  EXPECT_FALSE(config::hot_apply_pending.load());
  EXPECT_EQ(taken("session_history_enabled"), "false");
  EXPECT_FALSE(session_history::is_enabled());
  EXPECT_EQ(count(log.out(), "Hot-apply: deferring session history enablement change until active sessions end."), 1)
    << log.out();
}

// A value a reload cannot take keeps that option's default with one line;
// the rest of the file applies, and the reload counts as applied.
TEST_F(hot_reload, a_bad_value_keeps_its_default_and_the_reload_applies) {
  test_support::log_capture_t log {2, "reload-bad-value"};
  write("audio_sink = good\norigin_web_ui_allowed = pc\nglobal_prep_cmd = [{\"do\": \"true\"}]\n");
  ASSERT_TRUE(config::try_apply_config_now());
  ASSERT_EQ(audio_sink(), "good");

  write("audio_sink = next\norigin_web_ui_allowed = wan\nglobal_prep_cmd = not json\n");
  EXPECT_TRUE(config::try_apply_config_now());
  EXPECT_EQ(audio_sink(), "next");
  EXPECT_EQ(http::origin_web_ui_scope.load(), net::origin_scope_e::wan);
  {
    std::shared_lock lk {config::config_lock};
    EXPECT_TRUE(config::marrowby.global_prep_cmd.empty());
  }
  EXPECT_EQ(count(log.out(), "Option global_prep_cmd is not used: it must be JSON"), 1) << log.out();
  EXPECT_EQ(log.out().find("Hot apply_config_now failed: "), std::string::npos) << log.out();
}

TEST_F(hot_reload, an_exception_mid_apply_releases_both_locks) {
  test_support::log_capture_t log {2, "reload-throw"};
  write("audio_sink = first\n");

  // A standard exception is logged and ends the reload.
  config::set_catalog_option_consumers(
    [](config::vars_t &) {
      throw std::runtime_error {"catalog refused"};
    },
    {}
  );
  reload_bounded();
  EXPECT_NE(log.out().find("Hot apply_config_now failed: catalog refused"), std::string::npos) << log.out();
  ASSERT_TRUE(config::config_lock.try_lock());
  config::config_lock.unlock();

  // Any other exception passes through, with both locks released.
  config::set_catalog_option_consumers(
    [](config::vars_t &) {
      throw 42;
    },
    {}
  );
  EXPECT_THROW(config::apply_config_now(), int);
  ASSERT_TRUE(config::config_lock.try_lock());
  config::config_lock.unlock();

  // The next reload is not blocked by either lock.
  config::set_catalog_option_consumers({}, {});
  write("audio_sink = second\n");
  reload_bounded();
  EXPECT_EQ(audio_sink(), "second");
}

TEST_F(hot_reload, every_option_is_derived_again_from_defaults_file_and_command_line) {
  {
    std::unique_lock lk {config::config_lock};
    config::command_line_overrides = {{"virtual_sink", "from_command_line"}};
  }
  write("audio_sink = from_file\nvirtual_sink = from_file\norigin_web_ui_allowed = wan\n");
  config::apply_config_now();
  EXPECT_EQ(audio_sink(), "from_file");
  EXPECT_EQ(http::origin_web_ui_scope.load(), net::origin_scope_e::wan);
  {
    std::shared_lock lk {config::config_lock};
    EXPECT_EQ(config::audio.virtual_sink, "from_command_line");
  }
  EXPECT_EQ(taken("virtual_sink"), "from_command_line");
  EXPECT_EQ(taken("audio_sink"), "from_file");

  // A deleted file reads as empty: back to the defaults, the command line
  // stays, and the web console's reach narrows again to its default.
  fs::remove(dir_ + "/quillmere.conf");
  config::apply_config_now();
  EXPECT_EQ(audio_sink(), "");
  EXPECT_EQ(http::origin_web_ui_scope.load(), net::origin_scope_e::lan);
  {
    std::shared_lock lk {config::config_lock};
    EXPECT_EQ(config::audio.virtual_sink, "from_command_line");
    EXPECT_EQ(config::nvhttp.origin_web_ui_allowed, "lan");
  }
}

TEST_F(hot_reload, host_statistics_are_woken_only_by_their_settings) {
  auto &stats = host_stats::service();
  const auto before = stats.wake_count();
  write("realtime_stats_poll_interval_ms = 500\n");
  config::apply_config_now();
  EXPECT_EQ(stats.wake_count(), before + 1);
  write("realtime_stats_poll_interval_ms = 500\naudio_sink = other\n");
  config::apply_config_now();
  EXPECT_EQ(stats.wake_count(), before + 1);
  write("realtime_stats_poll_interval_ms = 500\nrealtime_stats_enabled = false\n");
  config::apply_config_now();
  EXPECT_EQ(stats.wake_count(), before + 2);
}

TEST_F(hot_reload, log_level_changes_live_unless_the_log_path_changes_too) {
  write("min_log_level = verbose\n");
  config::apply_config_now();
  EXPECT_EQ(logging::min_level.load(), 0);

  const auto elsewhere = (platf::application_data_dir() / "hot-reload-elsewhere" / "quillmere.log").string();
  write("min_log_level = error\nlog_path = " + elsewhere + "\n");
  config::apply_config_now();
  EXPECT_EQ(logging::min_level.load(), 0);
  EXPECT_EQ(taken("min_log_level"), "verbose");

  write("min_log_level = warning\nlog_path = " + elsewhere + "\n");
  config::apply_config_now();
  EXPECT_EQ(logging::min_level.load(), 3);
  EXPECT_EQ(taken("min_log_level"), "warning");
}

TEST_F(hot_reload, display_settings_revert_the_display_state_only_when_idle) {
  const std::string reverting = "Hot-apply: DD configuration changed with no active sessions; reverting cached display state.";
  const std::string updated = "Hot-apply: DD configuration updated. New settings will take effect on next stream.";
  const std::string disabled = "Hot-apply: DD configuration changed to disabled.";
  struct case_t {
    const char *name;
    std::string base;  // applied first
    std::string changed;
    bool stream_running;
    bool runtime_overrides;
    std::vector<std::string> lines;  // expected, in order; empty: none of the three
  };
  const std::vector<case_t> cases {
    {"resolution option", "", "dd_resolution_option = manual\n", false, false, {reverting, updated}},
    {"switched off", "", "dd_configuration_option = disabled\n", false, false, {reverting, disabled}},
    {"changed while off", "dd_configuration_option = disabled\n", "dd_configuration_option = disabled\ndd_hdr_option = disabled\n",
     false, false, {reverting}},
    {"output list", "", "virtual_display_outputs = [Virtual-1]\n", false, false, {reverting, updated}},
    {"helper engine only", "", "dd_display_helper_engine = v2\n", false, false, {}},
    {"mode remapping only", "",
     "dd_mode_remapping = {\"mixed\": [{\"requested_resolution\": \"1280x720\", \"requested_fps\": \"60\", "
     "\"final_resolution\": \"2560x1440\", \"final_refresh_rate\": \"120\"}], \"resolution_only\": [], \"refresh_rate_only\": []}\n",
     false, false, {}},
    {"during a stream", "", "dd_resolution_option = manual\n", true, false, {}},
    {"with runtime overrides", "", "dd_resolution_option = manual\n", false, true, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    write(c.base);
    config::apply_config_now();
    if (c.runtime_overrides) {
      config::set_runtime_overrides({{"audio_sink", "client"}});
    }
    streaming = c.stream_running;
    gate_entered = 0;
    gate_left = 0;
    gate_entered_unlocked = 0;
    display_reverts = 0;
    std::string out;
    {
      test_support::log_capture_t log {2, "reload-dd"};
      write(c.changed);
      config::apply_config_now();
      out = log.out();
    }
    streaming = false;
    config::clear_runtime_overrides();

    std::size_t at = 0;
    for (const auto &line : c.lines) {
      at = out.find(line, at);
      EXPECT_NE(at, std::string::npos) << line << "\n" << out;
    }
    const int logged = count(out, reverting) + count(out, updated) + count(out, disabled);
    EXPECT_EQ(logged, static_cast<int>(c.lines.size())) << out;
    // The reload counts itself as a user of the stream lifecycle gate
    // around the revert, and leaves it again.
    EXPECT_EQ(gate_entered.load(), c.lines.empty() ? 0 : 1);
    EXPECT_EQ(gate_left.load(), gate_entered.load());
    EXPECT_EQ(gate_entered_unlocked.load(), gate_entered.load());
    EXPECT_EQ(display_reverts.load(), gate_entered.load());
  }
}

TEST(session_activity, probes_are_asked_in_order_until_one_is_active) {
  static std::string asked;
  stream::activity_probes_t probes;
  probes.pending_launches = [] {
    asked += "1";
    return false;
  };
  probes.rtsp_sessions = [] {
    asked += "3";
    return true;
  };
  probes.preview_sessions = [] {
    asked += "6";
    return true;
  };
  stream::set_activity_probes(probes);
  asked.clear();
  EXPECT_TRUE(stream::any_session_active());
  EXPECT_EQ(asked, "13");

  stream::set_activity_probes({});
  EXPECT_FALSE(stream::any_session_active());
}
