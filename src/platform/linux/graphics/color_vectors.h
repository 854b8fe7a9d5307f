// RGB-to-YUV weights of the stream's colourspaces: one table serves the
// OpenGL converter, the CUDA kernels and the Vulkan conversion.
#pragma once

#include <array>

namespace video {

  // RGB-to-YUV weights of one (matrix, depth, range); 64 bytes.
  struct color_block_t {
    float color_vec_y[4];
    float color_vec_u[4];
    float color_vec_v[4];
    float range_y[2];
    float range_uv[2];
  };

  static_assert(sizeof(color_block_t) == 64);

  // Rec. 601, Rec. 709, BT.2020; each 8-bit limited, 8-bit full, 10-bit
  // limited, 10-bit full. One contiguous table: converters index into it.
  const std::array<color_block_t, 12> &color_table();

  // The entry a colourspace identifier (0 Rec. 601, 2 and 3 BT.2020, others
  // Rec. 709), range and bit depth (10, else 8) select.
  const color_block_t &select_color(int colorspace, bool full_range, int bit_depth);

}  // namespace video
