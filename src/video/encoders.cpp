// The encoder catalogue, built once before main.
#include "video/encoders.h"

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/pixfmt.h>
#include <libavutil/version.h>
}

namespace video {

  platf::mem_type_e map_base_device_type(int type) {
    switch (type) {
      case AV_HWDEVICE_TYPE_NONE:
        return platf::mem_type_e::system;
      case AV_HWDEVICE_TYPE_CUDA:
        return platf::mem_type_e::cuda;
      case AV_HWDEVICE_TYPE_VAAPI:
        return platf::mem_type_e::vaapi;
      case AV_HWDEVICE_TYPE_VULKAN:
        return platf::mem_type_e::vulkan;
      default:
        return platf::mem_type_e::unknown;
    }
  }

  platf::pix_fmt_e map_pix_fmt(int fmt) {
    switch (fmt) {
      case AV_PIX_FMT_YUV420P:
        return platf::pix_fmt_e::yuv420p;
      case AV_PIX_FMT_YUV420P10LE:
        return platf::pix_fmt_e::yuv420p10;
      case AV_PIX_FMT_NV12:
        return platf::pix_fmt_e::nv12;
      case AV_PIX_FMT_P010LE:
        return platf::pix_fmt_e::p010;
#if LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 36, 100)
      // Packed 4:4:4 formats arrived after FFmpeg 5.1.
      case AV_PIX_FMT_VUYX:
        return platf::pix_fmt_e::ayuv;
      case AV_PIX_FMT_XV30LE:
        return platf::pix_fmt_e::y410;
#endif
      default:
        return platf::pix_fmt_e::unknown;
    }
  }

  encoder_platform_formats_avcodec::encoder_platform_formats_avcodec(int base_device_type, int derived_device_type, int device_pixel_format, int sw_format_8bit, int sw_format_10bit, int sw_format_444_8bit, int sw_format_444_10bit, make_hw_device_fn make_hw_device):
      base_device_type {base_device_type},
      derived_device_type {derived_device_type},
      device_pixel_format {device_pixel_format},
      sw_format_8bit {sw_format_8bit},
      sw_format_10bit {sw_format_10bit},
      sw_format_444_8bit {sw_format_444_8bit},
      sw_format_444_10bit {sw_format_444_10bit},
      make_hw_device {std::move(make_hw_device)} {
    mem_type = map_base_device_type(base_device_type);
    format_8bit = map_pix_fmt(sw_format_8bit);
    format_10bit = map_pix_fmt(sw_format_10bit);
    format_444_8bit = map_pix_fmt(sw_format_444_8bit);
    format_444_10bit = map_pix_fmt(sw_format_444_10bit);
  }

  encoder_platform_formats_nvenc::encoder_platform_formats_nvenc() {
    mem_type = platf::mem_type_e::cuda;
    format_8bit = platf::pix_fmt_e::nv12;
    format_10bit = platf::pix_fmt_e::p010;
    format_444_8bit = platf::pix_fmt_e::unknown;
    format_444_10bit = platf::pix_fmt_e::unknown;
  }

  namespace {
    using option_t = encoder_t::option_t;
    using V = config::video_t;

    void fill(encoder_t::codec_entry_t &entry, std::string name, std::vector<option_t> common, std::vector<option_t> sdr = {}, std::vector<option_t> hdr = {}, std::vector<option_t> fallback = {}) {
      entry.name = std::move(name);
      entry.common_options = std::move(common);
      entry.sdr_options = std::move(sdr);
      entry.hdr_options = std::move(hdr);
      entry.fallback_options = std::move(fallback);
    }

    std::vector<option_t> nvenc_legacy_common(bool h264) {
      std::vector<option_t> o {
        {"delay", 0},
        {"forced-idr", 1},
        {"zerolatency", 1},
        {"surfaces", 1},
        {"cbr_padding", 0},
        {"preset", int_setting_t {&V::nvenc_ffmpeg_preset}},
        {"tune", 3},
        {"rc", 2},
      };
      if (h264) {
        o.push_back({"coder", int_setting_t {&V::nvenc_ffmpeg_coder}});
      }
      o.push_back({"multipass", int_setting_t {&V::nvenc_ffmpeg_multipass}});
      o.push_back({"aq", int_setting_t {&V::nvenc_ffmpeg_aq}});
      if (!h264) {
        o.push_back({"split_encode_mode", int_setting_t {&V::nvenc_ffmpeg_split_encode_mode}});
      }
      return o;
    }

    std::vector<option_t> vulkan_common() {
      return {
        {"idr_interval", 2147483647},
        {"tune", int_setting_t {&V::vk_tune}},
        {"rc_mode", int_setting_t {&V::vk_rc_mode}},
        {"units", 0},
        {"usage", std::string {"stream"}},
        {"content", std::string {"rendered"}},
      };
    }

    void build_nvenc(encoder_t &e) {
      e.name = "nvenc";
      e.platform_formats = std::make_unique<encoder_platform_formats_nvenc>();
      e.av1.name = "av1_nvenc";
      e.hevc.name = "hevc_nvenc";
      e.h264.name = "h264_nvenc";
      e.flags = encoder_t::flag_ref_invalidation | encoder_t::flag_locked_teardown;
    }

    void build_nvenc_legacy(encoder_t &e) {
      e.name = "nvenc_legacy";
      e.platform_formats = std::make_unique<encoder_platform_formats_avcodec>(AV_HWDEVICE_TYPE_CUDA, AV_HWDEVICE_TYPE_NONE, AV_PIX_FMT_CUDA, AV_PIX_FMT_NV12, AV_PIX_FMT_P010LE, AV_PIX_FMT_NONE, AV_PIX_FMT_NONE, make_cuda_hw_device);
      fill(e.av1, "av1_nvenc", nvenc_legacy_common(false));
      fill(e.hevc, "hevc_nvenc", nvenc_legacy_common(false), {{"profile", 0}}, {{"profile", 1}});
      fill(e.h264, "h264_nvenc", nvenc_legacy_common(true), {{"profile", 2}});
      e.flags = encoder_t::flag_locked_teardown;
    }

    void build_vulkan(encoder_t &e) {
      e.name = "vulkan";
      e.platform_formats = std::make_unique<encoder_platform_formats_avcodec>(AV_HWDEVICE_TYPE_VULKAN, AV_HWDEVICE_TYPE_NONE, AV_PIX_FMT_VULKAN, AV_PIX_FMT_NV12, AV_PIX_FMT_P010LE, AV_PIX_FMT_NONE, AV_PIX_FMT_NONE, make_vulkan_hw_device);
      fill(e.av1, "av1_vulkan", vulkan_common());
      fill(e.hevc, "hevc_vulkan", vulkan_common());
      fill(e.h264, "h264_vulkan", vulkan_common());
      e.flags = encoder_t::flag_short_gop;
    }

    void build_vaapi(encoder_t &e) {
      e.name = "vaapi";
      e.platform_formats = std::make_unique<encoder_platform_formats_avcodec>(AV_HWDEVICE_TYPE_VAAPI, AV_HWDEVICE_TYPE_NONE, AV_PIX_FMT_VAAPI, AV_PIX_FMT_NV12, AV_PIX_FMT_P010LE, AV_PIX_FMT_NONE, AV_PIX_FMT_NONE, make_vaapi_hw_device);
      fill(e.av1, "av1_vaapi", {{"low_power", 1}, {"async_depth", 1}, {"idr_interval", 2147483647}}, {}, {}, {{"low_power", 0}});
      const std::vector<option_t> common {{"low_power", 1}, {"async_depth", 1}, {"sei", 0}, {"idr_interval", 2147483647}};
      fill(e.hevc, "hevc_vaapi", common, {}, {}, {{"low_power", 0}});
      fill(e.h264, "h264_vaapi", common, {}, {}, {{"low_power", 0}});
      e.flags = encoder_t::flag_short_gop | encoder_t::flag_no_rc_buffer | encoder_t::flag_locked_teardown;
    }

    void build_software(encoder_t &e) {
      e.name = "software";
      e.platform_formats = std::make_unique<encoder_platform_formats_avcodec>(AV_HWDEVICE_TYPE_NONE, AV_HWDEVICE_TYPE_NONE, AV_PIX_FMT_NONE, AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUV444P10LE, make_hw_device_fn {});
      // No AV1: the name stays empty.
      fill(e.hevc, "libx265", {
                                {"forced-idr", 1},
                                {"x265-params", std::string {"info=0:keyint=-1"}},
                                {"preset", string_setting_t {&V::sw_preset}},
                                {"tune", string_setting_t {&V::sw_tune}},
                              });
      fill(e.h264, "libx264", {
                                {"preset", string_setting_t {&V::sw_preset}},
                                {"tune", string_setting_t {&V::sw_tune}},
                              });
      e.flags = encoder_t::flag_h264_only_auto | encoder_t::flag_probe_444;
    }

  }  // namespace

  // The records hold atomics (not movable), so each is built in place.
  encoder_t nvenc;
  encoder_t nvenc_legacy;
  encoder_t vulkan;
  encoder_t vaapi;
  encoder_t software;

  namespace {
    // Runs during static initialisation, after the records above are constructed
    // (same translation unit, in order).
    const bool catalogue_built = [] {
      build_nvenc(nvenc);
      build_nvenc_legacy(nvenc_legacy);
      build_vulkan(vulkan);
      build_vaapi(vaapi);
      build_software(software);
      return true;
    }();
  }  // namespace

  const std::array<encoder_t *, 5> encoders {&nvenc, &nvenc_legacy, &vulkan, &vaapi, &software};

  encoder_t::codec_entry_t &select_codec_entry(encoder_t &encoder, const config_t &config) {
    switch (config.video_format) {
      case 0:
        return encoder.h264;
      case 1:
        return encoder.hevc;
      case 2:
        return encoder.av1;
      default:
        QM_LOG(error) << "Unknown video format " << config.video_format << ", falling back to H.264";
        return encoder.h264;
    }
  }

}  // namespace video
