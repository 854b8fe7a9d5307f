// VAAPI encode devices: FFmpeg's VAAPI device on the render node, surfaces
// exported and imported as the converter's target, and the conversion of
// DMA-BUF and host-memory frames straight into them.
#include "platform/linux/capture/vaapi.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <shared_mutex>
#include <span>
#include <utility>

#include <va/va.h>
#include <va/va_drm.h>
#include <va/va_drmcommon.h>

#include "config/records/config.h"
#include "foundation/logging.h"
#include "platform/linux/capture/dmabuf_image.h"
#include "platform/linux/graphics/gbm.h"
#include "platform/linux/graphics/vaapi_display.h"
#include "platform/linux/graphics/vaapi_options.h"
#include "platform/linux/services.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_vaapi.h>
}

namespace va {

  namespace {
    constexpr unsigned linux_dma_buf_target = 0x3270;  // EGL_LINUX_DMA_BUF_EXT

    void *logger_context(const logging::logger_t &logger) {
      return const_cast<void *>(static_cast<const void *>(&logger));
    }

    // What FFmpeg's device context owns besides the VA display: the
    // duplicate of the render node the display was opened on.
    struct hwdevice_record_t {
      int fd = -1;
    };

    void free_hwdevice(AVHWDeviceContext *ctx) {
      auto *hwctx = static_cast<AVVAAPIDeviceContext *>(ctx->hwctx);
      if (hwctx->display) {
        vaTerminate(hwctx->display);
        hwctx->display = nullptr;
      }
      auto *record = static_cast<hwdevice_record_t *>(ctx->user_opaque);
      if (record) {
        close(record->fd);
        delete record;
        ctx->user_opaque = nullptr;
      }
    }

    // One exported layer as the import reads it: layer 0 is the luma plane
    // at the surface's size, layer 1 the chroma pairs at half of it.
    egl::surface_descriptor_t layer_descriptor(const VADRMPRIMESurfaceDescriptor &prime, int layer) {
      const auto &l = prime.layers[layer];
      egl::surface_descriptor_t sd;
      sd.width = static_cast<std::int32_t>(layer == 0 ? prime.width : prime.width / 2);
      sd.height = static_cast<std::int32_t>(layer == 0 ? prime.height : prime.height / 2);
      sd.fourcc = l.drm_format;
      for (std::uint32_t p = 0; p < std::min<std::uint32_t>(l.num_planes, 4); ++p) {
        sd.fds[p] = prime.objects[l.object_index[p]].fd;
        sd.offsets[p] = l.offset[p];
        sd.pitches[p] = l.pitch[p];
      }
      sd.modifier = prime.objects[l.object_index[0]].drm_format_modifier;
      return sd;
    }

    // The exported surface as a two-plane render target; the descriptors
    // are the target's from the start, so every exit closes them.
    std::optional<egl::nv12_t> import_target(egl::egl_display display, const VADRMPRIMESurfaceDescriptor &prime) {
      egl::nv12_t target;
      target.display = display;
      for (std::uint32_t i = 0; i < std::min<std::uint32_t>(prime.num_objects, 4); ++i) {
        target.fds[i] = prime.objects[i].fd;
      }
      if (prime.num_layers != 2) {
        QM_LOG(error) << "Invalid layer count for VA surface: expected 2, got " << prime.num_layers;
        return std::nullopt;
      }
      const auto &g = gl::ctx();
      const auto image_target = gl::image_target();
      target.tex = gl::make_textures(2);
      egl::egl_image *images[2] {&target.r8, &target.bg88};
      for (int layer = 0; layer < 2; ++layer) {
        const auto attributes = egl::make_dmabuf_attributes(layer_descriptor(prime, layer));
        *images[layer] = egl::fn.CreateImage ? egl::fn.CreateImage(display, nullptr, linux_dma_buf_target, nullptr, attributes.data()) : nullptr;
        if (!*images[layer]) {
          QM_LOG(error) << "Couldn't import YUV target: " << egl::error_code();
          return std::nullopt;
        }
        if (!image_target) {
          QM_LOG(error) << "glEGLImageTargetTexture2DOES is not available; cannot import YUV DMA-BUF";
          return std::nullopt;
        }
        g.BindTexture(gl::k::texture_2d, target.tex[layer]);
        image_target(gl::k::texture_2d, *images[layer]);
      }
      g.BindTexture(gl::k::texture_2d, 0);
      target.buf = gl::make_framebuffers(2);
      gl::bind_framebuffer_textures(target.buf, target.tex.names);
      gl::drain_errors("vaapi.cpp:import_target");
      return target;
    }
  }  // namespace

  void log_message(void *logger, const char *message) {
    logging::write(static_cast<const logging::logger_t *>(logger)->level, message ? message : "");
  }

  void va_t::finish_drawing() {
    if (ctx && egl::fn.GetCurrentContext && egl::fn.GetCurrentContext() == ctx->context) {
      gl::ctx().Finish();
    }
  }

  va_t::~va_t() {
    // GL objects first, while their context lives; the render node last.
    finish_drawing();
    target.reset();
    converter.reset();
    av_frame_free(&frame);
    ctx.reset();
    display = egl::display_t {};
    if (gbm) {
      gbm::gbm_device_destroy(gbm);
      gbm = nullptr;
    }
    if (render_fd >= 0) {
      close(render_fd);
      render_fd = -1;
    }
  }

  int va_t::init(int in_width, int in_height, int &fd) {
    std::swap(render_fd, fd);
    if (!gbm::loaded()) {
      QM_LOG(warning) << "libgbm not initialized";
      return -1;
    }
    data = reinterpret_cast<void *>(&init_hwdevice);
    if (gbm) {
      gbm::gbm_device_destroy(gbm);
    }
    gbm = gbm::gbm_create_device(render_fd);
    if (!gbm) {
      QM_LOG(error) << "Couldn't create GBM device: [" << std::strerror(errno) << ']';
      return -1;
    }
    display = egl::make_display(gbm, egl::platform_e::gbm);
    if (!display) {
      return -1;
    }
    ctx = egl::make_context(display.get());
    if (!ctx) {
      return -1;
    }
    width = in_width;
    height = in_height;
    return 0;
  }

  int init_hwdevice(platf::avcodec_encode_device_t *base, AVBufferRef **out) {
    auto *device = static_cast<va_t *>(base);
    auto *record = new hwdevice_record_t {fcntl(device->render_fd, F_DUPFD_CLOEXEC, 0)};
    const VADisplay dpy = record->fd >= 0 ? vaGetDisplayDRM(record->fd) : nullptr;
    if (!dpy) {
      QM_LOG(error) << "Couldn't open a va display from DRM with device: " << platf::render_device_path();
      if (record->fd >= 0) {
        close(record->fd);
      }
      delete record;
      return -1;
    }
    device->va_display = dpy;
    // The second callback replaces the first: libva's error lines are
    // logged at info level.
    vaSetErrorCallback(dpy, log_message, logger_context(logging::error));
    vaSetErrorCallback(dpy, log_message, logger_context(logging::info));

    int major = 0;
    int minor = 0;
    if (const auto status = vaInitialize(dpy, &major, &minor); status != VA_STATUS_SUCCESS) {
      QM_LOG(error) << "Couldn't initialize va display: " << vaErrorStr(status);
      vaTerminate(dpy);
      device->va_display = nullptr;
      close(record->fd);
      delete record;
      return -1;
    }
    const char *vendor = vaQueryVendorString(dpy);
    QM_LOG(info) << "vaapi vendor: " << (vendor ? vendor : "");

    AVBufferRef *ref = av_hwdevice_ctx_alloc(AV_HWDEVICE_TYPE_VAAPI);
    if (!ref) {
      vaTerminate(dpy);
      device->va_display = nullptr;
      close(record->fd);
      delete record;
      return AVERROR(ENOMEM);
    }
    auto *ctx = reinterpret_cast<AVHWDeviceContext *>(ref->data);
    static_cast<AVVAAPIDeviceContext *>(ctx->hwctx)->display = dpy;
    ctx->user_opaque = record;
    ctx->free = free_hwdevice;
    if (const int err = av_hwdevice_ctx_init(ref); err < 0) {
      char text[64] {};
      av_strerror(err, text, sizeof(text));
      QM_LOG(error) << "Failed to create FFMpeg hardware device context: " << text;
      av_buffer_unref(&ref);  // terminates the display and closes the duplicate
      device->va_display = nullptr;
      return err;
    }
    *out = ref;
    return 0;
  }

  int va_t::set_frame(AVFrame *new_frame, AVBufferRef *hw_frames_ctx) {
    av_frame_free(&frame);
    frame = new_frame;
    if (!frame->buf[0] && av_hwframe_get_buffer(hw_frames_ctx, frame, 0) != 0) {
      QM_LOG(error) << "Couldn't get hwframe for VAAPI";
      return -1;
    }
    auto *frames_ctx = reinterpret_cast<AVHWFramesContext *>(hw_frames_ctx->data);
    const VADisplay dpy = static_cast<AVVAAPIDeviceContext *>(frames_ctx->device_ctx->hwctx)->display;
    const auto surface = static_cast<VASurfaceID>(reinterpret_cast<std::uintptr_t>(frame->data[3]));

    VADRMPRIMESurfaceDescriptor prime {};
    if (const auto status = vaExportSurfaceHandle(dpy, surface, VA_SURFACE_ATTRIB_MEM_TYPE_DRM_PRIME_2, VA_EXPORT_SURFACE_WRITE_ONLY | VA_EXPORT_SURFACE_SEPARATE_LAYERS, &prime);
        status != VA_STATUS_SUCCESS) {
      QM_LOG(error) << "Couldn't export va surface handle: [" << surface << "]: " << vaErrorStr(status);
      return -1;
    }
    target.reset();
    target = import_target(display.get(), prime);
    if (!target) {
      return -1;
    }
    converter = egl::converter_t::make(width, height, frame->width, frame->height, frames_ctx->sw_format, shader_dir);
    return converter ? 0 : -1;
  }

  void va_t::apply_colorspace() {
    if (converter) {
      gl::apply_color_matrix(*converter, int(colorspace.colorspace), colorspace.full_range, colorspace.bit_depth);
    }
  }

  void va_t::prepare_codec_options(AVCodecContext *codec_ctx, AVDictionary **options) {
    if (!va_display) {
      return;
    }
    rate_settings_t settings;
    {
      std::shared_lock lock {config::config_lock};
      settings.strict_rc_buffer = config::video.vaapi_strict_rc_buffer;
      settings.qp = config::video.qp;
    }
    va::prepare_codec_options(queries_for(va_display), *codec_ctx, options, settings);
  }

  va_vram_t::~va_vram_t() {
    // A draw still reading the frame must end before its buffer goes
    // (software drivers unmap it at once).
    finish_drawing();
    rgb.release();
  }

  int va_vram_t::convert(platf::img_t &img) {
    auto *descriptor = dynamic_cast<egl::img_descriptor_t *>(&img);
    if (!descriptor || !converter || !target) {
      return -1;
    }
    int frame_width = width;
    int frame_height = height;
    // No CPU upload here: a frame that does not import fails, and the next
    // new frame tries again.
    if (!egl::refresh_descriptor_frame(display.get(), *descriptor, rgb, sequence, false, frame_width, frame_height)) {
      return -1;
    }
    egl::load_descriptor_frame(*converter, *descriptor, frame_width, frame_height, offset_x, offset_y, rgb.tex[0]);
    return converter->convert(target->buf);
  }

  int va_ram_t::convert(platf::img_t &img) {
    if (!converter || !target || !img.data) {
      return -1;
    }
    // Padded rows (PipeWire memory frames among others) are read at their
    // pitch; a pitch that cannot hold a row, or is no whole number of
    // pixels, would shear or overrun the image.
    const auto row_bytes = static_cast<std::int64_t>(img.width) * 4;
    if (img.width <= 0 || img.height <= 0 || img.row_pitch < row_bytes || img.row_pitch % 4 != 0) {
      QM_LOG(error) << "Invalid row pitch for a " << img.width << 'x' << img.height << " image: " << img.row_pitch;
      return -1;
    }
    const auto &g = gl::ctx();
    g.BindTexture(gl::k::texture_2d, converter->tex[0]);
    g.PixelStorei(gl::k::unpack_row_length, img.row_pitch / 4);
    g.TexSubImage2D(gl::k::texture_2d, 0, 0, 0, img.width, img.height, gl::k::bgra, gl::k::unsigned_byte, img.data);
    g.PixelStorei(gl::k::unpack_row_length, 0);
    g.BindTexture(gl::k::texture_2d, 0);
    egl::frame_view_t view;
    view.frame_width = width;
    view.frame_height = height;
    converter->load_frame(view, 0, 0, converter->tex[0]);
    return converter->convert(target->buf);
  }

  std::unique_ptr<platf::avcodec_encode_device_t> make_avcodec_encode_device(int width, int height, int render_fd, int offset_x, int offset_y, bool vram) {
    std::unique_ptr<va_t> device;
    if (vram) {
      auto vram_device = std::make_unique<va_vram_t>();
      vram_device->offset_x = offset_x;
      vram_device->offset_y = offset_y;
      vram_device->sequence = 0;
      device = std::move(vram_device);
    } else {
      device = std::make_unique<va_ram_t>();
    }
    int fd = render_fd;
    const int status = device->init(width, height, fd);
    if (fd >= 0) {
      close(fd);
    }
    if (status != 0) {
      return nullptr;
    }
    return device;
  }

  std::unique_ptr<platf::avcodec_encode_device_t> make_render_device_encode_device(int width, int height, bool vram) {
    const auto path = platf::render_device_path();
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      QM_LOG(error) << "Couldn't open " << path << ": " << std::strerror(errno);
      return nullptr;
    }
    return make_avcodec_encode_device(width, height, fd, 0, 0, vram);
  }

}  // namespace va
