// The browser preview's video intake: one 100 KB packet handed to four
// preview sessions, against one bare copy of the packet. The intake copies
// the packet once, outside the registry lock, and shares it, so it should
// cost little more than the copy.
#include <benchmark/benchmark.h>

#include <cstring>

#include "confighttp/webrtc_stream.h"
#include "video/packets.h"

namespace {

  constexpr std::size_t packet_bytes = 100 * 1024;

  std::vector<std::uint8_t> payload() {
    std::vector<std::uint8_t> bytes(packet_bytes);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<std::uint8_t>(i * 131);
    }
    return bytes;
  }

  void BM_bare_copy(benchmark::State &state) {
    const auto bytes = payload();
    for (auto _ : state) {
      auto copy = std::make_shared<const std::vector<std::uint8_t>>(bytes);
      benchmark::DoNotOptimize(copy->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet_bytes));
  }
  BENCHMARK(BM_bare_copy);

  void BM_intake_four_sessions(benchmark::State &state) {
    webrtc_stream::seam::reset();
    for (const auto *id : {"a", "b", "c", "d"}) {
      auto &session = webrtc_stream::seam::add_session(id);
      session.state.video = true;
      session.max_video_frames = 4;
      session.pacing_policy = 0;  // keeps the newest frame: the queues stay small
    }
    webrtc_stream::capture_state().running = true;
    video::packet_raw_generic packet {payload(), 1, true};
    for (auto _ : state) {
      webrtc_stream::submit_video_packet(packet);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet_bytes));
    webrtc_stream::seam::reset();
  }
  BENCHMARK(BM_intake_four_sessions);

}  // namespace
