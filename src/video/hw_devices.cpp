// FFmpeg hardware device contexts for the GPU encoders' sessions.
#include <shared_mutex>

#include "video/encoders.h"
#include "video/ffmpeg_util.h"

extern "C" {
#include <libavutil/hwcontext.h>
}

namespace video {

  namespace {
    // The device's own GPU connection when it has one, else FFmpeg's device on
    // the configured adapter (its default one when none is configured).
    AVBufferRef *make_on_adapter(platf::avcodec_encode_device_t *device, AVHWDeviceType type, const char *failure) {
      if (device && device->data) {
        auto make = reinterpret_cast<platf::avcodec_encode_device_t::make_hwdevice_fn>(device->data);
        AVBufferRef *ctx = nullptr;
        if (make(device, &ctx) != 0) {
          av_buffer_unref(&ctx);
          return nullptr;
        }
        return ctx;
      }
      std::string adapter;
      {
        std::shared_lock lk {config::config_lock};
        adapter = config::video.adapter_name;
      }
      AVBufferRef *ctx = nullptr;
      if (int err = av_hwdevice_ctx_create(&ctx, type, adapter.empty() ? nullptr : adapter.c_str(), nullptr, 0); err < 0) {
        QM_LOG(error) << failure << av_error_text(err);
        return nullptr;
      }
      return ctx;
    }
  }  // namespace

  AVBufferRef *make_vaapi_hw_device(platf::avcodec_encode_device_t *device) {
    return make_on_adapter(device, AV_HWDEVICE_TYPE_VAAPI, "Failed to create a VAAPI device: ");
  }

  AVBufferRef *make_vulkan_hw_device(platf::avcodec_encode_device_t *device) {
    return make_on_adapter(device, AV_HWDEVICE_TYPE_VULKAN, "Failed to create a Vulkan device: ");
  }

  AVBufferRef *make_cuda_hw_device(platf::avcodec_encode_device_t *) {
    AVBufferRef *ctx = nullptr;
    if (int err = av_hwdevice_ctx_create(&ctx, AV_HWDEVICE_TYPE_CUDA, nullptr, nullptr, 1); err < 0) {
      QM_LOG(error) << "Failed to create a CUDA device: " << av_error_text(err);
      return nullptr;
    }
    return ctx;
  }

}  // namespace video
