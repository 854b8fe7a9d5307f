// Opus encode cost of one 5 ms packet per layout, and the time from a frame
// of samples being available to its packet being posted on "audio_packets".
#include <benchmark/benchmark.h>

#include <opus/opus_multistream.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "audio/audio.h"
#include "foundation/mail.h"

namespace {

  std::vector<float> tone_frame(int frame_size, int channels, long &n) {
    std::vector<float> out(static_cast<std::size_t>(frame_size) * channels);
    for (int i = 0; i < frame_size; ++i, ++n) {
      const float v = static_cast<float>(0.5 * std::sin(2 * 3.14159265358979 * 1000.0 * static_cast<double>(n) / 48000));
      for (int c = 0; c < channels; ++c) {
        out[static_cast<std::size_t>(i) * channels + c] = v;
      }
    }
    return out;
  }

  audio::config_t layout(int channels) {
    audio::config_t c;
    c.channels = channels;
    c.packet_duration = 5;
    return c;
  }

  void BM_opus_encode_5ms(benchmark::State &state) {
    const auto config = layout(static_cast<int>(state.range(0)));
    const auto mapped = audio::map_stream(config);
    const auto &s = mapped.stream;
    int status = 0;
    OpusMSEncoder *encoder = opus_multistream_encoder_create(s.sample_rate, s.channel_count, s.streams, s.coupled_streams,
                                                             s.mapping, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &status);
    if (!encoder) {
      state.SkipWithError("no encoder");
      return;
    }
    opus_multistream_encoder_ctl(encoder, OPUS_SET_BITRATE(s.bitrate));
    opus_multistream_encoder_ctl(encoder, OPUS_SET_VBR(0));
    long n = 0;
    std::vector<std::vector<float>> frames;
    for (int i = 0; i < 200; ++i) {
      frames.push_back(tone_frame(mapped.frame_size, s.channel_count, n));
    }
    std::vector<unsigned char> packet(audio::max_packet_size);
    std::size_t i = 0;
    std::int64_t bytes = 0;
    for (auto _ : state) {
      const int got = opus_multistream_encode_float(encoder, frames[i++ % frames.size()].data(), mapped.frame_size,
                                                    packet.data(), static_cast<opus_int32>(packet.size()));
      benchmark::DoNotOptimize(got);
      bytes += got;
    }
    state.counters["bytes_per_packet"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
    state.counters["kbps"] = s.bitrate / 1000;
    opus_multistream_encoder_destroy(encoder);
  }

  BENCHMARK(BM_opus_encode_5ms)->ArgName("channels")->Arg(2)->Arg(6)->Arg(8)->Unit(benchmark::kMicrosecond);

  // The real encode thread: each iteration hands it one frame and waits for
  // the packet; the latency of every frame gives the percentiles.
  void BM_capture_to_packet(benchmark::State &state) {
    if (!mail::process_mail) {
      mail::process_mail = std::make_shared<safe::mail_raw_t>();
    }
    const auto config = layout(static_cast<int>(state.range(0)));
    const auto mapped = audio::map_stream(config);
    auto packets = mail::process_mail->queue<audio::packet_t>(mail::audio_packets);
    packets->reset();
    auto samples = std::make_shared<audio::sample_queue_t>(audio::sample_queue_bound);
    std::thread encoder {&audio::encodeThread, samples, config, audio::channel_data_t {}};
    long n = 0;
    std::vector<double> latencies;
    latencies.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
      state.PauseTiming();
      auto frame = tone_frame(mapped.frame_size, mapped.stream.channel_count, n);
      state.ResumeTiming();
      const auto start = std::chrono::steady_clock::now();
      samples->push(std::move(frame));
      auto packet = packets->pop();
      const auto end = std::chrono::steady_clock::now();
      if (!packet) {
        state.SkipWithError("no packet");
        break;
      }
      latencies.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    samples->stop();
    encoder.join();
    if (!latencies.empty()) {
      std::sort(latencies.begin(), latencies.end());
      state.counters["p50_us"] = latencies[latencies.size() / 2];
      state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    }
  }

  BENCHMARK(BM_capture_to_packet)->ArgName("channels")->Arg(2)->Arg(6)->Arg(8)->Iterations(4000)->Unit(benchmark::kMicrosecond);

}  // namespace
