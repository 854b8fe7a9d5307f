// A CPU model of the wavelet encoder's rate passes: per 32x32 block, the
// word counts and errors of the sixteen steps from the 8x8 block statistics,
// their rate buckets and savings, the prefix sums of the bucket counters and
// the resolve that picks each block's extra steps for a target size.
#pragma once

#include <cstdint>
#include <vector>

namespace wavelet_rate_model {

  // One 8x8 block's statistics: the count n and, per step 0..14, its error
  // estimate and bit cost.
  struct block_stat_t {
    std::uint32_t n = 0;
    float error[15] {};
    std::uint16_t bits[15] {};
  };

  // What the analysis pass is told about one band.
  struct band_t {
    std::uint32_t width, height;  // coefficients
    std::uint32_t first8, per_row8, first32, per_row32;
  };

  struct result_t {
    std::uint32_t total_words = 0;
    std::vector<std::uint32_t> counters;  // 2048, prefix sums after the reduction
    std::vector<std::uint64_t> entries;  // 2048 x p, {l, block | saving << 16} as l | word << 32
    std::vector<std::int32_t> quant;  // per 32x32 block
  };

  // Smallest power of two not below ceil(blocks / 16); 0 without blocks.
  std::uint32_t group_span(std::uint32_t blocks32);

  // Target words of a byte target.
  std::uint32_t target_words(std::uint64_t target);

  result_t run(const std::vector<band_t> &bands, const std::vector<block_stat_t> &stats, std::uint32_t blocks32, std::uint64_t target);

}  // namespace wavelet_rate_model
