// VAAPI encode devices: FFmpeg's VAAPI surfaces exported as DMA-BUF planes,
// imported as a two-plane GL target, and drawn into by the OpenGL colour
// converter, so the encoder reads the converted frame with no copy.
// va_vram_t takes DMA-BUF frames, va_ram_t frames in host memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/linux/capture/display.h"
#include "platform/linux/graphics/converter.h"
#include "platform/linux/graphics/dmabuf_import.h"
#include "platform/linux/graphics/egl.h"

struct gbm_device;

namespace va {

  class va_t: public platf::avcodec_encode_device_t {
  public:
    ~va_t() override;

    // Takes `render_fd` (the caller's descriptor is given the device's
    // previous one, usually -1), then the GBM device, EGL display and
    // context on it; -1 after one line.
    int init(int in_width, int in_height, int &render_fd);

    void apply_colorspace() override;
    int set_frame(AVFrame *frame, AVBufferRef *hw_frames_ctx) override;
    void prepare_codec_options(AVCodecContext *ctx, AVDictionary **options) override;

    // Waits for the conversions queued on this thread's context when it is
    // the device's, before buffers they read or write are released.
    void finish_drawing();

    int render_fd = -1;
    gbm_device *gbm = nullptr;
    egl::display_t display;
    std::optional<egl::ctx_t> ctx;
    void *va_display = nullptr;  // VADisplay, owned by FFmpeg's device context
    int width = 0;  // capture size
    int height = 0;
    std::optional<egl::converter_t> converter;
    std::optional<egl::nv12_t> target;  // the exported surface, imported
    std::string shader_dir = egl::default_shader_dir;
  };

  // DMA-BUF frames (egl::img_descriptor_t), imported once per new sequence.
  class va_vram_t final: public va_t {
  public:
    ~va_vram_t() override;

    int convert(platf::img_t &img) override;

    egl::rgb_t rgb;
    std::uint64_t sequence = 0;
    int offset_x = 0;
    int offset_y = 0;
  };

  // Host-memory BGRA frames, uploaded into the converter's own texture.
  class va_ram_t final: public va_t {
  public:
    int convert(platf::img_t &img) override;
  };

  // The device on `render_fd` (taken in every case): va_vram_t with the
  // offsets when `vram`, else va_ram_t; empty when initialisation fails.
  std::unique_ptr<platf::avcodec_encode_device_t> make_avcodec_encode_device(int width, int height, int render_fd, int offset_x, int offset_y, bool vram);

  // The same on platf::render_device_path(), opened read-write.
  std::unique_ptr<platf::avcodec_encode_device_t> make_render_device_encode_device(int width, int height, bool vram);

  // FFmpeg's VAAPI device context on a duplicate of the device's render
  // node; 0 with `out` holding it.
  int init_hwdevice(platf::avcodec_encode_device_t *device, AVBufferRef **out);

  // libva's message callback: `logger` is a logging::logger_t.
  void log_message(void *logger, const char *message);

}  // namespace va
