// What KMS capture does with the cursor plane's image and the CRTC's gamma
// table, apart from the device: blending the cursor into a read-back frame,
// copying its source rectangle out of a mapped framebuffer, and reading a
// GAMMA_LUT blob.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/linux/capture/dmabuf_image.h"

namespace platf::kms {

  // Blends a w x h ARGB8888 cursor (little-endian words, rows packed) whose
  // top-left corner is at (cx, cy) of a BGRX image, clipped to the image.
  // Opaque pixels replace the image pixel; others add the cursor colour to
  // the image colour scaled by (255 - alpha), saturating at 255.
  void blend_cursor(const std::uint8_t *cursor, int w, int h, int cx, int cy, std::uint8_t *image, int width, int height, int row_pitch);

  // Copies the w x h rectangle at (x, y) of a mapped ARGB8888 framebuffer
  // whose rows are `pitch` bytes apart into packed rows.
  void copy_cursor_rect(const std::uint8_t *mapping, std::uint32_t pitch, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h,
                        std::vector<std::uint8_t> &out);

  using gamma_table_t = std::shared_ptr<const std::vector<egl::gamma_entry_t>>;

  // The red, green and blue of each drm_color_lut entry of a GAMMA_LUT blob;
  // null for a blob shorter than 16 bytes or not a multiple of 8.
  gamma_table_t parse_gamma_blob(std::span<const std::uint8_t> blob);

  // The CRTC's gamma table as last seen.
  struct gamma_state_t {
    std::uint64_t blob_id = 0;
    gamma_table_t table;

    // Follows the GAMMA_LUT property: a new non-zero blob id is read with
    // `read_blob` (empty when unreadable) and parsed; an invalid blob is
    // warned about once per id.
    void update(std::uint64_t property, const std::function<std::optional<std::vector<std::uint8_t>>(std::uint64_t)> &read_blob);
  };

}  // namespace platf::kms
