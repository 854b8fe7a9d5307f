// The per-thread arithmetic of the RGBA-to-NV12 kernel. The GPU kernel and
// the CPU version the tests run both call it, so they compute the same bytes
// and differ only in how the texture is sampled.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "platform/linux/graphics/cuda_runtime.h"

#ifdef __CUDACC__
  #define QM_NV12_FN __host__ __device__ inline
#else
  #define QM_NV12_FN inline
#endif

namespace cuda::nv12 {

  // The video pipeline's 64-byte colour block as the kernel reads it.
  struct color_t {
    float y[4];
    float u[4];
    float v[4];
    float range_y[2];
    float range_uv[2];
  };
  static_assert(sizeof(color_t) == 64);

  QM_NV12_FN std::uint8_t to_byte(float v) {
    const long r = ::lroundf(v * 255.0f);
    return std::uint8_t(r < 0 ? 0 : r > 255 ? 255 : r);
  }

  QM_NV12_FN float apply(const float vec[4], const float range[2], const float rgb[3]) {
    return (vec[0] * rgb[0] + vec[1] * rgb[1] + vec[2] * rgb[2] + vec[3]) * range[0] + range[1];
  }

  // Thread (x, y) writes the 2 x 2 output pixels at viewport columns 2x,
  // 2x + 1 and rows 2y, 2y + 1: four luma bytes and the U, V pair of their
  // averaged colour. Pixels outside the viewport are left alone, so the bars
  // keep what the frame held. `sample(x, y, rgb)` reads the texture at texel
  // coordinates and gives R, G, B as normalised floats.
  template <class Sample>
  QM_NV12_FN void convert_block(unsigned x, unsigned y, std::uint8_t *y_plane, std::uint8_t *uv_plane, std::uint32_t y_pitch, std::uint32_t uv_pitch, float scale, const rt::viewport_t &v, const color_t &color, const Sample &sample) {
    if (int(2 * x) >= v.width) {
      return;
    }
    float sum[3] {};
    int count = 0;
    for (int dy = 0; dy < 2; ++dy) {
      for (int dx = 0; dx < 2; ++dx) {
        const int col = int(2 * x) + dx;
        const int row = int(2 * y) + dy;
        if (col >= v.width || row >= v.height) {
          continue;
        }
        float rgb[3];
        sample((float(col) + 0.5f) * scale, (float(row) + 0.5f) * scale, rgb);
        y_plane[std::size_t(v.offset_y + row) * y_pitch + std::size_t(v.offset_x + col)] = to_byte(apply(color.y, color.range_y, rgb));
        for (int c = 0; c < 3; ++c) {
          sum[c] += rgb[c];
        }
        ++count;
      }
    }
    if (count == 0) {
      return;
    }
    for (auto &c : sum) {
      c /= float(count);
    }
    auto *pair = uv_plane + std::size_t(v.offset_y / 2 + int(y)) * uv_pitch + std::size_t((v.offset_x + int(2 * x)) / 2) * 2;
    pair[0] = to_byte(apply(color.u, color.range_uv, sum));
    pair[1] = to_byte(apply(color.v, color.range_uv, sum));
  }

}  // namespace cuda::nv12

#undef QM_NV12_FN
