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
      return t;
    }

    alignas(64) constexpr tables_t tables = make_tables();

    static_assert(tables.inv[0] == 0 && tables.inv[1] == 1 && tables.inv[2] == 142 && tables.inv[3] == 244);
    static_assert(tables.inv[4] == 71 && tables.inv[5] == 167 && tables.inv[6] == 122 && tables.inv[7] == 186);

  }  // namespace

  const std::uint8_t (&gf_inv_table)[256] = tables.inv;
  const std::uint8_t (&gf_mul_table)[256][256] = tables.mul;
  const std::uint8_t (&gf_mul_lo_table)[256][16] = tables.lo;
  const std::uint8_t (&gf_mul_hi_table)[256][16] = tables.hi;

}  // namespace fec
