// Systematic Reed-Solomon erasure codec over GF(2^8) (polynomial 0x11d) with
// Cauchy parity rows, in a generic and five SIMD builds that give identical
// bytes. Senders call the process-wide entry points; start-up picks the build.
#pragma once

#include <cstdint>

namespace fec {

  // One zero-filled heap block: the counts, then m*k coefficient bytes (parity
  // row i, data column j at i*k + j) and m*k bytes of decode work space.
  // Callers may overwrite the coefficients; encode uses whatever they hold.
  struct rs_t {
    std::int32_t data_shards;
    std::int32_t parity_shards;
    std::int32_t total_shards;
    std::uint8_t matrix[];
  };

  // Constant field tables, read-only and fixed at build time.
  // gf_inv_table[x] = 1/x (0 for 0); gf_mul_table[c][x] = c*x;
  // gf_mul_lo_table[c][x] = c*x and gf_mul_hi_table[c][x] = c*(x*16) for x < 16,
  // both rows 16-byte aligned for vector loads.
  extern const std::uint8_t (&gf_inv_table)[256];
  extern const std::uint8_t (&gf_mul_table)[256][256];
  extern const std::uint8_t (&gf_mul_lo_table)[256][16];
  extern const std::uint8_t (&gf_mul_hi_table)[256][16];
  // gf_affine_table[c] = the 8x8 bit matrix of "multiply by c" in the form
  // the GFNI affine instruction takes (byte 7 - i: row of output bit i).
  extern const std::uint64_t (&gf_affine_table)[256];

  // Shard set: k data buffers then m parity buffers, all block_size bytes long,
  // no alignment needed. Encode overwrites the parity buffers.
  using rs_new_fn = rs_t *(*) (int data_shards, int parity_shards);
  using rs_encode_fn = int (*)(rs_t *rs, std::uint8_t **shards, int shard_count, int block_size);
  using rs_release_fn = void (*)(rs_t *rs);
  // marks: k+m bytes, nonzero = that shard is missing. Rebuilds missing data
  // shards in place (the caller supplies their buffers); parity is not rebuilt.
  using rs_decode_fn = int (*)(rs_t *rs, std::uint8_t **shards, const std::uint8_t *marks, int shard_count, int block_size);

  // Process-wide entry points. They hold the generic build until select_build
  // runs once at start-up, and never change after that.
  extern rs_new_fn rs_new;  // null when k+m > 255, k <= 0, m <= 0 or out of memory
  extern rs_encode_fn rs_encode;  // 0, or -1 (nothing written): shard_count < k+m or block_size < 0
  extern rs_release_fn rs_release;  // frees a codec of any build; null is ignored
  extern rs_decode_fn rs_decode;  // 0, or -1: short list, too few intact parity shards, singular matrix

  enum class build_e {
    generic,
    ssse3,
    avx2,
    avx512,
    avx2_gfni,
    avx512_gfni,
  };

  // Chooses the build from the processor's features (AVX-512F+BW with GFNI,
  // else AVX2 with GFNI, else AVX-512F+BW, else AVX2, else SSSE3, else generic), stores its members in the entry points and
  // returns it. Call once, before any sender thread exists.
  build_e select_build();

  rs_t *rs_new_generic(int data_shards, int parity_shards);
  int rs_encode_generic(rs_t *rs, std::uint8_t **shards, int shard_count, int block_size);
  void rs_release_generic(rs_t *rs);
  int rs_decode_generic(rs_t *rs, std::uint8_t **shards, const std::uint8_t *marks, int shard_count, int block_size);

  // The SIMD members may only run on a processor with the build's features.
  rs_t *rs_new_ssse3(int data_shards, int parity_shards);
  int rs_encode_ssse3(rs_t *rs, std::uint8_t **shards, int shard_count, int block_size);
  void rs_release_ssse3(rs_t *rs);
  int rs_decode_ssse3(rs_t *rs, std::uint8_t **shards, const std::uint8_t *marks, int shard_count, int block_size);
  void gf_region_mul_add_ssse3(std::uint8_t *dst, const std::uint8_t *src, std::uint8_t coef, int len);

  rs_t *rs_new_avx2(int data_shards, int parity_shards);
  int rs_encode_avx2(rs_t *rs, std::uint8_t **shards, int shard_count, int block_size);
  void rs_release_avx2(rs_t *rs);
  int rs_decode_avx2(rs_t *rs, std::uint8_t **shards, const std::uint8_t *marks, int shard_count, int block_size);
  void gf_region_mul_add_avx2(std::uint8_t *dst, const std::uint8_t *src, std::uint8_t coef, int len);

  rs_t *rs_new_avx512(int data_shards, int parity_shards);
  int rs_encode_avx512(rs_t *rs, std::uint8_t **shards, int shard_count, int block_size);
  void rs_release_avx512(rs_t *rs);
  int rs_decode_avx512(rs_t *rs, std::uint8_t **shards, const std::uint8_t *marks, int shard_count, int block_size);
  void gf_region_mul_add_avx512(std::uint8_t *dst, const std::uint8_t *src, std::uint8_t coef, int len);

  rs_t *rs_new_avx2_gfni(int data_shards, int parity_shards);
  int rs_encode_avx2_gfni(rs_t *rs, std::uint8_t **shards, int shard_count, int block_size);
  void rs_release_avx2_gfni(rs_t *rs);
  int rs_decode_avx2_gfni(rs_t *rs, std::uint8_t **shards, const std::uint8_t *marks, int shard_count, int block_size);
  void gf_region_mul_add_avx2_gfni(std::uint8_t *dst, const std::uint8_t *src, std::uint8_t coef, int len);

  rs_t *rs_new_avx512_gfni(int data_shards, int parity_shards);
  int rs_encode_avx512_gfni(rs_t *rs, std::uint8_t **shards, int shard_count, int block_size);
  void rs_release_avx512_gfni(rs_t *rs);
  int rs_decode_avx512_gfni(rs_t *rs, std::uint8_t **shards, const std::uint8_t *marks, int shard_count, int block_size);
  void gf_region_mul_add_avx512_gfni(std::uint8_t *dst, const std::uint8_t *src, std::uint8_t coef, int len);

}  // namespace fec
