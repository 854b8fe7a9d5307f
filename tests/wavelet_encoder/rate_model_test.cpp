// The CPU model of the rate passes on hand-made block statistics: targets,
// the bucket group span, and the resolve's choice of blocks and steps.
#include <gtest/gtest.h>

#include "support/wavelet_rate_model.h"

namespace {

  using wavelet_rate_model::block_stat_t;

  // A sub-block that costs 2 + 2k words... at step q: k = planes - q.
  block_stat_t planes_stat(std::uint32_t planes, float error_per_step) {
    block_stat_t s;
    s.n = std::min(planes, 14u);
    for (std::uint32_t q = 0; q < 15; ++q) {
      const std::uint32_t k = planes > q ? planes - q : 0;
      s.bits[q] = static_cast<std::uint16_t>(k ? 32 * (3 + 2 * k) - 24 : 0);
      s.error[q] = error_per_step * static_cast<float>(q * q);
    }
    return s;
  }

}  // namespace

TEST(rate_model, target_words_and_group_span) {
  EXPECT_EQ(wavelet_rate_model::target_words(4), 1u);
  EXPECT_EQ(wavelet_rate_model::target_words(8), 0u);
  EXPECT_EQ(wavelet_rate_model::target_words(1000), 248u);
  EXPECT_EQ(wavelet_rate_model::group_span(100), 8u);
  EXPECT_EQ(wavelet_rate_model::group_span(0), 0u);
  EXPECT_EQ(wavelet_rate_model::group_span(16), 1u);
  EXPECT_EQ(wavelet_rate_model::group_span(17), 2u);
}

TEST(rate_model, resolve_applies_the_cheapest_steps_until_the_target_holds) {
  // One band of 64x32 coefficients: two 32x32 blocks of 16 sub-blocks each.
  const std::vector<wavelet_rate_model::band_t> band {{64, 32, 0, 8, 0, 2}};
  std::vector<block_stat_t> stats(32);
  for (std::uint32_t i = 0; i < 32; ++i) {
    const bool left = i % 8 < 4;
    // The left block loses little error per saved word, the right much.
    stats[i] = planes_stat(4, left ? 0.001f : 10.0f);
  }
  // Each block: 2 + 16 x (3 + 8) = 178 words at step 0.
  auto r = wavelet_rate_model::run(band, stats, 2, 1u << 20);
  EXPECT_EQ(r.total_words, 356u);
  EXPECT_EQ(r.quant, (std::vector<std::int32_t> {0, 0})) << "within the target: nothing applied";
  EXPECT_EQ(r.counters.back(), 356u) << "savings down to an empty block";

  // 32 words too many: one step of the cheap block (16 x 2 words) is enough.
  r = wavelet_rate_model::run(band, stats, 2, 8 + 4 * (356 - 32));
  EXPECT_EQ(r.quant, (std::vector<std::int32_t> {1, 0}));
  // One word more: the cheap block's second step comes before any step of
  // the costly one.
  r = wavelet_rate_model::run(band, stats, 2, 8 + 4 * (356 - 33));
  EXPECT_EQ(r.quant, (std::vector<std::int32_t> {2, 0}));
  // Nothing allowed: every step of both.
  r = wavelet_rate_model::run(band, stats, 2, 0);
  EXPECT_EQ(r.quant, (std::vector<std::int32_t> {4, 4}));
}

TEST(rate_model, empty_blocks_cost_nothing_and_buckets_rise_with_the_step) {
  const std::vector<wavelet_rate_model::band_t> band {{32, 32, 0, 4, 0, 1}};
  std::vector<block_stat_t> stats(16);
  auto r = wavelet_rate_model::run(band, stats, 1, 0);
  EXPECT_EQ(r.total_words, 0u);
  EXPECT_EQ(r.counters.back(), 0u);

  for (auto &s : stats) {
    s = planes_stat(14, 0);  // no error at all: every step in bucket l
  }
  r = wavelet_rate_model::run(band, stats, 1, 0);
  for (std::uint32_t l = 1; l < 15; ++l) {
    const std::uint64_t e = r.entries[l * 16];
    EXPECT_EQ(e & 0xFFFFFFFF, l) << "step " << l << " sits in bucket " << l;
    EXPECT_EQ(e >> 48, l < 14 ? 32u : 82u) << "2 words in each of 16 sub-blocks; the last step empties the block";
  }
  EXPECT_EQ(r.quant[0], 14);
}
