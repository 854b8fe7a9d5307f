// What the CUDA device tests share: the test picture and libswscale's planes
// of it, FFmpeg's CUDA frames on our stand-in driver and a device set up as
// the encode session does it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "../picture_fixture.h"
#include "cuda_stub.h"
#include "platform/linux/capture/cuda.h"
#include "platform/linux/graphics/cuda_driver.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libswscale/swscale.h>
}

namespace cuda_fixture {

  using namespace picture_fixture;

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

}  // namespace cuda_fixture
