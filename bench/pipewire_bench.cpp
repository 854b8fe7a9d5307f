// A 1920x1080 memory frame through the PipeWire capture hand-off: the
// process event's checks, its copy of the frame and the publishing swap,
// then the capture side's swap of the frame into the image, against a bare
// memcpy of the same chunk in the same run (target: at most 1.15x its CPU
// time), with the capture side's share alone (take_cpu_us: what it spends
// under the stream's locks); and the hand-off latency from the start of the
// process event to the waiting capture thread (p50/p99).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "cpu_time.h"
#include "platform/linux/capture/pipewire_stream.h"

namespace {

  constexpr std::int32_t width = 1920;
  constexpr std::int32_t height = 1080;
  constexpr std::uint32_t frame_size = width * 4 * height;

  // One memory buffer as the producer's queue would hand it over.
  struct frame_buffer_t {
    frame_buffer_t(): bytes(frame_size, 0x3c) {
      chunk.size = frame_size;
      chunk.stride = width * 4;
      data.type = SPA_DATA_MemFd;
      data.maxsize = frame_size;
      data.data = bytes.data();
      data.chunk = &chunk;
      buffer.n_datas = 1;
      buffer.datas = &data;
      pw.buffer = &buffer;
    }

    std::vector<std::uint8_t> bytes;
    spa_chunk chunk {};
    spa_data data {};
    spa_buffer buffer {};
    pw_buffer pw {};
  };

  // The capture side of one frame: swap the published frame into the image.
  void take_frame(pipewire::pipewire_t &stream, std::vector<std::uint8_t> &image) {
    std::lock_guard lock {stream.frame_mutex};
    stream.frame_ready = false;
    benchmark::DoNotOptimize(stream.take_memory_frame(image));
  }

  void BM_memory_frame_handoff(benchmark::State &state) {
    pipewire::pipewire_t stream;
    stream.shared->width = width;
    stream.shared->height = height;
    frame_buffer_t frame;
    std::vector<std::uint8_t> image;
    std::vector<std::uint8_t> target(frame_size);
    std::int64_t handoff_ns = 0;
    std::int64_t take_ns = 0;
    std::int64_t memcpy_ns = 0;
    for (auto _ : state) {
      const auto t0 = bench::cpu_ns(CLOCK_THREAD_CPUTIME_ID);
      bool given = false;
      stream.take_buffers([&]() -> pw_buffer * { return std::exchange(given, true) ? nullptr : &frame.pw; }, [](pw_buffer *) {});
      const auto taking = bench::cpu_ns(CLOCK_THREAD_CPUTIME_ID);
      take_frame(stream, image);
      const auto t1 = bench::cpu_ns(CLOCK_THREAD_CPUTIME_ID);
      take_ns += t1 - taking;
      std::memcpy(target.data(), frame.bytes.data(), frame_size);
      benchmark::DoNotOptimize(target.data());
      const auto t2 = bench::cpu_ns(CLOCK_THREAD_CPUTIME_ID);
      handoff_ns += t1 - t0;
      memcpy_ns += t2 - t1;
      stream.held_buffer = nullptr;
    }
    state.counters["handoff_cpu_us"] = benchmark::Counter(static_cast<double>(handoff_ns) / 1000.0 / static_cast<double>(state.iterations()));
    state.counters["take_cpu_us"] = benchmark::Counter(static_cast<double>(take_ns) / 1000.0 / static_cast<double>(state.iterations()));
    state.counters["memcpy_cpu_us"] = benchmark::Counter(static_cast<double>(memcpy_ns) / 1000.0 / static_cast<double>(state.iterations()));
    state.counters["ratio"] = memcpy_ns > 0 ? static_cast<double>(handoff_ns) / static_cast<double>(memcpy_ns) : 0.0;
  }

  BENCHMARK(BM_memory_frame_handoff)->Unit(benchmark::kMicrosecond);

  // From the start of the process event to the capture thread holding the
  // frame.
  void BM_handoff_latency(benchmark::State &state) {
    pipewire::pipewire_t stream;
    stream.shared->width = width;
    stream.shared->height = height;
    frame_buffer_t frame;
    std::atomic<bool> stop {false};
    std::atomic<std::int64_t> woke_at {0};
    std::atomic<int> taken {0};
    std::thread capture {[&] {
      std::vector<std::uint8_t> image;
      while (!stop) {
        std::unique_lock lock {stream.frame_mutex};
        if (!stream.frame_cv.wait_for(lock, std::chrono::milliseconds {100}, [&] { return stream.frame_ready || stop.load(); }) || stop) {
          continue;
        }
        stream.frame_ready = false;
        stream.take_memory_frame(image);
        woke_at = std::chrono::steady_clock::now().time_since_epoch().count();
        ++taken;
      }
    }};
    std::vector<double> latencies;
    for (auto _ : state) {
      const int before = taken;
      bool given = false;
      const auto handed = std::chrono::steady_clock::now().time_since_epoch().count();
      stream.take_buffers([&]() -> pw_buffer * { return std::exchange(given, true) ? nullptr : &frame.pw; }, [](pw_buffer *) {});
      while (taken == before) {
        std::this_thread::yield();
      }
      latencies.push_back(static_cast<double>(std::max<std::int64_t>(woke_at - handed, 0)) / 1000.0);
      stream.held_buffer = nullptr;
    }
    stop = true;
    stream.frame_cv.notify_all();
    capture.join();
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
      state.counters["p50_us"] = latencies[latencies.size() / 2];
      state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    }
  }

  BENCHMARK(BM_handoff_latency)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
