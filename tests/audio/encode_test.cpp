// Opus stream layouts, the layout checks and the encode thread, decoded
// back with libopus.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "audio/audio.h"
#include "audio_support.h"
#include "foundation/log_capture.h"

namespace {

  using audio::config_t;

  config_t make_config(int channels, bool high_quality, int duration = 5) {
    config_t c;
    c.channels = channels;
    c.packet_duration = duration;
    if (high_quality) {
      c.flags |= config_t::high_quality;
    }
    return c;
  }

  std::vector<int> mapping_of(const audio::stream_config_t &s) {
    return std::vector<int>(s.mapping, s.mapping + s.channel_count);
  }

  TEST(map_stream, picks_the_layout_by_channels_and_quality) {
    struct case_t {
      int channels;
      bool high_quality;
      int expected_channels, streams, coupled, bitrate;
    };
    const case_t cases[] {
      {2, false, 2, 1, 1, 96000},
      {2, true, 2, 1, 1, 512000},
      {6, false, 6, 4, 2, 256000},
      {6, true, 6, 6, 0, 1536000},
      {8, false, 8, 5, 3, 450000},
      {8, true, 8, 8, 0, 2048000},
      // Any other count is plain stereo, whatever the quality flag says.
      {4, false, 2, 1, 1, 96000},
      {4, true, 2, 1, 1, 96000},
      {0, true, 2, 1, 1, 96000},
    };
    for (const auto &c : cases) {
      const auto m = audio::map_stream(make_config(c.channels, c.high_quality));
      SCOPED_TRACE(std::to_string(c.channels) + (c.high_quality ? " hq" : ""));
      EXPECT_EQ(m.stream.sample_rate, 48000);
      EXPECT_EQ(m.stream.channel_count, c.expected_channels);
      EXPECT_EQ(m.stream.streams, c.streams);
      EXPECT_EQ(m.stream.coupled_streams, c.coupled);
      EXPECT_EQ(m.stream.bitrate, c.bitrate);
      std::vector<int> identity(c.expected_channels);
      for (int i = 0; i < c.expected_channels; ++i) {
        identity[i] = i;
      }
      EXPECT_EQ(mapping_of(m.stream), identity);
      EXPECT_EQ(m.frame_size, 240);
    }
  }

  TEST(map_stream, frame_size_follows_the_packet_duration) {
    EXPECT_EQ(audio::map_stream(make_config(2, false, 10)).frame_size, 480);
    EXPECT_EQ(audio::map_stream(make_config(6, false, 10)).frame_size * 6, 2880);
    EXPECT_EQ(audio::map_stream(make_config(2, false, 20)).frame_size, 960);
  }

  TEST(map_stream, custom_parameters_keep_rate_and_bitrate) {
    for (bool hq : {false, true}) {
      auto c = make_config(6, hq);
      c.flags |= config_t::custom_surround_params;
      c.custom_stream_params.channel_count = 6;
      c.custom_stream_params.stream_count = 3;
      c.custom_stream_params.coupled_stream_count = 3;
      const std::uint8_t mapping[6] {1, 0, 2, 3, 5, 4};
      std::copy(std::begin(mapping), std::end(mapping), c.custom_stream_params.mapping.begin());
      const auto m = audio::map_stream(c);
      EXPECT_EQ(m.stream.sample_rate, 48000);
      EXPECT_EQ(m.stream.bitrate, hq ? 1536000 : 256000);
      EXPECT_EQ(m.stream.streams, 3);
      EXPECT_EQ(m.stream.coupled_streams, 3);
      EXPECT_EQ(mapping_of(m.stream), (std::vector<int> {1, 0, 2, 3, 5, 4}));
      EXPECT_EQ(audio::check_stream(m), "");
    }
  }

  TEST(check_stream, refuses_parameters_opus_or_the_capture_cannot_take) {
    struct case_t {
      const char *name;
      int channels, streams, coupled;
      std::vector<std::uint8_t> mapping;
      int duration;
      const char *why;
    };
    const case_t cases[] {
      {"more coupled than streams", 6, 2, 4, {0, 1, 2, 3, 4, 5}, 5, "2 streams with 4 coupled streams"},
      {"sum differs from channels", 6, 4, 1, {0, 1, 2, 3, 4, 5}, 5, "4 streams and 1 coupled streams for 6 channels"},
      {"mapping entry too large", 6, 4, 2, {0, 1, 2, 3, 4, 6}, 5, "mapping entry 6 for 6 channels"},
      {"mapping entry 255", 2, 1, 1, {0, 255}, 5, "mapping entry 255 for 2 channels"},
      {"no streams", 2, 0, 2, {0, 1}, 5, "0 streams with 2 coupled streams"},
      {"negative coupled", 2, 3, -1, {0, 1}, 5, "3 streams with -1 coupled streams"},
      {"too many channels", 9, 5, 4, {0, 1, 2, 3, 4, 5, 6, 7}, 5, "9 channels (1 to 8 allowed)"},
      {"no channels", 0, 0, 0, {}, 5, "0 channels (1 to 8 allowed)"},
      {"empty frame", 2, 1, 1, {0, 1}, 0, "a frame of 0 samples"},
    };
    for (const auto &c : cases) {
      auto cfg = make_config(6, false, c.duration);
      cfg.flags |= config_t::custom_surround_params;
      cfg.custom_stream_params.channel_count = c.channels;
      cfg.custom_stream_params.stream_count = c.streams;
      cfg.custom_stream_params.coupled_stream_count = c.coupled;
      std::copy(c.mapping.begin(), c.mapping.end(), cfg.custom_stream_params.mapping.begin());
      EXPECT_EQ(audio::check_stream(audio::map_stream(cfg)), c.why) << c.name;
    }
  }

  // Runs the encode thread over `frames` frames of a 1 kHz tone and
  // collects what it posted.
  struct encode_run_t {
    std::vector<audio::packet_t> packets;
    bool samples_stopped = false;
  };

  encode_run_t encode_tone(const config_t &config, int frames, const audio_test::fake_session_t &session) {
    auto packets = audio_test::process_mail()->queue<audio::packet_t>(mail::audio_packets);
    packets->reset();
    const auto mapped = audio::map_stream(config);
    auto samples = std::make_shared<audio::sample_queue_t>(audio::sample_queue_bound);
    std::thread encoder {&audio::encodeThread, samples, config, session.channel_data()};
    audio_test::tone_t tone {1000, mapped.stream.channel_count};
    encode_run_t run;
    for (int i = 0; i < frames && samples->running(); ++i) {
      samples->push(tone.frame(mapped.frame_size));
      // One frame at a time, so the queue's bound never drops any.
      std::optional<audio::packet_t> p;
      for (int wait = 0; wait < 50 && !(p = packets->pop(std::chrono::milliseconds {100})) && samples->running(); ++wait) {
      }
      if (!p) {
        break;
      }
      run.packets.push_back(std::move(*p));
    }
    run.samples_stopped = !samples->running();
    samples->stop();
    encoder.join();
    return run;
  }

  TEST(encode_thread, every_layout_decodes_back_into_the_tone) {
    test_support::log_capture_t log {2, "encode"};
    for (int channels : {2, 6, 8}) {
      for (bool hq : {false, true}) {
        SCOPED_TRACE(std::to_string(channels) + (hq ? " hq" : ""));
        const auto config = make_config(channels, hq);
        audio_test::fake_session_t session;
        auto run = encode_tone(config, 200, session);
        ASSERT_EQ(run.packets.size(), 200u);
        // Every queued packet holds its session.
        EXPECT_EQ(session.owner.use_count(), 201);

        const auto mapped = audio::map_stream(config);
        audio_test::decoder_t decoder {mapped.stream};
        ASSERT_TRUE(decoder.ok());
        for (const auto &[channel_data, packet] : run.packets) {
          EXPECT_EQ(channel_data.get(), reinterpret_cast<stream::session_t *>(session.owner.get()));
          EXPECT_EQ(packet.capacity(), audio::max_packet_size);
          ASSERT_LE(packet.size(), audio::max_packet_size);
          ASSERT_GT(packet.size(), 0u);
          ASSERT_EQ(decoder.decode(packet.data(), packet.size()), 240);
        }
        for (int c = 0; c < channels; ++c) {
          EXPECT_TRUE(audio_test::is_1khz_tone(decoder.channel(c, 4800))) << "channel " << c;
        }
        run.packets.clear();
        EXPECT_EQ(session.owner.use_count(), 1);
      }
    }
    const auto lines = log.lines();
    for (const char *expected : {
           "Info: Opus initialized: 48 kHz, 2 channels, 96 kbps (total), LOWDELAY",
           "Info: Opus initialized: 48 kHz, 2 channels, 512 kbps (total), LOWDELAY",
           "Info: Opus initialized: 48 kHz, 6 channels, 256 kbps (total), LOWDELAY",
           "Info: Opus initialized: 48 kHz, 6 channels, 1536 kbps (total), LOWDELAY",
           "Info: Opus initialized: 48 kHz, 8 channels, 450 kbps (total), LOWDELAY",
           "Info: Opus initialized: 48 kHz, 8 channels, 2048 kbps (total), LOWDELAY",
         }) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected;
    }
  }

  TEST(encode_thread, longer_packets_stay_within_the_packet_limit) {
    // 10 ms of high-quality 7.1 at constant bitrate would be 2560 bytes;
    // the encoder is held to 1400.
    audio_test::fake_session_t session;
    auto run = encode_tone(make_config(8, true, 10), 50, session);
    ASSERT_EQ(run.packets.size(), 50u);
    audio_test::decoder_t decoder {audio::map_stream(make_config(8, true, 10)).stream};
    for (const auto &[channel_data, packet] : run.packets) {
      ASSERT_LE(packet.size(), audio::max_packet_size);
      EXPECT_EQ(decoder.decode(packet.data(), packet.size()), 480);
    }
  }

  TEST(encode_thread, a_refused_layout_ends_only_its_own_session) {
    test_support::log_capture_t log {2, "encode"};
    auto packets = audio_test::process_mail()->queue<audio::packet_t>(mail::audio_packets);
    auto config = make_config(6, false);
    config.flags |= config_t::custom_surround_params;
    config.custom_stream_params.channel_count = 6;
    config.custom_stream_params.stream_count = 2;
    config.custom_stream_params.coupled_stream_count = 4;
    audio_test::fake_session_t bad;
    auto run = encode_tone(config, 3, bad);
    EXPECT_TRUE(run.packets.empty());
    EXPECT_TRUE(run.samples_stopped);
    // The queue every session shares still runs: another session encodes on.
    EXPECT_TRUE(packets->running());
    audio_test::fake_session_t good;
    EXPECT_EQ(encode_tone(make_config(2, false), 3, good).packets.size(), 3u);
    const auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Error: Refusing Opus stream parameters: 2 streams with 4 coupled streams"),
              lines.end());
  }

  TEST(encode_thread, a_frame_of_the_wrong_size_is_never_read_past_its_end) {
    auto packets = audio_test::process_mail()->queue<audio::packet_t>(mail::audio_packets);
    packets->reset();
    auto samples = std::make_shared<audio::sample_queue_t>(audio::sample_queue_bound);
    audio_test::fake_session_t session;
    std::thread encoder {&audio::encodeThread, samples, make_config(2, false), session.channel_data()};
    samples->push(std::vector<float>(10));
    encoder.join();
    EXPECT_FALSE(samples->running());
    EXPECT_FALSE(packets->try_pop());
    EXPECT_TRUE(packets->running());
  }

}  // namespace
