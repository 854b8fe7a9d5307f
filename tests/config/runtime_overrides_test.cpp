// Runtime overrides: the filter of per-launch options, layering onto a
// variable map, adapter pinning and the output-name override.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "config/records/config.h"
#include "config/runtime_overrides.h"

namespace {

  using config::vars_t;

  // Pinning reads the live records; tests set them under the lock and put
  // them back.
  class live_adapter_t {
  public:
    live_adapter_t(const std::string &name, const std::string &pnp_id) {
      std::unique_lock lock {config::config_lock};
      saved_name_ = config::video.adapter_name;
      saved_pnp_id_ = config::video.adapter_pnp_id;
      config::video.adapter_name = name;
      config::video.adapter_pnp_id = pnp_id;
    }

    ~live_adapter_t() {
      std::unique_lock lock {config::config_lock};
      config::video.adapter_name = saved_name_;
      config::video.adapter_pnp_id = saved_pnp_id_;
    }

  private:
    std::string saved_name_;
    std::string saved_pnp_id_;
  };

  void pin(const std::string &name, const std::string &pnp_id) {
    live_adapter_t live {name, pnp_id};
    std::shared_lock lock {config::config_lock};
    config::pin_stream_adapter();
  }

  TEST(runtime_overrides, filter_keeps_allowed_names_and_migrates_old_ones) {
    config::set_runtime_overrides({
      {"encoder", "nvenc_experimental"},
      {"nvenc_force_split_encode", "enabled"},
      {"port", "1"},
      {"bad name", "1"},
      {"credentials_file", "/tmp/x"},
      {"min_log_level", "verbose"},
      {"rtx_hdr", "yes"},
      {"frame_limiter_fps_limit", "not even a number"},
    });
    EXPECT_EQ(config::get_runtime_overrides(), (vars_t {
                                                 {"encoder", "nvenc"},
                                                 {"nvenc_split_encode", "enabled"},
                                                 {"rtx_hdr", "yes"},
                                                 {"frame_limiter_fps_limit", "not even a number"},
                                               }));
    config::clear_runtime_overrides();
    EXPECT_TRUE(config::get_runtime_overrides().empty());
  }

  TEST(runtime_overrides, encoder_names_are_migrated) {
    const std::pair<const char *, const char *> cases[] {
      {"nvenc_experimental", "nvenc"},
      {"amdvce", "amdvce_experimental"},
      {"amdvce_legacy", "amdvce_ffmpeg"},
      {"vaapi", "vaapi"},
      {"AMDVCE", "AMDVCE"},
    };
    for (auto [given, stored] : cases) {
      config::set_runtime_overrides({{"encoder", given}});
      EXPECT_EQ(config::get_runtime_overrides().at("encoder"), stored) << given;

      vars_t vars;
      config::merge_overrides(vars, {{"encoder", given}});
      EXPECT_EQ(vars.at("encoder"), stored) << given;
    }
    config::clear_runtime_overrides();
  }

  TEST(runtime_overrides, name_form_and_length) {
    // Every name of 1..128 letters that is allowed is kept; "sw_tune" is
    // allowed, so only the form decides here.
    struct case_t {
      std::string name;
      bool kept;
    };
    const case_t cases[] {
      {"sw_tune", true},
      {"sw-tune", false},
      {"", false},
      {std::string(129, 'a'), false},
      {std::string(128, 'a'), false},  // well formed, but not an allowed option
      {"SW_TUNE", false},
    };
    for (const auto &c : cases) {
      config::set_runtime_overrides({{c.name, "x"}});
      EXPECT_EQ(config::get_runtime_overrides().contains(c.name), c.kept) << c.name;
    }
    config::clear_runtime_overrides();
  }

  TEST(runtime_overrides, adapter_pair_is_kept_consistent) {
    config::set_runtime_overrides({{"adapter_pnp_id", "1002:73BF"}});
    EXPECT_TRUE(config::get_runtime_overrides().empty());

    config::set_runtime_overrides({{"adapter_name", ""}, {"adapter_pnp_id", "1002:73BF"}});
    EXPECT_EQ(config::get_runtime_overrides(), (vars_t {{"adapter_name", ""}}));

    config::set_runtime_overrides({{"adapter_name", "/dev/dri/renderD129"}, {"adapter_pnp_id", "1002:73BF"}});
    EXPECT_EQ(config::get_runtime_overrides().size(), 2u);
    config::clear_runtime_overrides();
  }

  TEST(runtime_overrides, adapter_name_must_be_a_render_node) {
    struct case_t {
      const char *name;
      bool kept;
    };
    const case_t cases[] {
      {"/dev/dri/renderD128", true},
      {"/dev/dri/renderD1", true},
      {"/dev/dri/card0", false},
      {"/dev/dri/renderD", false},
      {"/dev/dri/renderD12345", false},
      {"/dev/dri/renderD128/../../../etc/shadow", false},
      {"/etc/passwd", false},
      {"renderD128", false},
      {"card1", false},
    };
    for (const auto &c : cases) {
      config::set_runtime_overrides({{"adapter_name", c.name}, {"adapter_pnp_id", "1002:73BF"}, {"qp", "20"}});
      const auto kept = config::get_runtime_overrides();
      EXPECT_EQ(kept.contains("adapter_name"), c.kept) << c.name;
      EXPECT_EQ(kept.contains("adapter_pnp_id"), c.kept) << c.name;
      EXPECT_TRUE(kept.contains("qp")) << c.name;
    }
    config::clear_runtime_overrides();
  }

  TEST(runtime_overrides, merge_layers_and_never_keeps_a_foreign_adapter_id) {
    struct case_t {
      vars_t overrides;
      vars_t expected;
    };
    const vars_t base {{"adapter_name", "card0"}, {"adapter_pnp_id", "10DE:2684"}, {"qp", "20"}};
    const case_t cases[] {
      {{{"qp", "30"}}, {{"adapter_name", "card0"}, {"adapter_pnp_id", "10DE:2684"}, {"qp", "30"}}},
      {{{"adapter_pnp_id", "FFFF:0000"}}, base},
      {{{"adapter_name", "card1"}}, {{"adapter_name", "card1"}, {"qp", "20"}}},
      {{{"adapter_name", "card1"}, {"adapter_pnp_id", ""}}, {{"adapter_name", "card1"}, {"qp", "20"}}},
      {{{"adapter_name", "card1"}, {"adapter_pnp_id", "1002:73BF"}}, {{"adapter_name", "card1"}, {"adapter_pnp_id", "1002:73BF"}, {"qp", "20"}}},
      {{{"adapter_name", ""}, {"adapter_pnp_id", "1002:73BF"}}, {{"adapter_name", ""}, {"qp", "20"}}},
    };
    for (const auto &c : cases) {
      vars_t vars = base;
      config::merge_overrides(vars, c.overrides);
      EXPECT_EQ(vars, c.expected);
    }
  }

  TEST(runtime_overrides, nothing_matches_before_a_stream_was_pinned) {
    // The pinned identity lives for the whole process: check it in a fresh one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
      {
        config::capture_configured_adapter({});
        const bool any = config::adapter_matches_pinned({}) || config::adapter_matches_pinned({{"adapter_name", ""}});
        std::exit(any ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), ""
    );
  }

  TEST(runtime_overrides, requests_match_the_pinned_adapter) {
    config::capture_configured_adapter({{"adapter_name", "card0"}, {"adapter_pnp_id", "10de:2684"}});
    pin("card0", "10DE:2684");

    struct case_t {
      vars_t request;
      bool matches;
    };
    const case_t cases[] {
      {{}, true},  // the configured identity, identifiers compared without case
      {{{"adapter_name", "card0"}, {"adapter_pnp_id", "10de:2684"}}, true},
      {{{"adapter_name", "card0"}, {"adapter_pnp_id", "10DE:2685"}}, false},
      {{{"adapter_name", "card0"}}, false},  // no identifier: differs from the pinned one
      {{{"adapter_name", "CARD0"}, {"adapter_pnp_id", "10DE:2684"}}, false},
      {{{"adapter_name", "card1"}, {"adapter_pnp_id", "10DE:2684"}}, false},
      {{{"adapter_name", ""}, {"adapter_pnp_id", "10DE:2684"}}, false},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(config::adapter_matches_pinned(c.request), c.matches) << c.request.size();
    }

    // A configured adapter other than the pinned one does not match.
    config::capture_configured_adapter({{"adapter_name", "card1"}});
    EXPECT_FALSE(config::adapter_matches_pinned({}));

    // Two empty identities match.
    config::capture_configured_adapter({{"adapter_pnp_id", "ignored without a name"}});
    pin("", "");
    EXPECT_TRUE(config::adapter_matches_pinned({}));
    EXPECT_TRUE(config::adapter_matches_pinned({{"adapter_name", ""}}));
  }

  TEST(runtime_overrides, output_name_override_replaces_the_configured_name) {
    {
      std::unique_lock lock {config::config_lock};
      config::video.output_name = "DP-1";
    }
    EXPECT_EQ(config::output_name(), "DP-1");
    config::set_output_name_override("Virtual-2");
    EXPECT_EQ(config::output_name(), "Virtual-2");
    config::set_output_name_override(std::nullopt);
    EXPECT_EQ(config::output_name(), "DP-1");

    std::unique_lock lock {config::config_lock};
    config::video.output_name.clear();
  }

  TEST(runtime_overrides, enabled_query) {
    struct case_t {
      vars_t overrides;
      const char *name;
      bool enabled;
    };
    const case_t cases[] {
      {{{"rtx_hdr", "yes"}}, "rtx_hdr", true},
      {{{"rtx_hdr", "false"}}, "rtx_hdr", false},
      {{}, "rtx_hdr", false},
      {{{"nvenc_split_encode", "on"}}, "nvenc_force_split_encode", true},
      {{{"rtx_hdr", "yes"}}, "rtx-hdr", false},
      {{{"rtx_hdr", "yes"}}, "", false},
    };
    for (const auto &c : cases) {
      config::set_runtime_overrides(c.overrides);
      EXPECT_EQ(config::runtime_override_enabled(c.name), c.enabled) << c.name;
    }
    config::clear_runtime_overrides();
  }

}  // namespace
