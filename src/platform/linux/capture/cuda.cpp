// CUDA textures, the RGBA-to-NV12 converter and the CUDA encode devices.
#include "platform/linux/capture/cuda.h"

#include <cmath>
#include <utility>
#include <vector>

#include "foundation/logging.h"
#include "platform/linux/graphics/cuda_driver.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_cuda.h>
}

namespace cuda {

  namespace {
    const rt::runtime_t *runtime_or_log() {
      const auto *r = rt::runtime();
      if (!r) {
        QM_LOG(error) << "The CUDA runtime with the RGBA_to_NV12 kernel is not built into this host";
      }
      return r;
    }

    // The texture that marks "none".
    constexpr rt::texture_t no_texture = ~rt::texture_t {0};
  }  // namespace

  void stream_deleter_t::operator()(rt::stream_t stream) const {
    if (auto *r = rt::runtime(); r && stream) {
      if (auto status = r->stream_destroy(stream)) {
        check_cuda_result(status, "Couldn't free cuda stream: ");
      }
    }
  }

  void device_ptr_deleter_t::operator()(void *ptr) const {
    if (auto *r = rt::runtime(); r && ptr) {
      if (auto status = r->free(ptr)) {
        check_cuda_result(status, "Couldn't free cuda device pointer: ");
      }
    }
  }

  stream_t make_stream(unsigned flags) {
    const auto *r = runtime_or_log();
    if (!r) {
      return {};
    }
    rt::stream_t stream = nullptr;
    if (flags) {
      if (auto status = r->stream_create_with_flags(&stream, flags)) {
        check_cuda_result(status, "Couldn't create cuda stream with flags: ");
        return {};
      }
    } else if (auto status = r->stream_create(&stream)) {
      check_cuda_result(status, "Couldn't create cuda stream: ");
      return {};
    }
    return stream_t {stream};
  }

  tex_t::tex_t(tex_t &&other) noexcept:
      array {std::exchange(other.array, nullptr)},
      point {std::exchange(other.point, no_texture)},
      linear {std::exchange(other.linear, no_texture)} {}

  tex_t &tex_t::operator=(tex_t &&other) noexcept {
    if (this != &other) {
      release();
      array = std::exchange(other.array, nullptr);
      point = std::exchange(other.point, no_texture);
      linear = std::exchange(other.linear, no_texture);
    }
    return *this;
  }

  tex_t::~tex_t() {
    release();
  }

  void tex_t::release() {
    const auto *r = rt::runtime();
    if (!r) {
      return;
    }
    if (point != no_texture) {
      if (auto status = r->destroy_texture(point)) {
        check_cuda_result(status, "Couldn't deallocate cuda texture that uses point interpolation: ");
      }
      point = no_texture;
    }
    if (linear != no_texture) {
      if (auto status = r->destroy_texture(linear)) {
        check_cuda_result(status, "Couldn't deallocate cuda texture that uses linear interpolation: ");
      }
      linear = no_texture;
    }
    if (array) {
      if (auto status = r->free_array(array)) {
        check_cuda_result(status, "Couldn't deallocate cuda array: ");
      }
      array = nullptr;
    }
  }

  std::optional<tex_t> tex_t::make(int height, int pitch) {
    const auto *r = runtime_or_log();
    if (!r || height <= 0 || pitch <= 0) {
      return std::nullopt;
    }
    tex_t tex;
    if (auto status = r->malloc_array(&tex.array, std::size_t(pitch), std::size_t(height))) {
      check_cuda_result(status, "Couldn't allocate cuda array: ");
      return std::nullopt;
    }
    if (auto status = r->create_texture(&tex.point, tex.array, false)) {
      tex.point = no_texture;
      check_cuda_result(status, "Couldn't create cuda texture that uses point interpolation: ");
      return std::nullopt;
    }
    if (auto status = r->create_texture(&tex.linear, tex.array, true)) {
      tex.linear = no_texture;
      check_cuda_result(status, "Couldn't create cuda texture that uses linear interpolation: ");
      return std::nullopt;
    }
    return tex;
  }

  int tex_t::copy(const std::uint8_t *src, int height, int pitch) {
    const auto *r = rt::runtime();
    if (auto status = r->memcpy_2d_to_array(array, src, std::size_t(pitch), std::size_t(pitch), std::size_t(height), rt::copy_kind_e::device_to_device)) {
      return check_cuda_result(status, "Couldn't copy to cuda array from deviceptr: ");
    }
    return 0;
  }

  std::pair<viewport_t, float> fit(int in_width, int in_height, int out_width, int out_height) {
    const float s = std::min(float(out_height) / float(in_height), float(out_width) / float(in_width));
    viewport_t v;
    v.width = std::int32_t(float(in_width) * s);
    v.height = std::int32_t(float(in_height) * s);
    v.offset_x = std::int32_t((float(out_width) - float(in_width) * s) * 0.5f);
    v.offset_y = std::int32_t((float(out_height) - float(in_height) * s) * 0.5f);
    return {v, 1.0f / s};
  }

  std::pair<rt::dim3_t, rt::dim3_t> launch_shape(const viewport_t &viewport, int threads) {
    const unsigned t = unsigned(std::max(threads, 1));
    rt::dim3_t grid {(unsigned(viewport.width) / 2 + t - 1) / t, unsigned(viewport.height) / 2, 1};
    rt::dim3_t block {t, 1, 1};
    return {grid, block};
  }

  std::optional<nv12_converter_t> nv12_converter_t::make(int in_width, int in_height, int out_width, int out_height) {
    const auto *r = runtime_or_log();
    if (!r) {
      return std::nullopt;
    }
    int device = 0;
    if (auto status = r->get_device(&device)) {
      check_cuda_result(status, "Couldn't get cuda device: ");
      return std::nullopt;
    }
    int max_threads = 0;
    int max_blocks = 0;
    if (auto status = r->get_multiprocessor_limits(device, &max_threads, &max_blocks)) {
      check_cuda_result(status, "Couldn't get cuda device properties: ");
      return std::nullopt;
    }
    void *matrix = nullptr;
    if (auto status = r->malloc(&matrix, sizeof(video::color_block_t))) {
      check_cuda_result(status, "Couldn't allocate color matrix: ");
      return std::nullopt;
    }
    nv12_converter_t c;
    c.color_matrix_.reset(matrix);
    c.threads_per_block_ = max_blocks > 0 ? max_threads / max_blocks : max_threads;
    std::tie(c.viewport_, c.scale_) = fit(in_width, in_height, out_width, out_height);
    return c;
  }

  int nv12_converter_t::apply_colorspace(const video::colorspace_t &colorspace) {
    const auto *r = rt::runtime();
    const auto *block = video::color_vectors_for(colorspace);
    if (auto status = r->memcpy(color_matrix_.get(), block, sizeof(*block), rt::copy_kind_e::host_to_device)) {
      return check_cuda_result(status, "Couldn't copy color matrix to cuda: ");
    }
    return 0;
  }

  int nv12_converter_t::load_ram(const platf::img_t &img, rt::array_t array) {
    const auto *r = rt::runtime();
    const auto width_bytes = std::size_t(img.width) * std::size_t(img.pixel_pitch);
    if (auto status = r->memcpy_2d_to_array(array, img.data, std::size_t(img.row_pitch), width_bytes, std::size_t(img.height), rt::copy_kind_e::host_to_device)) {
      return check_cuda_result(status, "Couldn't copy to cuda array: ");
    }
    return 0;
  }

  int nv12_converter_t::convert(std::uint8_t *y, std::uint8_t *uv, std::uint32_t y_pitch, std::uint32_t uv_pitch, rt::texture_t texture, rt::stream_t stream) {
    return convert(y, uv, y_pitch, uv_pitch, texture, stream, viewport_);
  }

  int nv12_converter_t::convert(std::uint8_t *y, std::uint8_t *uv, std::uint32_t y_pitch, std::uint32_t uv_pitch, rt::texture_t texture, rt::stream_t stream, const viewport_t &viewport) {
    const auto *r = rt::runtime();
    const auto [grid, block] = launch_shape(viewport, threads_per_block_);
    r->launch_rgba_to_nv12(grid, block, stream, rt::nv12_args_t {texture, y, uv, y_pitch, uv_pitch, scale_, viewport, color_matrix_.get()});
    if (auto status = r->get_last_error()) {
      return check_cuda_result(status, "RGBA_to_NV12 failed: ");
    }
    return 0;
  }

  cuda_t::~cuda_t() {
    sws.reset();  // the colour matrix first
    av_frame_free(&frame);
    release_stream();
    av_buffer_unref(&frames_ref);
  }

  void release_ffmpeg_stream(stream_t &stream, AVBufferRef *frames_ref) {
    if (frames_ref && stream) {
      auto *frames_ctx = reinterpret_cast<AVHWFramesContext *>(frames_ref->data);
      auto *cuda_ctx = static_cast<AVCUDADeviceContext *>(frames_ctx->device_ctx->hwctx);
      if (cuda_ctx->stream == static_cast<CUstream>(stream.get())) {
        cuda_ctx->stream = nullptr;
      }
    }
    stream.reset();
  }

  void cuda_t::release_stream() {
    release_ffmpeg_stream(stream, frames_ref);
  }

  int cuda_t::set_frame(AVFrame *new_frame, AVBufferRef *hw_frames_ctx) {
    av_frame_free(&frame);
    frame = new_frame;

    auto *frames_ctx = reinterpret_cast<AVHWFramesContext *>(hw_frames_ctx->data);
    if (frames_ctx->sw_format != AV_PIX_FMT_NV12) {
      QM_LOG(error) << "cuda::cuda_t doesn't support any format other than AV_PIX_FMT_NV12";
      return -1;
    }
    if (!frame->buf[0] && av_hwframe_get_buffer(hw_frames_ctx, frame, 0) != 0) {
      QM_LOG(error) << "Couldn't get hwframe for NVENC";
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
    // FFmpeg encodes on the same stream, so the encode follows the conversion.
    auto *cuda_ctx = static_cast<AVCUDADeviceContext *>(frames_ctx->device_ctx->hwctx);
    cuda_ctx->stream = static_cast<CUstream>(stream.get());

    sws = nv12_converter_t::make(width, height, frame->width, frame->height);
    if (!sws) {
      return -1;
    }
    linear_interpolation = frame->width != width || frame->height != height;
    return 0;
  }

  void cuda_t::apply_colorspace() {
    if (!sws || sws->apply_colorspace(colorspace) != 0) {
      return;
    }
    // An all-zero NV12 frame is green: paint the whole frame black, so the
    // bars outside the picture stay black.
    auto tex = tex_t::make(height, width * 4);
    if (!tex) {
      return;
    }
    std::vector<std::uint8_t> zeros(std::size_t(width) * std::size_t(height) * 4);
    platf::img_t black;
    black.data = zeros.data();
    black.width = width;
    black.height = height;
    black.pixel_pitch = 4;
    black.row_pitch = width * 4;
    if (sws->load_ram(black, tex->array) != 0) {
      return;
    }
    const viewport_t whole {frame->width, frame->height, 0, 0};
    sws->convert(frame->data[0], frame->data[1], std::uint32_t(frame->linesize[0]), std::uint32_t(frame->linesize[1]), tex->linear, stream.get(), whole);
  }

  cuda_ram_t::~cuda_ram_t() {
    tex.reset();
  }

  int cuda_ram_t::set_frame(AVFrame *new_frame, AVBufferRef *hw_frames_ctx) {
    if (cuda_t::set_frame(new_frame, hw_frames_ctx) != 0) {
      return -1;
    }
    tex = tex_t::make(height, width * 4);
    return tex ? 0 : -1;
  }

  int cuda_ram_t::convert(platf::img_t &img) {
    if (!sws || !tex) {
      return -1;
    }
    if (sws->load_ram(img, tex->array) != 0) {
      return -1;
    }
    return sws->convert(frame->data[0], frame->data[1], std::uint32_t(frame->linesize[0]), std::uint32_t(frame->linesize[1]), linear_interpolation ? tex->linear : tex->point, stream.get());
  }

  int cuda_vram_t::convert(platf::img_t &img) {
    auto *image = dynamic_cast<img_t *>(&img);
    if (!sws || !image) {
      return -1;
    }
    return sws->convert(frame->data[0], frame->data[1], std::uint32_t(frame->linesize[0]), std::uint32_t(frame->linesize[1]), linear_interpolation ? image->tex.linear : image->tex.point, stream.get());
  }

  std::unique_ptr<platf::avcodec_encode_device_t> make_avcodec_encode_device(int width, int height, bool vram) {
    if (load_driver_api() != 0) {
      return nullptr;
    }
    std::unique_ptr<cuda_t> device;
    if (vram) {
      device = std::make_unique<cuda_vram_t>();
    } else {
      device = std::make_unique<cuda_ram_t>();
    }
    if (!driver()) {
      QM_LOG(warning) << "cuda not initialized";
      return nullptr;
    }
    // Without the kernel these devices could convert no frame; start-up has
    // said so once, and the session takes another encoder instead.
    if (!rt::runtime()) {
      return nullptr;
    }
    // The session reads a non-null marker as "frames live on the GPU".
    device->data = reinterpret_cast<void *>(1);
    device->width = width;
    device->height = height;
    return device;
  }

}  // namespace cuda
