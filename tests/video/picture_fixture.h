// A smooth test picture, libswscale's two-plane conversion of it and the
// closeness check of a conversion against that.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/linux/capture/display.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace picture_fixture {

  // A host picture of B, G, R, X bytes: smooth colour ramps, so the chroma of
  // neighbouring pixels barely differs (averaging choices stay within one step).
  struct picture_t {
    int width;
    int height;
    std::vector<std::uint8_t> bytes;

    picture_t(int w, int h, int row_padding = 0): width {w}, height {h}, bytes(std::size_t((w * 4 + row_padding) * h)) {
      const int pitch = w * 4 + row_padding;
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          auto *p = bytes.data() + y * pitch + x * 4;
          p[0] = std::uint8_t(40 + 180 * x / w);  // B
          p[1] = std::uint8_t(30 + 200 * y / h);  // G
          p[2] = std::uint8_t(220 - 190 * (x + y) / (w + h));  // R
          p[3] = 0xff;
        }
      }
    }

    std::unique_ptr<platf::img_t> image(int row_padding = 0) {
      auto img = std::make_unique<platf::img_t>();
      img->data = bytes.data();
      img->width = width;
      img->height = height;
      img->pixel_pitch = 4;
      img->row_pitch = width * 4 + row_padding;
      return img;
    }
  };

  // libswscale's two-plane picture (NV12, or P010 as 16-bit words) of the
  // picture, Rec. 709 limited range: the Y plane then the UV plane, tightly packed.
  inline std::vector<std::uint8_t> swscale_planes(const picture_t &p, AVPixelFormat format) {
    const int bytes = format == AV_PIX_FMT_P010LE ? 2 : 1;
    SwsContext *sws = sws_getContext(p.width, p.height, AV_PIX_FMT_BGR0, p.width, p.height, format, SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
    const int *coefficients = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(sws, coefficients, 1, coefficients, 0, 0, 1 << 16, 1 << 16);
    std::vector<std::uint8_t> out(std::size_t(p.width * p.height * 3 / 2 * bytes));
    const std::uint8_t *src[1] {p.bytes.data()};
    const int src_stride[1] {p.width * 4};
    std::uint8_t *dst[2] {out.data(), out.data() + p.width * p.height * bytes};
    const int dst_stride[2] {p.width * bytes, p.width * bytes};
    sws_scale(sws, src, src_stride, 0, p.height, dst, dst_stride);
    sws_freeContext(sws);
    return out;
  }

  inline std::vector<std::uint8_t> swscale_nv12(const picture_t &p) {
    return swscale_planes(p, AV_PIX_FMT_NV12);
  }

  inline void expect_close(const std::uint8_t *y, int y_pitch, const std::uint8_t *uv, int uv_pitch, const std::vector<std::uint8_t> &expected, int width, int height) {
    int worst_y = 0;
    int worst_uv = 0;
    for (int row = 0; row < height; ++row) {
      for (int col = 0; col < width; ++col) {
        worst_y = std::max(worst_y, std::abs(int(y[row * y_pitch + col]) - int(expected[std::size_t(row * width + col)])));
      }
    }
    for (int row = 0; row < height / 2; ++row) {
      for (int col = 0; col < width; ++col) {
        worst_uv = std::max(worst_uv, std::abs(int(uv[row * uv_pitch + col]) - int(expected[std::size_t(width * height + row * width + col)])));
      }
    }
    EXPECT_LE(worst_y, 1);
    EXPECT_LE(worst_uv, 2);
  }

}  // namespace picture_fixture
