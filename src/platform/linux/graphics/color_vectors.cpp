// The colourspace table.
#include "platform/linux/graphics/color_vectors.h"

#include <cstddef>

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

    constexpr auto table = make_table();
  }  // namespace

  const std::array<color_block_t, 12> &color_table() {
    return table;
  }

  const color_block_t &select_color(int colorspace, bool full_range, int bit_depth) {
    std::size_t matrix = 1;
    if (colorspace == 0) {
      matrix = 0;
    } else if (colorspace == 2 || colorspace == 3) {
      matrix = 2;
    }
    return table[matrix * 4 + (bit_depth == 10 ? 2 : 0) + (full_range ? 1 : 0)];
  }

}  // namespace video
