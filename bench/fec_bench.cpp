// Reed-Solomon parity encode and recovery of typical video FEC blocks: each
// codec build against ISA-L with the same coefficient matrix. Counts data
// bytes per second.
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
    fec::rs_decode_fn decode;
    bool (*usable)();
  };

  const build_t builds[] = {
    {"generic", fec::rs_new_generic, fec::rs_encode_generic, fec::rs_release_generic, fec::rs_decode_generic, [] { return true; }},
    {"ssse3", fec::rs_new_ssse3, fec::rs_encode_ssse3, fec::rs_release_ssse3, fec::rs_decode_ssse3, [] { return bool(__builtin_cpu_supports("ssse3")); }},
    {"avx2", fec::rs_new_avx2, fec::rs_encode_avx2, fec::rs_release_avx2, fec::rs_decode_avx2, [] { return bool(__builtin_cpu_supports("avx2")); }},
    {"avx512", fec::rs_new_avx512, fec::rs_encode_avx512, fec::rs_release_avx512, fec::rs_decode_avx512, [] { return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"); }},
    {"avx2_gfni", fec::rs_new_avx2_gfni, fec::rs_encode_avx2_gfni, fec::rs_release_avx2_gfni, fec::rs_decode_avx2_gfni, [] { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("gfni"); }},
    {"avx512_gfni", fec::rs_new_avx512_gfni, fec::rs_encode_avx512_gfni, fec::rs_release_avx512_gfni, fec::rs_decode_avx512_gfni, [] { return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("gfni"); }},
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

  // The data shards a recovery loses: `lost` of them spread over the block
  // (the first always), rebuilt from the first `lost` parity shards.
  std::vector<int> lost_shards(int k, int lost) {
    std::vector<int> out;
    for (int i = 0; i < lost; ++i) {
      out.push_back(i * k / lost);
    }
    return out;
  }

  // Each iteration rebuilds the lost data shards of an encoded block, the
  // solving of the system included, and puts them back as they were.
  void decode_ours(benchmark::State &state, const build_t &build, int k, int m, int size, int lost) {
    block_t block {k, m, size};
    fec::rs_t *rs = build.create(k, m);
    build.encode(rs, block.shards.data(), k + m, size);
    std::vector<std::uint8_t> marks(static_cast<std::size_t>(k + m));
    for (int j : lost_shards(k, lost)) {
      marks[static_cast<std::size_t>(j)] = 1;
    }
    const std::vector<std::uint8_t> original = block.bytes;
    for (auto _ : state) {
      if (build.decode(rs, block.shards.data(), marks.data(), k + m, size) != 0) {
        state.SkipWithError("decode failed");
        break;
      }
      benchmark::DoNotOptimize(block.bytes.data());
      benchmark::ClobberMemory();
    }
    if (block.bytes != original) {
      state.SkipWithError("decode rebuilt other bytes");
    }
    build.release(rs);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * k * size);
  }

  // ISA-L's recovery as its own tests and our test client do it: invert the
  // k x k matrix of the generator rows that came ([identity; Cauchy]), take
  // the rows of the lost shards, expand their tables, multiply. With
  // `tables_ready` the matrix work is done once outside the timed loop and
  // only the multiply is timed, the strictest comparison.
  void decode_isal(benchmark::State &state, int k, int m, int size, int lost, bool tables_ready) {
    block_t block {k, m, size};
    fec::rs_t *rs = fec::rs_new_generic(k, m);
    fec::rs_encode_generic(rs, block.shards.data(), k + m, size);
    const auto n = static_cast<std::size_t>(k);
    std::vector<std::uint8_t> generator((n + static_cast<std::size_t>(m)) * n);
    for (std::size_t j = 0; j < n; ++j) {
      generator[j * n + j] = 1;
    }
    std::memcpy(generator.data() + n * n, rs->matrix, n * static_cast<std::size_t>(m));
    fec::rs_release_generic(rs);

    const auto lost_list = lost_shards(k, lost);
    std::vector<bool> is_lost(n);
    for (int j : lost_list) {
      is_lost[static_cast<std::size_t>(j)] = true;
    }
    // The shards that came: every data shard not lost, then parity in order.
    std::vector<int> came;
    for (int j = 0; j < k; ++j) {
      if (!is_lost[static_cast<std::size_t>(j)]) {
        came.push_back(j);
      }
    }
    for (int p = k; static_cast<int>(came.size()) < k; ++p) {
      came.push_back(p);
    }
    std::vector<std::uint8_t *> sources, outputs;
    for (int i : came) {
      sources.push_back(block.shards[static_cast<std::size_t>(i)]);
    }
    for (int j : lost_list) {
      outputs.push_back(block.shards[static_cast<std::size_t>(j)]);
    }
    std::vector<std::uint8_t> received(n * n), inverse(n * n), rows(n * static_cast<std::size_t>(lost));
    std::vector<unsigned char> tables(32 * n * static_cast<std::size_t>(lost));
    const auto prepare = [&] {
      for (std::size_t r = 0; r < n; ++r) {
        std::memcpy(received.data() + r * n, generator.data() + static_cast<std::size_t>(came[r]) * n, n);
      }
      if (gf_invert_matrix(received.data(), inverse.data(), k) != 0) {
        return false;
      }
      for (std::size_t i = 0; i < lost_list.size(); ++i) {
        std::memcpy(rows.data() + i * n, inverse.data() + static_cast<std::size_t>(lost_list[i]) * n, n);
      }
      ec_init_tables(k, lost, rows.data(), tables.data());
      return true;
    };
    const std::vector<std::uint8_t> original = block.bytes;
    if (tables_ready && !prepare()) {
      state.SkipWithError("singular matrix");
      return;
    }
    for (auto _ : state) {
      if (!tables_ready && !prepare()) {
        state.SkipWithError("singular matrix");
        break;
      }
      ec_encode_data(size, k, lost, tables.data(), sources.data(), outputs.data());
      benchmark::DoNotOptimize(block.bytes.data());
      benchmark::ClobberMemory();
    }
    if (__builtin_cpu_supports("avx")) {
      asm volatile("vzeroupper");
    }
    if (block.bytes != original) {
      state.SkipWithError("ISA-L rebuilt other bytes");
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
          // One loss and as many as the parity covers.
          for (int lost : {1, m}) {
            const std::string loss = shape + "/lost:" + std::to_string(lost);
            for (const auto &build : builds) {
              if (!build.usable()) {
                continue;
              }
              benchmark::RegisterBenchmark(("decode/" + std::string {build.name} + loss).c_str(), [&build, k = k, m = m, size, lost](benchmark::State &state) {
                decode_ours(state, build, k, m, size, lost);
              });
            }
            benchmark::RegisterBenchmark(("decode/isal" + loss).c_str(), [k = k, m = m, size, lost](benchmark::State &state) {
              decode_isal(state, k, m, size, lost, false);
            });
            benchmark::RegisterBenchmark(("decode/isal_tables_ready" + loss).c_str(), [k = k, m = m, size, lost](benchmark::State &state) {
              decode_isal(state, k, m, size, lost, true);
            });
            if (m == 1) {
              break;  // the one loss is all the parity covers
            }
          }
        }
      }
    }
    return 0;
  }

  const int registered = register_all();

}  // namespace
