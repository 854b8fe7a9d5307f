// GL-CUDA interop devices: the GL side on the CUDA device's render node,
// conversion into a registered two-plane target and the plane copies.
#include "platform/linux/capture/gl_cuda.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <span>
#include <unistd.h>
#include <utility>

#include "foundation/logging.h"
#include "platform/linux/capture/dmabuf_image.h"
#include "platform/linux/graphics/gbm.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_cuda.h>
#include <libavutil/pixdesc.h>
}

namespace cuda {

  namespace {
    constexpr unsigned gl_texture_2d = 0x0DE1;
    constexpr unsigned register_read_only = 1;  // CU_GRAPHICS_REGISTER_FLAGS_READ_ONLY
    constexpr unsigned stream_non_blocking = 1;  // CU_STREAM_NON_BLOCKING

    // NV_ENC_BUFFER_FORMAT values.
    constexpr std::uint32_t nvenc_nv12 = 0x1;
    constexpr std::uint32_t nvenc_yuv420_10bit = 0x10000;

    std::atomic<native_encoder_factory_t> native_factory {nullptr};
    std::atomic<detail::gl_side_opener_t> gl_side_opener {open_gl_side};
  }  // namespace

  gl_side_t::gl_side_t(gl_side_t &&other) noexcept:
      fd {std::exchange(other.fd, -1)},
      gbm {std::exchange(other.gbm, nullptr)},
      display {std::move(other.display)},
      ctx {std::exchange(other.ctx, std::nullopt)},
      shader_dir {std::move(other.shader_dir)} {}

  gl_side_t &gl_side_t::operator=(gl_side_t &&other) noexcept {
    if (this != &other) {
      release();
      fd = std::exchange(other.fd, -1);
      gbm = std::exchange(other.gbm, nullptr);
      display = std::move(other.display);
      ctx = std::exchange(other.ctx, std::nullopt);
      shader_dir = std::move(other.shader_dir);
    }
    return *this;
  }

  void gl_side_t::release() {
    ctx.reset();
    display = egl::display_t {};
    if (gbm) {
      gbm::gbm_device_destroy(gbm);
      gbm = nullptr;
    }
    if (fd >= 0) {
      close(fd);
      fd = -1;
    }
  }

  std::optional<gl_side_t> open_gl_side(const gl_side_messages_t &messages) {
    gl_side_t side;
    side.fd = open_render_node_for_device();
    if (side.fd < 0) {
      QM_LOG(error) << messages.open_node << std::strerror(errno);
      return std::nullopt;
    }
    {
      std::lock_guard lock {egl::display_mutex};
      if (!egl::load_entry_points()) {
        return std::nullopt;
      }
    }
    if (!gbm::loaded()) {
      QM_LOG(error) << messages.gbm_symbols;
      return std::nullopt;
    }
    side.gbm = gbm::gbm_create_device(side.fd);
    if (!side.gbm) {
      QM_LOG(error) << messages.gbm_device << '[' << egl::error_code() << ']';
      return std::nullopt;
    }
    side.display = egl::make_display(side.gbm, egl::platform_e::gbm);
    if (!side.display) {
      return std::nullopt;
    }
    side.ctx = egl::make_context(side.display.get());
    if (!side.ctx) {
      return std::nullopt;
    }
    return side;
  }

  gl_interop_t::~gl_interop_t() {
    // The GL objects go while their context is still alive (gl is last).
    rgb.release();
    target.reset();
    converter.reset();
  }

  std::pair<std::size_t, std::size_t> gl_interop_t::plane_extent(int av_pix_fmt, int plane, int frame_width, int frame_height) {
    const auto *desc = av_pix_fmt_desc_get(AVPixelFormat(av_pix_fmt));
    if (!desc) {
      return {0, 0};
    }
    // Plane 1 holds the interleaved chroma pair: component 1's step is the pair's size.
    const int step = desc->comp[plane == 0 ? 0 : 1].step;
    int w = frame_width;
    int h = frame_height;
    if (plane == 1) {
      w >>= desc->log2_chroma_w;
      h >>= desc->log2_chroma_h;
    }
    return {std::size_t(w) * std::size_t(step), std::size_t(h)};
  }

  int gl_interop_t::make_target(int out_width, int out_height, int av_pix_fmt) {
    target = egl::create_target(out_width, out_height, av_pix_fmt);
    if (!target) {
      return -1;
    }
    converter = egl::converter_t::make(width, height, out_width, out_height, av_pix_fmt, gl.shader_dir);
    return converter ? 0 : -1;
  }

  int gl_interop_t::register_planes(const char *y_message, const char *uv_message) {
    const auto *d = driver();
    if (check_cu_result(d->cuGraphicsGLRegisterImage(&y_resource, target->tex[0], gl_texture_2d, register_read_only), y_message) != 0) {
      y_resource = nullptr;
      return -1;
    }
    if (check_cu_result(d->cuGraphicsGLRegisterImage(&uv_resource, target->tex[1], gl_texture_2d, register_read_only), uv_message) != 0) {
      uv_resource = nullptr;
      return -1;
    }
    return 0;
  }

  bool gl_interop_t::context_current() const {
    return gl.ctx && egl::fn.GetCurrentContext && egl::fn.GetCurrentContext() == gl.ctx->context;
  }

  void gl_interop_t::release_registrations(bool may_unregister) {
    for (auto *resource : {&y_resource, &uv_resource}) {
      if (*resource && may_unregister) {
        unregister_resource(*resource);
      }
      *resource = nullptr;
    }
  }

  int gl_interop_t::convert(platf::img_t &img) {
    auto *descriptor = dynamic_cast<egl::img_descriptor_t *>(&img);
    if (!descriptor || !converter || !target) {
      return -1;
    }
    int frame_width = width;
    int frame_height = height;
    if (!egl::refresh_descriptor_frame(gl.display.get(), *descriptor, rgb, sequence, true, frame_width, frame_height)) {
      return -1;
    }
    egl::load_descriptor_frame(*converter, *descriptor, frame_width, frame_height, offset_x, offset_y, rgb.tex[0]);
    return converter->convert(target->buf);
  }

  int gl_interop_t::transfer(CUstream stream, const plane_copy_t (&planes)[2], const transfer_messages_t &messages) {
    const auto *d = driver();
    CUgraphicsResource resources[2] {y_resource, uv_resource};
    if (check_cu_result(d->cuGraphicsMapResources(2, resources, stream), messages.map) != 0) {
      return -1;
    }
    int result = 0;
    for (int p = 0; p < 2; ++p) {
      CUarray array = nullptr;
      if (check_cu_result(d->cuGraphicsSubResourceGetMappedArray(&array, resources[p], 0, 0), messages.array) != 0) {
        result = -1;
        break;
      }
      CUDA_MEMCPY2D copy {};
      copy.srcMemoryType = CU_MEMORYTYPE_ARRAY;
      copy.srcArray = array;
      copy.dstMemoryType = CU_MEMORYTYPE_DEVICE;
      copy.dstDevice = planes[p].dst;
      copy.dstPitch = planes[p].pitch;
      copy.WidthInBytes = planes[p].width_bytes;
      copy.Height = planes[p].rows;
      if (check_cu_result(d->cuMemcpy2DAsync(&copy, stream), messages.copy) != 0) {
        result = -1;
        break;
      }
    }
    if (check_cu_result(d->cuGraphicsUnmapResources(2, resources, stream), messages.unmap) != 0) {
      // Left mapped, the textures stay out of GL's reach: one more try.
      check_cu_result(d->cuGraphicsUnmapResources(2, resources, stream), messages.unmap);
      result = -1;
    }
    return result;
  }

  int gl_interop_t::convert_into(CUcontext context, platf::img_t &img, CUstream stream, const plane_target_t &to, const transfer_messages_t &messages) {
    if (!y_resource || !uv_resource) {
      return -1;
    }
    context_guard guard {context};
    if (!guard) {
      return -1;
    }
    if (convert(img) != 0) {
      return -1;
    }
    plane_copy_t planes[2];
    for (int p = 0; p < 2; ++p) {
      const auto [bytes, rows] = plane_extent(to.av_pix_fmt, p, to.width, to.height);
      planes[p] = {to.dst[p], to.pitch[p], bytes, rows};
    }
    return transfer(stream, planes, messages);
  }

  // ---- FFmpeg's CUDA frames ----

  gl_cuda_vram_t::~gl_cuda_vram_t() {
    if (cuda_context) {
      context_guard guard {cuda_context};
      if (guard) {
        if (stream) {
          check_cu_result(driver()->cuStreamSynchronize(static_cast<CUstream>(stream.get())), "Couldn't finish CUDA conversion during teardown: ");
        }
        interop.release_registrations(interop.context_current());
        release_stream();
      } else {
        interop.release_registrations(false);
      }
    }
    release_stream();
    av_frame_free(&frame);
    av_buffer_unref(&frames_ref);
  }

  void gl_cuda_vram_t::release_stream() {
    release_ffmpeg_stream(stream, frames_ref);
  }

  int gl_cuda_vram_t::init(gl_side_t gl, int w, int h, int x, int y) {
    // The session reads a non-null marker as "frames live on the GPU".
    data = reinterpret_cast<void *>(1);
    interop.gl = std::move(gl);
    interop.width = w;
    interop.height = h;
    interop.offset_x = x;
    interop.offset_y = y;
    interop.sequence = 0;
    return 0;
  }

  int gl_cuda_vram_t::set_frame(AVFrame *new_frame, AVBufferRef *hw_frames_ctx) {
    av_frame_free(&frame);
    frame = new_frame;
    if (!frame->buf[0] && av_hwframe_get_buffer(hw_frames_ctx, frame, 0) != 0) {
      QM_LOG(error) << "Couldn't get hwframe for NVENC";
      return -1;
    }
    auto *frames_ctx = reinterpret_cast<AVHWFramesContext *>(hw_frames_ctx->data);
    sw_format = frames_ctx->sw_format;
    if (interop.y_resource || interop.uv_resource) {
      // The registrations name the textures the new target replaces.
      context_guard previous {cuda_context};
      interop.release_registrations(previous && interop.context_current());
    }
    if (interop.make_target(frame->width, frame->height, sw_format) != 0) {
      return -1;
    }

    auto *cuda_ctx = static_cast<AVCUDADeviceContext *>(frames_ctx->device_ctx->hwctx);
    cuda_context = cuda_ctx->cuda_ctx;
    context_guard guard {cuda_context};
    if (!guard) {
      return -1;
    }
    auto new_stream = make_stream(0);
    if (!new_stream) {
      return -1;
    }
    release_stream();
    av_buffer_unref(&frames_ref);
    frames_ref = av_buffer_ref(hw_frames_ctx);
    stream = std::move(new_stream);
    // FFmpeg encodes on the same stream, so the encode follows the copies.
    cuda_ctx->stream = static_cast<CUstream>(stream.get());

    return interop.register_planes("Couldn't register Y plane texture: ", "Couldn't register UV plane texture: ");
  }

  void gl_cuda_vram_t::apply_colorspace() {
    if (interop.converter) {
      gl::apply_color_matrix(*interop.converter, int(colorspace.colorspace), colorspace.full_range, colorspace.bit_depth);
    }
  }

  int gl_cuda_vram_t::convert(platf::img_t &img) {
    if (!frame) {
      return -1;
    }
    const plane_target_t to {{reinterpret_cast<CUdeviceptr>(frame->data[0]), reinterpret_cast<CUdeviceptr>(frame->data[1])},
                             {std::size_t(frame->linesize[0]), std::size_t(frame->linesize[1])},
                             frame->width,
                             frame->height,
                             sw_format};
    return interop.convert_into(cuda_context, img, static_cast<CUstream>(stream.get()), to,
                                {"Couldn't map GL textures in CUDA: ", "Couldn't get mapped plane array: ", "Couldn't copy texture to CUDA frame: ", "Couldn't unmap GL textures from CUDA: "});
  }

  // ---- the native encoder's input ----

  void set_native_encoder_factory(native_encoder_factory_t factory) {
    native_factory.store(factory);
  }

  std::optional<native_format_t> native_format(platf::pix_fmt_e pix_fmt) {
    switch (pix_fmt) {
      case platf::pix_fmt_e::nv12:
        return native_format_t {nvenc_nv12, AV_PIX_FMT_NV12};
      case platf::pix_fmt_e::p010:
        return native_format_t {nvenc_yuv420_10bit, AV_PIX_FMT_P010LE};
      default:
        return std::nullopt;
    }
  }

  gl_cuda_nvenc_t::~gl_cuda_nvenc_t() {
    const auto *d = driver();
    if (!d) {
      return;
    }
    const bool pushed = context_ && d->cuCtxPushCurrent(context_) == CUDA_SUCCESS;
    if (context_ && !pushed) {
      QM_LOG(error) << "Couldn't make CUDA interop context current.";
    }
    encoder_base_ = nullptr;
    encoder_.reset();
    interop.release_registrations(pushed && interop.context_current());
    if (pushed) {
      if (stream_ && d->cuStreamDestroy(stream_) != CUDA_SUCCESS) {
        QM_LOG(error) << "Couldn't destroy native NVENC CUDA stream";
      }
      pop_context();
    }
    if (retained_ && d->cuDevicePrimaryCtxRelease(device_) != CUDA_SUCCESS) {
      QM_LOG(error) << "Couldn't release native NVENC CUDA context";
    }
  }

  int gl_cuda_nvenc_t::init(gl_side_t gl, int w, int h, int x, int y, platf::pix_fmt_e pix_fmt) {
    const auto format = native_format(pix_fmt);
    if (!format) {
      QM_LOG(error) << "Unexpected native NVENC pixel format [" << platf::pix_fmt_name(pix_fmt) << ']';
      return -1;
    }
    format_ = *format;
    interop.gl = std::move(gl);
    const auto *d = driver();
    if (check_cu_result(d->cuDeviceGet(&device_, 0), "Couldn't get native NVENC CUDA device: ") != 0) {
      return -1;
    }
    if (check_cu_result(d->cuDevicePrimaryCtxRetain(&context_, device_), "Couldn't retain native NVENC CUDA context: ") != 0) {
      context_ = nullptr;
      return -1;
    }
    retained_ = true;
    context_guard guard {context_};
    if (!guard) {
      return -1;
    }
    if (check_cu_result(d->cuStreamCreate(&stream_, stream_non_blocking), "Couldn't create native NVENC CUDA stream: ") != 0) {
      stream_ = nullptr;
      return -1;
    }
    interop.width = w;
    interop.height = h;
    interop.offset_x = x;
    interop.offset_y = y;
    interop.sequence = 0;
    return 0;
  }

  bool gl_cuda_nvenc_t::create_encoder(const video::config_t &config, const video::colorspace_t &cs) {
    const auto factory = native_factory.load();
    if (!factory) {
      QM_LOG(error) << "NvEnc: the native encoder is not available in this program";
      return false;
    }
    context_guard guard {context_};
    if (!guard) {
      return false;
    }
    encoder_base_ = nullptr;
    encoder_.reset();
    encoder_ = factory(context_, driver(), stream_);
    encoder_width_ = config.width;
    encoder_height_ = config.height;
    if (!encoder_ || !encoder_->create(config, cs, format_.buffer_format, hdr_metadata_valid ? &hdr_metadata : nullptr)) {
      return false;
    }
    encoder_base_ = encoder_->base();
    encoder_->associate_stream(stream_);

    // The registrations name the textures the new target replaces.
    interop.release_registrations(interop.context_current());
    if (interop.make_target(encoder_width_, encoder_height_, format_.av_pix_fmt) != 0) {
      return false;
    }
    gl::apply_color_matrix(*interop.converter, int(cs.colorspace), cs.full_range, cs.bit_depth);
    if (interop.register_planes("Couldn't register native NVENC Y texture: ", "Couldn't register native NVENC UV texture: ") != 0) {
      return false;
    }
    QM_LOG(info) << "NvEnc: experimental native CUDA backend initialized";
    return true;
  }

  int gl_cuda_nvenc_t::convert(platf::img_t &img) {
    if (!encoder_base_) {
      return -1;
    }
    // Both planes share the surface's pitch; chroma follows the luma rows.
    const CUdeviceptr surface = encoder_->input_surface();
    const std::size_t pitch = encoder_->input_pitch();
    const plane_target_t to {{surface, surface + CUdeviceptr(pitch) * CUdeviceptr(encoder_height_)}, {pitch, pitch}, encoder_width_, encoder_height_, format_.av_pix_fmt};
    return interop.convert_into(context_, img, stream_, to,
                                {"Couldn't map native NVENC GL textures in CUDA: ", "Couldn't get native NVENC mapped plane: ", "Couldn't copy converted frame into native NVENC input: ", "Couldn't unmap native NVENC GL textures from CUDA: "});
  }

  bool gl_cuda_nvenc_t::teardown_safe() {
    return encoder_ ? encoder_->finish_conversion() : true;
  }

  // ---- factories ----

  namespace detail {
    gl_side_opener_t set_gl_side_opener(gl_side_opener_t opener) {
      return gl_side_opener.exchange(opener ? opener : open_gl_side);
    }
  }  // namespace detail

  std::unique_ptr<platf::avcodec_encode_device_t> make_gl_cuda_encode_device(int width, int height, int offset_x, int offset_y) {
    if (load_driver_api() != 0) {
      return nullptr;
    }
    auto gl = gl_side_opener.load()({"Couldn't open DRM FD for CUDA device: ", "Couldn't initialize GBM symbols for CUDA/GL interop", "Couldn't create GBM device: "});
    if (!gl) {
      return nullptr;
    }
    auto device = std::make_unique<gl_cuda_vram_t>();
    if (device->init(std::move(*gl), width, height, offset_x, offset_y) != 0) {
      return nullptr;
    }
    return device;
  }

  std::unique_ptr<platf::nvenc_encode_device_t> make_gl_cuda_nvenc_device(int width, int height, int offset_x, int offset_y, platf::pix_fmt_e pix_fmt) {
    if (load_driver_api() != 0) {
      return nullptr;
    }
    if (!native_format(pix_fmt)) {
      QM_LOG(error) << "Unexpected native NVENC pixel format [" << platf::pix_fmt_name(pix_fmt) << ']';
      return nullptr;
    }
    auto gl = gl_side_opener.load()({"Couldn't open DRM FD for native NVENC CUDA device: ", "Couldn't initialize GBM symbols for native NVENC CUDA/GL interop", "Couldn't create native NVENC GBM device: "});
    if (!gl) {
      return nullptr;
    }
    auto device = std::make_unique<gl_cuda_nvenc_t>();
    if (device->init(std::move(*gl), width, height, offset_x, offset_y, pix_fmt) != 0) {
      return nullptr;
    }
    return device;
  }

}  // namespace cuda
