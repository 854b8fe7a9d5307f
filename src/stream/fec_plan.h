// Where a frame's FEC blocks fall and how much parity each gets: equal blocks
// at the configured percentage for H.264/HEVC/AV1, and the SableWave policy
// (a protected critical part, detail shards under the encoder's budget).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sablewave::policy {

  struct fec_block_t {
    std::uint64_t shard_count = 0;  // data shards in the block
    int percentage = 0;  // 0: no parity

    bool operator==(const fec_block_t &) const = default;
  };

  using fec_plan_t = std::vector<fec_block_t>;

  // Plan for n data shards of which the first c are critical. Percentages
  // are protected so that every block with parity fits in 255 shards.
  fec_plan_t plan_fec_blocks(std::uint64_t n, std::uint64_t c, int critical_pct, std::uint64_t min_parity, int detail_pct, std::uint64_t detail_budget);

  // Appends n shards as at most `most` (>= 1) unprotected blocks.
  void split_fec_blocks(fec_plan_t &plan, std::uint64_t n, int most);

}  // namespace sablewave::policy

namespace stream {

  inline constexpr int max_fec_blocks = 4;
  // fec_info carries the data shard count in 10 bits.
  inline constexpr std::uint64_t max_block_data_shards = 1023;

  // ceil(x * pct / 100) in unsigned arithmetic; pct below 1 gives 0.
  std::uint64_t fec_parity_ceil(std::uint64_t x, int pct);

  // The blocks of one frame buffer: byte ranges and percentages.
  struct frame_blocks_t {
    int count = 0;
    std::array<std::size_t, max_fec_blocks> offset {};
    std::array<std::size_t, max_fec_blocks> length {};
    std::array<int, max_fec_blocks> percentage {};
  };

  // H.264/HEVC/AV1: equal blocks of whole shards at `fec_percentage`
  // (1..255) over a frame buffer of `buffer_size` bytes and shard size S.
  frame_blocks_t plan_equal_blocks(std::size_t buffer_size, std::size_t shard_size, int fec_percentage);

  // Wire bytes of one SableWave datagram, for budgets and pacing.
  std::uint64_t sablewave_wire_bytes(std::size_t shard_size, bool ipv6_peer, bool encrypted);

  struct sablewave_frame_t {
    std::uint64_t data_shards = 0;  // N
    std::uint64_t critical_bytes = 0;
    int critical_pct = 0;
    int detail_pct = 0;
    std::uint64_t fec_byte_budget = 0;
    std::uint64_t min_parity = 0;
    std::size_t shard_size = 0;  // S
    bool ipv6_peer = false;
    bool encrypted = false;
  };

  struct sablewave_plan_t {
    std::uint64_t critical_shards = 0;  // C
    sablewave::policy::fec_plan_t plan;
    double detail_protected_pct = 0;
  };

  // The SableWave frame's plan, with the critical shard count and the share
  // of detail shards that got parity.
  sablewave_plan_t plan_sablewave_frame(const sablewave_frame_t &frame);

  // Byte ranges of a plan over the frame buffer (at most four blocks; the
  // last one runs to the buffer's end).
  frame_blocks_t blocks_from_plan(const sablewave::policy::fec_plan_t &plan, std::size_t buffer_size, std::size_t shard_size);

}  // namespace stream
