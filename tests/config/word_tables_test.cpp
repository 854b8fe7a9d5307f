// Option word tables, the hot-key form and the resolution / refresh-rate forms.
#include "config/word_tables.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

  using int_table_t = std::function<int(std::string_view)>;
  using opt_table_t = std::function<std::optional<int>(std::string_view)>;

  struct int_case_t {
    const char *table;
    int_table_t fn;
    std::vector<std::pair<const char *, int>> words;
  };

  TEST(word_tables, integer_tables) {
    const int_case_t cases[] {
      {"amd_coder", config::amd_coder_from_string, {{"cabac", 1}, {"ac", 1}, {"cavlc", 2}, {"vlc", 2}, {"auto", 0}, {"AUTO", 0}, {"CABAC", 0}, {"x", 0}}},
      {"vt_coder", config::vt_coder_from_string, {{"auto", 0}, {"cabac", 1}, {"ac", 1}, {"cavlc", 2}, {"vlc", 2}, {"Auto", -1}, {"", -1}}},
      {"vt_software_allowed", config::vt_software_allowed_from_string, {{"allowed", 1}, {"forced", 1}, {"disabled", 0}, {"Forced", 0}}},
      {"vt_software_forced", config::vt_software_forced_from_string, {{"forced", 1}, {"allowed", 0}, {"x", 0}}},
      {"vt_realtime", config::vt_realtime_from_string, {{"disabled", 0}, {"off", 0}, {"0", 0}, {"on", 1}, {"Off", 1}, {"false", 1}}},
      {"nvenc_twopass", config::nvenc_twopass_from_string, {{"disabled", 0}, {"quarter_res", 1}, {"full_res", 2}, {"bogus", 1}}},
      {"nvenc_split_encode",
       config::nvenc_split_encode_from_string,
       {{"auto", 0}, {"driver_decides", 0}, {"enabled", 1}, {"disabled", 2}, {"yes", 0}}},
      {"dd_configuration_option",
       config::dd_configuration_option_from_string,
       {{"verify_only", 1}, {"ensure_active", 2}, {"ensure_primary", 3}, {"ensure_only_display", 4}, {"disabled", 0}, {"Verify_only", 0}}},
      {"dd_resolution_option", config::dd_resolution_option_from_string, {{"auto", 1}, {"manual", 2}, {"disabled", 0}}},
      {"dd_refresh_rate_option",
       config::dd_refresh_rate_option_from_string,
       {{"auto", 1}, {"manual", 2}, {"prefer_highest", 3}, {"disabled", 0}}},
      {"dd_hdr_option", config::dd_hdr_option_from_string, {{"auto", 1}, {"disabled", 0}}},
      {"dd_hdr_request_override", config::dd_hdr_request_override_from_string, {{"force_on", 1}, {"force_off", 2}, {"none", 0}}},
      {"dd_display_helper_engine", config::dd_display_helper_engine_from_string, {{"v2", 1}, {"legacy", 2}, {"auto", 0}}},
      {"virtual_display_mode",
       config::virtual_display_mode_from_string,
       {{"disabled", 0}, {"shared", 2}, {"per_client", 1}, {"Disabled", 1}, {"", 1}}},
      {"virtual_display_layout",
       config::virtual_display_layout_from_string,
       {{"extended", 1}, {"extended_primary", 2}, {"extended_isolated", 3}, {"extended_primary_isolated", 4}, {"exclusive", 0}, {"x", 0}}},
    };
    for (const auto &c : cases) {
      for (const auto &[word, value] : c.words) {
        EXPECT_EQ(c.fn(word), value) << c.table << " '" << word << "'";
      }
    }
  }

  struct opt_case_t {
    const char *table;
    opt_table_t fn;
    std::vector<std::pair<const char *, std::optional<int>>> words;
  };

  TEST(word_tables, optional_tables) {
    const opt_case_t cases[] {
      {"qsv_preset",
       config::qsv_preset_from_string,
       {{"veryslow", 1}, {"slower", 2}, {"slow", 3}, {"medium", 4}, {"fast", 5}, {"faster", 6}, {"veryfast", 7}, {"Slow", std::nullopt}}},
      {"qsv_coder", config::qsv_coder_from_string, {{"auto", 0}, {"cabac", 0}, {"ac", 0}, {"cavlc", 1}, {"vlc", 1}, {"x", std::nullopt}}},
      {"amd_vbaq",
       config::parse_tri_state,
       {{"true", 1}, {"yes", 1}, {"enable", 1}, {"enabled", 1}, {"on", 1}, {"1", 1},
        {"false", 0}, {"no", 0}, {"disable", 0}, {"disabled", 0}, {"off", 0}, {"0", 0},
        {"auto", std::nullopt}, {"maybe", std::nullopt}, {"True", std::nullopt}}},
      {"amd_av1_latency_mode",
       config::parse_amd_av1_latency_mode,
       {{"none", 0}, {"power_saving", 1}, {"realtime", 2}, {"lowest", 3}, {"auto", std::nullopt}, {"fast", std::nullopt}}},
    };
    for (const auto &c : cases) {
      for (const auto &[word, value] : c.words) {
        EXPECT_EQ(c.fn(word), value) << c.table << " '" << word << "'";
      }
    }
  }

  TEST(word_tables, unknown_amd_words_keep_the_field) {
    const std::optional<int> current = 7;
    EXPECT_EQ(config::amd_usage_from_string("webcam", current), 3);
    EXPECT_EQ(config::amd_usage_from_string("transcoding", current), 0);
    EXPECT_EQ(config::amd_usage_from_string("ultralowlatency", current), 1);
    EXPECT_EQ(config::amd_usage_from_string("lowlatency", current), 2);
    EXPECT_EQ(config::amd_usage_from_string("lowlatency_high_quality", current), 5);
    EXPECT_EQ(config::amd_usage_from_string("bogus", current), 7);
    EXPECT_EQ(config::amd_usage_from_string("bogus", std::nullopt), std::nullopt);

    const std::pair<const char *, int> rc[] {{"cqp", 0}, {"vbr_latency", 1}, {"vbr_peak", 2}, {"cbr", 3}, {"qvbr", 4}, {"hqvbr", 5}, {"hqcbr", 6}};
    for (const auto &[word, value] : rc) {
      EXPECT_EQ(config::amd_rc_from_string(word, current), value) << word;
    }
    EXPECT_EQ(config::amd_rc_from_string("CBR", current), 7);
  }

  TEST(word_tables, encoder_name_and_origin_scope) {
    EXPECT_EQ(config::migrate_amd_encoder_name("amdvce_legacy"), "amdvce_ffmpeg");
    EXPECT_EQ(config::migrate_amd_encoder_name("amdvce"), "amdvce_experimental");
    EXPECT_EQ(config::migrate_amd_encoder_name("amdvce_ffmpeg"), "amdvce_ffmpeg");
    EXPECT_EQ(config::migrate_amd_encoder_name("amdvce2"), "amdvce2");
    EXPECT_EQ(config::migrate_amd_encoder_name(""), "");

    EXPECT_EQ(net::origin_scope_from_string("lan"), net::origin_scope_e::lan);
    EXPECT_EQ(net::origin_scope_from_string("wan"), net::origin_scope_e::wan);
    EXPECT_EQ(net::origin_scope_from_string("pc"), net::origin_scope_e::pc);
    EXPECT_EQ(net::origin_scope_from_string("LAN"), net::origin_scope_e::pc);
    EXPECT_EQ(net::origin_scope_from_string(""), net::origin_scope_e::pc);
  }

  TEST(parse_hotkey, table) {
    const std::pair<const char *, int> cases[] {
      {"F12", 0x7B},
      {"f1", 0x70},
      {"F24", 0x87},
      {"vk_F1", 0x70},
      {"VK_F1", 0x70},
      {"f25", 0},
      {"f0", 0},
      {"fx", 0},
      {"a", 0x41},
      {"Z", 0x5A},
      {"f", 0x46},
      {"7", 0x37},
      {"0x7B", 0x7B},
      {"0X7b", 0x7B},
      {"0xFF", 0xFF},
      {"0x100", 0},
      {"0x0", 0},
      {"0xzz", 0},
      {"123", 123},
      {"255", 255},
      {"256", 0},
      {"12a", 0},
      {"None", 0},
      {"disabled", 0},
      {"OFF", 0},
      {"", 0},
      {"  \t", 0},
      {"  F5  ", 0x74},
      {"ab", 0},
    };
    for (const auto &[text, key] : cases) {
      EXPECT_EQ(config::parse_hotkey(text), key) << "'" << text << "'";
    }
  }

  TEST(parse_resolution, table) {
    using res_t = config::resolution_t;
    struct case_t {
      const char *text;
      bool ok;
      std::optional<res_t> out;  // starting from 1x1
    };
    const case_t cases[] {
      {"1920x1080", true, res_t {1920, 1080}},
      {"1920\xC3\x97" "1080", true, res_t {1920, 1080}},
      {"  1280x720\t", true, res_t {1280, 720}},
      {"4294967295x1", true, res_t {4294967295u, 1}},
      {"", true, std::nullopt},
      {" \r\n", true, std::nullopt},
      {"1920X1080", false, res_t {1, 1}},
      {"1920 x 1080", false, res_t {1, 1}},
      {"4294967296x1080", false, res_t {1, 1}},
      {"1920x", false, res_t {1, 1}},
      {"-1x5", false, res_t {1, 1}},
      {"1920x1080x60", false, res_t {1, 1}},
    };
    for (const auto &c : cases) {
      std::optional<res_t> out = res_t {1, 1};
      EXPECT_EQ(config::parse_resolution(c.text, out), c.ok) << c.text;
      EXPECT_EQ(out, c.out) << c.text;
    }
  }

  TEST(parse_refresh_rate, table) {
    using rate_t = config::refresh_rate_t;
    struct case_t {
      const char *text;
      bool fraction;
      bool ok;
      std::optional<rate_t> out;  // starting from 1/1
    };
    const case_t cases[] {
      {"60", false, true, rate_t {60, 1}},
      {"60", true, true, rate_t {60, 1}},
      {"59.94", true, true, rate_t {5994, 100}},
      {"59.940", true, true, rate_t {5994, 100}},
      {"060.000", true, true, rate_t {60, 1}},
      {"0.5", true, true, rate_t {5, 10}},
      {"000", true, true, rate_t {0, 1}},
      {" 144 ", false, true, rate_t {144, 1}},
      {"", false, true, std::nullopt},
      {"59.94", false, false, rate_t {1, 1}},
      {".", true, false, rate_t {1, 1}},
      {"60.", true, false, rate_t {1, 1}},
      {".5", true, false, rate_t {1, 1}},
      {"abc", true, false, rate_t {1, 1}},
      {"4294967296", true, false, rate_t {1, 1}},
      {"1.0000000001", true, false, rate_t {1, 1}},
      {"1.000000001", true, true, rate_t {1000000001, 1000000000}},
      {"429496729.6", true, false, rate_t {1, 1}},
    };
    for (const auto &c : cases) {
      std::optional<rate_t> out = rate_t {1, 1};
      EXPECT_EQ(config::parse_refresh_rate(c.text, out, c.fraction), c.ok) << c.text;
      EXPECT_EQ(out, c.out) << c.text;
    }
  }

}  // namespace
