// FEC block planning: the equal split of ordinary frames and the SableWave
// policy, by the documented cases and by invariants over many shapes.
#include "stream/fec_plan.h"

#include <gtest/gtest.h>

#include <random>

using sablewave::policy::fec_block_t;
using sablewave::policy::fec_plan_t;

namespace {

  struct sablewave_case_t {
    const char *name;
    std::uint64_t n;
    std::uint64_t c;
    int cp;
    std::uint64_t mn;
    int dp;
    std::uint64_t budget;
    fec_plan_t expected;
  };

  std::string describe(const fec_plan_t &plan) {
    std::string out;
    for (const auto &b : plan) {
      out += "{" + std::to_string(b.shard_count) + " at " + std::to_string(b.percentage) + "} ";
    }
    return out;
  }

  std::uint64_t parity(std::uint64_t x, int pct, std::uint64_t mn) {
    return std::max(stream::fec_parity_ceil(x, pct), mn);
  }

}  // namespace

TEST(sablewave_plan, documented_cases) {
  const sablewave_case_t cases[] = {
    {"budget limits the detail percentage", 100, 20, 50, 2, 20, 10, {{20, 50}, {80, 12}}},
    {"ample budget", 100, 20, 50, 2, 20, 100, {{20, 50}, {80, 20}}},
    {"no detail percentage", 100, 20, 50, 2, 0, 100, {{20, 50}, {80, 0}}},
    {"detail split in two", 300, 20, 50, 2, 20, 1000, {{20, 50}, {140, 20}, {140, 20}}},
    {"critical block grows, rest unprotected", 1000, 100, 40, 2, 10, 5, {{112, 40}, {296, 0}, {296, 0}, {296, 0}}},
    {"no critical part", 2000, 0, 50, 2, 20, 100, {{500, 0}, {500, 0}, {500, 0}, {500, 0}}},
    {"critical covers the frame", 50, 80, 50, 2, 20, 100, {{50, 50}}},
    {"empty frame", 0, 0, 50, 2, 20, 100, {}},
    {"critical block too large to protect", 300, 250, 50, 2, 20, 100, {{150, 0}, {150, 0}}},
    {"critical percentage 0", 10, 5, 0, 2, 20, 100, {{10, 0}}},
    {"detail percentage above 50 is lowered", 100, 20, 50, 2, 90, 1000, {{20, 50}, {80, 50}}},
  };
  for (const auto &tc : cases) {
    const auto plan = sablewave::policy::plan_fec_blocks(tc.n, tc.c, tc.cp, tc.mn, tc.dp, tc.budget);
    EXPECT_EQ(plan, tc.expected) << tc.name << ": got " << describe(plan);
  }
}

TEST(sablewave_plan, every_plan_covers_the_frame_and_fits_the_codec) {
  std::mt19937_64 rng {7};
  for (int round = 0; round < 20000; ++round) {
    const std::uint64_t n = rng() % 3000;
    const std::uint64_t c = rng() % (n + 10);
    const int cp = static_cast<int>(rng() % 120) - 10;
    const std::uint64_t mn = rng() % 6;
    const int dp = static_cast<int>(rng() % 80) - 10;
    const std::uint64_t budget = rng() % 400;
    const auto plan = sablewave::policy::plan_fec_blocks(n, c, cp, mn, dp, budget);
    const std::string where = "n=" + std::to_string(n) + " c=" + std::to_string(c) + " cp=" + std::to_string(cp) + " mn=" + std::to_string(mn) +
                              " dp=" + std::to_string(dp) + " B=" + std::to_string(budget) + ": " + describe(plan);
    std::uint64_t total = 0;
    for (const auto &b : plan) {
      total += b.shard_count;
      if (b.percentage > 0) {
        ASSERT_LE(b.shard_count + parity(b.shard_count, b.percentage, mn), 255u) << where;
      }
    }
    ASSERT_EQ(total, n) << where;
    ASSERT_LE(plan.size(), 4u) << where;
  }
}

TEST(sablewave_plan, split_appends_at_most_the_allowed_blocks) {
  struct split_case_t {
    std::uint64_t n;
    int most;
    fec_plan_t expected;
  };

  const split_case_t cases[] = {
    {0, 3, {{0, 0}}},
    {255, 3, {{255, 0}}},
    {256, 3, {{128, 0}, {128, 0}}},
    {888, 3, {{296, 0}, {296, 0}, {296, 0}}},
    {511, 3, {{171, 0}, {171, 0}, {169, 0}}},
    {100, 0, {{100, 0}}},  // a bound below 1 still yields one block
  };
  for (const auto &tc : cases) {
    fec_plan_t plan;
    sablewave::policy::split_fec_blocks(plan, tc.n, tc.most);
    EXPECT_EQ(plan, tc.expected) << tc.n << " in at most " << tc.most << ": got " << describe(plan);
  }
}

TEST(equal_blocks, documented_cases) {
  // 20 % at S = 1040: 212 shards per block.
  auto one = stream::plan_equal_blocks(100000, 1040, 20);
  EXPECT_EQ(one.count, 1);
  EXPECT_EQ(one.length[0], 100000u);
  EXPECT_EQ(one.percentage[0], 20);

  // More than four blocks' worth: four blocks without parity.
  const std::size_t huge = 1040 * 212 * 4 + 1;
  auto four = stream::plan_equal_blocks(huge, 1040, 20);
  EXPECT_EQ(four.count, 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(four.percentage[static_cast<std::size_t>(i)], 0);
  }
}

TEST(equal_blocks, blocks_are_whole_shards_and_cover_the_buffer) {
  std::mt19937_64 rng {11};
  for (int round = 0; round < 20000; ++round) {
    const std::size_t s = 33 + rng() % 1500;
    const std::size_t size = 1 + rng() % (s * 900);
    const int pct = 1 + static_cast<int>(rng() % 255);
    const auto blocks = stream::plan_equal_blocks(size, s, pct);
    const std::string where = "size=" + std::to_string(size) + " S=" + std::to_string(s) + " pct=" + std::to_string(pct);
    ASSERT_GE(blocks.count, 1) << where;
    ASSERT_LE(blocks.count, 4) << where;
    std::size_t next = 0;
    for (int i = 0; i < blocks.count; ++i) {
      const auto b = static_cast<std::size_t>(i);
      ASSERT_EQ(blocks.offset[b], next) << where;
      if (i + 1 < blocks.count) {
        ASSERT_EQ(blocks.length[b] % s, 0u) << where;
      }
      const std::uint64_t k = (blocks.length[b] + s - 1) / s;
      if (blocks.percentage[b] > 0) {
        ASSERT_LE(k + stream::fec_parity_ceil(k, blocks.percentage[b]), 255u) << where;
      }
      next += blocks.length[b];
    }
    ASSERT_EQ(next, size) << where;
  }
}

TEST(sablewave_frame, budget_comes_from_wire_bytes_and_statistic_counts_detail) {
  stream::sablewave_frame_t f;
  f.data_shards = 100;
  f.critical_bytes = 20 * 1008 - 8;  // exactly 20 shards at S = 1040
  f.critical_pct = 50;
  f.detail_pct = 20;
  f.min_parity = 2;
  f.shard_size = 1040;
  // Critical parity 10 is used already; 10 more packets of budget.
  const std::uint64_t wire = stream::sablewave_wire_bytes(1040, false, false);
  EXPECT_EQ(wire, 1040u + 38 + 8 + 20);
  f.fec_byte_budget = wire * (100 + 10 + 10);
  const auto plan = stream::plan_sablewave_frame(f);
  EXPECT_EQ(plan.critical_shards, 20u);
  EXPECT_EQ(plan.plan, (fec_plan_t {{20, 50}, {80, 12}})) << describe(plan.plan);
  EXPECT_DOUBLE_EQ(plan.detail_protected_pct, 100.0);

  // Encrypted IPv6 datagrams cost more, so the same budget buys less.
  EXPECT_EQ(stream::sablewave_wire_bytes(1040, true, true), 1040u + 38 + 8 + 40 + 32);

  f.detail_pct = 0;
  const auto bare = stream::plan_sablewave_frame(f);
  EXPECT_DOUBLE_EQ(bare.detail_protected_pct, 0.0);
}
