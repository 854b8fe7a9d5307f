// SSSE3 build of the codec: 16-byte nibble-table lookups with pshufb.
// Compiled with -mssse3; called only on processors that have it.
#include "stream/fec/reed_solomon.h"

#include <tmmintrin.h>

#include "stream/fec/detail/simd_encode.h"

namespace fec {
  namespace {

    struct ssse3_t {
      using vec = __m128i;
      using mask_t = int;
      static constexpr int width = 16;
      // R*C accumulators, 2*C nibble vectors, the mask and the table rows
      // (copied, as pshufb overwrites them) fit the 16 registers.
      static constexpr int max_rows = 6;
      static constexpr bool masked_tail = false;

      static constexpr int chunks(int rows) {
        return rows == 1 ? 4 : rows == 2 ? 2 : 1;
      }

      static vec zero() {
        return _mm_setzero_si128();
      }

      static vec load(const std::uint8_t *p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
      }

      static void store(std::uint8_t *p, vec v) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(p), v);
      }

      static vec add(vec a, vec b) {
        return _mm_xor_si128(a, b);
      }

      static void split(vec v, vec &lo, vec &hi) {
        const vec nibble = _mm_set1_epi8(0x0f);
        lo = _mm_and_si128(v, nibble);
        hi = _mm_and_si128(_mm_srli_epi16(v, 4), nibble);
      }

      static void table(std::uint8_t c, vec &tlo, vec &thi) {
        tlo = _mm_load_si128(reinterpret_cast<const __m128i *>(gf_mul_lo_table[c]));
        thi = _mm_load_si128(reinterpret_cast<const __m128i *>(gf_mul_hi_table[c]));
      }

      static vec mul_acc(vec acc, vec tlo, vec thi, vec lo, vec hi) {
        return _mm_xor_si128(acc, _mm_xor_si128(_mm_shuffle_epi8(tlo, lo), _mm_shuffle_epi8(thi, hi)));
      }
    };

  }  // namespace

  void gf_region_mul_add_ssse3(std::uint8_t *dst, const std::uint8_t *src, std::uint8_t coef, int len) {
    if (coef == 0 || len <= 0) {
      return;
    }
    const auto n = static_cast<std::size_t>(len);
    std::size_t x = 0;
    if (coef == 1) {
      for (; x + 16 <= n; x += 16) {
        ssse3_t::store(dst + x, _mm_xor_si128(ssse3_t::load(dst + x), ssse3_t::load(src + x)));
      }
      for (; x < n; ++x) {
        dst[x] ^= src[x];
      }
      return;
    }
    const __m128i tlo = _mm_load_si128(reinterpret_cast<const __m128i *>(gf_mul_lo_table[coef]));
    const __m128i thi = _mm_load_si128(reinterpret_cast<const __m128i *>(gf_mul_hi_table[coef]));
    const __m128i nibble = _mm_set1_epi8(0x0f);
    const auto step = [&](std::size_t at) {
      const __m128i s = ssse3_t::load(src + at);
      const __m128i p = _mm_xor_si128(_mm_shuffle_epi8(tlo, _mm_and_si128(s, nibble)), _mm_shuffle_epi8(thi, _mm_and_si128(_mm_srli_epi16(s, 4), nibble)));
      ssse3_t::store(dst + at, _mm_xor_si128(ssse3_t::load(dst + at), p));
    };
    for (; x + 64 <= n; x += 64) {
      step(x);
      step(x + 16);
      step(x + 32);
      step(x + 48);
    }
    for (; x + 16 <= n; x += 16) {
      step(x);
    }
    const std::uint8_t *row = gf_mul_table[coef];
    for (; x < n; ++x) {
      dst[x] ^= row[src[x]];
    }
  }

  int rs_encode_ssse3(rs_t *rs, std::uint8_t **shards, int shard_count, int block_size) {
    return detail::encode<ssse3_t>(rs, shards, shard_count, block_size);
  }

  int rs_decode_ssse3(rs_t *rs, std::uint8_t **shards, const std::uint8_t *marks, int shard_count, int block_size) {
    return detail::decode_one_pass<ssse3_t, gf_region_mul_add_ssse3>(rs, shards, marks, shard_count, block_size);
  }

}  // namespace fec
