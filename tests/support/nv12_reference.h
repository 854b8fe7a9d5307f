// libswscale's NV12 of a BGRA picture (limited range, bilinear, accurate
// rounding), the reference the GPU conversions are compared with.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace test_support {

  struct nv12_planes_t {
    std::vector<std::uint8_t> y;
    std::vector<std::uint8_t> uv;
  };

  // `colorspace` is a SWS_CS_* value.
  inline nv12_planes_t swscale_nv12(const std::vector<std::uint8_t> &bgra, int width, int height, int colorspace) {
    SwsContext *sws = sws_getContext(width, height, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_NV12, SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
    EXPECT_NE(sws, nullptr);
    const int *coefficients = sws_getCoefficients(colorspace);
    sws_setColorspaceDetails(sws, coefficients, 1, coefficients, 0, 0, 1 << 16, 1 << 16);
    nv12_planes_t planes;
    planes.y.resize(static_cast<std::size_t>(width * height));
    planes.uv.resize(static_cast<std::size_t>(width * height / 2));
    const std::uint8_t *src[] {bgra.data()};
    const int src_stride[] {width * 4};
    std::uint8_t *dst[] {planes.y.data(), planes.uv.data()};
    const int dst_stride[] {width, width};
    sws_scale(sws, src, src_stride, 0, height, dst, dst_stride);
    sws_freeContext(sws);
    return planes;
  }

  // The largest difference of two equally long planes (the whole size of
  // the longer when their sizes differ).
  inline int max_difference(const std::vector<std::uint8_t> &a, const std::vector<std::uint8_t> &b) {
    if (a.size() != b.size()) {
      return 256;
    }
    int worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
      worst = std::max(worst, std::abs(int {a[i]} - int {b[i]}));
    }
    return worst;
  }

  // The largest difference between a plane in memory (`rows` rows of
  // `pitch` bytes) and a reference packed `width` bytes a row, over the
  // samples `keep`(column, row) accepts.
  template<typename Keep>
  int max_difference(const std::uint8_t *plane, std::size_t pitch, const std::vector<std::uint8_t> &reference, int width, int rows, Keep keep) {
    int worst = 0;
    for (int row = 0; row < rows; ++row) {
      for (int col = 0; col < width; ++col) {
        if (keep(col, row)) {
          const int ours = plane[std::size_t(row) * pitch + std::size_t(col)];
          worst = std::max(worst, std::abs(ours - int {reference[std::size_t(row) * std::size_t(width) + std::size_t(col)]}));
        }
      }
    }
    return worst;
  }

}  // namespace test_support
