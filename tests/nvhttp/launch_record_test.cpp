// The launch record built from /launch query tables, its display-mode
// parser and the checks of the stream key parameters.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "proc/proc_fixture.h"

#include "config/records/config.h"
#include "nvhttp/launch_record.h"
#include "nvhttp/pairing_state.h"
#include "nvhttp_fixture.h"

namespace {

  using http::server::ci_multimap_t;

  const std::string key_hex = "000102030405060708090A0B0C0D0E0F";

  crypto::named_cert_t caller(const std::string &name = "Phone") {
    crypto::named_cert_t record;
    record.uuid = nvhttp_test::uuid_for(7);
    record.name = name;
    record.perm = 0x03000000;
    return record;
  }

  ci_multimap_t query(std::initializer_list<std::pair<const std::string, std::string>> extra) {
    ci_multimap_t args {{"rikey", key_hex}, {"rikeyid", "1"}};
    for (const auto &[k, v] : extra) {
      args.erase(k);
      args.emplace(k, v);
    }
    return args;
  }

  std::shared_ptr<rtsp_stream::launch_session_t> build(const ci_multimap_t &args, const crypto::named_cert_t &record = caller()) {
    return nvhttp::make_launch_session(true, false, args, record, std::nullopt, nullptr, true);
  }

  class launch_record: public testing::Test {
  protected:
    void SetUp() override {
      config::video.fallback_mode = "1920x1080x60";
      config::video.dd.dd_hdr_request_override = 0;
      config::nvhttp.marrowby_name = "Host";
      nvhttp_test::clear_clients();
    }
  };

  TEST(display_mode, parse_table) {
    struct case_t {
      const char *text;
      bool ok;
      int w, h, mhz;
    };
    const case_t cases[] {
      {"1920x1080x60", true, 1920, 1080, 60000},
      {"2560x1440x59.94", true, 2560, 1440, 59940},
      {"3840x2160x119880", true, 3840, 2160, 119880},
      {"1280x720x59.9", true, 1280, 720, 59900},
      {"1280x720x1000", false, 0, 0, 0},  // already millihertz: 1 Hz is below the floor
      {"1920x1080", false, 0, 0, 0},
      {"1920x1080x60x1", false, 0, 0, 0},
      {"1920x1080x9", false, 0, 0, 0},
      {"1920x1080x1000.1", false, 0, 0, 0},
      {"0x1080x60", false, 0, 0, 0},
      {"1920x1080x60.1234", false, 0, 0, 0},
      {"1920x1080x60.", false, 0, 0, 0},
      {"1920x1080x6.0.0", false, 0, 0, 0},
      {"-1920x1080x60", false, 0, 0, 0},
      {"2147483648x1080x60", false, 0, 0, 0},
      {"1920xx60", false, 0, 0, 0},
    };
    for (const auto &c : cases) {
      auto mode = nvhttp::parse_display_mode(c.text);
      ASSERT_EQ(mode.has_value(), c.ok) << c.text;
      if (mode) {
        EXPECT_EQ(mode->width, c.w) << c.text;
        EXPECT_EQ(mode->height, c.h) << c.text;
        EXPECT_EQ(mode->refresh_mhz, c.mhz) << c.text;
      }
    }
  }

  TEST(launch_keys, rikey_and_rikeyid_validation) {
    struct case_t {
      const char *what;
      ci_multimap_t args;
      bool valid;
    };
    const std::vector<case_t> cases {
      {"good", {{"rikey", key_hex}, {"rikeyid", "1"}}, true},
      {"lower case key", {{"rikey", "000102030405060708090a0b0c0d0e0f"}, {"rikeyid", "-1"}}, true},
      {"max unsigned id", {{"rikey", key_hex}, {"rikeyid", "4294967295"}}, true},
      {"no rikey", {{"rikeyid", "1"}}, false},
      {"no rikeyid", {{"rikey", key_hex}}, false},
      {"short key", {{"rikey", key_hex.substr(0, 30)}, {"rikeyid", "1"}}, false},
      {"long key", {{"rikey", key_hex + "00"}, {"rikeyid", "1"}}, false},
      {"odd key", {{"rikey", key_hex.substr(0, 31)}, {"rikeyid", "1"}}, false},
      {"non-hex key", {{"rikey", "zz0102030405060708090A0B0C0D0E0F"}, {"rikeyid", "1"}}, false},
      {"empty id", {{"rikey", key_hex}, {"rikeyid", ""}}, false},
      {"id with letters", {{"rikey", key_hex}, {"rikeyid", "1a"}}, false},
      {"id with plus", {{"rikey", key_hex}, {"rikeyid", "+1"}}, false},
      {"id over 32 bits", {{"rikey", key_hex}, {"rikeyid", "4294967296"}}, false},
      {"id overflowing", {{"rikey", key_hex}, {"rikeyid", "99999999999999999999"}}, false},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(nvhttp::launch_key_params_valid(c.args, false), c.valid) << c.what;
    }
    EXPECT_TRUE(nvhttp::launch_key_params_valid({{"rikeyid", "1"}}, true));
  }

  TEST_F(launch_record, key_material_mode_and_options) {
    auto a = build(query({}));
    auto b = build(query({}));
    EXPECT_EQ(b->id, a->id + 1);
    EXPECT_EQ(a->stream_key.size(), 16u);
    EXPECT_EQ(a->stream_key[15], 0x0F);
    EXPECT_EQ(a->stream_iv, (std::vector<std::uint8_t> {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(a->ping_payload.size(), 16u);
    EXPECT_TRUE(a->host_audio);
    EXPECT_EQ(a->width, 1920);
    EXPECT_EQ(a->height, 1080);
    EXPECT_EQ(a->refresh_mhz, 60000);
    EXPECT_EQ(a->url_scheme, "rtsp://");
    EXPECT_FALSE(a->rtsp_cipher);
    EXPECT_EQ(a->surround_info, 196610);
    EXPECT_EQ(a->client_name, "Phone");
    EXPECT_EQ(a->claimed_uniqueid, "unknown");
    EXPECT_EQ(a->permission_mask, 0x03000000u);

    auto neg = build(query({{"rikeyid", "-1"}, {"corever", "1"}, {"mode", "1920x1080x59.94"}, {"psmap", "5"}, {"gcmap", "3"}}));
    EXPECT_EQ(std::vector<std::uint8_t>(neg->stream_iv.begin(), neg->stream_iv.begin() + 4), (std::vector<std::uint8_t> {0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(neg->url_scheme, "rtspenc://");
    EXPECT_TRUE(neg->rtsp_cipher);
    EXPECT_EQ(neg->refresh_mhz, 59940);
    EXPECT_EQ(neg->psmap, 1u);

    auto low = build(query({{"mode", "1920x1080x9"}, {"psmap", "-1"}, {"hdrMode", "1"}, {"sops", "1"}}));
    EXPECT_EQ(low->refresh_mhz, 60000);
    EXPECT_EQ(low->psmap, 0u);
    EXPECT_TRUE(low->hdr_requested);
    EXPECT_TRUE(low->sops);

    // Strict numbers and key checks in the builder itself.
    EXPECT_THROW(build(query({{"gcmap", "3x"}})), std::invalid_argument);
    EXPECT_THROW(build(query({{"rikey", key_hex.substr(0, 30)}})), std::invalid_argument);
    ci_multimap_t no_id {{"rikey", key_hex}};
    EXPECT_THROW(build(no_id), std::out_of_range);
  }

  TEST_F(launch_record, caller_settings_scale_and_virtual_display) {
    auto record = caller();
    record.display_mode = "2560x1440x120";
    record.virtual_display_mode = "Per_Client";
    record.virtual_display_layout = "extended_primary";
    auto s = build(query({{"mode", "1920x1080x60"}}), record);
    EXPECT_EQ(s->width, 2560);
    EXPECT_EQ(s->height, 1440);
    EXPECT_EQ(s->refresh_mhz, 60000);
    EXPECT_EQ(s->override_refresh_mhz, 120000u);
    EXPECT_TRUE(s->mode_overridden);
    EXPECT_EQ(s->virtual_display_mode, 1);
    EXPECT_EQ(s->virtual_display_layout, 2);

    auto off = build(query({{"virtualDisplay", "0"}}), record);
    EXPECT_EQ(off->virtual_display_mode, 0);
    EXPECT_EQ(off->virtual_display_choice, false);
    auto on = build(query({{"virtualDisplay", "1"}}), record);
    EXPECT_EQ(on->virtual_display_mode, 1);
    EXPECT_EQ(on->virtual_display_choice, true);

    auto half = build(query({{"scaleFactor", "50"}}));
    ASSERT_TRUE(half->resolution_override);
    EXPECT_EQ(half->resolution_override->width, 960u);
    EXPECT_EQ(half->resolution_override->height, 540u);
    auto odd = build(query({{"scaleFactor", "150"}, {"mode", "1366x768x60"}}));
    ASSERT_TRUE(odd->resolution_override);
    EXPECT_EQ(odd->resolution_override->width, 2048u);
    EXPECT_EQ(odd->resolution_override->height, 1152u);
    auto zero = build(query({{"scaleFactor", "0"}}));
    EXPECT_EQ(zero->scale_factor, 100u);
    EXPECT_FALSE(zero->resolution_override);

    config::video.dd.dd_hdr_request_override = 2;
    auto forced = build(query({{"hdrMode", "1"}}));
    EXPECT_FALSE(forced->hdr_requested);
    EXPECT_TRUE(forced->hdr_forced_off);
    config::video.dd.dd_hdr_request_override = 0;
  }

  // The application the query names (by uuid or id, else the numeric id)
  // brings its id, summary, display settings and render scale; the
  // caller's display mode and layout win where set.
  TEST_F(launch_record, application_settings) {
    proc_test::app_dir_t apps {"launch-record-apps"};
    const std::string game_uuid = "0B5AB0C1-1111-4222-8333-944455556666";
    apps.load(nlohmann::json::array({
      {{"name", "Game"}, {"uuid", game_uuid}, {"cmd", "sleep 1"}, {"virtual-screen", true}, {"scale-factor", 150},
       {"display-output", "HDMI-A-1"}, {"prefer-10bit-sdr", true}, {"virtual-display-mode", "shared"}, {"playnite-id", "p1"},
       {"dd-configuration-option", "ensure_active"}, {"lossless-scaling-enabled", true}},
      {{"name", "Desktop"}, {"uuid", "1C2D3E4F-1111-4222-8333-944455556666"}},
    }));
    std::optional<proc::ctx_t> game;
    std::optional<proc::ctx_t> desktop;
    for (const auto &app : proc::get_apps()) {
      if (app.name == "Game") {
        game = app;
      } else if (app.name == "Desktop") {
        desktop = app;
      }
    }
    ASSERT_TRUE(game && desktop);

    auto by_uuid = build(query({{"appuuid", game_uuid}, {"mode", "1280x720x60"}}));
    EXPECT_EQ(by_uuid->app_id, nvhttp::app_id_of(*game));
    ASSERT_TRUE(by_uuid->app_summary);
    EXPECT_EQ(by_uuid->app_summary->name, "Game");
    EXPECT_EQ(by_uuid->app_summary->flags, 0x01u | 0x02u | 0x04u);
    EXPECT_TRUE(by_uuid->private_display_requested);
    EXPECT_EQ(by_uuid->output_name_override, "HDMI-A-1");
    EXPECT_EQ(by_uuid->virtual_display_mode, 2);
    EXPECT_EQ(by_uuid->display_configuration_option, 2);
    EXPECT_TRUE(by_uuid->frame_generation_flags[2]);
    EXPECT_TRUE(by_uuid->prefer_10bit_sdr);
    // The application's scale wins over the query's.
    ASSERT_TRUE(by_uuid->resolution_override);
    EXPECT_EQ(by_uuid->resolution_override->width, 1920u);

    auto record = caller();
    record.virtual_display_mode = "per_client";
    record.output_name_override = "DP-1";
    auto by_id = build(query({{"appid", game->id}, {"scaleFactor", "50"}}), record);
    EXPECT_EQ(by_id->virtual_display_mode, 1);
    EXPECT_EQ(by_id->output_name_override, "HDMI-A-1");

    // Without application overrides the caller's preference applies.
    auto no_overrides = nvhttp::make_launch_session(true, false, query({{"appid", game->id}}), caller(), std::nullopt, nullptr, false);
    EXPECT_FALSE(no_overrides->prefer_10bit_sdr);

    auto plain = build(query({{"appid", desktop->id}, {"scaleFactor", "50"}}));
    EXPECT_EQ(plain->app_summary->flags, 0u);
    EXPECT_FALSE(plain->private_display_requested);
    ASSERT_TRUE(plain->resolution_override);
    EXPECT_EQ(plain->resolution_override->width, 960u);

    auto unknown = build(query({{"appid", "12345"}}));
    EXPECT_EQ(unknown->app_id, 12345);
    EXPECT_FALSE(unknown->app_summary);
  }

  TEST_F(launch_record, names_and_uniqueid) {
    auto self = build(query({{"clientName", " Laptop "}}), caller(" self "));
    EXPECT_EQ(self->paired_client_name, "Laptop");
    auto nobody = build(query({}), caller(""));
    EXPECT_EQ(nobody->client_name, "Host");

    // The query's uniqueid never replaces the verified identity.
    auto other = nvhttp_test::make_record(nvhttp_test::uuid_for(9), "Other", "pem");
    nvhttp_test::install_clients({other});
    auto s = build(query({{"uniqueid", nvhttp_test::uuid_for(9)}}));
    EXPECT_EQ(s->unique_id, nvhttp_test::uuid_for(7));
    EXPECT_EQ(s->claimed_uniqueid, nvhttp_test::uuid_for(9));
    EXPECT_EQ(nvhttp::normalize_launch_uniqueid(nvhttp_test::uuid_for(9)), nvhttp_test::uuid_for(9));
    EXPECT_EQ(nvhttp::normalize_launch_uniqueid("unknown"), "");
    nvhttp_test::clear_clients();

    // The host itself carries no key material.
    nvhttp::host_uniqueid = nvhttp_test::uuid_for(7);
    ci_multimap_t host_args {{"rikeyid", "1"}};
    auto host = build(host_args);
    EXPECT_TRUE(host->stream_key.empty());
    EXPECT_FALSE(host->host_audio);
    nvhttp::host_uniqueid.clear();
  }

}  // namespace
