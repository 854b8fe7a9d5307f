// ANNOUNCE parameters: the SDP lines, frame rate, packet size, bitrate
// arithmetic, HDR decision, audio layouts and the out-of-range refusals.
#include "rtsp/announce.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

  using rtsp_stream::announce_settings_t;
  using rtsp_stream::build_stream_config;
  using rtsp_stream::launch_session_t;

  using fields_t = std::map<std::string, std::string>;

  fields_t base_fields() {
    return {
      {"x-nv-video[0].clientViewportWd", "1920"},
      {"x-nv-video[0].clientViewportHt", "1080"},
      {"x-nv-video[0].maxFPS", "60"},
      {"x-nv-vqos[0].bw.maximumBitrateKbps", "20000"},
      {"x-nv-video[0].videoEncoderSlicesPerFrame", "1"},
      {"x-nv-video[0].maxNumReferenceFrames", "1"},
      {"x-nv-video[0].packetSize", "1392"},
      {"x-nv-audio.surround.numChannels", "2"},
      {"x-nv-audio.surround.channelMask", "3"},
      {"x-nv-audio.surround.AudioQuality", "0"},
    };
  }

  std::string sdp(const fields_t &fields) {
    std::string text = "v=0\r\ns=NVIDIA Streaming Client\r\n";
    for (const auto &[k, v] : fields) {
      text += "a=" + k + ":" + v + " \r\n";
    }
    return text;
  }

  launch_session_t plain_launch() {
    launch_session_t l;
    l.refresh_mhz = 60000;
    return l;
  }

  rtsp_stream::announce_result_t run(const fields_t &fields, const launch_session_t &launch = plain_launch(), announce_settings_t settings = {},
                                     std::vector<std::string_view> hosts = {}) {
    return build_stream_config(sdp(fields), hosts, launch, settings);
  }

  TEST(announce, a_plain_request_builds_the_configuration) {
    const auto r = run(base_fields());
    ASSERT_EQ(r.status, 200) << r.status_text;
    const auto &c = r.config;
    EXPECT_EQ(c.video.width, 1920);
    EXPECT_EQ(c.video.height, 1080);
    EXPECT_EQ(c.video.framerate, 60);
    EXPECT_EQ(c.video.framerate_x1000, 60000);
    EXPECT_EQ(c.packet_size, 1392);
    EXPECT_EQ(c.audio.packet_duration, 5);
    EXPECT_EQ(c.video_qos_type, 5);
    EXPECT_EQ(c.audio_qos_type, 4);
    EXPECT_EQ(c.control_protocol_type, 1);
    EXPECT_EQ(c.encryption_flags, 0u) << "default feature flags 135 lack the audio bit 0x20";
    EXPECT_EQ(c.video.rtx_hdr_peak_brightness, 1000);
  }

  TEST(announce, max_fps_table) {
    struct {
      const char *value;
      int status;
      int framerate;
      int x1000;
    } const cases[] {
      {"60", 200, 60, 60000},
      {"1000", 200, 1000, 1000000},
      {"2000", 200, 2000, 2000},
      {"59940", 200, 60, 59940},
      {"4000499", 200, 4000, 4000499},
      {"4000500", 400, 0, 0},
      {"0", 400, 0, 0},
      {"-5", 400, 0, 0},
      {"60fps", 400, 0, 0},
      {"", 400, 0, 0},
      {"99999999999999999999", 400, 0, 0},
    };
    for (const auto &c : cases) {
      auto fields = base_fields();
      fields["x-nv-video[0].maxFPS"] = c.value;
      const auto r = run(fields);
      EXPECT_EQ(r.status, c.status) << c.value;
      if (c.status == 200) {
        EXPECT_EQ(r.config.video.framerate, c.framerate) << c.value;
        EXPECT_EQ(r.config.video.framerate_x1000, c.x1000) << c.value;
      }
    }
  }

  TEST(announce, first_line_of_a_key_wins_and_unterminated_lines_are_ignored) {
    auto text = sdp(base_fields());
    text += "a=x-nv-video[0].clientViewportWd:640\r\n";  // a later duplicate
    text += "a=x-nv-video[0].clientViewportHt:480";  // no line end
    const auto r = build_stream_config(text, {}, plain_launch(), {});
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.config.video.width, 1920);
    EXPECT_EQ(r.config.video.height, 1080);

    auto missing = base_fields();
    missing.erase("x-nv-video[0].clientViewportHt");
    auto unterminated = sdp(missing) + "a=x-nv-video[0].clientViewportHt:480";
    EXPECT_EQ(build_stream_config(unterminated, {}, plain_launch(), {}).status, 400) << "a mandatory key only in the unterminated line";
  }

  TEST(announce, packet_size_limit) {
    struct {
      int host;
      int expected;
    } const cases[] {{1024, 1024}, {100, 1392}, {0, 1392}, {2000, 1392}, {70000, 1392}};
    for (const auto &c : cases) {
      announce_settings_t s;
      s.packetsize = c.host;
      EXPECT_EQ(run(base_fields(), plain_launch(), s).config.packet_size, c.expected) << c.host;
    }
  }

  TEST(announce, bitrate_arithmetic) {
    struct {
      const char *name;
      int requested;
      int fec;
      int channels;
      bool high_quality;
      int max_bitrate;
      int final_bitrate;
      int client_bitrate;
    } const cases[] {
      {"stereo, 20% FEC", 20000, 20, 2, false, 0, 15308, 20000},
      {"5.1 high quality, FEC above 80", 3000, 100, 6, true, 0, 2160, 3000},
      {"host cap", 20000, 20, 2, false, 10000, 7308, 10000},
      {"small bitrate: tenth overhead", 1000, 0, 2, false, 0, 728, 1000},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      auto fields = base_fields();
      fields["x-nv-vqos[0].bw.maximumBitrateKbps"] = std::to_string(c.requested);
      fields["x-nv-audio.surround.numChannels"] = std::to_string(c.channels);
      fields["x-nv-audio.surround.AudioQuality"] = c.high_quality ? "1" : "0";
      announce_settings_t s;
      s.fec_percentage = c.fec;
      s.max_bitrate = c.max_bitrate;
      const auto r = run(fields, plain_launch(), s);
      ASSERT_EQ(r.status, 200);
      EXPECT_EQ(r.config.video.bitrate, c.final_bitrate);
      EXPECT_EQ(r.config.video.client_bitrate_kbps, c.client_bitrate);
    }
  }

  TEST(announce, configured_bitrate_and_warp_respect_the_cap) {
    auto fields = base_fields();
    fields["x-ml-video.configuredBitrateKbps"] = "30000";
    fields["x-nv-video[0].maxFPS"] = "120";
    auto launch = plain_launch();
    launch.refresh_mhz = 60000;
    announce_settings_t s;
    s.limit_framerate = true;
    s.fec_percentage = 100;
    auto r = run(fields, launch, s);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.config.video.client_bitrate_kbps, 60000) << "configured bitrate times the warp factor 2";
    EXPECT_EQ(r.config.video.framerate_x1000, 60000) << "the launch's rate replaces the client's";
    s.max_bitrate = 40000;
    r = run(fields, launch, s);
    EXPECT_EQ(r.config.video.client_bitrate_kbps, 40000) << "the cap holds after the warp multiplication";
  }

  TEST(announce, hdr_decision) {
    struct {
      const char *name;
      int format;
      int dynamic_range;
      bool hdr;
      bool sdr10;
      bool suppressed;
      int hevc_mode;
      int expected_range;
      bool expected_sdr10;
    } const cases[] {
      {"10-bit SDR with Main10", 1, 1, true, true, false, 3, 1, true},
      {"10-bit SDR without Main10", 1, 1, true, true, false, 2, 0, false},
      {"SDR asked while launch HDR", 1, 0, true, false, false, 3, 1, false},
      {"SDR asked, H.264", 0, 0, true, false, false, 3, 0, false},
      {"HDR suppressed keeps the request", 1, 0, true, true, true, 3, 1, false},
      {"plain SDR", 1, 0, false, false, false, 3, 0, false},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      auto fields = base_fields();
      fields["x-nv-vqos[0].bitStreamFormat"] = std::to_string(c.format);
      fields["x-nv-video[0].dynamicRangeMode"] = std::to_string(c.dynamic_range);
      auto launch = plain_launch();
      launch.hdr_requested = c.hdr;
      launch.prefer_10bit_sdr = c.sdr10;
      launch.hdr_forced_off = c.suppressed;
      announce_settings_t s;
      s.hevc_mode = c.hevc_mode;
      const auto r = run(fields, launch, s);
      ASSERT_EQ(r.status, 200);
      EXPECT_EQ(r.config.video.dynamic_range, c.expected_range);
      EXPECT_EQ(r.config.video.sdr_10bit, c.expected_sdr10);
      EXPECT_EQ(r.config.video.hdr_suppressed, c.suppressed);
    }
  }

  TEST(announce, codec_availability) {
    struct {
      int format;
      int hevc;
      int av1;
      int wavelet;
      int status;
    } const cases[] {{1, 1, 0, 0, 400}, {1, 0, 0, 0, 200}, {2, 0, 1, 0, 400}, {3, 0, 0, 1, 400}, {3, 0, 0, 2, 200}, {0, 1, 1, 0, 200}};
    for (const auto &c : cases) {
      auto fields = base_fields();
      fields["x-nv-vqos[0].bitStreamFormat"] = std::to_string(c.format);
      announce_settings_t s;
      s.hevc_mode = c.hevc;
      s.av1_mode = c.av1;
      s.sablewave_mode = c.wavelet;
      EXPECT_EQ(run(fields, plain_launch(), s).status, c.status) << c.format;
    }
  }

  TEST(announce, stereo_quality_follows_the_last_host_option) {
    auto fields = base_fields();
    fields["x-nv-audio.surround.AudioQuality"] = "1";
    const auto hq = stream::audio_config_t::high_quality;
    EXPECT_EQ(run(fields, plain_launch(), {}, {"10.0.0.2:48010"}).config.audio.flags & hq, hq);
    EXPECT_EQ(run(fields, plain_launch(), {}, {"0.0.0.0:48010"}).config.audio.flags & hq, 0u);
    EXPECT_EQ(run(fields, plain_launch(), {}, {"0.0.0.0", "10.0.0.2"}).config.audio.flags & hq, hq);
  }

  TEST(announce, surround_layouts) {
    struct {
      const char *params;
      int channels;
      int status;
      bool custom;
    } const cases[] {
      {"85301234567", 8, 200, true},
      {"84301234567", 8, 400, false},  // 4 streams + 3 coupled is no 8-channel layout
      {"8530123456x", 8, 400, false},  // not a digit
      {"85301234589", 8, 400, false},  // mapping beyond the channels
      {"642012345", 6, 200, true},
      {"64201234", 6, 400, false},  // too short
      {"642", 6, 200, false},  // three characters: no custom layout
      {"", 6, 200, false},
    };
    for (const auto &c : cases) {
      auto fields = base_fields();
      fields["x-nv-audio.surround.numChannels"] = std::to_string(c.channels);
      auto launch = plain_launch();
      launch.surround_params = c.params;
      const auto r = run(fields, launch);
      EXPECT_EQ(r.status, c.status) << c.params;
      const bool custom = r.config.audio.flags & stream::audio_config_t::custom_surround_params;
      EXPECT_EQ(custom, c.custom) << c.params;
      if (c.custom && c.channels == 8) {
        EXPECT_EQ(r.config.audio.custom_stream_params.stream_count, 5);
        EXPECT_EQ(r.config.audio.custom_stream_params.coupled_stream_count, 3);
        EXPECT_EQ(r.config.audio.custom_stream_params.mapping[7], 7);
      }
    }
  }

  TEST(announce, out_of_range_values_are_refused) {
    struct {
      const char *key;
      const char *value;
    } const cases[] {
      {"x-nv-video[0].packetSize", "16"},
      {"x-nv-video[0].packetSize", "65500"},
      {"x-nv-video[0].packetSize", "1392x"},
      {"x-nv-video[0].clientViewportWd", "0"},
      {"x-nv-video[0].clientViewportHt", "-1080"},
      {"x-nv-video[0].clientViewportWd", "100000"},
      {"x-nv-vqos[0].bw.maximumBitrateKbps", "0"},
      {"x-nv-vqos[0].bw.maximumBitrateKbps", "-20000"},
      {"x-ml-video.configuredBitrateKbps", "-1"},
      {"x-nv-aqos.packetDuration", "7"},
      {"x-nv-aqos.packetDuration", "0"},
      {"x-nv-vqos[0].bitStreamFormat", "4"},
      {"x-nv-vqos[0].fec.minRequiredFecPackets", "255"},
      {"x-nv-audio.surround.numChannels", "3"},
      {"x-nv-audio.surround.numChannels", "2a"},
      {"x-nv-video[0].clientRefreshRateX100", "-1"},
      {"x-ss-general.encryptionEnabled", "99999999999"},
    };
    for (const auto &c : cases) {
      auto fields = base_fields();
      fields[c.key] = c.value;
      EXPECT_EQ(run(fields).status, 400) << c.key << "=" << c.value;
    }
    for (const char *mandatory : {"x-nv-video[0].clientViewportWd", "x-nv-video[0].packetSize", "x-nv-audio.surround.AudioQuality"}) {
      auto fields = base_fields();
      fields.erase(mandatory);
      EXPECT_EQ(run(fields).status, 400) << mandatory;
    }
  }

  TEST(announce, launch_flags_reach_the_configuration) {
    auto launch = plain_launch();
    launch.kind = 1;
    launch.vrr_requested = true;
    launch.continuous_audio = true;
    launch.host_audio = true;
    auto fields = base_fields();
    fields["x-ss-general.encryptionEnabled"] = "1";
    fields["x-nv-general.featureFlags"] = "0";
    const auto r = run(fields, launch);
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(r.config.video.input_only) << "a Remote Input launch streams input only";
    EXPECT_TRUE(r.config.audio.input_only);
    EXPECT_TRUE(r.config.video.vrr_low_latency);
    EXPECT_TRUE(r.config.audio.flags & stream::audio_config_t::continuous_audio);
    EXPECT_TRUE(r.config.audio.flags & stream::audio_config_t::host_audio);
    EXPECT_EQ(r.config.encryption_flags, 1u);
  }

}  // namespace
