// The VAAPI codec-option choices against a scripted VA display: profiles,
// entry points, slice limits and rate control, and the start-up profile
// check (libva itself only refusing what is not a DRM device: no GPU here).
#include "platform/linux/graphics/vaapi_options.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <map>

#include "platform/linux/graphics/vaapi_display.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
}

#include "foundation/log_capture.h"

namespace {

  bool has_line(const std::vector<std::string> &lines, const std::string &text) {
    for (const auto &line : lines) {
      if (line.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  // A VA display that answers from tables; a missing attribute is a failed query.
  struct scripted_display_t {
    std::vector<int> profiles;
    std::map<int, std::vector<int>> entrypoints;
    std::string vendor = "Mesa Gallium driver";
    std::map<int, unsigned> attributes;
    std::string profiles_error;
    std::string entrypoints_error;

    va::display_queries_t queries() {
      va::display_queries_t q;
      q.profiles = [this]() -> va::display_queries_t::list_t {
        if (!profiles_error.empty()) {
          return profiles_error;
        }
        return profiles;
      };
      q.entrypoints = [this](int profile) -> va::display_queries_t::list_t {
        if (!entrypoints_error.empty()) {
          return entrypoints_error;
        }
        return entrypoints[profile];
      };
      q.vendor = [this] { return vendor; };
      q.attribute = [this](int, int, int attribute) -> std::optional<unsigned> {
        auto it = attributes.find(attribute);
        if (it == attributes.end()) {
          return std::nullopt;
        }
        return it->second;
      };
      return q;
    }
  };

  struct context_t {
    context_t(AVCodecID codec, int profile, AVPixelFormat sw_format = AV_PIX_FMT_NV12) {
      ctx = avcodec_alloc_context3(nullptr);
      ctx->codec_id = codec;
      ctx->profile = profile;
      ctx->sw_pix_fmt = sw_format;
      ctx->bit_rate = 6'000'000;
      ctx->framerate = {60, 1};
    }

    ~context_t() {
      avcodec_free_context(&ctx);
      av_dict_free(&options);
    }

    std::string option(const char *key) const {
      const auto *e = av_dict_get(options, key, nullptr, 0);
      return e ? e->value : "";
    }

    AVCodecContext *ctx;
    AVDictionary *options = nullptr;
  };

  TEST(vaapi_options, codec_profiles_map_to_vaapi_profiles) {
    struct case_t {
      AVCodecID codec;
      int profile;
      AVPixelFormat sw_format;
      std::optional<int> expected;
    };

    const case_t cases[] {
      {AV_CODEC_ID_H264, FF_PROFILE_H264_MAIN, AV_PIX_FMT_NV12, va::profile_h264_high},
      {AV_CODEC_ID_H264, FF_PROFILE_H264_HIGH_444_PREDICTIVE, AV_PIX_FMT_NV12, va::profile_h264_high},
      {AV_CODEC_ID_HEVC, FF_PROFILE_HEVC_MAIN, AV_PIX_FMT_NV12, va::profile_hevc_main},
      {AV_CODEC_ID_HEVC, FF_PROFILE_HEVC_MAIN_10, AV_PIX_FMT_P010LE, va::profile_hevc_main10},
      {AV_CODEC_ID_HEVC, FF_PROFILE_HEVC_REXT, AV_PIX_FMT_YUV444P, va::profile_hevc_main444},
      {AV_CODEC_ID_HEVC, FF_PROFILE_HEVC_REXT, AV_PIX_FMT_YUV444P10LE, va::profile_hevc_main444_10},
      {AV_CODEC_ID_HEVC, FF_PROFILE_HEVC_REXT, AV_PIX_FMT_YUV444P12LE, std::nullopt},
      {AV_CODEC_ID_HEVC, FF_PROFILE_HEVC_MAIN_STILL_PICTURE, AV_PIX_FMT_NV12, std::nullopt},
      {AV_CODEC_ID_AV1, FF_PROFILE_AV1_MAIN, AV_PIX_FMT_NV12, va::profile_av1_0},
      {AV_CODEC_ID_AV1, FF_PROFILE_AV1_HIGH, AV_PIX_FMT_YUV444P, va::profile_av1_1},
      {AV_CODEC_ID_AV1, FF_PROFILE_AV1_PROFESSIONAL, AV_PIX_FMT_NV12, std::nullopt},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string {avcodec_get_name(c.codec)} + " profile " + std::to_string(c.profile));
      context_t context {c.codec, c.profile, c.sw_format};
      test_support::log_capture_t log {0, "va-profile"};
      EXPECT_EQ(va::profile_for(*context.ctx), c.expected);
      EXPECT_EQ(has_line(log.lines(), "Error: Unknown encoder profile: " + std::to_string(c.profile)), !c.expected);
    }
  }

  TEST(vaapi_options, an_unknown_profile_adds_no_options) {
    scripted_display_t display;
    display.profiles = {va::profile_hevc_main444, va::profile_hevc_main444_10};
    context_t context {AV_CODEC_ID_HEVC, FF_PROFILE_HEVC_REXT, AV_PIX_FMT_YUV444P12LE};
    test_support::log_capture_t log {0, "va-unknown"};
    va::prepare_codec_options(display.queries(), *context.ctx, &context.options, {});
    EXPECT_TRUE(has_line(log.lines(), "Error: Unknown encoder profile: 4"));
    EXPECT_EQ(av_dict_count(context.options), 0);
  }

  TEST(vaapi_options, the_entry_point_decides_low_power) {
    struct case_t {
      const char *name;
      std::vector<int> profiles;
      std::vector<int> entrypoints;
      const char *line;  // null: no choice made, no options
      const char *low_power;
    };

    const case_t cases[] {
      {"low power and slice", {va::profile_h264_high}, {va::entrypoint_enc_slice, va::entrypoint_enc_slice_lp}, "Info: Using LP encoding mode", "1"},
      {"slice only", {va::profile_h264_high}, {va::entrypoint_enc_slice}, "Info: Using normal encoding mode", ""},
      {"picture only", {va::profile_h264_high}, {va::entrypoint_enc_picture}, "Info: Using normal encoding mode", ""},
      {"no encode entry point", {va::profile_h264_high}, {1}, nullptr, ""},
      {"profile not listed", {va::profile_h264_main}, {va::entrypoint_enc_slice}, nullptr, ""},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      scripted_display_t display;
      display.profiles = c.profiles;
      display.entrypoints[va::profile_h264_high] = c.entrypoints;
      display.attributes[va::attrib_rate_control] = va::rc_vbr;
      context_t context {AV_CODEC_ID_H264, FF_PROFILE_H264_HIGH};
      test_support::log_capture_t log {0, "va-entry"};
      va::prepare_codec_options(display.queries(), *context.ctx, &context.options, {});
      const auto lines = log.lines();
      EXPECT_EQ(context.option("low_power"), c.low_power);
      if (c.line) {
        EXPECT_TRUE(has_line(lines, c.line));
        EXPECT_TRUE(has_line(lines, "Info: Using default rate control"));
      } else {
        EXPECT_FALSE(has_line(lines, "encoding mode"));
        EXPECT_EQ(av_dict_count(context.options), 0);
      }
    }
  }

  TEST(vaapi_options, failed_queries_add_no_options) {
    struct case_t {
      bool profiles_fail;
      const char *line;
    };

    const case_t cases[] {
      {true, "Error: Failed to query VA profiles: the operation failed"},
      {false, "Error: Failed to query VA entrypoints: the operation failed"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.line);
      scripted_display_t display;
      display.profiles = {va::profile_h264_high};
      display.entrypoints[va::profile_h264_high] = {va::entrypoint_enc_slice};
      (c.profiles_fail ? display.profiles_error : display.entrypoints_error) = "the operation failed";
      context_t context {AV_CODEC_ID_H264, FF_PROFILE_H264_HIGH};
      test_support::log_capture_t log {0, "va-query"};
      va::prepare_codec_options(display.queries(), *context.ctx, &context.options, {});
      EXPECT_TRUE(has_line(log.lines(), c.line));
      EXPECT_EQ(av_dict_count(context.options), 0);
    }
  }

  TEST(vaapi_options, slices_are_limited_to_the_encoder_maximum) {
    struct case_t {
      int requested;
      std::optional<unsigned> maximum;  // nullopt: the query fails (1)
      int slices;
    };

    const case_t cases[] {
      {8, 4u, 4},
      {4, 4u, 4},
      {2, std::nullopt, 1},
      {0, 4u, 0},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.requested);
      scripted_display_t display;
      display.profiles = {va::profile_h264_high};
      display.entrypoints[va::profile_h264_high] = {va::entrypoint_enc_slice};
      if (c.maximum) {
        display.attributes[va::attrib_enc_max_slices] = *c.maximum;
      }
      context_t context {AV_CODEC_ID_H264, FF_PROFILE_H264_HIGH};
      context.ctx->slices = c.requested;
      test_support::log_capture_t log {0, "va-slices"};
      va::prepare_codec_options(display.queries(), *context.ctx, &context.options, {});
      EXPECT_EQ(context.ctx->slices, c.slices);
      EXPECT_EQ(has_line(log.lines(), "Info: Limiting slice count to encoder maximum: " + std::to_string(c.maximum.value_or(1))), c.slices != c.requested);
    }
  }

  TEST(vaapi_options, rate_control_by_vendor_codec_and_setting) {
    struct case_t {
      const char *name;
      const char *vendor;
      AVCodecID codec;
      int profile;
      bool strict;
      std::optional<unsigned> rc;  // nullopt: the query fails (none)
      const char *line;
      const char *rc_mode;
      const char *qp;
      bool single_frame_buffer;
    };

    const case_t cases[] {
      {"Intel, VBR", "Intel iHD driver", AV_CODEC_ID_H264, FF_PROFILE_H264_HIGH, false, va::rc_vbr | va::rc_cbr, "Info: Using VBR with single frame VBV size", "VBR", "", true},
      {"Intel, CBR only", "Intel iHD driver", AV_CODEC_ID_H264, FF_PROFILE_H264_HIGH, false, va::rc_cbr, "Info: Using CBR with single frame VBV size", "CBR", "", true},
      {"AV1 anywhere, neither", "Mesa Gallium driver", AV_CODEC_ID_AV1, FF_PROFILE_AV1_MAIN, false, std::nullopt, "Warning: Using CQP with single frame VBV size", "", "31", true},
      {"strict setting", "Mesa Gallium driver", AV_CODEC_ID_H264, FF_PROFILE_H264_HIGH, true, va::rc_vbr, "Info: Using VBR with single frame VBV size", "VBR", "", true},
      {"other vendor, VBR", "Mesa Gallium driver", AV_CODEC_ID_H264, FF_PROFILE_H264_HIGH, false, va::rc_vbr, "Info: Using default rate control", "", "", false},
      {"other vendor, neither", "Mesa Gallium driver", AV_CODEC_ID_HEVC, FF_PROFILE_HEVC_MAIN, false, 0x10u, "Warning: Using CQP rate control", "", "31", false},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      context_t context {c.codec, c.profile};
      const int profile = *va::profile_for(*context.ctx);
      scripted_display_t display;
      display.vendor = c.vendor;
      display.profiles = {profile};
      display.entrypoints[profile] = {va::entrypoint_enc_slice};
      if (c.rc) {
        display.attributes[va::attrib_rate_control] = *c.rc;
      }
      test_support::log_capture_t log {0, "va-rc"};
      va::prepare_codec_options(display.queries(), *context.ctx, &context.options, {c.strict, 31});
      EXPECT_TRUE(has_line(log.lines(), c.line));
      EXPECT_EQ(context.option("rc_mode"), c.rc_mode);
      EXPECT_EQ(context.option("qp"), c.qp);
      EXPECT_EQ(context.ctx->rc_buffer_size, c.single_frame_buffer ? 100'000 : 0) << "6 Mbit/s at 60 fps";
    }
  }

  TEST(vaapi_options, required_profiles_follow_the_hevc_mode) {
    struct case_t {
      int hevc_mode;
      std::vector<int> encodable;
      bool lp_only;
      bool supported;
    };

    const case_t cases[] {
      {1, {va::profile_h264_main}, false, true},
      {2, {va::profile_h264_main}, false, false},
      {2, {va::profile_h264_main, va::profile_hevc_main}, true, true},
      {3, {va::profile_h264_main, va::profile_hevc_main}, false, false},
      {3, {va::profile_h264_main, va::profile_hevc_main, va::profile_hevc_main10}, false, true},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.hevc_mode);
      scripted_display_t display;
      for (const int profile : c.encodable) {
        display.entrypoints[profile] = {c.lp_only ? va::entrypoint_enc_slice_lp : va::entrypoint_enc_slice};
      }
      // Picture encoding alone does not count.
      display.entrypoints[va::profile_hevc_main10].push_back(va::entrypoint_enc_picture);
      EXPECT_EQ(va::supports_profiles(display.queries(), c.hevc_mode), c.supported);
    }
    EXPECT_EQ(va::required_profiles(3), (std::vector<int> {va::profile_h264_main, va::profile_hevc_main, va::profile_hevc_main10}));

    scripted_display_t failing;
    failing.entrypoints_error = "unknown libva error";
    test_support::log_capture_t log {0, "va-required"};
    EXPECT_FALSE(va::query_encode_entrypoint(failing.queries(), va::profile_h264_main));
    EXPECT_TRUE(has_line(log.lines(), "Error: Couldn't query entrypoints: unknown libva error"));
  }

  TEST(vaapi_options, a_descriptor_that_is_no_drm_device_gives_no_va_display) {
    const int fd = memfd_create("not-a-render-node", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    test_support::log_capture_t log {0, "va-drm"};
    EXPECT_FALSE(va::supports_required_profiles(fd, 3));
    EXPECT_TRUE(has_line(log.lines(), "Error: Couldn't open a va display from DRM with device: /memfd:not-a-render-node"));
    close(fd);
  }

}  // namespace
