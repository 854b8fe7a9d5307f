// AVX2+GFNI build of the codec: the AVX-512+GFNI kernels on 32-byte
// vectors, for processors with GFNI but no AVX-512.
// Compiled with -mavx2 -mgfni; called only on processors with both.
#include "stream/fec/reed_solomon.h"

#include <immintrin.h>

#include "stream/fec/detail/simd_encode.h"

namespace fec {
  namespace {

    struct avx2_gfni_t {
      using vec = __m256i;
      using mask_t = int;
      static constexpr int width = 32;
      // R*C accumulators, C data vectors and one matrix within the 16 registers.
      static constexpr int max_rows = 4;
      static constexpr bool masked_tail = false;

      static constexpr int chunks(int rows) {
        return rows == 1 ? 6 : rows == 2 ? 4 : rows == 3 ? 3 : 2;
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

      // The affine product takes the whole byte: nothing to split.
      static void split(vec v, vec &lo, vec &hi) {
        lo = v;
        hi = v;
      }

      static void table(std::uint8_t c, vec &matrix, vec &unused) {
        matrix = _mm256_set1_epi64x(static_cast<long long>(gf_affine_table[c]));
        unused = matrix;
      }

      static vec mul_acc(vec acc, vec matrix, vec, vec v, vec) {
        return _mm256_xor_si256(acc, _mm256_gf2p8affine_epi64_epi8(v, matrix, 0));
      }
    };

  }  // namespace

  void gf_region_mul_add_avx2_gfni(std::uint8_t *dst, const std::uint8_t *src, std::uint8_t coef, int len) {
    if (coef == 0 || len <= 0) {
      return;
    }
    const auto n = static_cast<std::size_t>(len);
    const __m256i matrix = _mm256_set1_epi64x(static_cast<long long>(gf_affine_table[coef]));
    const auto step = [&](std::size_t at) {
      const __m256i p = _mm256_gf2p8affine_epi64_epi8(avx2_gfni_t::load(src + at), matrix, 0);
      avx2_gfni_t::store(dst + at, _mm256_xor_si256(avx2_gfni_t::load(dst + at), p));
    };
    std::size_t x = 0;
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

  int rs_encode_avx2_gfni(rs_t *rs, std::uint8_t **shards, int shard_count, int block_size) {
    return detail::encode<avx2_gfni_t>(rs, shards, shard_count, block_size);
  }

  int rs_decode_avx2_gfni(rs_t *rs, std::uint8_t **shards, const std::uint8_t *marks, int shard_count, int block_size) {
    return detail::decode_one_pass<avx2_gfni_t, gf_region_mul_add_avx2_gfni>(rs, shards, marks, shard_count, block_size);
  }

}  // namespace fec
