// The wavelet encoder's host work on a 1080p frame against a bare memcpy of
// the same bytes, timed alternately in each iteration: the record framing
// (shards of 1008 bytes; no goal, see bench/README.md) with the block lengths that
// `build_packets` hands over, the same framing reading each length from the
// record before (its plain version), and `build_packets` from read-back meta
// entries and bitstream words (goal ≤ 1.5×), and, as the floor under the
// framing, its records copied one by one. `ratio` is the work's total
// time over the memcpy's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "video/wavelet_codec_framing.h"
#include "wavelet/encoder/packetiser.h"

namespace {

  using clock_type = std::chrono::steady_clock;

  // 32x32 blocks of a 1920x1080 4:2:0 picture.
  constexpr std::uint32_t blocks_1080p = 3261;

  struct frame_t {
    std::vector<std::uint32_t> meta;  // {word offset, words} per block
    std::vector<std::uint32_t> bits;  // read-back bitstream
    std::vector<std::uint8_t> gpu_packet;  // the packetiser's single packet
    std::vector<std::uint32_t> block_words;  // its blocks' lengths
  };

  // About 70 % of the blocks present with 2 to 100 words each (~470 KB).
  frame_t make_frame() {
    frame_t f;
    std::mt19937 rng {1080};
    for (std::uint32_t b = 0; b < blocks_1080p; ++b) {
      const std::uint32_t words = rng() % 10 < 7 ? 2 + rng() % 99 : 0;
      f.meta.push_back(static_cast<std::uint32_t>(f.bits.size()));
      f.meta.push_back(words);
      if (words) {
        f.bits.push_back(1u << 28 | words << 16 | 0xFFFF);
        f.bits.push_back(b << 8 | 0x60);
        for (std::uint32_t w = 2; w < words; ++w) {
          f.bits.push_back(static_cast<std::uint32_t>(rng()));
        }
      }
    }
    const SableWave::picture_shape_t shape {1920, 1080, 0, blocks_1080p};
    f.gpu_packet.resize(8 + 4 * f.bits.size());
    std::vector<SableWave::stream_packet_t> packets(1);
    SableWave::build_packets(shape, packets, 0xFFFFFFFFu, f.gpu_packet, f.meta, f.bits, &f.block_words);
    return f;
  }

  template <typename Work, typename Bare>
  void alternate(benchmark::State &state, std::size_t bytes, Work work, Bare bare) {
    double work_s = 0, bare_s = 0;
    for (auto _ : state) {
      const auto t0 = clock_type::now();
      work();
      const auto t1 = clock_type::now();
      bare();
      const auto t2 = clock_type::now();
      work_s += std::chrono::duration<double>(t1 - t0).count();
      bare_s += std::chrono::duration<double>(t2 - t1).count();
      state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.counters["ratio"] = work_s / bare_s;
    state.counters["bare_us"] = benchmark::Counter(bare_s * 1e6 / static_cast<double>(state.iterations()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  }

  template <typename Frame>
  void framing(benchmark::State &state, Frame frame_records) {
    const auto f = make_frame();
    std::vector<std::uint8_t> out, copy(f.gpu_packet.size() * 2);
    const sablewave::linux_gpu::packet_t packet {0, f.gpu_packet.size()};
    alternate(state, f.gpu_packet.size(), [&] {
      out.clear();
      std::uint64_t critical = 0;
      frame_records(f, packet, out, critical);
      benchmark::DoNotOptimize(out.data());
    }, [&] {
      std::memcpy(copy.data(), f.gpu_packet.data(), f.gpu_packet.size());
      benchmark::DoNotOptimize(copy.data());
    });
  }

  void record_framing_1080p(benchmark::State &state) {
    framing(state, [](const frame_t &f, const sablewave::linux_gpu::packet_t &packet, std::vector<std::uint8_t> &out, std::uint64_t &critical) {
      sablewave::policy::frame_records({&packet, 1}, f.gpu_packet.data(), f.block_words, 1024, 0, out, critical);
    });
  }

  void record_framing_plain_1080p(benchmark::State &state) {
    framing(state, [](const frame_t &f, const sablewave::linux_gpu::packet_t &packet, std::vector<std::uint8_t> &out, std::uint64_t &critical) {
      sablewave::policy::frame_records({&packet, 1}, f.gpu_packet.data(), 1024, 0, out, critical);
    });
  }

  // The floor under any framing that copies record by record: the frame's
  // records copied one memcpy each, in the GPU's order, to a buffer already
  // sized (its bytes 64 past the packet's place within a page, clear of the
  // slow copies of 4K aliasing).
  void record_copies_1080p(benchmark::State &state) {
    const auto f = make_frame();
    std::vector<std::uint8_t> out(f.gpu_packet.size() + 64), copy(f.gpu_packet.size());
    alternate(state, f.gpu_packet.size(), [&] {
      std::uint8_t *to = out.data() + 64;
      std::size_t at = 8;
      for (const std::uint32_t words : f.block_words) {
        std::memcpy(to + at, f.gpu_packet.data() + at, 4 * std::size_t {words});
        at += 4 * std::size_t {words};
      }
      benchmark::DoNotOptimize(out.data());
    }, [&] {
      std::memcpy(copy.data(), f.gpu_packet.data(), f.gpu_packet.size());
      benchmark::DoNotOptimize(copy.data());
    });
  }

  void build_packets_1080p(benchmark::State &state) {
    const auto f = make_frame();
    const SableWave::picture_shape_t shape {1920, 1080, 0, blocks_1080p};
    std::vector<std::uint8_t> out(f.gpu_packet.size()), copy(f.gpu_packet.size());
    std::vector<SableWave::stream_packet_t> packets(SableWave::count_packets(f.meta, blocks_1080p, 1024));
    // As the encoder calls it: the block lengths go on to the record framing.
    std::vector<std::uint32_t> block_words;
    alternate(state, f.gpu_packet.size(), [&] {
      benchmark::DoNotOptimize(SableWave::build_packets(shape, packets, 1024, out, f.meta, f.bits, &block_words));
    }, [&] {
      std::memcpy(copy.data(), f.bits.data(), 4 * f.bits.size());
      benchmark::DoNotOptimize(copy.data());
    });
  }

}  // namespace

BENCHMARK(record_framing_1080p)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(record_framing_plain_1080p)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(record_copies_1080p)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(build_packets_1080p)->UseManualTime()->Unit(benchmark::kMicrosecond);
