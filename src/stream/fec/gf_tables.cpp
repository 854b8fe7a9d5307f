// GF(2^8) tables of the codec, computed by the compiler from the field rule.
#include "stream/fec/reed_solomon.h"

namespace fec {
  namespace {

    constexpr unsigned field_polynomial = 0x11d;

    constexpr std::uint8_t slow_mul(unsigned a, unsigned b) {
      unsigned product = 0;
      while (b) {
        if (b & 1) {
          product ^= a;
        }
        a <<= 1;
        if (a & 0x100) {
          a ^= field_polynomial;
        }
        b >>= 1;
      }
      return static_cast<std::uint8_t>(product);
    }

    struct tables_t {
      alignas(64) std::uint8_t inv[256] {};
      alignas(64) std::uint8_t mul[256][256] {};
      alignas(64) std::uint8_t lo[256][16] {};
      alignas(64) std::uint8_t hi[256][16] {};
      alignas(64) std::uint64_t affine[256] {};
    };

    constexpr tables_t make_tables() {
      tables_t t;
      for (unsigned c = 0; c < 256; ++c) {
        for (unsigned x = 0; x < 256; ++x) {
          t.mul[c][x] = slow_mul(c, x);
        }
      }
      for (unsigned x = 1; x < 256; ++x) {
        for (unsigned y = 1; y < 256; ++y) {
          if (t.mul[x][y] == 1) {
            t.inv[x] = static_cast<std::uint8_t>(y);
            break;
          }
        }
      }
      for (unsigned c = 0; c < 256; ++c) {
        for (unsigned x = 0; x < 16; ++x) {
          t.lo[c][x] = t.mul[c][x];
          t.hi[c][x] = t.mul[c][x << 4];
        }
      }
      // Multiplying by c is linear over GF(2): output bit i is the parity of
      // x AND row i, where row i holds bit i of c * 2^j at bit j. The
      // affine instruction reads the row of output bit i from byte 7 - i.
      for (unsigned c = 0; c < 256; ++c) {
        for (unsigned i = 0; i < 8; ++i) {
          std::uint64_t row = 0;
          for (unsigned j = 0; j < 8; ++j) {
            row |= static_cast<std::uint64_t>((t.mul[c][1u << j] >> i) & 1u) << j;
          }
          t.affine[c] |= row << (8 * (7 - i));
        }
      }
      return t;
    }

    alignas(64) constexpr tables_t tables = make_tables();

    static_assert(tables.inv[0] == 0 && tables.inv[1] == 1 && tables.inv[2] == 142 && tables.inv[3] == 244);
    // Multiplying by 1 is the identity matrix.
    static_assert(tables.affine[0] == 0 && tables.affine[1] == 0x0102040810204080);
    static_assert(tables.inv[4] == 71 && tables.inv[5] == 167 && tables.inv[6] == 122 && tables.inv[7] == 186);

  }  // namespace

  const std::uint8_t (&gf_inv_table)[256] = tables.inv;
  const std::uint8_t (&gf_mul_table)[256][256] = tables.mul;
  const std::uint8_t (&gf_mul_lo_table)[256][16] = tables.lo;
  const std::uint8_t (&gf_mul_hi_table)[256][16] = tables.hi;
  const std::uint64_t (&gf_affine_table)[256] = tables.affine;

}  // namespace fec
