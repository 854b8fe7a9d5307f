// The codec object, the generic (reference) build and the choice of build.
#include "stream/fec/reed_solomon.h"

#include <cstdlib>
#include <cstring>

#include "stream/fec/detail/codec.h"

namespace fec {
  namespace {

    // Create and release are the same code in every build; they live here,
    // compiled for the baseline processor.
    rs_t *create(int k, int m) {
      // k + m > 255, written so that huge counts cannot overflow.
      if (k <= 0 || m <= 0 || k > 255 - m) {
        return nullptr;
      }
      auto *rs = static_cast<rs_t *>(std::calloc(1, sizeof(rs_t) + 2 * static_cast<std::size_t>(k) * static_cast<std::size_t>(m)));
      if (!rs) {
        return nullptr;
      }
      rs->data_shards = k;
      rs->parity_shards = m;
      rs->total_shards = k + m;
      // Cauchy rows 1/(x_i + y_j) with x_i = i, y_j = m + j: i < m <= m + j,
      // so the index is never 0 and never above 255.
      for (int i = 0; i < m; ++i) {
        for (int j = 0; j < k; ++j) {
          rs->matrix[i * k + j] = gf_inv_table[i ^ (m + j)];
        }
      }
      return rs;
    }

    void release(rs_t *rs) {
      std::free(rs);
    }

    void xor_region(std::uint8_t *__restrict dst, const std::uint8_t *__restrict src, int len) {
      int x = 0;
      for (; x + 16 <= len; x += 16) {
        std::uint64_t d[2], s[2];
        std::memcpy(d, dst + x, 16);
        std::memcpy(s, src + x, 16);
        d[0] ^= s[0];
        d[1] ^= s[1];
        std::memcpy(dst + x, d, 16);
      }
      for (; x < len; ++x) {
        dst[x] ^= src[x];
      }
    }

    void region_mul_add_generic(std::uint8_t *__restrict dst, const std::uint8_t *__restrict src, std::uint8_t c, int len) {
      if (c == 0) {
        return;
      }
      if (c == 1) {
        xor_region(dst, src, len);
        return;
      }
      const std::uint8_t *row = gf_mul_table[c];
      int x = 0;
      for (; x + 8 <= len; x += 8) {
        dst[x + 0] ^= row[src[x + 0]];
        dst[x + 1] ^= row[src[x + 1]];
        dst[x + 2] ^= row[src[x + 2]];
        dst[x + 3] ^= row[src[x + 3]];
        dst[x + 4] ^= row[src[x + 4]];
        dst[x + 5] ^= row[src[x + 5]];
        dst[x + 6] ^= row[src[x + 6]];
        dst[x + 7] ^= row[src[x + 7]];
      }
      for (; x < len; ++x) {
        dst[x] ^= row[src[x]];
      }
    }

  }  // namespace

  rs_t *rs_new_generic(int data_shards, int parity_shards) {
    return create(data_shards, parity_shards);
  }

  rs_t *rs_new_ssse3(int data_shards, int parity_shards) {
    return create(data_shards, parity_shards);
  }

  rs_t *rs_new_avx2(int data_shards, int parity_shards) {
    return create(data_shards, parity_shards);
  }

  rs_t *rs_new_avx512(int data_shards, int parity_shards) {
    return create(data_shards, parity_shards);
  }

  rs_t *rs_new_avx2_gfni(int data_shards, int parity_shards) {
    return create(data_shards, parity_shards);
  }

  rs_t *rs_new_avx512_gfni(int data_shards, int parity_shards) {
    return create(data_shards, parity_shards);
  }

  void rs_release_generic(rs_t *rs) {
    release(rs);
  }

  void rs_release_ssse3(rs_t *rs) {
    release(rs);
  }

  void rs_release_avx2(rs_t *rs) {
    release(rs);
  }

  void rs_release_avx512(rs_t *rs) {
    release(rs);
  }

  void rs_release_avx2_gfni(rs_t *rs) {
    release(rs);
  }

  void rs_release_avx512_gfni(rs_t *rs) {
    release(rs);
  }

  // The reference: one parity row at a time, one data column at a time.
  int rs_encode_generic(rs_t *rs, std::uint8_t **shards, int shard_count, int block_size) {
    if (!detail::encode_args_ok(rs, shard_count, block_size)) {
      return -1;
    }
    const int k = rs->data_shards;
    const int m = rs->parity_shards;
    for (int i = 0; i < m; ++i) {
      std::uint8_t *parity = shards[k + i];
      std::memset(parity, 0, static_cast<std::size_t>(block_size));
      for (int j = 0; j < k; ++j) {
        region_mul_add_generic(parity, shards[j], rs->matrix[i * k + j], block_size);
      }
    }
    return 0;
  }

  int rs_decode_generic(rs_t *rs, std::uint8_t **shards, const std::uint8_t *marks, int shard_count, int block_size) {
    return detail::decode<region_mul_add_generic>(rs, shards, marks, shard_count, block_size);
  }

  rs_new_fn rs_new = rs_new_generic;
  rs_encode_fn rs_encode = rs_encode_generic;
  rs_release_fn rs_release = rs_release_generic;
  rs_decode_fn rs_decode = rs_decode_generic;

  build_e select_build() {
    // libgcc's feature query also checks that the kernel saves the wider
    // register state, so a reported AVX feature is usable.
    __builtin_cpu_init();
    const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    const bool gfni = __builtin_cpu_supports("gfni");
    if (avx512 && gfni) {
      rs_new = rs_new_avx512_gfni;
      rs_encode = rs_encode_avx512_gfni;
      rs_release = rs_release_avx512_gfni;
      rs_decode = rs_decode_avx512_gfni;
      return build_e::avx512_gfni;
    }
    if (__builtin_cpu_supports("avx2") && gfni) {
      rs_new = rs_new_avx2_gfni;
      rs_encode = rs_encode_avx2_gfni;
      rs_release = rs_release_avx2_gfni;
      rs_decode = rs_decode_avx2_gfni;
      return build_e::avx2_gfni;
    }
    if (avx512) {
      rs_new = rs_new_avx512;
      rs_encode = rs_encode_avx512;
      rs_release = rs_release_avx512;
      rs_decode = rs_decode_avx512;
      return build_e::avx512;
    }
    if (__builtin_cpu_supports("avx2")) {
      rs_new = rs_new_avx2;
      rs_encode = rs_encode_avx2;
      rs_release = rs_release_avx2;
      rs_decode = rs_decode_avx2;
      return build_e::avx2;
    }
    if (__builtin_cpu_supports("ssse3")) {
      rs_new = rs_new_ssse3;
      rs_encode = rs_encode_ssse3;
      rs_release = rs_release_ssse3;
      rs_decode = rs_decode_ssse3;
      return build_e::ssse3;
    }
    rs_new = rs_new_generic;
    rs_encode = rs_encode_generic;
    rs_release = rs_release_generic;
    rs_decode = rs_decode_generic;
    return build_e::generic;
  }

}  // namespace fec
