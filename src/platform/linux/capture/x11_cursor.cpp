// The cursor overlay of X11 capture.
#include <algorithm>
#include <cstdint>

#include "platform/linux/capture/x11.h"

namespace platf::x11 {

  void blend_cursor(const cursor_image_t &cursor, img_t &img, int offset_x, int offset_y) {
    if (img.pixel_pitch != 4 || !img.data || img.row_pitch < img.width * 4 || !cursor.pixels) {
      return;
    }
    // Positions are 16-bit on the wire; a cursor past the left or top edge
    // is drawn from that edge.
    const int x = std::max<int>(static_cast<std::int16_t>(cursor.x - cursor.xhot - offset_x), 0);
    const int y = std::max<int>(static_cast<std::int16_t>(cursor.y - cursor.yhot - offset_y), 0);
    const int rows = std::min(std::max(img.height - y, 0), cursor.height);
    const int cols = std::min(std::max(img.width - x, 0), cursor.width);

    for (int r = 0; r < rows; ++r) {
      const unsigned long *src = cursor.pixels + static_cast<std::size_t>(r) * static_cast<std::size_t>(cursor.width);
      auto *dst = img.data + (static_cast<std::size_t>(img.row_pitch / img.pixel_pitch) * static_cast<std::size_t>(y + r) + static_cast<std::size_t>(x)) * 4;
      for (int c = 0; c < cols; ++c, dst += 4) {
        const auto pixel = static_cast<std::uint32_t>(src[c]);
        const std::uint32_t alpha = pixel >> 24;
        if (alpha == 255) {
          dst[0] = static_cast<std::uint8_t>(pixel);
          dst[1] = static_cast<std::uint8_t>(pixel >> 8);
          dst[2] = static_cast<std::uint8_t>(pixel >> 16);
          dst[3] = static_cast<std::uint8_t>(pixel >> 24);
          continue;
        }
        const std::uint32_t inv = 255 - alpha;
        for (int ch = 0; ch < 3; ++ch) {
          const std::uint32_t source = (pixel >> (8 * ch)) & 0xFF;
          dst[ch] = static_cast<std::uint8_t>((dst[ch] * inv + 127) / 255 + source);
        }
      }
    }
  }

}  // namespace platf::x11
