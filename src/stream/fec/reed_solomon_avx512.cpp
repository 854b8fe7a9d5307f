// AVX-512 build of the codec: 64-byte nibble-table lookups with vpshufb, the
// two halves and the accumulator folded by one three-way XOR (vpternlog).
// Compiled with -mavx512f -mavx512bw; called only on processors with both.
#include "stream/fec/reed_solomon.h"

#include <immintrin.h>

#include "stream/fec/detail/simd_encode.h"

namespace fec {
  namespace {

    // Truth table of a ^ b ^ c for vpternlog.
    constexpr int xor3 = 0x96;

    // The zero-masked form with a full mask is the plain broadcast load; the
    // unmasked intrinsic trips a false uninitialised warning in GCC 12.
    __m512i table_row(const std::uint8_t (&row)[16]) {
      return _mm512_maskz_broadcast_i32x4(0xffff, _mm_load_si128(reinterpret_cast<const __m128i *>(row)));
    }

    struct avx512_t {
      using vec = __m512i;
      using mask_t = __mmask64;
      static constexpr int width = 64;
      // R*C accumulators, 2*C nibble vectors, the mask and the two table
      // rows fit the 32 registers.
      static constexpr int max_rows = 6;
      // Byte-masked loads and stores cover a block shorter than one vector
      // without touching memory past the buffers.
      static constexpr bool masked_tail = true;

      static constexpr int chunks(int rows) {
        return rows == 1 ? 8 : rows == 2 ? 6 : rows <= 4 ? 4 : 3;
      }

      static vec zero() {
        return _mm512_setzero_si512();
      }

      static vec load(const std::uint8_t *p) {
        return _mm512_loadu_si512(p);
      }

      static void store(std::uint8_t *p, vec v) {
        _mm512_storeu_si512(p, v);
      }

      // n < 64: the bytes left after the full vectors.
      static mask_t tail_mask(std::size_t n) {
        return (mask_t {1} << n) - 1;
      }

      static vec load_tail(const std::uint8_t *p, mask_t mask) {
        return _mm512_maskz_loadu_epi8(mask, p);
      }

      static void store_tail(std::uint8_t *p, vec v, mask_t mask) {
        _mm512_mask_storeu_epi8(p, mask, v);
      }

      static vec add(vec a, vec b) {
        return _mm512_xor_si512(a, b);
      }

      static void split(vec v, vec &lo, vec &hi) {
        const vec nibble = _mm512_set1_epi8(0x0f);
        lo = _mm512_and_si512(v, nibble);
        hi = _mm512_and_si512(_mm512_srli_epi16(v, 4), nibble);
      }

      static void table(std::uint8_t c, vec &tlo, vec &thi) {
        tlo = table_row(gf_mul_lo_table[c]);
        thi = table_row(gf_mul_hi_table[c]);
      }

      static vec mul_acc(vec acc, vec tlo, vec thi, vec lo, vec hi) {
        return _mm512_ternarylogic_epi64(acc, _mm512_shuffle_epi8(tlo, lo), _mm512_shuffle_epi8(thi, hi), xor3);
      }
    };

  }  // namespace

  void gf_region_mul_add_avx512(std::uint8_t *dst, const std::uint8_t *src, std::uint8_t coef, int len) {
    if (coef == 0 || len <= 0) {
      return;
    }
    const auto n = static_cast<std::size_t>(len);
    std::size_t x = 0;
    if (coef == 1) {
      for (; x + 64 <= n; x += 64) {
        avx512_t::store(dst + x, _mm512_xor_si512(avx512_t::load(dst + x), avx512_t::load(src + x)));
      }
      for (; x < n; ++x) {
        dst[x] ^= src[x];
      }
      return;
    }
    const __m512i tlo = table_row(gf_mul_lo_table[coef]);
    const __m512i thi = table_row(gf_mul_hi_table[coef]);
    const __m512i nibble = _mm512_set1_epi8(0x0f);
    const auto step = [&](std::size_t at) {
      const __m512i s = avx512_t::load(src + at);
      const __m512i l = _mm512_shuffle_epi8(tlo, _mm512_and_si512(s, nibble));
      const __m512i h = _mm512_shuffle_epi8(thi, _mm512_and_si512(_mm512_srli_epi16(s, 4), nibble));
      avx512_t::store(dst + at, _mm512_ternarylogic_epi64(avx512_t::load(dst + at), l, h, xor3));
    };
    for (; x + 256 <= n; x += 256) {
      step(x);
      step(x + 64);
      step(x + 128);
      step(x + 192);
    }
    for (; x + 64 <= n; x += 64) {
      step(x);
    }
    const std::uint8_t *row = gf_mul_table[coef];
    for (; x < n; ++x) {
      dst[x] ^= row[src[x]];
    }
  }

  int rs_encode_avx512(rs_t *rs, std::uint8_t **shards, int shard_count, int block_size) {
    return detail::encode<avx512_t>(rs, shards, shard_count, block_size);
  }

  int rs_decode_avx512(rs_t *rs, std::uint8_t **shards, const std::uint8_t *marks, int shard_count, int block_size) {
    return detail::decode_one_pass<avx512_t, gf_region_mul_add_avx512>(rs, shards, marks, shard_count, block_size);
  }

}  // namespace fec
