// FEC block planning for video frames.
#include "stream/fec_plan.h"

#include <algorithm>

#include "foundation/logging.h"

namespace sablewave::policy {

  namespace {
    constexpr std::uint64_t max_shards = 255;

    std::uint64_t parity(std::uint64_t x, int pct, std::uint64_t min_parity) {
      return std::max(stream::fec_parity_ceil(x, pct), min_parity);
    }

    // Largest block of at most 255 shards with its parity at pct; 0 when
    // even one shard does not fit.
    std::uint64_t largest_block(int pct, std::uint64_t min_parity) {
      for (std::uint64_t d = max_shards; d >= 1; --d) {
        if (d + parity(d, pct, min_parity) <= max_shards) {
          return d;
        }
      }
      return 0;
    }
  }  // namespace

  void split_fec_blocks(fec_plan_t &plan, std::uint64_t n, int most) {
    const std::uint64_t limit = static_cast<std::uint64_t>(std::max(most, 1));
    const std::uint64_t count = n == 0 ? 1 : std::min((n + max_shards - 1) / max_shards, limit);
    const std::uint64_t size = (n + count - 1) / count;
    for (std::uint64_t i = 0; i + 1 < count; ++i) {
      plan.push_back({size, 0});
    }
    plan.push_back({n - size * (count - 1), 0});
  }

  fec_plan_t plan_fec_blocks(std::uint64_t n, std::uint64_t c, int cp, std::uint64_t mn, int dp, std::uint64_t budget) {
    fec_plan_t plan;
    if (n == 0) {
      return plan;
    }

    const std::uint64_t c1 = std::min(n, c);
    const std::uint64_t p1 = cp >= 1 ? parity(c1, cp, mn) : 0;
    if (c1 == 0 || cp < 1 || c1 + p1 > max_shards) {
      // Nothing can be protected: plain blocks, more than 255 shards each
      // only when four such blocks would not hold the frame.
      const std::uint64_t count = n <= 4 * max_shards ? (n + max_shards - 1) / max_shards : 4;
      const std::uint64_t size = (n + count - 1) / count;
      for (std::uint64_t i = 0; i + 1 < count; ++i) {
        plan.push_back({size, 0});
      }
      plan.push_back({n - size * (count - 1), 0});
      return plan;
    }

    plan.push_back({c1, cp});
    dp = std::min(dp, 50);
    if (dp <= 0 || budget == 0) {
      if (c < n) {
        split_fec_blocks(plan, n - c1, 3);
      }
      return plan;
    }
    if (c >= n) {
      return plan;
    }

    const std::uint64_t r = n - c1;
    const std::uint64_t allowed = std::min(stream::fec_parity_ceil(r, dp), budget);

    for (int pct = dp; pct >= 1; --pct) {
      const std::uint64_t d = largest_block(pct, mn);
      if (d == 0) {
        continue;
      }
      const std::uint64_t nb = (r + d - 1) / d;
      if (nb > 3) {
        continue;
      }
      const std::uint64_t q = r / nb;
      const std::uint64_t rem = r % nb;
      const std::uint64_t sizes[3] = {q + (rem >= 1), q + (rem == 2), q};
      std::uint64_t needed = 0;
      for (std::uint64_t i = 0; i < nb; ++i) {
        needed += parity(sizes[i], pct, mn);
      }
      if (needed <= allowed) {
        for (std::uint64_t i = 0; i < nb; ++i) {
          plan.push_back({sizes[i], pct});
        }
        return plan;
      }
    }

    // No percentage fits three detail blocks: spend the budget on a larger
    // critical block first, then on detail blocks while it lasts.
    const std::uint64_t dmax = std::min(n, largest_block(cp, mn));
    std::uint64_t g = c1;
    while (g < dmax && parity(g + 1, cp, mn) - p1 <= allowed) {
      ++g;
    }
    plan.front() = {g, cp};
    std::uint64_t left = allowed - (parity(g, cp, mn) - p1);
    std::uint64_t remaining = n - g;
    const std::uint64_t dd = largest_block(dp, mn);

    while (remaining > 0) {
      const int blocks = static_cast<int>(plan.size());
      if (blocks > 3 || dd == 0) {
        split_fec_blocks(plan, remaining, 4 - blocks);
        return plan;
      }
      std::uint64_t x = std::min(dd, remaining);
      while (x >= 1 && parity(x, dp, mn) > left) {
        --x;
      }
      if (x == 0) {
        split_fec_blocks(plan, remaining, 4 - blocks);
        return plan;
      }
      const std::uint64_t rest = remaining - x;
      if (static_cast<std::uint64_t>(3 - blocks) * stream::max_block_data_shards < rest) {
        split_fec_blocks(plan, remaining, 4 - blocks);
        return plan;
      }
      plan.push_back({x, dp});
      left -= parity(x, dp, mn);
      remaining = rest;
    }
    return plan;
  }

}  // namespace sablewave::policy

namespace stream {

  std::uint64_t fec_parity_ceil(std::uint64_t x, int pct) {
    if (pct < 1) {
      return 0;
    }
    return (x * static_cast<std::uint64_t>(pct) + 99) / 100;
  }

  frame_blocks_t plan_equal_blocks(std::size_t buffer_size, std::size_t shard_size, int fec_percentage) {
    frame_blocks_t out;
    int pct = std::clamp(fec_percentage, 1, 255);
    const std::size_t capacity = shard_size * static_cast<std::size_t>(25500 / (pct + 100));
    std::size_t count = std::max<std::size_t>(1, (buffer_size + capacity - 1) / capacity);
    if (count > max_fec_blocks) {
      QM_LOG(warning) << "Skipping FEC for abnormally large encoded frame (needed " << count << " FEC blocks)";
      count = max_fec_blocks;
      pct = 0;
    }
    const std::size_t block = ((buffer_size / count) + shard_size - 1) / shard_size * shard_size;
    if (block / shard_size > max_block_data_shards) {
      QM_LOG(error) << "Encoder produced a frame too large to send! Is the encoder broken? (needed " << block / shard_size << " packets)";
    }
    out.count = static_cast<int>(count);
    for (std::size_t i = 0; i < count; ++i) {
      // Clamped so that a tiny frame over many blocks never yields a range
      // past the buffer.
      const std::size_t begin = std::min(buffer_size, i * block);
      const std::size_t end = i + 1 == count ? buffer_size : std::min(buffer_size, begin + block);
      out.offset[i] = begin;
      out.length[i] = end - begin;
      out.percentage[i] = pct;
    }
    return out;
  }

  std::uint64_t sablewave_wire_bytes(std::size_t shard_size, bool ipv6_peer, bool encrypted) {
    return shard_size + 38 + 8 + (ipv6_peer ? 40 : 20) + (encrypted ? 32 : 0);
  }

  sablewave_plan_t plan_sablewave_frame(const sablewave_frame_t &f) {
    sablewave_plan_t out;
    const std::uint64_t n = f.data_shards;
    const std::uint64_t payload = f.shard_size - 32;
    if (f.critical_bytes != 0) {
      out.critical_shards = std::min(n, (f.critical_bytes + 8 + payload - 1) / payload);
    }
    const std::uint64_t c = out.critical_shards;
    out.plan = sablewave::policy::plan_fec_blocks(n, c, f.critical_pct, f.min_parity, 0, 0);

    if (f.detail_pct > 0 && c != 0) {
      std::uint64_t used = n;
      for (const auto &block : out.plan) {
        if (block.percentage > 0) {
          used += std::max(fec_parity_ceil(block.shard_count, block.percentage), f.min_parity);
        }
      }
      const std::uint64_t packet_budget = f.fec_byte_budget / sablewave_wire_bytes(f.shard_size, f.ipv6_peer, f.encrypted);
      if (used < packet_budget) {
        out.plan = sablewave::policy::plan_fec_blocks(n, c, f.critical_pct, f.min_parity, f.detail_pct, packet_budget - used);
      }
    }

    std::uint64_t protected_shards = 0;
    for (const auto &block : out.plan) {
      if (block.percentage > 0) {
        protected_shards += block.shard_count;
      }
      if (block.shard_count > max_block_data_shards) {
        QM_LOG(error) << "SableWave frame too large to send (" << n << " packets)";
      }
    }
    if (c < n && protected_shards >= c) {
      out.detail_protected_pct = static_cast<double>(protected_shards - c) * 100.0 / static_cast<double>(n - c);
    }
    return out;
  }

  frame_blocks_t blocks_from_plan(const sablewave::policy::fec_plan_t &plan, std::size_t buffer_size, std::size_t shard_size) {
    frame_blocks_t out;
    const std::size_t count = std::min<std::size_t>(plan.size(), max_fec_blocks);
    std::size_t begin = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t end = i + 1 == count ? buffer_size : std::min(buffer_size, begin + plan[i].shard_count * shard_size);
      out.offset[i] = begin;
      out.length[i] = end - begin;
      out.percentage[i] = plan[i].percentage;
      begin = end;
    }
    out.count = static_cast<int>(count);
    if (count == 0) {
      out.count = 1;
      out.length[0] = buffer_size;
    }
    return out;
  }

}  // namespace stream
