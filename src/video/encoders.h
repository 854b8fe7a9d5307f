// The static, ordered catalogue of video encoders and the per-codec
// capability words that probing publishes.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/records/config.h"
#include "platform/linux/capture/display.h"

namespace video {

  // Frame formats and device kind an encoder takes.
  struct encoder_platform_formats_t {
    virtual ~encoder_platform_formats_t() = default;

    platf::mem_type_e mem_type = platf::mem_type_e::unknown;
    platf::pix_fmt_e format_8bit = platf::pix_fmt_e::unknown;
    platf::pix_fmt_e format_10bit = platf::pix_fmt_e::unknown;
    platf::pix_fmt_e format_444_8bit = platf::pix_fmt_e::unknown;
    platf::pix_fmt_e format_444_10bit = platf::pix_fmt_e::unknown;
  };

  // Returns an owned AVBufferRef* (as void*) or null after one error line.
  using make_hw_device_fn = std::function<AVBufferRef *(platf::avcodec_encode_device_t *device)>;

  // FFmpeg encoders. Device types and pixel formats are FFmpeg's numbers
  // (AVHWDeviceType, AVPixelFormat); -1 / 0 is "none".
  struct encoder_platform_formats_avcodec: encoder_platform_formats_t {
    encoder_platform_formats_avcodec(int base_device_type, int derived_device_type, int device_pixel_format, int sw_format_8bit, int sw_format_10bit, int sw_format_444_8bit, int sw_format_444_10bit, make_hw_device_fn make_hw_device);

    int base_device_type;
    int derived_device_type;
    int device_pixel_format;
    int sw_format_8bit;
    int sw_format_10bit;
    int sw_format_444_8bit;
    int sw_format_444_10bit;
    make_hw_device_fn make_hw_device;
  };

  // Native NVENC: CUDA frames, NV12 or P010.
  struct encoder_platform_formats_nvenc: encoder_platform_formats_t {
    encoder_platform_formats_nvenc();
  };

  // Reference to a configuration field: the value is read when a session opens.
  struct int_setting_t {
    int config::video_t::*field;
  };

  struct optional_int_setting_t {
    std::optional<int> config::video_t::*field;
  };

  struct string_setting_t {
    std::string config::video_t::*field;
  };

  struct encoder_t {
    enum flag_e : std::uint32_t {
      flag_capture_per_session = 0x2,  // every stream gets a capture of its own
      flag_h264_only_auto = 0x4,
      flag_short_gop = 0x8,
      flag_no_rc_buffer = 0x80,
      flag_ref_invalidation = 0x100,
      flag_probe_444 = 0x400,
      flag_locked_teardown = 0x2000,
    };

    enum capability_e : std::uint32_t {
      PASSED = 1u << 0,
      REF_FRAMES_RESTRICT = 1u << 1,
      DYNAMIC_RANGE = 1u << 2,
      YUV444 = 1u << 3,
      VUI_PARAMETERS = 1u << 4,
    };

    struct option_t {
      std::string name;
      std::variant<int, int_setting_t, optional_int_setting_t, std::string, string_setting_t> value;
    };

    // Capability bits of one codec. Probing works on a local word and
    // publishes it with one store; sessions read it with one load, so no
    // reader ever sees a half-probed word.
    class capabilities_t {
    public:
      std::uint32_t load() const noexcept { return bits_.load(std::memory_order_acquire); }

      void publish(std::uint32_t bits) noexcept { bits_.store(bits & 0x1Fu, std::memory_order_release); }

      bool has(capability_e bit) const noexcept { return (load() & bit) != 0; }

    private:
      std::atomic<std::uint32_t> bits_ {0};
    };

    struct codec_entry_t {
      std::vector<option_t> common_options;
      std::vector<option_t> sdr_options;
      std::vector<option_t> hdr_options;
      std::vector<option_t> sdr444_options;
      std::vector<option_t> hdr444_options;
      std::vector<option_t> fallback_options;
      std::string name;  // FFmpeg encoder name; empty when the encoder lacks the codec
      capabilities_t capabilities;
    };

    std::string_view name;
    std::unique_ptr<encoder_platform_formats_t> platform_formats;
    codec_entry_t av1;
    codec_entry_t hevc;
    codec_entry_t h264;
    std::uint32_t flags = 0;
  };

  extern encoder_t nvenc;
  extern encoder_t nvenc_legacy;
  extern encoder_t vulkan;
  extern encoder_t vaapi;
  extern encoder_t software;

  // In probing order.
  extern const std::array<encoder_t *, 5> encoders;

  // The codec entry for the stream's video format; H.264 after an error line
  // for any format other than 0, 1 and 2.
  encoder_t::codec_entry_t &select_codec_entry(encoder_t &encoder, const config_t &config);

  // Our mem type / pixel format for FFmpeg's (used by the catalogue and tests).
  platf::mem_type_e map_base_device_type(int av_hwdevice_type);
  platf::pix_fmt_e map_pix_fmt(int av_pix_fmt);

  // Hardware device makers of the FFmpeg formats; null after one error line.
  AVBufferRef *make_vaapi_hw_device(platf::avcodec_encode_device_t *device);
  AVBufferRef *make_vulkan_hw_device(platf::avcodec_encode_device_t *device);
  AVBufferRef *make_cuda_hw_device(platf::avcodec_encode_device_t *device);

}  // namespace video
