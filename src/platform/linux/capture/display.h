// The capture interface every backend implements and the encode-device
// bases every GPU or CPU converter derives from: the video pipeline captures
// through platf::display_t and encodes through the device the display makes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/logging.h"
#include "platform/linux/capture/mem_type.h"
#include "platform/linux/capture/stream_format.h"

struct AVFrame;
struct AVBufferRef;
struct AVCodecContext;
struct AVDictionary;

namespace nvenc {
  class nvenc_base;
}

namespace platf {

  // Pixel formats an encoder takes, as the encoder table names them.
  enum class pix_fmt_e : int {
    yuv420p = 0,
    yuv420p10 = 1,
    nv12 = 2,
    p010 = 3,
    ayuv = 4,
    yuv444p16 = 5,
    y410 = 6,
    unknown = 7,
  };

  // The format's name in log lines ("nv12", ...; "unknown" otherwise).
  const char *pix_fmt_name(pix_fmt_e pix_fmt);

  enum class capture_status_e : int {
    ok = 0,  // the push callback asked to stop
    reinit = 1,  // the display must be re-created
    timeout = 2,  // no new frame within the backend's wait
    interrupted = 3,  // the pull callback refused an image
    error = 4,
  };

  // Mastering metadata as the display reports it, 26 bytes: chromaticities in
  // units of 1/50000, luminances as their fields say.
  struct hdr_metadata_t {
    struct xy_t {
      std::uint16_t x;
      std::uint16_t y;

      friend bool operator==(const xy_t &, const xy_t &) = default;
    };

    std::array<xy_t, 3> display_primaries;  // red, green, blue
    xy_t white_point;
    std::uint16_t max_display_luminance;  // cd/m2
    std::uint16_t min_display_luminance;  // 1/10000 cd/m2
    std::uint16_t max_content_light_level;
    std::uint16_t max_frame_average_light_level;
    std::uint16_t max_full_frame_luminance;

    friend bool operator==(const hdr_metadata_t &, const hdr_metadata_t &) = default;
  };

  static_assert(sizeof(hdr_metadata_t) == 26);

  // One captured picture; backends derive their own image types from it.
  struct img_t: std::enable_shared_from_this<img_t> {
    img_t() = default;
    img_t(const img_t &) = delete;
    img_t &operator=(const img_t &) = delete;
    virtual ~img_t() = default;

    std::uint8_t *data = nullptr;  // system-memory pixels, owned by the derived image
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t pixel_pitch = 0;
    std::int32_t row_pitch = 0;
    std::optional<std::chrono::steady_clock::time_point> frame_timestamp;
    std::optional<std::chrono::steady_clock::time_point> capture_timestamp;
    std::optional<std::chrono::steady_clock::time_point> delivery_timestamp;
  };

  // Base of every encode device: the colour description the pipeline decided
  // and the HDR metadata it attaches.
  struct encode_device_t {
    virtual ~encode_device_t() = default;
    virtual int convert(img_t &img) = 0;

    video::colorspace_t colorspace;
    bool rtx_hdr = false;
    bool hdr_metadata_valid = false;
    hdr_metadata_t hdr_metadata {};
  };

  // The device handed to FFmpeg encode sessions. A plain one (data null, the
  // default operations) serves system-memory images: the session then builds
  // a CPU converter in its place.
  struct avcodec_encode_device_t: encode_device_t {
    // Builds the FFmpeg device context on the device's own GPU connection;
    // 0 when `out` holds it.
    using make_hwdevice_fn = int (*)(avcodec_encode_device_t *device, AVBufferRef **out);

    int convert(img_t &) override { return -1; }

    virtual bool is_initialized() { return true; }

    virtual void apply_colorspace() {}

    // Takes ownership of `frame`. The base cannot: a device that receives
    // frames must override it.
    virtual int set_frame(AVFrame *frame, AVBufferRef *hw_frames_ctx);

    virtual void prepare_hw_frames(AVBufferRef *hw_frames_ctx) { (void) hw_frames_ctx; }

    virtual void prepare_codec_options(AVCodecContext *ctx, AVDictionary **options) {
      (void) ctx;
      (void) options;
    }

    // Called before a hardware device context is derived; non-zero aborts.
    virtual int prepare_device_derivation(int hw_device_type) {
      (void) hw_device_type;
      return 0;
    }

    // Null when images are converted on the CPU; otherwise a make_hwdevice_fn.
    void *data = nullptr;
    // The frame the session sends to the encoder; owned by the device.
    AVFrame *frame = nullptr;

    ~avcodec_encode_device_t() override;
  };

  // Owner of a native NVENC encoder.
  struct nvenc_encode_device_t: encode_device_t {
    virtual bool create_encoder(const video::config_t &config, const video::colorspace_t &colorspace) = 0;

    // Finishes pending conversion and destroys the encoder; true when no
    // native resource is left alive (safe to destroy the device).
    virtual bool teardown_safe() = 0;

    // The native encoder the device owns, or null.
    virtual nvenc::nvenc_base *encoder() { return nullptr; }
  };

  // No Linux display makes one; kept so the display interface is complete.
  struct amf_encode_device_t: encode_device_t {};

  // Takes a filled image; false ends capture with `ok`.
  using image_push_cb_t = std::function<bool(std::shared_ptr<img_t> &&img, bool frame_captured)>;
  // Gives a free image from the caller's pool; false ends capture with `interrupted`.
  using image_pull_cb_t = std::function<bool(std::shared_ptr<img_t> &img_out)>;

  // The abstract capture display, always held by std::shared_ptr.
  class display_t {
  public:
    display_t() noexcept;
    display_t(const display_t &) = delete;
    display_t &operator=(const display_t &) = delete;
    virtual ~display_t() = default;

    virtual capture_status_e capture(const image_push_cb_t &push_captured_image_cb, const image_pull_cb_t &pull_free_image_cb, bool *cursor) = 0;

    virtual std::shared_ptr<img_t> alloc_img() = 0;

    // Makes `img` usable as a first picture; 0 on success.
    virtual int dummy_img(img_t *img) = 0;

    virtual std::unique_ptr<avcodec_encode_device_t> make_avcodec_encode_device(pix_fmt_e pix_fmt) {
      (void) pix_fmt;
      return nullptr;
    }

    virtual std::unique_ptr<nvenc_encode_device_t> make_nvenc_encode_device(pix_fmt_e pix_fmt) {
      (void) pix_fmt;
      return nullptr;
    }

    virtual std::unique_ptr<amf_encode_device_t> make_amf_encode_device(pix_fmt_e pix_fmt) {
      (void) pix_fmt;
      return nullptr;
    }

    // May be called from encode threads while capture runs.
    virtual bool is_hdr() { return false; }

    virtual void prepare_reinit() {}

    virtual void request_presentation_wakeup() {}

    virtual bool is_presentation_paced() { return false; }

    // Zero-fills the record and answers false when there is no metadata.
    virtual bool get_hdr_metadata(hdr_metadata_t &metadata) {
      metadata = {};
      return false;
    }

    virtual bool supports_codec_mode(std::string_view codec_name, const video::config_t &config) {
      (void) codec_name;
      (void) config;
      return true;
    }

    virtual std::optional<std::pair<std::uint32_t, std::uint32_t>> adapter_identity() { return std::nullopt; }

    // Geometry: the captured area inside the desktop and the desktop itself.
    std::int32_t offset_x = 0;
    std::int32_t offset_y = 0;
    std::int32_t env_width = 0;
    std::int32_t env_height = 0;
    std::int32_t env_logical_width = 0;
    std::int32_t env_logical_height = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t logical_width = 0;
    std::int32_t logical_height = 0;

    mem_type_e mem_type = mem_type_e::system;
    std::chrono::steady_clock::time_point sleep_target;
    // Fed by fixed-rate backends with each sleep's overshoot; capture thread only.
    logging::min_max_avg_periodic_logger<double> sleep_overshoot_stats;
  };

}  // namespace platf
