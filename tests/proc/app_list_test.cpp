// The application list: reading entries from apps.json, the built-in
// entries, the environment, the failure flow and the lookups.
#include "proc/app_list.h"

#include <gtest/gtest.h>

#include <functional>

#include "proc/app_ids.h"

#include "foundation/log_capture.h"
#include "proc_fixture.h"

namespace {

  using nlohmann::json;
  using proc_test::app_dir_t;

  const std::string terminate_uuid = "E16CBE1B-295D-4632-9A76-EC4180C857D3";
  const std::string input_only_uuid = "8CB5C136-DA67-4F99-B4A1-F9CD35005CF4";
  struct entry_case_t {
    const char *what;
    json entry;
    std::function<void(const proc::ctx_t &)> check;
  };

  class EntryKeys: public testing::TestWithParam<entry_case_t> {};

  // HOME of the host's environment for the expansion cases, restored after.
  class scoped_env_t {
  public:
    scoped_env_t(const char *name, const char *value):
        name_ {name} {
      if (const char *old = std::getenv(name)) {
        old_ = old;
      }
      ::setenv(name, value, 1);
    }

    ~scoped_env_t() {
      if (old_) {
        ::setenv(name_.c_str(), old_->c_str(), 1);
      } else {
        ::unsetenv(name_.c_str());
      }
    }

    scoped_env_t(const scoped_env_t &) = delete;
    scoped_env_t &operator=(const scoped_env_t &) = delete;

  private:
    std::string name_;
    std::optional<std::string> old_;
  };

  TEST_P(EntryKeys, ReadAsTheirKindSays) {
    app_dir_t dir {"proc-keys"};
    scoped_env_t home {"HOME", "/home/tester"};
    {
      std::unique_lock lock {config::config_lock};
      config::marrowby.global_prep_cmd = {{"global do", "global undo", false}};
    }
    json entry = GetParam().entry;
    entry["uuid"] = "11111111-2222-4333-8444-555555555555";
    dir.load(json::array({entry}));
    {
      std::unique_lock lock {config::config_lock};
      config::marrowby.global_prep_cmd.clear();
    }
    auto apps = proc::get_apps();
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_EQ(apps[0].idx, "0");
    GetParam().check(apps[0]);
  }

  using std::chrono::seconds;

  INSTANTIATE_TEST_SUITE_P(
    Table, EntryKeys,
    testing::Values(
      entry_case_t {"defaults", json::object(), [](const proc::ctx_t &app) {
        EXPECT_EQ(app.exit_timeout, seconds {10});
        EXPECT_EQ(app.scale_factor, 100);
        EXPECT_TRUE(app.auto_detach);
        EXPECT_TRUE(app.wait_all);
        EXPECT_TRUE(app.allow_client_commands);
        EXPECT_FALSE(app.display_output);
        EXPECT_EQ(app.frame_generation_provider, "lossless-scaling");
        EXPECT_FALSE(app.frame_generation);
      }},
      entry_case_t {"exit timeout digits", {{"exit-timeout", "15"}}, [](const proc::ctx_t &app) { EXPECT_EQ(app.exit_timeout, seconds {15}); }},
      entry_case_t {"exit timeout letters", {{"exit-timeout", "soon"}}, [](const proc::ctx_t &app) { EXPECT_EQ(app.exit_timeout, seconds {10}); }},
      entry_case_t {"exit timeout fraction", {{"exit-timeout", 12.9}}, [](const proc::ctx_t &app) { EXPECT_EQ(app.exit_timeout, seconds {12}); }},
      entry_case_t {"exit timeout bool", {{"exit-timeout", true}}, [](const proc::ctx_t &app) { EXPECT_EQ(app.exit_timeout, seconds {1}); }},
      entry_case_t {"auto detach No", {{"auto-detach", "No"}}, [](const proc::ctx_t &app) { EXPECT_FALSE(app.auto_detach); }},
      entry_case_t {"auto detach other word", {{"auto-detach", "maybe"}}, [](const proc::ctx_t &app) { EXPECT_TRUE(app.auto_detach); }},
      entry_case_t {"auto detach 0", {{"auto-detach", 0}}, [](const proc::ctx_t &app) { EXPECT_FALSE(app.auto_detach); }},
      entry_case_t {"virtual display mode with screen", {{"virtual-screen", true}, {"virtual-display-mode", "ShArEd"}, {"virtual-display-layout", "extended_primary"}},
                    [](const proc::ctx_t &app) {
                      EXPECT_EQ(app.virtual_display_mode, proc::virtual_display_mode_e::shared);
                      EXPECT_EQ(app.virtual_display_layout, proc::virtual_display_layout_e::extended_primary);
                    }},
      entry_case_t {"virtual display mode without screen", {{"virtual-display-mode", "shared"}}, [](const proc::ctx_t &app) { EXPECT_FALSE(app.virtual_display_mode); }},
      entry_case_t {"target fps without framegen", {{"lossless-scaling-target-fps", 60}}, [](const proc::ctx_t &app) { EXPECT_FALSE(app.lossless_scaling_target_fps); }},
      entry_case_t {"target fps text with framegen", {{"lossless-scaling-target-fps", "72.5"}, {"lossless-scaling-framegen", true}, {"lossless-scaling-rtss-limit", "90"}},
                    [](const proc::ctx_t &app) {
                      EXPECT_EQ(app.lossless_scaling_target_fps, 72.5);
                      EXPECT_EQ(app.lossless_scaling_rtss_limit, 90);
                      EXPECT_TRUE(app.lossless_scaling_enabled);
                      EXPECT_TRUE(app.frame_generation);
                    }},
      entry_case_t {"target fps letters", {{"lossless-scaling-target-fps", "fast"}, {"lossless-scaling-framegen", true}},
                    [](const proc::ctx_t &app) { EXPECT_FALSE(app.lossless_scaling_target_fps); }},
      entry_case_t {"frame generation off", {{"frame-generation-mode", " OFF "}, {"lossless-scaling-framegen", true}, {"frame-generation-provider", "nvidia"}},
                    [](const proc::ctx_t &app) {
                      EXPECT_FALSE(app.frame_generation);
                      EXPECT_FALSE(app.lossless_scaling_framegen);
                      EXPECT_EQ(app.frame_generation_provider, "lossless-scaling");
                    }},
      entry_case_t {"frame generation nvidia", {{"frame-generation-mode", "nvidia"}}, [](const proc::ctx_t &app) {
                      EXPECT_TRUE(app.frame_generation);
                      EXPECT_FALSE(app.lossless_scaling_framegen);
                      EXPECT_EQ(app.frame_generation_provider, "nvidia-smooth-motion");
                    }},
      entry_case_t {"provider game", {{"frame-generation-provider", "Game_Provided"}}, [](const proc::ctx_t &app) {
                      EXPECT_EQ(app.frame_generation_provider, "game-provided");
                      EXPECT_TRUE(app.frame_generation);
                    }},
      entry_case_t {"dd option", {{"dd-configuration-option", "  Ensure_Primary "}}, [](const proc::ctx_t &app) {
                      EXPECT_EQ(app.dd_configuration_option, proc::dd_config_option_e::ensure_primary);
                    }},
      entry_case_t {"dd option unknown", {{"dd-configuration-option", "sometimes"}}, [](const proc::ctx_t &app) { EXPECT_FALSE(app.dd_configuration_option); }},
      entry_case_t {"config overrides", {{"config-overrides", {{"qp", nullptr}, {"min_threads", ""}, {"max_bitrate", 5}, {"capture", "$(HOME)"}, {"encoder", "nvenc_experimental"}}}},
                    [](const proc::ctx_t &app) {
                      EXPECT_EQ(app.config_overrides, (std::unordered_map<std::string, std::string> {
                                                        {"max_bitrate", "5"}, {"capture", "/home/tester"}, {"encoder", "nvenc"}}));
                    }},
      entry_case_t {"config overrides adapter id needs its name", {{"config-overrides", {{"adapter_pnp_id", "X"}}}},
                    [](const proc::ctx_t &app) { EXPECT_TRUE(app.config_overrides.empty()); }},
      entry_case_t {"prefer 10 bit", {{"prefer-10bit-sdr", "yes"}}, [](const proc::ctx_t &app) { EXPECT_EQ(app.prefer_10bit_sdr, true); }},
      entry_case_t {"prefer 10 bit null", {{"prefer-10bit-sdr", nullptr}}, [](const proc::ctx_t &app) { EXPECT_FALSE(app.prefer_10bit_sdr); }},
      entry_case_t {"playnite", {{"playnite-id", "abc"}, {"playnite-fullscreen", " Yes "}}, [](const proc::ctx_t &app) {
                      EXPECT_EQ(app.playnite_id, "abc");
                      EXPECT_TRUE(app.playnite_fullscreen);
                    }},
      entry_case_t {"playnite fullscreen float", {{"playnite-fullscreen", 1.0}}, [](const proc::ctx_t &app) { EXPECT_FALSE(app.playnite_fullscreen); }},
      entry_case_t {"commands", {{"prep-cmd", json::array({{{"do", "echo $(HOME)"}, {"undo", "u"}, {"elevated", true}}, {{"do", "second"}}})},
                                 {"state-cmd", json::array({{{"do", "s"}}})},
                                 {"detached", json::array({"one $(HOME)", "two"})}},
                    [](const proc::ctx_t &app) {
                      // The global commands (one configured by the fixture) come first.
                      ASSERT_EQ(app.prep_cmds.size(), 3u);
                      EXPECT_EQ(app.prep_cmds[0].do_cmd, "global do");
                      EXPECT_EQ(app.prep_cmds[1].do_cmd, "echo /home/tester");
                      EXPECT_EQ(app.prep_cmds[1].undo_cmd, "u");
                      EXPECT_TRUE(app.prep_cmds[1].elevated);
                      EXPECT_FALSE(app.prep_cmds[2].elevated);
                      ASSERT_EQ(app.state_cmds.size(), 1u);
                      EXPECT_EQ(app.detached, (std::vector<std::string> {"one /home/tester", "two"}));
                    }},
      entry_case_t {"global commands excluded", {{"exclude-global-prep-cmd", true}, {"prep-cmd", "not a list"}},
                    [](const proc::ctx_t &app) { EXPECT_TRUE(app.prep_cmds.empty()); }},
      entry_case_t {"expanded texts", {{"name", "$(HOME)/x"}, {"cmd", "$$HOME"}, {"output", "$(HOME)/log"}, {"working-dir", "a$"}, {"gamepad", "$(HOME)"}},
                    [](const proc::ctx_t &app) {
                      EXPECT_EQ(app.name, "/home/tester/x");
                      EXPECT_EQ(app.cmd, "$HOME");
                      EXPECT_EQ(app.output, "/home/tester/log");
                      EXPECT_EQ(app.working_dir, "a$");
                      EXPECT_EQ(app.gamepad, "$(HOME)");  // not expanded
                    }},
      entry_case_t {"flags and numbers", {{"elevated", "1"}, {"virtual-display-primary", 1}, {"use-app-identity", "YES"}, {"per-client-app-identity", true},
                                          {"allow-client-commands", "no"}, {"terminate-on-pause", true}, {"scale-factor", "150%"}, {"virtual-display", 2.5}},
                    [](const proc::ctx_t &app) {
                      EXPECT_TRUE(app.elevated);
                      EXPECT_TRUE(app.virtual_display_primary);
                      EXPECT_TRUE(app.use_app_identity);
                      EXPECT_TRUE(app.per_client_app_identity);
                      EXPECT_FALSE(app.allow_client_commands);
                      EXPECT_TRUE(app.terminate_on_pause);
                      EXPECT_EQ(app.scale_factor, 150);
                      EXPECT_TRUE(app.virtual_display);
                    }},
      entry_case_t {"integer beyond 64 bits", {{"exit-timeout", "99999999999999999999"}}, [](const proc::ctx_t &app) { EXPECT_EQ(app.exit_timeout, seconds {10}); }},
      entry_case_t {"negative exit timeout text", {{"exit-timeout", "  -3s"}}, [](const proc::ctx_t &app) { EXPECT_EQ(app.exit_timeout, seconds {-3}); }},
      entry_case_t {"launch delay negative", {{"lossless-scaling-launch-delay", -3}}, [](const proc::ctx_t &app) { EXPECT_EQ(app.lossless_scaling_launch_delay, 0); }},
      entry_case_t {"launch delay absent", json::object(), [](const proc::ctx_t &app) {
                      EXPECT_EQ(app.lossless_scaling_launch_delay, 8);
                      EXPECT_EQ(app.lossless_scaling_profile, "custom");
                      EXPECT_FALSE(app.lossless_scaling_legacy_auto_detect);
                    }},
      entry_case_t {"lossless scaling profiles", {{"lossless-scaling-profile", "ReCommended"},
                                                  {"lossless-scaling-recommended", {{"performance-mode", "no"}, {"flow-scale", "70"}, {"scaling-type", "fsr"}, {"anime4k-size", 5}}},
                                                  {"lossless-scaling-custom", "not an object"}},
                    [](const proc::ctx_t &app) {
                      EXPECT_EQ(app.lossless_scaling_profile, "recommended");
                      EXPECT_EQ(app.lossless_scaling_recommended.performance_mode, false);
                      EXPECT_EQ(app.lossless_scaling_recommended.flow_scale, 70);
                      EXPECT_EQ(app.lossless_scaling_recommended.scaling_type, "fsr");
                      EXPECT_FALSE(app.lossless_scaling_recommended.anime4k_size);
                      EXPECT_FALSE(app.lossless_scaling_recommended.sharpening);
                      EXPECT_EQ(app.lossless_scaling_custom, proc::lossless_scaling_profile_t {});
                    }},
      entry_case_t {"catalog ids", {{"steam-install-dir", "/games/$(HOME)"}, {"lutris-id", "7"}, {"lutris-directory", true}},
                    [](const proc::ctx_t &app) {
                      EXPECT_EQ(app.steam_install_dir, "/games//home/tester");
                      EXPECT_EQ(app.lutris_id, "7");
                      EXPECT_EQ(app.lutris_directory, "");
                    }},
      entry_case_t {"playnite id unclosed", {{"playnite-id", "$(HOME"}}, [](const proc::ctx_t &app) { EXPECT_EQ(app.playnite_id, ""); }},
      entry_case_t {"frame gen fixes", {{"dlss-framegen-limiter-fix", true}, {"gen2-framegen-fix", "yes"}},
                    [](const proc::ctx_t &app) {
                      EXPECT_TRUE(app.frame_gen_limiter_fix);
                      EXPECT_TRUE(app.frame_gen_capture_fix);
                      EXPECT_TRUE(app.frame_generation);
                    }},
      entry_case_t {"texts", {{"name", "Game"}, {"cmd", "run --x"}, {"working-dir", "/opt"}, {"display-output", ""}, {"steam-id", 42}},
                    [](const proc::ctx_t &app) {
                      EXPECT_EQ(app.name, "Game");
                      EXPECT_EQ(app.cmd, "run --x");
                      EXPECT_EQ(app.working_dir, "/opt");
                      EXPECT_EQ(app.display_output, std::optional<std::string> {""});
                      EXPECT_EQ(app.steam_id, "");
                    }}),
    [](const testing::TestParamInfo<entry_case_t> &info) {
      std::string name = info.param.what;
      for (auto &c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
          c = '_';
        }
      }
      return name;
    });

  TEST(AppList, BuiltInEntriesFollowTheFileAndPublishTheirIds) {
    app_dir_t dir {"proc-builtin"};
    dir.load(json::array({{{"uuid", "11111111-2222-4333-8444-555555555555"}, {"name", "Game"}}}), true);
    auto apps = proc::get_apps();
    ASSERT_EQ(apps.size(), 3u);
    EXPECT_EQ(apps[1].uuid, input_only_uuid);
    EXPECT_EQ(apps[1].name, "Remote Input");
    EXPECT_EQ(apps[1].idx, "1");
    EXPECT_TRUE(apps[1].terminate_on_pause);
    EXPECT_FALSE(apps[1].allow_client_commands);
    EXPECT_EQ(apps[1].exit_timeout, seconds {5});
    EXPECT_EQ(apps[2].uuid, terminate_uuid);
    EXPECT_EQ(apps[2].name, "Terminate");
    EXPECT_EQ(apps[2].image_path, "terminate.png");
    EXPECT_EQ(apps[1].id, proc::hash_parts_to_id({input_only_uuid}, 1, false));
    EXPECT_EQ(std::to_string(proc::input_only_app_id.load()), apps[1].id);
    EXPECT_EQ(std::to_string(proc::terminate_app_id.load()), apps[2].id);

    dir.load(json::array());
    apps = proc::get_apps();
    ASSERT_EQ(apps.size(), 1u);
    EXPECT_EQ(apps[0].uuid, terminate_uuid);
    EXPECT_EQ(apps[0].idx, "0");
  }

  TEST(AppList, UnreadableFilesGiveTheBuiltInEntries) {
    struct file_case_t {
      const char *content;  // nullptr: no file
      const char *warning;
    };
    const file_case_t cases[] = {
      {nullptr, "Couldn't read apps.json properly! Apps will not be loaded."},
      {"{not json", "Couldn't read apps.json properly! Apps will not be loaded."},
      {"[1, 2]", "Couldn't read apps.json properly! Apps will not be loaded."},  // cannot be migrated
      {"{\"version\": \"two\", \"apps\": []}", "Couldn't read apps.json properly! Apps will not be loaded."},
      {"{\"version\": 2, \"apps\": {}}", "No apps were defined in apps.json!!!"},
      {"{\"version\": 2}", "No apps were defined in apps.json!!!"},
    };
    for (const auto &c : cases) {
      app_dir_t dir {"proc-unreadable"};
      if (c.content) {
        proc_test::write_file(dir.dir / "apps.json", c.content);
      }
      test_support::log_capture_t logs {0, "proc-log"};
      proc::refresh(false);
      logs.stop();
      auto apps = proc::get_apps();
      ASSERT_EQ(apps.size(), 1u) << (c.content ? c.content : "(none)");
      EXPECT_EQ(apps[0].uuid, terminate_uuid);
      EXPECT_TRUE(logged(logs, c.warning)) << c.warning;
    }
  }

  // One entry that cannot be read costs only itself: the other entries load
  // and the file is not rewritten (rewriting a version 2 list by the
  // version 1 rules would change its values).
  TEST(AppList, ABadEntryIsSkippedAndTheFileStays) {
    const json bad_entries[] = {
      {{"uuid", "BAD00000-2222-4333-8444-555555555555"}, {"name", 5}},
      "not an object",
      nullptr,
      {{"uuid", "BAD00000-2222-4333-8444-555555555555"}, {"name", "x"}, {"exclude-global-prep-cmd", "yes"}},
      {{"uuid", 7}, {"name", "x"}},
      {{"uuid", "BAD00000-2222-4333-8444-555555555555"}, {"name", "x"}, {"prep-cmd", json::array({"echo"})}},
      {{"uuid", "BAD00000-2222-4333-8444-555555555555"}, {"name", "x"}, {"detached", json::array({1})}},
      {{"uuid", "BAD00000-2222-4333-8444-555555555555"}, {"name", "$(HOME"}},
    };
    for (const auto &bad : bad_entries) {
      app_dir_t dir {"proc-bad"};
      test_support::log_capture_t logs {0, "proc-log"};
      dir.load(json::array({{{"uuid", "11111111-2222-4333-8444-555555555555"}, {"name", "First"}, {"auto-detach", "1"}},
                            bad,
                            {{"uuid", "33333333-2222-4333-8444-555555555555"}, {"name", "Third"}}}));
      logs.stop();
      const auto written = dir.apps_file();
      auto apps = proc::get_apps();
      ASSERT_EQ(apps.size(), 3u) << bad.dump();
      EXPECT_EQ(apps[0].name, "First");
      EXPECT_EQ(apps[1].name, "Third");
      EXPECT_EQ(apps[1].idx, "2");  // positions are those of the file
      EXPECT_EQ(apps[2].uuid, terminate_uuid);
      EXPECT_TRUE(logged(logs, "Error happened during app loading: entry 1")) << bad.dump();
      EXPECT_FALSE(logged(logs, "Migrating app list"));
      EXPECT_FALSE(logged(logs, "fallback"));
      EXPECT_EQ(json::parse(written)["apps"][1], bad);
    }
  }

  TEST(AppList, TheFileIsNotRewrittenForABadEntry) {
    app_dir_t dir {"proc-bad-file"};
    const std::string text = R"({"version": 2, "apps": [{"uuid": "11111111-2222-4333-8444-555555555555", "name": "A", "elevated": "1"},
                                                      {"uuid": "22222222-2222-4333-8444-555555555555", "name": 5}]})";
    proc_test::write_file(dir.dir / "apps.json", text);
    proc::refresh(false);
    EXPECT_EQ(dir.apps_file(), text);
    auto apps = proc::get_apps();
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_TRUE(apps[0].elevated);  // "1" stays true (the version 1 rules would make it false)
  }

  // A version 2 entry without "uuid" gets one written into the file; nothing
  // else of the file changes, and the second reading succeeds.
  TEST(AppList, MissingUuidsAreFilledInAndTheListReadAgain) {
    app_dir_t dir {"proc-no-uuid"};
    proc_test::write_file(dir.dir / "apps.json", json {{"version", 2},
                                                       {"apps", json::array({{{"name", "A"}, {"elevated", "1"}, {"launching", true}},
                                                                             {{"uuid", "22222222-2222-4333-8444-555555555555"}, {"name", "B"}}})}}
                                                   .dump());
    test_support::log_capture_t logs {0, "proc-log"};
    proc::refresh(false);
    logs.stop();
    auto apps = proc::get_apps();
    ASSERT_EQ(apps.size(), 3u);
    EXPECT_EQ(apps[0].name, "A");
    EXPECT_TRUE(apps[0].elevated);
    EXPECT_EQ(apps[0].uuid.size(), 36u);
    EXPECT_EQ(apps[1].uuid, "22222222-2222-4333-8444-555555555555");
    EXPECT_TRUE(logged(logs, "Error happened during app loading: "));
    EXPECT_TRUE(logged(logs, "App format is still invalid! Trying to re-migrate the app list..."));
    EXPECT_FALSE(logged(logs, "Migrating app list from v1 to v2..."));

    auto doc = json::parse(dir.apps_file());
    EXPECT_EQ(doc["apps"][0]["uuid"], apps[0].uuid);
    EXPECT_EQ(doc["apps"][0]["elevated"], "1");
    EXPECT_FALSE(doc["apps"][0].contains("launching"));
    EXPECT_EQ(doc["version"], 2);
  }

  // A failure that reading again cannot mend ends, after three attempts,
  // in the fallback entry; the file is left as it is.
  TEST(AppList, ThreeFailuresGiveTheFallbackEntry) {
    app_dir_t dir {"proc-three"};
    const std::string text = R"({"version": 2, "env": {"X": 5}, "apps": [{"uuid": "11111111-2222-4333-8444-555555555555", "name": "A"}]})";
    proc_test::write_file(dir.dir / "apps.json", text);
    test_support::log_capture_t logs {0, "proc-log"};
    proc::refresh(false);
    logs.stop();
    auto apps = proc::get_apps();
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_EQ(apps[0].name, "Desktop (fallback)");
    EXPECT_EQ(apps[0].uuid, "EAAC6159-089A-46A9-9E24-6436885F6610");
    EXPECT_EQ(apps[0].idx, "0");
    EXPECT_EQ(apps[1].uuid, terminate_uuid);
    EXPECT_TRUE(logged(logs, "Couldn't parse/migrate apps.json properly! Apps will not be loaded."));
    EXPECT_TRUE(logged(logs, "No applications configured, adding fallback Desktop entry."));
    EXPECT_EQ(dir.apps_file(), text);
  }

  // The form of most users' existing lists: no version, no uuids.
  TEST(AppList, AVersion1ListIsMigratedAndWrittenBack) {
    app_dir_t dir {"proc-v1"};
    proc_test::write_file(dir.dir / "apps.json", R"({"env": {"A": "1"}, "apps": [
      {"name": "Desktop", "image-path": "desktop.png"},
      {"name": "Steam", "cmd": "steam steam://open/bigpicture", "auto-detach": "true", "wait-all": "no", "exit-timeout": " 20s",
       "prep-cmd": [{"do": "xrandr", "undo": "xrandr --auto", "elevated": "false"}], "launching": true}]})");
    test_support::log_capture_t logs {0, "proc-log"};
    proc::refresh(false);
    logs.stop();
    EXPECT_TRUE(logged(logs, "Migrating app list from v1 to v2..."));
    EXPECT_TRUE(logged(logs, "Migrated app list from v1 to v2."));
    auto apps = proc::get_apps();
    ASSERT_EQ(apps.size(), 3u);
    EXPECT_EQ(apps[0].name, "Desktop");
    EXPECT_EQ(apps[1].name, "Steam");
    EXPECT_EQ(apps[1].cmd, "steam steam://open/bigpicture");
    EXPECT_FALSE(apps[1].wait_all);
    EXPECT_EQ(apps[1].exit_timeout, std::chrono::seconds {20});
    EXPECT_EQ(apps[2].name, "Terminate");
    EXPECT_EQ(apps[2].uuid, terminate_uuid);

    const auto text = dir.apps_file();
    auto doc = json::parse(text);
    EXPECT_EQ(doc["version"], 2);
    EXPECT_EQ(text, doc.dump(4));  // four-space indentation
    for (const auto &entry : doc["apps"]) {
      const auto uuid = entry["uuid"].get<std::string>();
      EXPECT_EQ(uuid.size(), 36u);
      EXPECT_EQ(uuid.find_first_of("abcdef"), std::string::npos) << uuid;
      EXPECT_FALSE(entry.contains("launching"));
    }
    EXPECT_EQ(doc["apps"][0]["uuid"], apps[0].uuid);
    EXPECT_EQ(doc["apps"][1]["auto-detach"], true);
    EXPECT_EQ(doc["apps"][1]["exit-timeout"], 20);
    EXPECT_EQ(doc["apps"][1]["prep-cmd"][0]["elevated"], false);

    // Read again: no second migration, same ids.
    test_support::log_capture_t again {0, "proc-log"};
    proc::refresh(false);
    again.stop();
    EXPECT_FALSE(logged(again, "Migrating app list"));
    auto reread = proc::get_apps();
    ASSERT_EQ(reread.size(), 3u);
    for (std::size_t i = 0; i < reread.size(); ++i) {
      EXPECT_EQ(reread[i].id, apps[i].id);
      EXPECT_EQ(reread[i].uuid, apps[i].uuid);
    }
  }

  TEST(AppList, EnvironmentSectionInKeyOrder) {
    app_dir_t dir {"proc-env"};
    scoped_env_t home {"HOME", "/home/tester"};
    proc_test::write_file(dir.dir / "apps.json", R"J({"version": 2, "env": {
      "B_LATER": "$(A_FIRST)+", "A_FIRST": "$(HOME)/a", "C": "$(Z_LAST)", "Z_LAST": "z", "": "empty", "X=Y": "bad"},
      "apps": []})J");
    test_support::log_capture_t logs {0, "proc-log"};
    proc::refresh(false);
    logs.stop();
    std::map<std::string, std::string> env;
    {
      std::lock_guard lock {proc::proc_mutex};
      for (const auto &entry : proc::proc.env) {
        env[entry.name] = entry.value;
      }
    }
    EXPECT_EQ(env["A_FIRST"], "/home/tester/a");
    EXPECT_EQ(env["B_LATER"], "/home/tester/a+");  // a smaller key was set before
    EXPECT_EQ(env["C"], "");  // a larger key was not
    EXPECT_EQ(env["Z_LAST"], "z");
    EXPECT_FALSE(env.contains("X=Y"));
    EXPECT_TRUE(logged(logs, "Skipping invalid environment variable name [X=Y]"));
    EXPECT_TRUE(logged(logs, "Skipping invalid environment variable name []"));
  }

  TEST(AppList, ExpansionRules) {
    struct expand_case_t {
      const char *text;
      const char *expanded;  // nullptr: throws
    };
    const expand_case_t cases[] = {
      {"$(HOME)/games", "/home/tester/games"},
      {"$$(HOME)", "$(HOME)"},
      {"$$", "$"},
      {"cost $5", "cost $5"},
      {"$(A(B))", "nested"},
      {"$(MISSING)x", "x"},
      {"$(HOME)$(HOME)", "/home/tester/home/tester"},
      {"$(LOOP)", "$(HOME)"},  // one pass: inserted values stay as they are
      {"$(HOME", nullptr},
      {"$(A(B)", nullptr},
    };
    for (const auto &c : cases) {
      proc::environment_t env {{"HOME", "/home/tester"}, {"A(B)", "nested"}, {"LOOP", "$(HOME)"}};
      if (!c.expanded) {
        try {
          proc::expand_env(c.text, env);
          ADD_FAILURE() << c.text;
        } catch (const std::out_of_range &e) {
          EXPECT_STREQ(e.what(), "Missing closing bracket ')'");
        }
        continue;
      }
      EXPECT_EQ(proc::expand_env(c.text, env), c.expanded) << c.text;
    }

    proc::environment_t env;
    EXPECT_EQ(proc::expand_env("$(NEW)", env), "");
    ASSERT_EQ(env.size(), 1u);  // an absent name is added empty
    EXPECT_EQ(env[0].name, "NEW");

    test_support::log_capture_t logs {0, "proc-log"};
    EXPECT_EQ(proc::expand_env("money$", env), "money$");
    logs.stop();
    EXPECT_TRUE(logged(logs, "Trailing '$' at end of environment variable value will be passed through literally"));
  }

  TEST(AppList, ConfigOverridesOutsideTheAllowListAreRefused) {
    app_dir_t dir {"proc-overrides"};
    test_support::log_capture_t logs {0, "proc-log"};
    dir.load(json::array({{{"uuid", "11111111-2222-4333-8444-555555555555"},
                           {"name", "Game"},
                           {"config-overrides", {{"csrf_allowed_origins", "https://evil"}, {"credentials_file", "/tmp/c"},
                                                 {"global_prep_cmd", "[]"}, {"file_apps", "/tmp/x"}, {"fec_percentage", "30"}}}}}));
    logs.stop();
    auto apps = proc::get_apps();
    ASSERT_EQ(apps.size(), 2u);
    EXPECT_EQ(apps[0].config_overrides, (std::unordered_map<std::string, std::string> {{"fec_percentage", "30"}}));
    for (const char *name : {"csrf_allowed_origins", "credentials_file", "global_prep_cmd", "file_apps"}) {
      EXPECT_TRUE(logged(logs, std::string {"Ignoring config override ["} + name + "]")) << name;
    }
  }

  TEST(AppList, IdsFollowUuidAndBoxArt) {
    app_dir_t dir {"proc-ids"};
    proc_test::write_file(dir.dir / "art.png", proc_test::png_bytes);
    const std::string uuid = "11111111-2222-4333-8444-555555555555";
    dir.load(json::array({{{"uuid", uuid}, {"name", "A"}},
                          {{"uuid", ""}, {"name", "Same"}},
                          {{"uuid", ""}, {"name", "Same"}},
                          {{"uuid", "99999999-2222-4333-8444-555555555555"}, {"image-path", "art.png"}}}));
    auto apps = proc::get_apps();
    ASSERT_EQ(apps.size(), 5u);

    // With a uuid: the hash of uuid and art version, the plain uuid hash an alias.
    EXPECT_EQ(apps[0].art_version, "default");
    EXPECT_EQ(apps[0].id, proc::hash_parts_to_id({uuid, "\n", "default"}, 0, false));
    EXPECT_EQ(apps[0].id_aliases, std::vector<std::string> {proc::hash_parts_to_id({uuid}, 0, false)});

    // Without one: name and image; the second of two equal entries takes its index.
    EXPECT_EQ(apps[1].id, proc::hash_parts_to_id({"Same"}, 1, false));
    EXPECT_EQ(apps[2].id, proc::hash_parts_to_id({"Same"}, 2, true));
    EXPECT_TRUE(apps[1].art_version.empty());

    auto digest = proc::image_sha256((dir.dir / "art.png").string());
    ASSERT_TRUE(digest);
    EXPECT_EQ(apps[3].art_version, "sha256:" + *digest);
  }

  TEST(AppList, LookupsByUuidIdAndAlias) {
    app_dir_t dir {"proc-find"};
    auto make = [](std::string id, std::string uuid, std::vector<std::string> aliases) {
      proc::ctx_t app;
      app.id = std::move(id);
      app.uuid = std::move(uuid);
      app.name = app.uuid;
      app.id_aliases = std::move(aliases);
      return app;
    };
    {
      std::lock_guard lock {proc::proc_mutex};
      proc::proc.apps = {make("100", "U1", {"500", "700"}), make("200", "U2", {"600", "700"}), make("0", "U3", {})};
    }
    struct lookup_t {
      std::string id;
      std::string uuid;
      std::optional<std::string> found;  // uuid of the entry found
    };
    const lookup_t lookups[] = {
      {"100", "", "U1"},
      {"  200\t", "", "U2"},
      {"200", "U1", "U1"},  // a uuid that names an entry wins
      {"200", "nobody", "U2"},  // an unknown uuid falls back to the id
      {"500", "", "U1"},  // alias held by one entry
      {"600", "", "U2"},
      {"700", "", std::nullopt},  // alias held by two entries
      {"0", "", std::nullopt},
      {"   ", "", std::nullopt},
      {"", "", std::nullopt},
      {"300", "", std::nullopt},
    };
    for (const auto &l : lookups) {
      auto app = proc::find_app_by_uuid(l.id, l.uuid);
      EXPECT_EQ(app ? std::optional<std::string> {app->uuid} : std::nullopt, l.found) << "'" << l.id << "' '" << l.uuid << "'";
    }
    EXPECT_EQ(proc::find_app_by_id(200)->uuid, "U2");
    EXPECT_FALSE(proc::find_app_by_id(0));
    EXPECT_FALSE(proc::find_app_by_id(-5));
  }

  TEST(AppList, LimiterProviderNames) {
    struct name_case_t {
      const char *name;
      bool proton;
    };
    const name_case_t cases[] = {
      {"", true}, {"auto", true}, {" Proton ", true}, {"MangoHud+Proton", true}, {"proton_mango-hud", true},
      {"mangohud", false}, {"rtss", false}, {"protonx", false},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(proc::limiter_provider_uses_proton(c.name), c.proton) << c.name;
    }
  }

}  // namespace
