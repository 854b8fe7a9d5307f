// Frame-rate fractions and colour-conversion blocks shared by the capture
// displays, their encode devices and the encoders.
#include "platform/linux/capture/stream_format.h"

#include <array>
#include <climits>
#include <cstddef>
#include <numeric>

namespace video {

  namespace {
    constexpr color_block_t make_block(double kr, double kb, double sy, double oy, double suv, double ouv) {
      const double kg = 1.0 - kr - kb;
      return color_block_t {
        {float(kr * sy), float(kg * sy), float(kb * sy), float(oy)},
        {float(-kr / (2 * (1 - kb)) * suv), float(-kg / (2 * (1 - kb)) * suv), float(0.5 * suv), float(ouv)},
        {float(0.5 * suv), float(-kg / (2 * (1 - kr)) * suv), float(-kb / (2 * (1 - kr)) * suv), float(ouv)},
        {1.0f, 0.0f},
        {1.0f, 0.0f},
      };
    }

    // Rec. 601, Rec. 709, BT.2020; each 8-bit limited, 8-bit full, 10-bit
    // limited, 10-bit full. One contiguous table: converters index into it.
    constexpr std::array<color_block_t, 12> make_table() {
      constexpr double k[3][2] {{0.299, 0.114}, {0.2126, 0.0722}, {0.2627, 0.0593}};
      std::array<color_block_t, 12> t {};
      for (int m = 0; m < 3; ++m) {
        const double kr = k[m][0];
        const double kb = k[m][1];
        t[m * 4 + 0] = make_block(kr, kb, 219.0 / 255, 16.0 / 255, 224.0 / 255, 128.0 / 255);
        t[m * 4 + 1] = make_block(kr, kb, 1, 0, 1, 128.0 / 255);
        t[m * 4 + 2] = make_block(kr, kb, 876.0 / 1023, 64.0 / 1023, 896.0 / 1023, 512.0 / 1023);
        t[m * 4 + 3] = make_block(kr, kb, 1, 0, 1, 512.0 / 1023);
      }
      return t;
    }

    constexpr auto color_table = make_table();
  }  // namespace

  const color_block_t *color_vectors_for(const colorspace_t &colorspace) {
    std::size_t matrix = 1;
    if (colorspace.colorspace == colorspace_e::bt601) {
      matrix = 0;
    } else if (colorspace.colorspace == colorspace_e::bt2020_sdr || colorspace.colorspace == colorspace_e::bt2020_pq) {
      matrix = 2;
    }
    const std::size_t index = matrix * 4 + (colorspace.bit_depth == 10 ? 2 : 0) + (colorspace.full_range ? 1 : 0);
    return &color_table[index];
  }


  std::pair<std::int32_t, std::int32_t> framerate_to_rational(int x) {
    if (x <= 0) {
      // Callers pass positive values; a zero would make a zero denominator downstream.
      return {0, 1};
    }
    if (x % 2997 == 0 && std::int64_t {x} / 2997 * 30000 <= INT32_MAX) {
      return {x / 2997 * 30000, 1001};
    }
    if (x == 2397 || x == 2398) {
      return {24000, 1001};
    }
    const int g = std::gcd(x, 100);
    return {x / g, 100 / g};
  }

}  // namespace video
