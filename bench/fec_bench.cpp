// Reed-Solomon parity encode of typical video FEC blocks: each codec build
// against ISA-L with the same coefficient matrix. Counts data bytes per second.
#include <benchmark/benchmark.h>
#include <isa-l/erasure_code.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "stream/fec/reed_solomon.h"

namespace {

  // One FEC block: k data and m parity shards of S bytes at stride S in one
  // buffer, as the video sender lays them out.
  struct block_t {
    int k;
    int m;
    int size;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t *> shards;

    block_t(int k_, int m_, int size_):
        k {k_}, m {m_}, size {size_}, bytes(static_cast<std::size_t>((k_ + m_) * size_)), shards(static_cast<std::size_t>(k_ + m_)) {
      std::mt19937 rng {1234};
      for (auto &b : bytes) {
        b = static_cast<std::uint8_t>(rng());
      }
      for (int i = 0; i < k + m; ++i) {
        shards[static_cast<std::size_t>(i)] = bytes.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(size);
      }
    }
  };

  struct build_t {
    const char *name;
    fec::rs_new_fn create;
    fec::rs_encode_fn encode;
    fec::rs_release_fn release;
    bool (*usable)();
  };

  const build_t builds[] = {
    {"generic", fec::rs_new_generic, fec::rs_encode_generic, fec::rs_release_generic, [] { return true; }},
    {"ssse3", fec::rs_new_ssse3, fec::rs_encode_ssse3, fec::rs_release_ssse3, [] { return bool(__builtin_cpu_supports("ssse3")); }},
    {"avx2", fec::rs_new_avx2, fec::rs_encode_avx2, fec::rs_release_avx2, [] { return bool(__builtin_cpu_supports("avx2")); }},
    {"avx512", fec::rs_new_avx512, fec::rs_encode_avx512, fec::rs_release_avx512, [] { return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"); }},
    {"avx2_gfni", fec::rs_new_avx2_gfni, fec::rs_encode_avx2_gfni, fec::rs_release_avx2_gfni, [] { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("gfni"); }},
    {"avx512_gfni", fec::rs_new_avx512_gfni, fec::rs_encode_avx512_gfni, fec::rs_release_avx512_gfni, [] { return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("gfni"); }},
  };

  void encode_ours(benchmark::State &state, const build_t &build, int k, int m, int size) {
    block_t block {k, m, size};
    fec::rs_t *rs = build.create(k, m);
    for (auto _ : state) {
      build.encode(rs, block.shards.data(), k + m, size);
      benchmark::DoNotOptimize(block.bytes.data());
      benchmark::ClobberMemory();
    }
    build.release(rs);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * k * size);
  }

  // ISA-L's tables are expanded once outside the timed loop, as ours are part
  // of the codec object; both time the encode alone.
  void encode_isal(benchmark::State &state, int k, int m, int size) {
    block_t block {k, m, size};
    fec::rs_t *rs = fec::rs_new_generic(k, m);
    std::vector<unsigned char> tables(static_cast<std::size_t>(32 * k * m));
    ec_init_tables(k, m, rs->matrix, tables.data());
    fec::rs_release_generic(rs);
    for (auto _ : state) {
      ec_encode_data(size, k, m, tables.data(), block.shards.data(), block.shards.data() + k);
      benchmark::DoNotOptimize(block.bytes.data());
      benchmark::ClobberMemory();
    }
    // ISA-L's vector code returns with the upper register halves dirty,
    // which would slow the legacy-SSE build measured after it.
    if (__builtin_cpu_supports("avx")) {
      asm volatile("vzeroupper");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * k * size);
  }

  // The FEC planner's parity count ceil(k * p / 100); a block never exceeds
  // 255 shards, so k is lowered to the planner's block capacity
  // 25500 / (p + 100) where k + parity would not fit (k = 200 at 50 % runs
  // as k = 170, m = 85).
  struct shape_t {
    int k;
    int m;
  };

  shape_t plan_shape(int k, int percent) {
    const int capacity = 25500 / (percent + 100);
    if (k > capacity) {
      k = capacity;
    }
    return {k, (k * percent + 99) / 100};
  }

  int register_all() {
    for (int size : {1040, 1400}) {
      for (int percent : {20, 50}) {
        for (int k_wanted : {4, 20, 50, 100, 200}) {
          const auto [k, m] = plan_shape(k_wanted, percent);
          const std::string shape = "/S:" + std::to_string(size) + "/k:" + std::to_string(k) + "/m:" + std::to_string(m);
          for (const auto &build : builds) {
            if (!build.usable()) {
              continue;
            }
            benchmark::RegisterBenchmark(("encode/" + std::string {build.name} + shape).c_str(), [&build, k = k, m = m, size](benchmark::State &state) {
              encode_ours(state, build, k, m, size);
            });
          }
          benchmark::RegisterBenchmark(("encode/isal" + shape).c_str(), [k = k, m = m, size](benchmark::State &state) {
            encode_isal(state, k, m, size);
          });
        }
      }
    }
    return 0;
  }

  const int registered = register_all();

}  // namespace
