// The number and text rules of the live status, history and preview
// answers: rounding, codec names, host statistics, query parsing, the
// active-list join and the preview session's nulls.
#include <gtest/gtest.h>

#include "confighttp/status_json.h"
#include "confighttp/webrtc_stream.h"
#include "session_history/sampler.h"
#include "stream/session.h"

namespace {

  using nlohmann::json;

  TEST(status_json, rounds_halves_away_from_zero) {
    const struct {
      double in;
      int decimals;
      double out;
    } cases[] {
      {4.25, 1, 4.3}, {4.24, 1, 4.2}, {1.234, 2, 1.23}, {-4.25, 1, -4.3}, {0.05, 1, 0.1}, {12.345, 1, 12.3}, {2.0, 1, 2.0},
    };
    for (const auto &c : cases) {
      EXPECT_DOUBLE_EQ(confighttp::round_to(c.in, c.decimals), c.out) << c.in << " to " << c.decimals;
    }
    // Serialised with a decimal point.
    EXPECT_EQ(json(confighttp::round_to(2.0, 1)).dump(), "2.0");
  }

  TEST(status_json, codec_and_video_format_names) {
    const std::pair<const char *, const char *> names[] {
      {"h264", "H.264"}, {"H264", "H.264"}, {"H.264", "H.264"}, {"h.264", "H.264"}, {"HEVC", "HEVC"}, {"H265", "HEVC"},
      {"Av1", "AV1"},    {"SableWave", "SableWave"}, {"vp9", "vp9"}, {"", ""},
    };
    for (const auto &[in, out] : names) {
      EXPECT_EQ(session_history::codec_display_name(in), out) << in;
    }
    for (const auto &[format, name] : std::vector<std::pair<int, std::string>> {{0, "H.264"}, {1, "HEVC"}, {2, "AV1"}, {3, "SableWave"},
                                                                               {7, "Unknown"}, {-1, "Unknown"}}) {
      stream::session_info_t info;
      info.video_format = format;
      const auto entry = confighttp::rtsp_session_to_json(info);
      EXPECT_EQ(entry["codec"], name) << format;
      EXPECT_EQ(entry["video_format"], format);
    }
  }

  TEST(status_json, stream_session_entry_rounds_its_times) {
    stream::session_info_t info;
    info.uuid = "u";
    info.client_name = "Deck";
    info.host_latency_ms = 4.25;
    info.uptime_seconds = 10.04;
    info.reported_lost_frames = -3;
    info.state = "running";
    const auto entry = confighttp::rtsp_session_to_json(info);
    EXPECT_EQ(entry.size(), 23u);
    EXPECT_EQ(entry["encode_latency_ms"].dump(), "4.3");
    EXPECT_EQ(entry["uptime_seconds"].dump(), "10.0");
    EXPECT_EQ(entry["device_name"], "Deck");
    EXPECT_EQ(entry["client_reported_losses"], -3);
  }

  TEST(status_json, host_statistics_with_and_without_a_sample) {
    const auto none = confighttp::host_stats_to_json(std::nullopt);
    EXPECT_EQ(none.dump(), R"({"cpu_percent":-1.0,"cpu_temp_c":-1.0,"gpu_encoder_percent":-1.0,"gpu_percent":-1.0,"gpu_temp_c":-1.0,)"
                           R"("net_rx_bps":-1.0,"net_tx_bps":-1.0,"ram_percent":0.0,"ram_total_bytes":0,"ram_used_bytes":0,)"
                           R"("vram_percent":0.0,"vram_total_bytes":0,"vram_used_bytes":0})");

    constexpr std::uint64_t gib = 1ull << 30;
    const struct {
      std::uint64_t used, total, listed_used;
      double percent;
    } vram[] {{9 * gib, 8 * gib, 8 * gib, 100.0}, {9 * gib, 0, 9 * gib, 0.0}, {2 * gib, 8 * gib, 2 * gib, 25.0}};
    for (const auto &c : vram) {
      platf::host_stats_sample_t sample;
      sample.cpu_percent = 12.5f;
      sample.ram_used_bytes = 3;
      sample.ram_total_bytes = 4;
      sample.vram_used_bytes = c.used;
      sample.vram_total_bytes = c.total;
      const auto stats = confighttp::host_stats_to_json(sample);
      EXPECT_EQ(stats["vram_used_bytes"], c.listed_used);
      EXPECT_DOUBLE_EQ(stats["vram_percent"].get<double>(), c.percent);
      EXPECT_DOUBLE_EQ(stats["ram_percent"].get<double>(), 75.0);
      EXPECT_DOUBLE_EQ(stats["cpu_percent"].get<double>(), 12.5);
    }
  }

  TEST(status_json, history_page_and_flags_from_the_query) {
    const auto limit = [](const char *text) {
      const std::string value {text};
      return confighttp::history_limit(&value);
    };
    EXPECT_EQ(confighttp::history_limit(nullptr), 25);
    const std::pair<const char *, int> limits[] {{"0", 1}, {"-5", 1}, {"1000", 100}, {"abc", 25}, {"10a", 10}, {" 7", 7}, {"99999999999", 25}};
    for (const auto &[text, value] : limits) {
      EXPECT_EQ(limit(text), value) << text;
    }
    const auto offset = [](const char *text) {
      const std::string value {text};
      return confighttp::history_offset(&value);
    };
    EXPECT_EQ(confighttp::history_offset(nullptr), 0);
    EXPECT_EQ(offset("-3"), 0);
    EXPECT_EQ(offset("abc"), 0);
    EXPECT_EQ(offset("40"), 40);
    for (const auto *yes : {"1", "true", "yes"}) {
      const std::string value {yes};
      EXPECT_TRUE(confighttp::history_full(&value)) << yes;
    }
    for (const auto *no : {"TRUE", "Yes", "0", "", "on"}) {
      const std::string value {no};
      EXPECT_FALSE(confighttp::history_full(&value)) << no;
    }
    EXPECT_FALSE(confighttp::history_full(nullptr));
  }

  TEST(status_json, since_as_the_unsigned_conversion_reads_it) {
    EXPECT_EQ(confighttp::parse_since("7x"), 7u);
    EXPECT_EQ(confighttp::parse_since("-1"), UINT64_MAX);
    EXPECT_EQ(confighttp::parse_since(" 12"), 12u);
    EXPECT_FALSE(confighttp::parse_since("abc"));
    EXPECT_FALSE(confighttp::parse_since(""));
    EXPECT_FALSE(confighttp::parse_since("99999999999999999999999"));
  }

  TEST(status_json, history_sample_readings) {
    session_history::session_sample_t sample;
    sample.host_cpu_percent = 12.345;
    sample.host_gpu_percent = -1;
    sample.host_net_rx_bps = 1234567.89;
    sample.frame_interval_jitter_ms = 1.234;
    const auto entry = confighttp::session_sample_to_json(sample);
    EXPECT_EQ(entry.size(), 24u);
    EXPECT_EQ(entry["host_cpu_percent"].dump(), "12.3");
    EXPECT_EQ(entry["host_gpu_percent"].dump(), "-1.0");
    EXPECT_EQ(entry["host_vram_percent"].dump(), "-1.0");
    EXPECT_DOUBLE_EQ(entry["host_net_rx_bps"].get<double>(), 1234567.89);
    EXPECT_EQ(entry["frame_interval_jitter_ms"].dump(), "1.23");
    EXPECT_EQ(confighttp::session_summary_to_json({}).size(), 22u);
    EXPECT_EQ(confighttp::writer_status_to_json({}).size(), 8u);
  }

  TEST(status_json, active_list_joins_the_registry_with_live_sessions) {
    std::unordered_map<std::string, session_history::registered_session_t> registry;
    auto &s1 = registry["s1"];
    s1.uuid = "s1";
    s1.client_name = "Deck";
    s1.app_name = "Desktop";
    s1.codec = "H.264";
    auto &p1 = registry["p1"];
    p1.uuid = "p1";
    p1.app_name = "Preview app";
    p1.stream_gpu_model = "GPU";
    stream::session_info_t known;
    known.uuid = "s1";
    known.client_name = "Device";
    known.bitrate = 9000;
    known.requested_bitrate = 0;
    known.video_format = 1;
    known.host_latency_ms = 4.24;
    stream::session_info_t stranger;
    stranger.uuid = "s2";  // history was off when it started
    webrtc_stream::SessionState twin;  // same id as a stream: listed once
    twin.id = "s1";
    webrtc_stream::SessionState preview;
    preview.id = "p1";
    preview.last_video_frame_index = -5;
    preview.video_bytes_total = 10;
    preview.audio_bytes_total = 5;
    preview.video_dropped = 2;
    webrtc_stream::SessionState unregistered;
    unregistered.id = "p2";
    const auto rows = confighttp::active_history_rows(registry, {known, stranger}, {twin, preview, unregistered});
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].uuid, "s1");
    EXPECT_EQ(rows[0].protocol, "rtsp");
    EXPECT_EQ(rows[0].client_name, "Deck");
    EXPECT_EQ(rows[0].device_name, "Device");
    EXPECT_EQ(rows[0].requested_bitrate_kbps, 9000);
    EXPECT_EQ(rows[0].codec, "H.264");
    EXPECT_EQ(rows[1].uuid, "p1");
    EXPECT_EQ(rows[1].protocol, "webrtc");
    EXPECT_EQ(rows[1].frames_sent, 0u);
    EXPECT_EQ(rows[1].bytes_sent, 15u);
    EXPECT_EQ(rows[1].client_reported_losses, 2);
    EXPECT_EQ(rows[1].stream_gpu_model, "GPU");
    const auto preview_row = confighttp::active_session_to_json(rows[1]);
    EXPECT_EQ(preview_row.size(), 23u);
    for (const auto *zero : {"width", "height", "target_fps", "encoder_bitrate_kbps", "requested_bitrate_kbps"}) {
      EXPECT_EQ(preview_row[zero], 0) << zero;
    }
    EXPECT_EQ(preview_row["hdr"], false);
    EXPECT_EQ(preview_row["yuv444"], false);
    EXPECT_EQ(confighttp::active_session_to_json(rows[0])["encode_latency_ms"].dump(), "4.2");
  }

  TEST(status_json, preview_session_nulls_and_totals) {
    webrtc_stream::SessionState state;
    state.id = "abc";
    state.video_bytes_total = 100;
    state.audio_bytes_total = 20;
    const auto now = webrtc_stream::clock::now();
    auto entry = confighttp::webrtc_session_to_json(state, now);
    for (const auto *member : {"width", "height", "fps", "bitrate_kbps", "requested_bitrate_kbps", "encoder_bitrate_kbps", "codec", "hdr",
                               "stream_gpu_model", "audio_channels", "audio_codec", "profile", "video_pacing_mode", "video_pacing_slack_ms",
                               "video_max_frame_age_ms", "last_audio_age_ms", "last_video_age_ms"}) {
      EXPECT_TRUE(entry[member].is_null()) << member;
    }
    EXPECT_EQ(entry["yuv444"], false);
    EXPECT_EQ(entry["bytes_sent"], 120u);
    state.bitrate_kbps = 5000;
    state.codec = "h265";
    state.last_video_at = now - std::chrono::microseconds {2500};
    entry = confighttp::webrtc_session_to_json(state, now);
    EXPECT_EQ(entry["bitrate_kbps"], 5000);
    EXPECT_EQ(entry["requested_bitrate_kbps"], 5000);
    EXPECT_EQ(entry["encoder_bitrate_kbps"], 5000);
    EXPECT_EQ(entry["codec"], "HEVC");
    EXPECT_EQ(entry["last_video_age_ms"], 2);
  }

}  // namespace
