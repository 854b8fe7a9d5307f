// The application list: reading entries from apps.json, the built-in
// entries, the ids and the lookups.
#include "proc/detail/app_list.h"

#include <gtest/gtest.h>

#include <functional>

#include "foundation/log_capture.h"
#include "proc_fixture.h"

namespace {

  using nlohmann::json;
  using proc_test::app_dir_t;

  const std::string terminate_uuid = "E16CBE1B-295D-4632-9A76-EC4180C857D3";
  const std::string input_only_uuid = "8CB5C136-DA67-4F99-B4A1-F9CD35005CF4";

  bool logged(test_support::log_capture_t &logs, const std::string &fragment) {
    for (const auto &line : logs.lines()) {
      if (line.find(fragment) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  TEST(AppIds, HashOfPartsMatchesTheReferenceValues) {
    EXPECT_EQ(proc::hash_parts_to_id({"abc"}, 0, false), "891568578");
    EXPECT_EQ(proc::hash_parts_to_id({"ab", "c"}, 7, false), "891568578");
    EXPECT_EQ(proc::hash_parts_to_id({"abc"}, 0, true), "2122032900");
  }

  struct entry_case_t {
    const char *what;
    json entry;
    std::function<void(const proc::ctx_t &)> check;
  };

  class EntryKeys: public testing::TestWithParam<entry_case_t> {};

  TEST_P(EntryKeys, ReadAsTheirKindSays) {
    app_dir_t dir {"proc-keys"};
    json entry = GetParam().entry;
    entry["uuid"] = "11111111-2222-4333-8444-555555555555";
    dir.load(json::array({entry}));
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
      entry_case_t {"config overrides", {{"config-overrides", {{"a", nullptr}, {"b", ""}, {"c", 5}, {"d", "text"}}}}, [](const proc::ctx_t &app) {
                      EXPECT_EQ(app.config_overrides, (std::unordered_map<std::string, std::string> {{"c", "5"}, {"d", "text"}}));
                    }},
      entry_case_t {"prefer 10 bit", {{"prefer-10bit-sdr", "yes"}}, [](const proc::ctx_t &app) { EXPECT_EQ(app.prefer_10bit_sdr, true); }},
      entry_case_t {"prefer 10 bit null", {{"prefer-10bit-sdr", nullptr}}, [](const proc::ctx_t &app) { EXPECT_FALSE(app.prefer_10bit_sdr); }},
      entry_case_t {"playnite", {{"playnite-id", "abc"}, {"playnite-fullscreen", " Yes "}}, [](const proc::ctx_t &app) {
                      EXPECT_EQ(app.playnite_id, "abc");
                      EXPECT_TRUE(app.playnite_fullscreen);
                    }},
      entry_case_t {"playnite fullscreen float", {{"playnite-fullscreen", 1.0}}, [](const proc::ctx_t &app) { EXPECT_FALSE(app.playnite_fullscreen); }},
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
      {"[1, 2]", "No apps were defined in apps.json!!!"},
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

  TEST(AppList, AnEntryThatCannotBeReadLeavesOnlyTheFallback) {
    const json bad_lists[] = {
      json::array({{{"name", "no uuid"}}}),
      json::array({{{"uuid", "11111111-2222-4333-8444-555555555555"}, {"name", 5}}}),
      json::array({"not an object"}),
      json::array({{{"uuid", "11111111-2222-4333-8444-555555555555"}, {"exclude-global-prep-cmd", "yes"}}}),
    };
    for (const auto &list : bad_lists) {
      app_dir_t dir {"proc-bad"};
      test_support::log_capture_t logs {0, "proc-log"};
      dir.load(list);
      logs.stop();
      auto apps = proc::get_apps();
      ASSERT_EQ(apps.size(), 2u) << list.dump();
      EXPECT_EQ(apps[0].name, "Desktop (fallback)");
      EXPECT_EQ(apps[0].uuid, "EAAC6159-089A-46A9-9E24-6436885F6610");
      EXPECT_EQ(apps[1].uuid, terminate_uuid);
      EXPECT_TRUE(logged(logs, "Error happened during app loading: "));
      EXPECT_TRUE(logged(logs, "No applications configured, adding fallback Desktop entry."));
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
