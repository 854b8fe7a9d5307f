// Frame-rate fractions and colour-conversion blocks shared by the capture
// displays, their encode devices and the encoders.
#include "platform/linux/capture/stream_format.h"

#include <array>
#include <climits>
#include <cstddef>
#include <numeric>

namespace video {

  const color_block_t *color_vectors_for(const colorspace_t &colorspace) {
    return &select_color(static_cast<int>(colorspace.colorspace), colorspace.full_range, colorspace.bit_depth);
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
