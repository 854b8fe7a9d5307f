// Parts shared by the codec's builds: argument checks and the erasure decode,
// parameterised by the build's region kernel.
//
// Everything here has internal linkage on purpose: each build's file is
// compiled for its own instruction set, and an inline function shared by name
// could be emitted from the widest build and then run on any processor.
#pragma once

#include <cstring>

#include "stream/fec/reed_solomon.h"

namespace fec::detail {
  namespace {

    using region_kernel_fn = void (*)(std::uint8_t *dst, const std::uint8_t *src, std::uint8_t coef, int len);

    // The checks every encode does before writing anything.
    inline bool encode_args_ok(const rs_t *rs, int shard_count, int block_size) {
      return shard_count >= rs->total_shards && block_size >= 0;
    }

    // buf[x] = c * buf[x]; decode only, so the plain table is enough.
    inline void region_scale(std::uint8_t *buf, std::uint8_t c, int len) {
      const std::uint8_t *row = gf_mul_table[c];
      for (int x = 0; x < len; ++x) {
        buf[x] = row[buf[x]];
      }
    }

    // Rebuilds the missing data shards from the first intact parity shards by
    // solving the square Cauchy sub-system in place.
    template<region_kernel_fn mul_add>
    int decode(rs_t *rs, std::uint8_t **shards, const std::uint8_t *marks, int shard_count, int block_size) {
      const int k = rs->data_shards;
      const int m = rs->parity_shards;
      if (shard_count < k + m || block_size < 0) {
        return -1;
      }

      int missing[256];
      int rows[256];
      int t = 0;
      for (int j = 0; j < k; ++j) {
        if (marks[j]) {
          missing[t++] = j;
        }
      }
      if (t == 0) {
        return 0;
      }

      int p = k;
      for (int s = 0; s < t; ++s) {
        while (p < k + m && marks[p]) {
          ++p;
        }
        if (p == k + m) {
          return -1;
        }
        std::memcpy(shards[missing[s]], shards[p], static_cast<std::size_t>(block_size));
        rows[s] = p - k;
        ++p;
      }

      const std::uint8_t *a = rs->matrix;
      std::uint8_t *sub = rs->matrix + m * k;
      for (int r = 0; r < t; ++r) {
        for (int s = 0; s < t; ++s) {
          sub[r * t + s] = a[rows[r] * k + missing[s]];
        }
      }

      // Take the known data shards out of each rebuilt buffer.
      for (int r = 0; r < t; ++r) {
        for (int j = 0; j < k; ++j) {
          if (!marks[j]) {
            mul_add(shards[missing[r]], shards[j], a[rows[r] * k + j], block_size);
          }
        }
      }

      // Gaussian elimination without row exchange: every leading minor of a
      // Cauchy matrix is itself Cauchy, so no pivot is zero. A matrix a caller
      // wrote may be singular; refuse it rather than return wrong data.
      for (int q = 0; q < t; ++q) {
        std::uint8_t *pivot_row = sub + q * t;
        const std::uint8_t inv = gf_inv_table[pivot_row[q]];
        if (inv == 0) {
          return -1;
        }
        if (inv != 1) {
          for (int s = q; s < t; ++s) {
            pivot_row[s] = gf_mul_table[inv][pivot_row[s]];
          }
          region_scale(shards[missing[q]], inv, block_size);
        }
        for (int r = q + 1; r < t; ++r) {
          std::uint8_t *row = sub + r * t;
          const std::uint8_t f = row[q];
          if (f == 0) {
            continue;
          }
          for (int s = q; s < t; ++s) {
            row[s] ^= gf_mul_table[f][pivot_row[s]];
          }
          mul_add(shards[missing[r]], shards[missing[q]], f, block_size);
        }
      }
      for (int q = t - 1; q > 0; --q) {
        for (int r = 0; r < q; ++r) {
          mul_add(shards[missing[r]], shards[missing[q]], sub[r * t + q], block_size);
        }
      }
      return 0;
    }

  }  // namespace
}  // namespace fec::detail
