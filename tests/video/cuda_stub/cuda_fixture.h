// What the CUDA device tests share: a smooth test picture, libswscale's NV12
// of it, FFmpeg's CUDA frames on our stand-in driver and a device set up as
// the encode session does it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "cuda_stub.h"
#include "platform/linux/capture/cuda.h"
#include "platform/linux/graphics/cuda_driver.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libswscale/swscale.h>
}

namespace cuda_fixture {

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

  // libswscale's NV12 of the picture, Rec. 709 limited range.
  inline std::vector<std::uint8_t> swscale_nv12(const picture_t &p) {
    SwsContext *sws = sws_getContext(p.width, p.height, AV_PIX_FMT_BGR0, p.width, p.height, AV_PIX_FMT_NV12, SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
    const int *coefficients = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(sws, coefficients, 1, coefficients, 0, 0, 1 << 16, 1 << 16);
    std::vector<std::uint8_t> out(std::size_t(p.width * p.height * 3 / 2));
    const std::uint8_t *src[1] {p.bytes.data()};
    const int src_stride[1] {p.width * 4};
    std::uint8_t *dst[2] {out.data(), out.data() + p.width * p.height};
    const int dst_stride[2] {p.width, p.width};
    sws_scale(sws, src, src_stride, 0, p.height, dst, dst_stride);
    sws_freeContext(sws);
    return out;
  }

  // FFmpeg's CUDA device and frames on our stand-in driver.
  class cuda_frames_t {
  public:
    cuda_frames_t(int width, int height, AVPixelFormat sw_format = AV_PIX_FMT_NV12) {
      if (!cuda_stub::load(CUDA_STUB_PATH) || cuda::load_driver_api() != 0) {
        return;
      }
      if (av_hwdevice_ctx_create(&device_, AV_HWDEVICE_TYPE_CUDA, nullptr, nullptr, 1) < 0) {
        return;
      }
      frames_ = av_hwframe_ctx_alloc(device_);
      auto *ctx = reinterpret_cast<AVHWFramesContext *>(frames_->data);
      ctx->format = AV_PIX_FMT_CUDA;
      ctx->sw_format = sw_format;
      ctx->width = width;
      ctx->height = height;
      if (av_hwframe_ctx_init(frames_) < 0) {
        av_buffer_unref(&frames_);
      }
    }

    ~cuda_frames_t() {
      av_buffer_unref(&frames_);
      av_buffer_unref(&device_);
    }

    AVBufferRef *frames() const { return frames_; }

  private:
    AVBufferRef *device_ = nullptr;
    AVBufferRef *frames_ = nullptr;
  };

  inline video::colorspace_t rec709_limited() {
    return {video::colorspace_e::bt709, false, 8};
  }

  // The device set up as the encode session does it.
  inline std::unique_ptr<platf::avcodec_encode_device_t> ready_device(bool vram, int width, int height, const cuda_frames_t &frames) {
    auto device = cuda::make_avcodec_encode_device(width, height, vram);
    if (!device) {
      return nullptr;
    }
    device->colorspace = rec709_limited();
    if (device->set_frame(av_frame_alloc(), frames.frames()) != 0) {
      return nullptr;
    }
    device->apply_colorspace();
    return device;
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

}  // namespace cuda_fixture
