// AVX2 build of the codec: 32-byte nibble-table lookups with vpshufb, each
// 16-byte table row broadcast to both lanes.
// Compiled with -mavx2; called only on processors that have it.
#include "stream/fec/reed_solomon.h"

#include <immintrin.h>

#include "stream/fec/detail/simd_encode.h"

namespace fec {
  namespace {

    __m256i table_row(const std::uint8_t (&row)[16]) {
      return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i *>(row)));
    }

    struct avx2_t {
      using vec = __m256i;
      using mask_t = int;
      static constexpr int width = 32;
      // Five rows by two vectors measured best: a few accumulators spill
      // from the 16 registers, but each table row loaded by coefficient then
      // serves two vectors (a table row per product costs more than the
      // spills), and each data vector's nibbles serve five rows.
      static constexpr int max_rows = 5;
      static constexpr bool masked_tail = false;
      // Encode shares the products of paired Cauchy rows (encode_pairs).
      static constexpr bool paired_rows = true;
      // Encode walks the block slice by slice when the rows take several
      // passes, splitting each data vector once for all of them.
      static constexpr bool shared_nibbles = true;

      static constexpr int chunks(int rows) {
        return rows == 1 ? 4 : rows == 2 ? 3 : 2;
      }

      static vec zero() {
        return _mm256_setzero_si256();
      }

      static vec load(const std::uint8_t *p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
      }

      static void store(std::uint8_t *p, vec v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
      }

      static vec add(vec a, vec b) {
        return _mm256_xor_si256(a, b);
      }

      static void split(vec v, vec &lo, vec &hi) {
        const vec nibble = _mm256_set1_epi8(0x0f);
        lo = _mm256_and_si256(v, nibble);
        hi = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
      }

      static void table(std::uint8_t c, vec &tlo, vec &thi) {
        tlo = table_row(gf_mul_lo_table[c]);
        thi = table_row(gf_mul_hi_table[c]);
      }

      static vec mul_acc(vec acc, vec tlo, vec thi, vec lo, vec hi) {
        return _mm256_xor_si256(acc, _mm256_xor_si256(_mm256_shuffle_epi8(tlo, lo), _mm256_shuffle_epi8(thi, hi)));
      }
    };

  }  // namespace

  void gf_region_mul_add_avx2(std::uint8_t *dst, const std::uint8_t *src, std::uint8_t coef, int len) {
    if (coef == 0 || len <= 0) {
      return;
    }
    const auto n = static_cast<std::size_t>(len);
    std::size_t x = 0;
    if (coef == 1) {
      for (; x + 32 <= n; x += 32) {
        avx2_t::store(dst + x, _mm256_xor_si256(avx2_t::load(dst + x), avx2_t::load(src + x)));
      }
      for (; x < n; ++x) {
        dst[x] ^= src[x];
      }
      return;
    }
    const __m256i tlo = table_row(gf_mul_lo_table[coef]);
    const __m256i thi = table_row(gf_mul_hi_table[coef]);
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    const auto step = [&](std::size_t at) {
      const __m256i s = avx2_t::load(src + at);
      const __m256i p = _mm256_xor_si256(_mm256_shuffle_epi8(tlo, _mm256_and_si256(s, nibble)), _mm256_shuffle_epi8(thi, _mm256_and_si256(_mm256_srli_epi16(s, 4), nibble)));
      avx2_t::store(dst + at, _mm256_xor_si256(avx2_t::load(dst + at), p));
    };
    for (; x + 128 <= n; x += 128) {
      step(x);
      step(x + 32);
      step(x + 64);
      step(x + 96);
    }
    for (; x + 32 <= n; x += 32) {
      step(x);
    }
    const std::uint8_t *row = gf_mul_table[coef];
    for (; x < n; ++x) {
      dst[x] ^= row[src[x]];
    }
  }

  int rs_encode_avx2(rs_t *rs, std::uint8_t **shards, int shard_count, int block_size) {
    return detail::encode<avx2_t>(rs, shards, shard_count, block_size);
  }

  int rs_decode_avx2(rs_t *rs, std::uint8_t **shards, const std::uint8_t *marks, int shard_count, int block_size) {
    return detail::decode_one_pass<avx2_t, gf_region_mul_add_avx2>(rs, shards, marks, shard_count, block_size);
  }

}  // namespace fec
