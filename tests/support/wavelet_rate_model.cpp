// The CPU model of the wavelet encoder's rate analysis, reduction and
// resolve.
#include "support/wavelet_rate_model.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace wavelet_rate_model {

  std::uint32_t group_span(std::uint32_t blocks32) {
    if (blocks32 == 0) {
      return 0;
    }
    std::uint32_t v = (blocks32 + 15) / 16 - 1;
    for (int s = 1; s < 32; s *= 2) {
      v |= v >> s;
    }
    return v + 1;
  }

  std::uint32_t target_words(std::uint64_t target) { return static_cast<std::uint32_t>((target >= 8 ? target - 8 : target) / 4); }

  result_t run(const std::vector<band_t> &bands, const std::vector<block_stat_t> &stats, std::uint32_t blocks32, std::uint64_t target) {
    const std::uint32_t p = group_span(blocks32);
    const std::uint32_t log2p = p ? static_cast<std::uint32_t>(std::countr_zero(p)) : 0;
    result_t r;
    r.counters.assign(2048, 0);
    r.entries.assign(std::size_t {2048} * p, 0);
    r.quant.assign(blocks32, 0);

    for (const auto &band : bands) {
      const std::uint32_t w8 = (band.width + 7) / 8, h8 = (band.height + 7) / 8;
      for (std::uint32_t by = 0; by < (band.height + 31) / 32; ++by) {
        for (std::uint32_t bx = 0; bx < (band.width + 31) / 32; ++bx) {
          std::uint32_t size[16];
          float error[16];
          for (std::uint32_t q = 0; q < 16; ++q) {
            std::uint32_t bits = 0;
            float err = 0;
            for (std::uint32_t i = 0; i < 16; ++i) {
              const std::uint32_t x = bx * 4 + (i & 3), y = by * 4 + ((i >> 2) & 3);
              if (x >= w8 || y >= h8) {
                continue;
              }
              const auto &s = stats[band.first8 + band.per_row8 * y + x];
              const std::uint32_t e = std::min(q, s.n);
              bits += s.bits[e] + (s.bits[e] ? 24 : 0);
              err += s.error[e];
            }
            size[q] = (bits + (bits ? 64 : 0) + 31) >> 5;
            error[q] = err;
          }
          int bucket[16];
          for (int l = 0; l < 16; ++l) {
            if (l == 0 || size[l] == size[0]) {
              bucket[l] = 0;
            } else {
              const float de = std::max(error[l] - error[0], 0.0f);
              const float ds = static_cast<float>(size[0] - size[l]);
              bucket[l] = de == 0 ? 0 : static_cast<int>(std::floor(std::max(2.0f * std::log2(de / ds) + 60.5f, 0.0f)));
            }
            bucket[l] = std::min(bucket[l], 112 + l);
          }
          for (int l = 1; l < 16; ++l) {
            bucket[l] = std::max(bucket[l], bucket[l - 1] + 1);
          }
          const std::uint32_t block = band.first32 + band.per_row32 * by + bx;
          r.total_words += size[0];
          for (std::uint32_t l = 1; l < 16; ++l) {
            const std::uint32_t s = size[l - 1] - size[l];
            if (s == 0) {
              continue;
            }
            r.counters[bucket[l] * 16 + (block >> log2p)] += s;
            r.entries[block + std::size_t {static_cast<std::uint32_t>(bucket[l])} * 16 * p] = l | std::uint64_t {block | s << 16} << 32;
          }
        }
      }
    }
    for (std::size_t g = 1; g < r.counters.size(); ++g) {
      r.counters[g] += r.counters[g - 1];
    }

    const std::int64_t excess = static_cast<std::int64_t>(r.total_words) - target_words(target);
    for (std::uint32_t g = 0; g < 2048; ++g) {
      const std::int64_t prior = g ? r.counters[g - 1] : 0;
      if (r.counters[g] == prior) {
        continue;
      }
      const std::int64_t needed = excess - prior;
      if (needed <= 0) {
        continue;
      }
      std::int64_t saved = 0;
      for (std::uint32_t i = 0; i < p && saved < needed; ++i) {
        const std::uint64_t e = r.entries[std::size_t {g} * p + i];
        const std::uint32_t s = static_cast<std::uint32_t>(e >> 48);
        saved += s;
        if (s != 0) {
          const std::uint32_t block = static_cast<std::uint32_t>(e >> 32) & 0xFFFF;
          r.quant[block] = std::max(r.quant[block], static_cast<std::int32_t>(e & 0xFFFFFFFFu));
        }
      }
    }
    return r;
  }

}  // namespace wavelet_rate_model
