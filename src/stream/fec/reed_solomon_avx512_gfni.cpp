// AVX-512+GFNI build of the codec: each product is one vgf2p8affineqb with
// the bit matrix of "multiply by the coefficient" (gf_affine_table), XORed
// into the accumulators. (gf2p8mulb multiplies in the AES field, 0x11b, not
// in the codec's, so it cannot be used.)
// Compiled with -mavx512f -mavx512bw -mgfni; called only on processors with all three.
#include "stream/fec/reed_solomon.h"

#include <immintrin.h>

#include "stream/fec/detail/simd_encode.h"

namespace fec {
  namespace {

    struct avx512_gfni_t {
      using vec = __m512i;
      using mask_t = __mmask64;
      static constexpr int width = 64;
      // No nibble split and one matrix per row: R*C accumulators, C data
      // vectors and the matrices fit the 32 registers with more rows.
      static constexpr int max_rows = 8;
      static constexpr bool masked_tail = true;

      static constexpr int chunks(int rows) {
        return rows == 1 ? 8 : rows == 2 ? 8 : rows <= 4 ? 5 : 3;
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

      // The affine product takes the whole byte: nothing to split.
      static void split(vec v, vec &lo, vec &hi) {
        lo = v;
        hi = v;
      }

      static void table(std::uint8_t c, vec &matrix, vec &unused) {
        matrix = _mm512_set1_epi64(static_cast<long long>(gf_affine_table[c]));
        unused = matrix;
      }

      static vec mul_acc(vec acc, vec matrix, vec, vec v, vec) {
        return _mm512_xor_si512(acc, _mm512_gf2p8affine_epi64_epi8(v, matrix, 0));
      }
    };

  }  // namespace

  void gf_region_mul_add_avx512_gfni(std::uint8_t *dst, const std::uint8_t *src, std::uint8_t coef, int len) {
    if (coef == 0 || len <= 0) {
      return;
    }
    const auto n = static_cast<std::size_t>(len);
    const __m512i matrix = _mm512_set1_epi64(static_cast<long long>(gf_affine_table[coef]));
    const auto step = [&](std::size_t at) {
      const __m512i p = _mm512_gf2p8affine_epi64_epi8(avx512_gfni_t::load(src + at), matrix, 0);
      avx512_gfni_t::store(dst + at, _mm512_xor_si512(avx512_gfni_t::load(dst + at), p));
    };
    std::size_t x = 0;
    for (; x + 256 <= n; x += 256) {
      step(x);
      step(x + 64);
      step(x + 128);
      step(x + 192);
    }
    for (; x + 64 <= n; x += 64) {
      step(x);
    }
    if (x < n) {
      const __mmask64 mask = avx512_gfni_t::tail_mask(n - x);
      const __m512i p = _mm512_gf2p8affine_epi64_epi8(avx512_gfni_t::load_tail(src + x, mask), matrix, 0);
      avx512_gfni_t::store_tail(dst + x, _mm512_xor_si512(avx512_gfni_t::load_tail(dst + x, mask), p), mask);
    }
  }

  int rs_encode_avx512_gfni(rs_t *rs, std::uint8_t **shards, int shard_count, int block_size) {
    return detail::encode<avx512_gfni_t>(rs, shards, shard_count, block_size);
  }

  int rs_decode_avx512_gfni(rs_t *rs, std::uint8_t **shards, const std::uint8_t *marks, int shard_count, int block_size) {
    return detail::decode_one_pass<avx512_gfni_t, gf_region_mul_add_avx512_gfni>(rs, shards, marks, shard_count, block_size);
  }

}  // namespace fec
