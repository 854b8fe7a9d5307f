// Cursor blending and copying, and GAMMA_LUT blobs, for KMS capture.
#include "platform/linux/capture/kms_cursor.h"

#include <algorithm>
#include <cstring>

#include "foundation/logging.h"

namespace platf::kms {

  void blend_cursor(const std::uint8_t *cursor, int w, int h, int cx, int cy, std::uint8_t *image, int width, int height, int row_pitch) {
    if (!cursor || !image || w <= 0 || h <= 0) {
      return;
    }
    const int first_col = std::max(0, -cx);
    const int last_col = std::min(w, width - cx);  // exclusive
    const int first_row = std::max(0, -cy);
    const int last_row = std::min(h, height - cy);
    if (first_col >= last_col || first_row >= last_row) {
      return;
    }
    for (int r = first_row; r < last_row; ++r) {
      const std::uint8_t *src = cursor + (static_cast<std::size_t>(r) * w + first_col) * 4;
      std::uint8_t *dst = image + static_cast<std::size_t>(cy + r) * row_pitch + static_cast<std::size_t>(cx + first_col) * 4;
      for (int c = first_col; c < last_col; ++c, src += 4, dst += 4) {
        const unsigned alpha = src[3];
        if (alpha == 255) {
          std::memcpy(dst, src, 4);
          continue;
        }
        // A cursor that is not premultiplied can add up past 255: saturate
        // instead of wrapping to a dark colour.
        for (int i = 0; i < 3; ++i) {
          const unsigned value = src[i] + (dst[i] * (255 - alpha) + 127) / 255;
          dst[i] = static_cast<std::uint8_t>(std::min(value, 255u));
        }
      }
    }
  }

  void copy_cursor_rect(const std::uint8_t *mapping, std::uint32_t pitch, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                        std::vector<std::uint8_t> &out) {
    const std::size_t row = static_cast<std::size_t>(w) * 4;
    out.resize(row * h);
    if (pitch == row && x == 0) {
      std::memcpy(out.data(), mapping + static_cast<std::size_t>(y) * pitch, row * h);
      return;
    }
    for (std::uint32_t r = 0; r < h; ++r) {
      std::memcpy(out.data() + r * row, mapping + static_cast<std::size_t>(y + r) * pitch + static_cast<std::size_t>(x) * 4, row);
    }
  }

  gamma_table_t parse_gamma_blob(std::span<const std::uint8_t> blob) {
    if (blob.size() < 16 || blob.size() % 8 != 0) {
      return nullptr;
    }
    auto table = std::make_shared<std::vector<egl::gamma_entry_t>>(blob.size() / 8);
    for (std::size_t i = 0; i < table->size(); ++i) {
      std::uint16_t rgb[3];
      std::memcpy(rgb, blob.data() + i * 8, sizeof(rgb));
      (*table)[i] = {rgb[0], rgb[1], rgb[2]};
    }
    return table;
  }

  void gamma_state_t::update(std::uint64_t property, const std::function<std::optional<std::vector<std::uint8_t>>(std::uint64_t)> &read_blob) {
    if (property == blob_id) {
      return;
    }
    blob_id = property;
    table.reset();
    if (property == 0) {
      return;
    }
    const auto bytes = read_blob(property);
    auto parsed = bytes ? parse_gamma_blob(*bytes) : nullptr;
    if (!parsed) {
      QM_LOG(warning) << "Ignoring invalid CRTC GAMMA_LUT blob [" << property << ']';
      return;
    }
    QM_LOG(info) << "Applying " << parsed->size() << "-entry CRTC GAMMA_LUT during KMS capture.";
    table = std::move(parsed);
  }

}  // namespace platf::kms
