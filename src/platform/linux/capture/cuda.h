// CUDA images and the CUDA encode devices: a texture holder around a CUDA
// array, the RGBA-to-NV12 converter that launches the host's kernel, the
// image of CUDA captures and the devices that feed FFmpeg's CUDA frames from
// host images (cuda_ram_t) or CUDA arrays (cuda_vram_t).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/linux/capture/display.h"
#include "platform/linux/graphics/cuda_runtime.h"

namespace cuda {

  using viewport_t = rt::viewport_t;

  struct stream_deleter_t {
    void operator()(rt::stream_t stream) const;
  };

  using stream_t = std::unique_ptr<void, stream_deleter_t>;

  struct device_ptr_deleter_t {
    void operator()(void *ptr) const;
  };

  using device_ptr_t = std::unique_ptr<void, device_ptr_deleter_t>;

  // A runtime stream (flags 0: the plain create), empty after one error line.
  stream_t make_stream(unsigned flags = 0);

  // Destroys a device's stream, first taking it out of the CUDA device
  // context of FFmpeg's frames context (`frames_ref`, may be null) when
  // FFmpeg still encodes on it: that context outlives the device.
  void release_ffmpeg_stream(stream_t &stream, AVBufferRef *frames_ref);

  // One 2-D array of four 8-bit channels with a point-filtered and a
  // linear-filtered texture over it. Move-only.
  class tex_t {
  public:
    tex_t() = default;
    tex_t(tex_t &&other) noexcept;
    tex_t &operator=(tex_t &&other) noexcept;
    tex_t(const tex_t &) = delete;
    tex_t &operator=(const tex_t &) = delete;
    ~tex_t();

    // An array `pitch` elements wide (callers pass width x 4, so only the
    // first width columns are used) and `height` high.
    static std::optional<tex_t> make(int height, int pitch);

    // Device-to-device copy of `height` rows of `pitch` bytes into the array.
    int copy(const std::uint8_t *src, int height, int pitch);

    rt::array_t array = nullptr;
    rt::texture_t point = ~rt::texture_t {0};
    rt::texture_t linear = ~rt::texture_t {0};

  private:
    void release();
  };

  class nv12_converter_t {
  public:
    static std::optional<nv12_converter_t> make(int in_width, int in_height, int out_width, int out_height);

    // Copies the colourspace's block into the colour matrix.
    int apply_colorspace(const video::colorspace_t &colorspace);

    // Host image into the array at (0, 0).
    int load_ram(const platf::img_t &img, rt::array_t array);

    int convert(std::uint8_t *y, std::uint8_t *uv, std::uint32_t y_pitch, std::uint32_t uv_pitch, rt::texture_t texture, rt::stream_t stream);
    int convert(std::uint8_t *y, std::uint8_t *uv, std::uint32_t y_pitch, std::uint32_t uv_pitch, rt::texture_t texture, rt::stream_t stream, const viewport_t &viewport);

    const viewport_t &viewport() const { return viewport_; }

    float scale() const { return scale_; }

    int threads_per_block() const { return threads_per_block_; }

  private:
    device_ptr_t color_matrix_;
    int threads_per_block_ = 0;
    viewport_t viewport_ {};
    float scale_ = 1.0f;
  };

  // Launch shape of a conversion: x covers pairs of columns in blocks of
  // `threads`, y one thread per pair of rows.
  std::pair<rt::dim3_t, rt::dim3_t> launch_shape(const viewport_t &viewport, int threads);

  // The placement of an in_width x in_height picture in the output: the
  // largest centred fit that keeps the aspect ratio, and its scale (source
  // pixels per output pixel).
  std::pair<viewport_t, float> fit(int in_width, int in_height, int out_width, int out_height);

  // An image whose pixels live in its own CUDA array.
  struct img_t: platf::img_t {
    tex_t tex;
  };

  // Base of the CUDA encode devices.
  class cuda_t: public platf::avcodec_encode_device_t {
  public:
    ~cuda_t() override;

    int set_frame(AVFrame *frame, AVBufferRef *hw_frames_ctx) override;
    void apply_colorspace() override;

    int width = 0;
    int height = 0;

  protected:
    // Destroys the stream, first taking it out of FFmpeg's device context.
    void release_stream();

    stream_t stream;
    std::optional<nv12_converter_t> sws;
    bool linear_interpolation = false;
    AVBufferRef *frames_ref = nullptr;  // ours: keeps FFmpeg's device context reachable
  };

  // Host images, uploaded into the device's own array first.
  class cuda_ram_t final: public cuda_t {
  public:
    ~cuda_ram_t() override;

    int convert(platf::img_t &img) override;
    int set_frame(AVFrame *frame, AVBufferRef *hw_frames_ctx) override;

  private:
    std::optional<tex_t> tex;
  };

  // Images already in CUDA arrays (cuda::img_t).
  class cuda_vram_t final: public cuda_t {
  public:
    int convert(platf::img_t &img) override;
  };

  // A CUDA encode device for width x height captures; empty when the driver
  // cannot be loaded.
  std::unique_ptr<platf::avcodec_encode_device_t> make_avcodec_encode_device(int width, int height, bool vram);

}  // namespace cuda
