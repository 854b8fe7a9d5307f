// GL-CUDA interop: DMA-BUF frames imported and colour-converted with OpenGL
// on the CUDA device's own render node, then copied plane by plane into
// FFmpeg's CUDA frame (gl_cuda_vram_t) or the native encoder's CUDA input
// surface (gl_cuda_nvenc_t), without leaving the GPU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/linux/capture/cuda.h"
#include "platform/linux/capture/display.h"
#include "platform/linux/graphics/converter.h"
#include "platform/linux/graphics/cuda_driver.h"
#include "platform/linux/graphics/dmabuf_import.h"
#include "platform/linux/graphics/egl.h"

struct gbm_device;

namespace cuda {

  // The GL side of an interop device: the render node, the GBM device and
  // EGL display on it and the context the conversion runs in. Released in
  // reverse order of creation.
  struct gl_side_t {
    gl_side_t() = default;
    gl_side_t(gl_side_t &&other) noexcept;
    gl_side_t &operator=(gl_side_t &&other) noexcept;
    gl_side_t(const gl_side_t &) = delete;
    gl_side_t &operator=(const gl_side_t &) = delete;
    ~gl_side_t() { release(); }

    void release();

    int fd = -1;
    gbm_device *gbm = nullptr;
    egl::display_t display;
    std::optional<egl::ctx_t> ctx;
    std::string shader_dir = egl::default_shader_dir;
  };

  // The error lines of opening the GL side, which differ per device.
  struct gl_side_messages_t {
    const char *open_node;  // followed by the errno text
    const char *gbm_symbols;
    const char *gbm_device;  // followed by "[" EGL error "]"
  };

  // Opens the render node of CUDA device 0 and makes the GBM device, EGL
  // display and current context on it; empty after one error line.
  std::optional<gl_side_t> open_gl_side(const gl_side_messages_t &messages);

  // A destination of one converted plane: device memory and its pitch.
  struct plane_copy_t {
    CUdeviceptr dst;
    std::size_t pitch;
    std::size_t width_bytes;
    std::size_t rows;
  };

  // The error lines of one plane transfer.
  struct transfer_messages_t {
    const char *map;
    const char *array;
    const char *copy;
    const char *unmap;
  };

  // Where the converted frame goes: both planes' device memory and pitches,
  // the frame's size and FFmpeg pixel format.
  struct plane_target_t {
    CUdeviceptr dst[2];
    std::size_t pitch[2];
    int width;
    int height;
    int av_pix_fmt;
  };

  // What both interop devices share: the converter and two-plane target on
  // the GL side, the imported source frame and the targets' CUDA
  // registrations.
  class gl_interop_t {
  public:
    gl_interop_t() = default;
    gl_interop_t(const gl_interop_t &) = delete;
    gl_interop_t &operator=(const gl_interop_t &) = delete;
    ~gl_interop_t();

    // The target and converter for an out_width x out_height frame of the
    // FFmpeg pixel format; -1 on failure.
    int make_target(int out_width, int out_height, int av_pix_fmt);

    // Registers the target's Y and UV textures with CUDA (a context is
    // current); -1 after the failing plane's line.
    int register_planes(const char *y_message, const char *uv_message);

    // Imports the image when it is new (sequence 0: a blank frame; a lower
    // or equal one reuses the last import) and converts it into the target.
    int convert(platf::img_t &img);

    // Maps both registrations on `stream` and queues one 2-D copy per plane.
    int transfer(CUstream stream, const plane_copy_t (&planes)[2], const transfer_messages_t &messages);

    // With `context` pushed: convert, then transfer both planes to `to`.
    int convert_into(CUcontext context, platf::img_t &img, CUstream stream, const plane_target_t &to, const transfer_messages_t &messages);

    // Drops the registrations; unregistered only while the device's own
    // context is current (CUDA must reach the textures' GL context).
    void release_registrations(bool may_unregister);

    // Whether this device's EGL context is the calling thread's.
    bool context_current() const;

    // The bytes of one row and the rows of `plane` of a width x height frame.
    static std::pair<std::size_t, std::size_t> plane_extent(int av_pix_fmt, int plane, int width, int height);

    gl_side_t gl;
    std::optional<egl::converter_t> converter;
    std::optional<egl::nv12_t> target;
    egl::rgb_t rgb;
    std::uint64_t sequence = 0;
    CUgraphicsResource y_resource = nullptr;
    CUgraphicsResource uv_resource = nullptr;
    int width = 0;  // capture size
    int height = 0;
    int offset_x = 0;  // origin of the captured region in the source image
    int offset_y = 0;
  };

  // FFmpeg's CUDA frames filled from GL.
  class gl_cuda_vram_t final: public platf::avcodec_encode_device_t {
  public:
    ~gl_cuda_vram_t() override;

    // Takes the GL side (opened by the factory, or by tests) and the
    // capture geometry.
    int init(gl_side_t gl, int width, int height, int offset_x, int offset_y);

    int convert(platf::img_t &img) override;
    void apply_colorspace() override;
    int set_frame(AVFrame *frame, AVBufferRef *hw_frames_ctx) override;

    gl_interop_t interop;

  private:
    void release_stream();

    stream_t stream;
    AVBufferRef *frames_ref = nullptr;  // ours: keeps FFmpeg's device context reachable
    int sw_format = -1;
    CUcontext cuda_context = nullptr;
  };

  // The native encoder as this device drives it. The encoder itself belongs
  // to the video pipeline, which sits above capture and installs the factory
  // at start-up.
  class native_encoder_t {
  public:
    virtual ~native_encoder_t() = default;

    virtual nvenc::nvenc_base *base() = 0;

    virtual bool create(const video::config_t &config, const video::colorspace_t &colorspace, std::uint32_t buffer_format, const platf::hdr_metadata_t *hdr) = 0;

    // Hands `stream` to NVENC as its input and output stream when the
    // driver offers that (one line either way; nothing without a session).
    virtual void associate_stream(CUstream stream) = 0;

    virtual CUdeviceptr input_surface() const = 0;
    virtual std::size_t input_pitch() const = 0;

    // Waits for the conversion and destroys the encoder; false when that
    // was unsafe.
    virtual bool finish_conversion() = 0;
  };

  using native_encoder_factory_t = std::unique_ptr<native_encoder_t> (*)(CUcontext context, const driver_table_t *driver, CUstream stream);

  // Installed once by the video pipeline; until then no native device is made.
  void set_native_encoder_factory(native_encoder_factory_t factory);

  // The NVENC buffer format and FFmpeg software format of a native pixel
  // format; nullopt for the formats the interop cannot feed.
  struct native_format_t {
    std::uint32_t buffer_format;
    int av_pix_fmt;
  };

  std::optional<native_format_t> native_format(platf::pix_fmt_e pix_fmt);

  // The native encoder's input, converted on the GPU.
  class gl_cuda_nvenc_t final: public platf::nvenc_encode_device_t {
  public:
    ~gl_cuda_nvenc_t() override;

    int init(gl_side_t gl, int width, int height, int offset_x, int offset_y, platf::pix_fmt_e pix_fmt);

    int convert(platf::img_t &img) override;
    bool create_encoder(const video::config_t &config, const video::colorspace_t &colorspace) override;
    bool teardown_safe() override;

    nvenc::nvenc_base *encoder() override { return encoder_base_; }

    gl_interop_t interop;

  private:
    CUdevice device_ = 0;
    CUcontext context_ = nullptr;
    bool retained_ = false;
    CUstream stream_ = nullptr;
    native_format_t format_ {};
    int encoder_width_ = 0;
    int encoder_height_ = 0;
    // Owned until the device goes, even after a failed creation: only a
    // safe teardown may free what a session can still touch.
    std::unique_ptr<native_encoder_t> encoder_;
    nvenc::nvenc_base *encoder_base_ = nullptr;  // the working encoder, or null
  };

  std::unique_ptr<platf::avcodec_encode_device_t> make_gl_cuda_encode_device(int width, int height, int offset_x, int offset_y);
  std::unique_ptr<platf::nvenc_encode_device_t> make_gl_cuda_nvenc_device(int width, int height, int offset_x, int offset_y, platf::pix_fmt_e pix_fmt);

  namespace detail {
    // How the factories open the GL side: open_gl_side, unless a test that
    // has no render node hands its own GL side in. Returns the previous one.
    using gl_side_opener_t = std::optional<gl_side_t> (*)(const gl_side_messages_t &messages);
    gl_side_opener_t set_gl_side_opener(gl_side_opener_t opener);
  }  // namespace detail

}  // namespace cuda
