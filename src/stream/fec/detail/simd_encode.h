// The vector builds' encode loop, parameterised by a vector traits type V.
//
// Encode gives the same bytes as clearing each parity shard and adding
// coefficient * data shard column by column, but it keeps a block of
// R parity rows by C vectors in registers and walks the data once per group
// of rows (or, in builds that ask, runs every group on one slice before the
// next): each data vector is loaded and split into nibbles once per group,
// each coefficient's table rows are loaded once per C vectors (loads whose
// address depends on a loaded coefficient are the costly part), and each
// parity vector is stored once.
//
// V provides: vec, mask_t, width, max_rows, chunks(R), masked_tail, zero(),
// load(p), store(p, v), add(a, b), split(v, lo, hi), table(coef, lo_table, hi_table),
// mul_acc(acc, lo_table, hi_table, lo, hi); with masked_tail also
// tail_mask(n), load_tail(p, mask) and store_tail(p, v, mask). A build may
// also set paired_rows (encode_pairs below) and shared_nibbles
// (dot_rows_by_slice).
//
// Internal linkage, as in codec.h: every instantiation belongs to one build.
#pragma once

#include <cstddef>
#include <type_traits>

#include "stream/fec/detail/codec.h"

namespace fec::detail {
  namespace {

    // One slice of R rows by C vectors at byte offset pos. coef holds the
    // group's coefficients transposed to [column][row].
    // How a slice gets each data vector's nibbles: split from the data, split
    // and kept in a scratch row for the slice's later row groups, or read
    // back from that row.
    enum class nibbles_e { split, split_keep, reuse };

    template<class V, int R, int C, bool tail, nibbles_e N = nibbles_e::split>
    [[gnu::always_inline]] inline void encode_slice(const std::uint8_t *coef, int k, std::uint8_t *const *data, std::uint8_t *const *parity, std::size_t pos, typename V::mask_t mask, typename V::vec *kept = nullptr) {
      using vec = typename V::vec;
      vec acc[R][C];
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) {
#pragma GCC unroll 16
        for (int c = 0; c < C; ++c) {
          acc[r][c] = V::zero();
        }
      }
      for (int j = 0; j < k; ++j, coef += R) {
        const std::uint8_t *src = data[j] + pos;
        if constexpr (R == 1 && N == nibbles_e::split) {
          // A lone row can branch on its coefficient: 0 adds nothing and 1
          // is a plain XOR. (With more rows the column's coefficients differ.)
          if (coef[0] <= 1) {
            if (coef[0] == 1) {
#pragma GCC unroll 16
              for (int c = 0; c < C; ++c) {
                if constexpr (tail) {
                  acc[0][c] = V::add(acc[0][c], V::load_tail(src, mask));
                }
                else {
                  acc[0][c] = V::add(acc[0][c], V::load(src + c * V::width));
                }
              }
            }
            continue;
          }
        }
        vec lo[C], hi[C];
#pragma GCC unroll 16
        for (int c = 0; c < C; ++c) {
          if constexpr (N == nibbles_e::reuse) {
            lo[c] = kept[(j * C + c) * 2];
            hi[c] = kept[(j * C + c) * 2 + 1];
          }
          else if constexpr (tail) {
            V::split(V::load_tail(src, mask), lo[c], hi[c]);
          }
          else {
            V::split(V::load(src + c * V::width), lo[c], hi[c]);
          }
          if constexpr (N == nibbles_e::split_keep) {
            kept[(j * C + c) * 2] = lo[c];
            kept[(j * C + c) * 2 + 1] = hi[c];
          }
        }
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
          vec tlo, thi;
          V::table(coef[r], tlo, thi);
#pragma GCC unroll 16
          for (int c = 0; c < C; ++c) {
            acc[r][c] = V::mul_acc(acc[r][c], tlo, thi, lo[c], hi[c]);
          }
        }
      }
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) {
#pragma GCC unroll 16
        for (int c = 0; c < C; ++c) {
          if constexpr (tail) {
            V::store_tail(parity[r] + pos, acc[r][c], mask);
          }
          else {
            V::store(parity[r] + pos + c * V::width, acc[r][c]);
          }
        }
      }
    }

    // Parity rows shorter than one vector: byte by byte from the product table.
    inline void encode_rows_bytes(const std::uint8_t *coef, int rows, int k, std::uint8_t *const *data, std::uint8_t *const *parity, std::size_t len) {
      for (int r = 0; r < rows; ++r) {
        for (std::size_t x = 0; x < len; ++x) {
          std::uint8_t acc = 0;
          for (int j = 0; j < k; ++j) {
            acc ^= gf_mul_table[coef[j * rows + r]][data[j][x]];
          }
          parity[r][x] = acc;
        }
      }
    }

    // encode_slice with a vector count known only at run time (1..C).
    template<class V, int R, int C>
    inline void encode_slice_n(int count, const std::uint8_t *coef, int k, std::uint8_t *const *data, std::uint8_t *const *parity, std::size_t pos) {
      if constexpr (C > 1) {
        if (count < C) {
          encode_slice_n<V, R, C - 1>(count, coef, k, data, parity, pos);
          return;
        }
      }
      encode_slice<V, R, C, false>(coef, k, data, parity, pos, {});
    }

    template<class V, int R>
    void encode_rows(const std::uint8_t *matrix, int k, std::uint8_t *const *data, std::uint8_t *const *parity, std::size_t len) {
      constexpr int C = V::chunks(R);
      constexpr std::size_t w = V::width;
      constexpr std::size_t step = w * C;

      std::uint8_t coef[255 * R];
      for (int r = 0; r < R; ++r) {
        const std::uint8_t *row = matrix + r * k;
        for (int j = 0; j < k; ++j) {
          coef[j * R + r] = row[j];
        }
      }

      std::size_t pos = 0;
      for (; pos + step <= len; pos += step) {
        encode_slice<V, R, C, false>(coef, k, data, parity, pos, {});
      }
      if (pos == len) {
        return;
      }
      // Recomputing bytes already written gives the same values, so the
      // rest goes in one narrower slice that ends at the end of the block and
      // may overlap the slice before it.
      if (pos > 0) {
        const auto count = static_cast<int>((len - pos + w - 1) / w);
        encode_slice_n<V, R, C>(count, coef, k, data, parity, len - count * w);
        return;
      }
      // A block shorter than one slice.
      const auto full = static_cast<int>(len / w);
      if (full > 0) {
        encode_slice_n<V, R, C>(full, coef, k, data, parity, 0);
        if (len % w != 0) {
          encode_slice<V, R, 1, false>(coef, k, data, parity, len - w, {});
        }
      }
      else if constexpr (V::masked_tail) {
        encode_slice<V, R, 1, true>(coef, k, data, parity, 0, V::tail_mask(len));
      }
      else {
        encode_rows_bytes(coef, R, k, data, parity, len);
      }
    }

    // Calls f(std::integral_constant<int, R>) with R = rows, 1 <= rows <= Max.
    template<int Max, class F>
    [[gnu::always_inline]] inline void with_rows(int rows, F &&f) {
      if constexpr (Max > 1) {
        if (rows < Max) {
          with_rows<Max - 1>(rows, f);
          return;
        }
      }
      f(std::integral_constant<int, Max> {});
    }

    // dst[r] = sum over j of matrix[r * k + j] * src[j], for `rows` rows.
    // Splits the rows into the fewest groups of at most V::max_rows, of
    // nearly equal size, so no pass runs with a handful of rows.
    template<class V>
    void dot_rows(const std::uint8_t *matrix, int rows, int k, std::uint8_t *const *src, std::uint8_t *const *dst, std::size_t len) {
      const int groups = (rows + V::max_rows - 1) / V::max_rows;
      int done = 0;
      for (int g = 0; g < groups; ++g) {
        const int left = groups - g;
        const int n = (rows - done + left - 1) / left;
        with_rows<V::max_rows>(n, [&](auto r) {
          encode_rows<V, r>(matrix + done * k, k, src, dst + done, len);
        });
        done += n;
      }
    }

    // `rows` rows in the fewest groups of at most `max_rows`, of nearly equal
    // size: each group's first row, size and coefficients transposed to
    // [column][row], the groups' coefficients back to back. N holds rows * k.
    template<std::size_t N>
    struct row_groups_t {
      int groups = 0;
      int size[127];
      int first[127];
      std::uint8_t coef[N];

      row_groups_t(const std::uint8_t *matrix, int rows, int k, int max_rows) {
        groups = (rows + max_rows - 1) / max_rows;
        int done = 0;
        for (int g = 0; g < groups; ++g) {
          const int left = groups - g;
          size[g] = (rows - done + left - 1) / left;
          first[g] = done;
          std::uint8_t *out = coef + done * k;
          for (int r = 0; r < size[g]; ++r) {
            for (int j = 0; j < k; ++j) {
              out[j * size[g] + r] = matrix[(done + r) * k + j];
            }
          }
          done += size[g];
        }
      }
    };

    // m * k <= 127 * 128 (k + m <= 255).
    constexpr std::size_t most_coefficients = 16384;

    // dot_rows slice by slice where the rows take several groups: every group
    // of a slice runs while the slice's data is in the first-level cache, and
    // each data vector is split into nibbles once for all the groups instead
    // of once per group. False, having written nothing, for the shapes it
    // does not take (one group, groups of fewer than 3 rows, a block shorter
    // than one slice).
    template<class V>
    bool dot_rows_by_slice(const std::uint8_t *matrix, int rows, int k, std::uint8_t *const *src, std::uint8_t *const *dst, std::size_t len) {
      constexpr int C = V::chunks(3);
      static_assert(V::chunks(4) == C && V::chunks(V::max_rows) == C, "every group of 3 or more rows takes the same vectors per slice");
      constexpr std::size_t w = V::width;
      constexpr std::size_t step = w * C;
      const int groups = (rows + V::max_rows - 1) / V::max_rows;
      if (groups < 2 || rows / groups < 3 || len < step) {
        return false;
      }
      const row_groups_t<most_coefficients> plan {matrix, rows, k, V::max_rows};
      typename V::vec kept[255 * C * 2];
      std::size_t pos = 0;
      for (; pos + step <= len; pos += step) {
        for (int g = 0; g < plan.groups; ++g) {
          const std::uint8_t *coef = plan.coef + plan.first[g] * k;
          std::uint8_t *const *out = dst + plan.first[g];
          with_rows<V::max_rows>(plan.size[g], [&](auto r) {
            if (g == 0) {
              encode_slice<V, r, C, false, nibbles_e::split_keep>(coef, k, src, out, pos, {}, kept);
            }
            else {
              encode_slice<V, r, C, false, nibbles_e::reuse>(coef, k, src, out, pos, {}, kept);
            }
          });
        }
      }
      if (pos < len) {
        // Recomputing bytes already written gives the same values: the rest
        // goes in narrower slices that end at the end of the block.
        const auto count = static_cast<int>((len - pos + w - 1) / w);
        for (int g = 0; g < plan.groups; ++g) {
          with_rows<V::max_rows>(plan.size[g], [&](auto r) {
            encode_slice_n<V, r, C>(count, plan.coef + plan.first[g] * k, k, src, dst + plan.first[g], len - count * w);
          });
        }
      }
      return true;
    }

    // The shards of one pass of encode_pairs. Source j is src[j], plus
    // src2[j] for j >= singles (a pair's sum, added as it is loaded). Without
    // Add2 row r is stored in dst[r]; with Add2 it is added to dst[r] and
    // dst2[r].
    struct pair_pass_t {
      std::uint8_t *const *src;
      std::uint8_t *const *src2;
      int singles;
      std::uint8_t *const *dst;
      std::uint8_t *const *dst2;
    };

    // encode_slice for such a pass, on whole vectors.
    template<class V, int R, int C, bool Add2>
    [[gnu::always_inline]] inline void pair_slice(const std::uint8_t *coef, int k, const pair_pass_t &pass, std::size_t pos) {
      using vec = typename V::vec;
      vec acc[R][C];
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) {
#pragma GCC unroll 16
        for (int c = 0; c < C; ++c) {
          acc[r][c] = V::zero();
        }
      }
      for (int j = 0; j < k; ++j, coef += R) {
        const std::uint8_t *src = pass.src[j] + pos;
        const std::uint8_t *src2 = j < pass.singles ? nullptr : pass.src2[j] + pos;
        vec lo[C], hi[C];
#pragma GCC unroll 16
        for (int c = 0; c < C; ++c) {
          vec in = V::load(src + c * V::width);
          if (src2) {
            in = V::add(in, V::load(src2 + c * V::width));
          }
          V::split(in, lo[c], hi[c]);
        }
#pragma GCC unroll 16
        for (int r = 0; r < R; ++r) {
          vec tlo, thi;
          V::table(coef[r], tlo, thi);
#pragma GCC unroll 16
          for (int c = 0; c < C; ++c) {
            acc[r][c] = V::mul_acc(acc[r][c], tlo, thi, lo[c], hi[c]);
          }
        }
      }
#pragma GCC unroll 16
      for (int r = 0; r < R; ++r) {
#pragma GCC unroll 16
        for (int c = 0; c < C; ++c) {
          const std::size_t at = pos + c * V::width;
          if constexpr (Add2) {
            V::store(pass.dst[r] + at, V::add(V::load(pass.dst[r] + at), acc[r][c]));
            V::store(pass.dst2[r] + at, V::add(V::load(pass.dst2[r] + at), acc[r][c]));
          }
          else {
            V::store(pass.dst[r] + at, acc[r][c]);
          }
        }
      }
    }

    // Whether encode takes the paired path for this shape: the extra loads
    // and the second pass pay from about 10 parity and 50 data shards on
    // (fec_bench); below that the row by row path is as fast or faster.
    constexpr bool pairs_pay(int k, int m, std::size_t len) {
      return k >= 50 && m >= 10 && len >= 256;
    }

    // Parity rows 2a and 2a + 1 whose coefficients on a pair of data columns
    // (p, q = p + 1) have the form [x y; y x] share work:
    //   x d_p + y d_q = x (d_p + d_q) + (x + y) d_q
    //   y d_p + x d_q = y (d_p + d_q) + (x + y) d_q
    // so the product (x + y) d_q serves both rows and the pair costs three
    // products instead of four. The Cauchy rows 1/(i + y_j), y_j = m + j,
    // have this form on every pair with y_p even, as i + y_j is the same for
    // (2a, p) and (2a + 1, q). The coefficients are checked, not assumed (a
    // caller may have written its own); without the form this returns false
    // having written nothing. Field sums are exact, so the parity is the
    // same bytes as row by row. len must hold one slice of V::chunks(3)
    // vectors; the 256 bytes pairs_pay asks for do.
    template<class V>
    bool encode_pairs(const std::uint8_t *matrix, int m, int k, std::uint8_t *const *shards, std::size_t len) {
      const int row_pairs = m / 2;
      // The first column of the first pair: 0 or 1, whichever the rows follow.
      int first = -1;
      for (int f = 0; f <= 1 && first < 0; ++f) {
        bool form = row_pairs > 0 && (k - f) / 2 > 0;
        for (int a = 0; a < row_pairs && form; ++a) {
          const std::uint8_t *even = matrix + 2 * a * k;
          const std::uint8_t *odd = even + k;
          for (int p = f; p + 1 < k; p += 2) {
            if (even[p] != odd[p + 1] || even[p + 1] != odd[p]) {
              form = false;
              break;
            }
          }
        }
        if (form) {
          first = f;
        }
      }
      if (first < 0) {
        return false;
      }
      const int pairs = (k - first) / 2;
      // Columns outside the pairs: column 0 before them, the last after them.
      int lone[2];
      int singles = 0;
      if (first == 1) {
        lone[singles++] = 0;
      }
      if ((k - first) % 2 != 0) {
        lone[singles++] = k - 1;
      }
      const int cols = singles + pairs;
      const int rows = 2 * row_pairs;

      // Each row of a pair over the lone columns and the pair sums.
      std::uint8_t *src[255];
      std::uint8_t *src2[255];
      // rows * cols <= m * k <= 127 * 128 (k + m <= 255).
      std::uint8_t own[16384];
      for (int s = 0; s < singles; ++s) {
        src[s] = shards[lone[s]];
        src2[s] = nullptr;
      }
      for (int b = 0; b < pairs; ++b) {
        src[singles + b] = shards[first + 2 * b];
        src2[singles + b] = shards[first + 2 * b + 1];
      }
      for (int i = 0; i < rows; ++i) {
        const std::uint8_t *row = matrix + i * k;
        std::uint8_t *out = own + i * cols;
        for (int s = 0; s < singles; ++s) {
          out[s] = row[lone[s]];
        }
        for (int b = 0; b < pairs; ++b) {
          out[singles + b] = row[first + 2 * b];
        }
      }

      // The shared part (x + y) d_q, added to both rows of each pair.
      std::uint8_t *second[127];
      std::uint8_t *even_rows[127];
      std::uint8_t *odd_rows[127];
      // row_pairs * pairs <= (m / 2) * (k / 2) <= 63 * 64.
      std::uint8_t shared[4096];
      for (int b = 0; b < pairs; ++b) {
        second[b] = shards[first + 2 * b + 1];
      }
      for (int a = 0; a < row_pairs; ++a) {
        even_rows[a] = shards[k + 2 * a];
        odd_rows[a] = shards[k + 2 * a + 1];
        const std::uint8_t *row = matrix + 2 * a * k;
        for (int b = 0; b < pairs; ++b) {
          shared[a * pairs + b] = row[first + 2 * b] ^ row[first + 2 * b + 1];
        }
      }
      // Both passes slice by slice, so each slice's data is read while it is
      // in the first-level cache. A pass-1 slice stores its rows and the
      // pass-2 slice adds to them; the last slice may overlap the one before,
      // where pass 1 puts back its own values first, so pass 2 adds to all
      // of it.
      const row_groups_t<sizeof own> plan1 {own, rows, cols, V::max_rows};
      const row_groups_t<sizeof shared> plan2 {shared, row_pairs, pairs, V::max_rows};
      constexpr int C = V::chunks(3);
      constexpr std::size_t step = V::width * C;
      const auto slice = [&](std::size_t pos) {
        for (int g = 0; g < plan1.groups; ++g) {
          const pair_pass_t pass {src, src2, singles, shards + k + plan1.first[g], nullptr};
          with_rows<V::max_rows>(plan1.size[g], [&](auto r) {
            pair_slice<V, r, C, false>(plan1.coef + plan1.first[g] * cols, cols, pass, pos);
          });
        }
        for (int g = 0; g < plan2.groups; ++g) {
          const pair_pass_t pass {second, nullptr, pairs, even_rows + plan2.first[g], odd_rows + plan2.first[g]};
          with_rows<V::max_rows>(plan2.size[g], [&](auto r) {
            pair_slice<V, r, C, true>(plan2.coef + plan2.first[g] * pairs, pairs, pass, pos);
          });
        }
      };
      std::size_t pos = 0;
      for (; pos + step <= len; pos += step) {
        slice(pos);
      }
      if (pos < len) {
        slice(len - step);
      }

      if (m % 2 != 0) {
        dot_rows<V>(matrix + (m - 1) * k, 1, k, shards, shards + k + m - 1, len);
      }
      return true;
    }

    template<class V>
    constexpr bool has_paired_rows() {
      if constexpr (requires { V::paired_rows; }) {
        return V::paired_rows;
      }
      else {
        return false;
      }
    }

    template<class V>
    constexpr bool has_shared_nibbles() {
      if constexpr (requires { V::shared_nibbles; }) {
        return V::shared_nibbles;
      }
      else {
        return false;
      }
    }

    template<class V>
    int encode(rs_t *rs, std::uint8_t **shards, int shard_count, int block_size) {
      if (!encode_args_ok(rs, shard_count, block_size)) {
        return -1;
      }
      if (block_size == 0) {
        return 0;
      }
      const int k = rs->data_shards;
      const int m = rs->parity_shards;
      const auto len = static_cast<std::size_t>(block_size);
      if constexpr (has_paired_rows<V>()) {
        if (pairs_pay(k, m, len) && encode_pairs<V>(rs->matrix, m, k, shards, len)) {
          return 0;
        }
      }
      if constexpr (has_shared_nibbles<V>()) {
        if (dot_rows_by_slice<V>(rs->matrix, m, k, shards, shards + k, len)) {
          return 0;
        }
      }
      dot_rows<V>(rs->matrix, m, k, shards, shards + k, len);
      return 0;
    }

    // Rebuilds the missing data shards from the same parity shards as the
    // plain decode (the first intact ones, in order), but in one pass over
    // the block: the t x t system of the missing columns is inverted first
    // (Gauss-Jordan without row exchange, so it refuses exactly the systems
    // that elimination in place refuses), and each missing shard is then one
    // row of products over the k shards that came, like a parity row.
    template<class V, region_kernel_fn mul_add>
    int decode_one_pass(rs_t *rs, std::uint8_t **shards, const std::uint8_t *marks, int shard_count, int block_size) {
      const int k = rs->data_shards;
      const int m = rs->parity_shards;
      if (shard_count < k + m || block_size < 0) {
        return -1;
      }
      // At most min(k, m) <= 127 shards are rebuilt, as k + m <= 255.
      constexpr int most = 127;
      int missing[most];
      int present[255];
      std::uint8_t *src[255];
      int t = 0;
      int n = 0;
      for (int j = 0; j < k; ++j) {
        if (marks[j]) {
          if (t == most) {
            return -1;
          }
          missing[t++] = j;
        } else {
          present[n] = j;
          src[n++] = shards[j];
        }
      }
      if (t == 0) {
        return 0;
      }
      int rows[most];
      for (int s = 0, p = k; s < t; ++s, ++p) {
        while (p < k + m && marks[p]) {
          ++p;
        }
        if (p == k + m) {
          return -1;
        }
        rows[s] = p - k;
        src[n + s] = shards[p];
      }

      // [a | identity], a = the chosen rows' coefficients of the missing
      // columns; elimination turns it into [identity | a's inverse]. Rows are
      // zero-padded to whole 32-byte steps so that each row operation runs
      // on whole vectors from the step that holds the pivot.
      constexpr int step = 32;
      const int width = (2 * t + step - 1) / step * step;
      alignas(step) std::uint8_t aug[most][2 * most + 2];
      for (int s = 0; s < t; ++s) {
        std::memset(aug[s], 0, static_cast<std::size_t>(width));
        for (int u = 0; u < t; ++u) {
          aug[s][u] = rs->matrix[rows[s] * k + missing[u]];
        }
        aug[s][t + s] = 1;
      }
      for (int p = 0; p < t; ++p) {
        if (aug[p][p] == 0) {
          return -1;
        }
        // Row p is zero left of column p, and stays so in every row below.
        const int from = p / step * step;
        region_scale(aug[p] + p, gf_inv_table[aug[p][p]], width - p);
        for (int q = 0; q < t; ++q) {
          if (q != p && aug[q][p] != 0) {
            mul_add(aug[q] + from, aug[p] + from, aug[q][p], width - from);
          }
        }
      }

      // Missing shard s = inverse * (chosen parity - present part): over the
      // present data shards its coefficients are inverse * (their columns of
      // the chosen rows), computed by the vector code like parity rows; over
      // the chosen parity shards they are the inverse itself.
      std::uint8_t inverse[most * most];
      std::uint8_t columns[most][255];
      std::uint8_t d[most * 255];
      std::uint8_t *column_rows[most];
      std::uint8_t *d_rows[most];
      std::uint8_t *dst[most];
      for (int s = 0; s < t; ++s) {
        std::memcpy(inverse + s * t, aug[s] + t, static_cast<std::size_t>(t));
        for (int i = 0; i < n; ++i) {
          columns[s][i] = rs->matrix[rows[s] * k + present[i]];
        }
        column_rows[s] = columns[s];
        d_rows[s] = d + s * k;
        std::memcpy(d + s * k + n, aug[s] + t, static_cast<std::size_t>(t));
        dst[s] = shards[missing[s]];
      }
      if (n > 0) {
        dot_rows<V>(inverse, t, t, column_rows, d_rows, static_cast<std::size_t>(n));
      }
      if (block_size > 0) {
        dot_rows<V>(d, t, k, src, dst, static_cast<std::size_t>(block_size));
      }
      return 0;
    }

  }  // namespace
}  // namespace fec::detail
