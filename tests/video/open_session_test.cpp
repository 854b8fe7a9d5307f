// Opening FFmpeg encode sessions: refusals, the opened context's values,
// the fallback retry and the CPU converter's letterbox (checked by decoding).
#include <gtest/gtest.h>

#include "video_fixture.h"

extern "C" {
#include <libavutil/opt.h>
}

using namespace video_test;

namespace {

  class open_session_test: public ::testing::Test {
  protected:
    capabilities_guard_t caps_guard;
  };

  struct refusal_case_t {
    const char *name;
    int video_format;
    std::uint32_t caps;
    int dynamic_range;
    int chroma;
    int framerate;
    bool display_refuses;
    const char *line;
  };

  class refusing_display_t: public platf::test_pattern_display_t {
  public:
    using test_pattern_display_t::test_pattern_display_t;

    bool supports_codec_mode(std::string_view, const video::config_t &) override { return false; }
  };

}  // namespace

TEST_F(open_session_test, refusals_log_one_exact_line_and_open_nothing) {
  const refusal_case_t cases[] {
    {"not passed", 0, 0, 0, 0, 30, false, "Error: software: libx264 mode not supported"},
    {"display refuses mode", 0, all_caps, 0, 0, 30, true, "Error: software: libx264 mode not supported"},
    {"no dynamic range", 1, video::encoder_t::PASSED, 1, 0, 30, false, "Error: libx265: dynamic range not supported"},
    {"no 4:4:4", 0, video::encoder_t::PASSED, 0, 1, 30, false, "Error: libx264: YUV 4:4:4 not supported"},
    {"no AV1 in software", 2, all_caps, 0, 0, 30, false, "Error: Couldn't open []"},
    {"frame rate 0", 0, all_caps, 0, 0, 0, false, "Error: Refusing to open [libx264] with frame rate 0 (must be at least 1)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    test_support::log_capture_t log {0, "refusal"};
    auto config = stream_format(c.video_format);
    config.dynamic_range = c.dynamic_range;
    config.chroma_sampling_type = c.chroma;
    config.framerate = c.framerate;
    auto &codec = video::select_codec_entry(video::software, config);
    codec.capabilities.publish(c.caps);
    std::unique_ptr<platf::display_t> display;
    if (c.display_refuses) {
      display = std::make_unique<refusing_display_t>(640, 360, 30);
    } else {
      display = std::make_unique<platf::test_pattern_display_t>(640, 360, 30);
    }
    auto device = std::make_unique<platf::avcodec_encode_device_t>();
    auto session = video::make_encode_session(display.get(), video::software, config, 640, 360, std::move(device));
    EXPECT_FALSE(session);
    const auto lines = log.lines();
    int errors = 0;
    for (const auto &line : lines) {
      errors += line.rfind("Error: ", 0) == 0;
    }
    EXPECT_EQ(errors, 1);
    EXPECT_TRUE(contains_line(lines, c.line)) << c.line;
  }
}

TEST_F(open_session_test, empty_or_foreign_devices_give_no_session_silently) {
  test_support::log_capture_t log {0, "empty"};
  video::software.h264.capabilities.publish(all_caps);
  const auto config = stream_format();
  EXPECT_FALSE(video::make_encode_session(nullptr, video::software, config, 640, 360, nullptr));
  struct foreign_device_t: platf::encode_device_t {
    int convert(platf::img_t &) override { return 0; }
  };
  EXPECT_FALSE(video::make_encode_session(nullptr, video::software, config, 640, 360, std::make_unique<foreign_device_t>()));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(open_session_test, opened_context_carries_the_stream_format) {
  video::software.h264.capabilities.publish(all_caps | video::encoder_t::VUI_PARAMETERS);
  video::software.hevc.capabilities.publish(all_caps | video::encoder_t::VUI_PARAMETERS);
  struct case_t {
    const char *name;
    int format;
    int csc;
    int slices;
    int framerate_x100;
    int profile;
    AVColorPrimaries primaries;
    AVColorTransferCharacteristic trc;
    AVColorSpace matrix;
    AVColorRange range;
    int rc_buffer;
    AVRational framerate;
  };
  const case_t cases[] {
    // 20000 kbps at 60 fps; software uses at least min_threads (2) slices: bits / ((60*10)/15).
    {"h264 rec601 limited", 0, 0, 1, 0, FF_PROFILE_H264_HIGH, AVCOL_PRI_SMPTE170M, AVCOL_TRC_SMPTE170M, AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG, 500000, {60, 1}},
    {"hevc rec709 full 59.94", 1, 3, 1, 5994, FF_PROFILE_HEVC_MAIN, AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_SPC_BT709, AVCOL_RANGE_JPEG, 500000, {60000, 1001}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto config = stream_format(c.format, 640, 360, 60);
    config.bitrate = 20000;
    config.encoder_csc_mode = c.csc;
    config.slices_per_frame = c.slices;
    config.framerate_x100 = c.framerate_x100;
    auto s = open_software(config, 640, 360);
    ASSERT_TRUE(s.session);
    auto &av = static_cast<video::avcodec_encode_session_t &>(*s.session);
    auto *ctx = av.avcodec_ctx;
    EXPECT_EQ(ctx->profile, c.profile);
    EXPECT_EQ(ctx->max_b_frames, 0);
    EXPECT_EQ(ctx->gop_size, 2147483647);
    EXPECT_EQ(ctx->color_primaries, c.primaries);
    EXPECT_EQ(ctx->color_trc, c.trc);
    EXPECT_EQ(ctx->colorspace, c.matrix);
    EXPECT_EQ(ctx->color_range, c.range);
    EXPECT_EQ(ctx->bit_rate, 20000000);
    EXPECT_EQ(ctx->rc_max_rate, 20000000);
    EXPECT_EQ(ctx->rc_buffer_size, c.rc_buffer);
    EXPECT_EQ(ctx->framerate.num, c.framerate.num);
    EXPECT_EQ(ctx->framerate.den, c.framerate.den);
    EXPECT_EQ(ctx->time_base.num, c.framerate.den);
    EXPECT_EQ(ctx->time_base.den, c.framerate.num);
    EXPECT_EQ(ctx->slices, 2);  // max(slices_per_frame, min_threads 2)
    EXPECT_EQ(ctx->thread_type, FF_THREAD_SLICE);
    EXPECT_EQ(av.inject, 0);  // the encoder's own VUI is trusted
  }
}

TEST_F(open_session_test, one_frame_per_second_has_a_rate_control_buffer_instead_of_a_trap) {
  // (1 * 10) / 15 is 0: the buffer divides by at least 1.
  video::software.hevc.capabilities.publish(all_caps);
  auto config = stream_format(1, 320, 240, 1);
  config.bitrate = 1000;
  auto s = open_software(config, 320, 240);
  ASSERT_TRUE(s.session);
  EXPECT_EQ(static_cast<video::avcodec_encode_session_t &>(*s.session).avcodec_ctx->rc_buffer_size, 1000000);
}

TEST_F(open_session_test, rewrite_mode_follows_the_vui_capability) {
  video::software.h264.capabilities.publish(video::encoder_t::PASSED);
  video::software.hevc.capabilities.publish(video::encoder_t::PASSED);
  auto h264 = open_software(stream_format(0), 640, 360);
  auto hevc = open_software(stream_format(1), 640, 360);
  ASSERT_TRUE(h264.session && hevc.session);
  EXPECT_EQ(static_cast<video::avcodec_encode_session_t &>(*h264.session).inject, 1);
  EXPECT_EQ(static_cast<video::avcodec_encode_session_t &>(*hevc.session).inject, 2);
}

TEST_F(open_session_test, reference_limit_without_support_warns_and_opens) {
  test_support::log_capture_t log {0, "refs"};
  video::software.h264.capabilities.publish(video::encoder_t::PASSED);
  auto config = stream_format();
  config.num_ref_frames = 1;
  auto s = open_software(config, 640, 360);
  EXPECT_TRUE(s.session);
  EXPECT_TRUE(contains_line(log.lines(), "Warning: Client requested reference frame limit, but encoder doesn't support it!"));
}

TEST_F(open_session_test, empty_presets_are_not_passed_and_set_ones_are) {
  video::software.h264.capabilities.publish(all_caps);
  const auto saved = config::video;
  config::video.sw_preset = "";
  config::video.sw_tune = "fastdecode";
  auto s = open_software(stream_format(), 640, 360);
  config::video = saved;
  ASSERT_TRUE(s.session);
  auto *ctx = static_cast<video::avcodec_encode_session_t &>(*s.session).avcodec_ctx;
  std::uint8_t *preset = nullptr;
  std::uint8_t *tune = nullptr;
  ASSERT_GE(av_opt_get(ctx->priv_data, "preset", 0, &preset), 0);
  ASSERT_GE(av_opt_get(ctx->priv_data, "tune", 0, &tune), 0);
  EXPECT_STREQ(reinterpret_cast<char *>(preset), "medium");  // libx264's own default
  EXPECT_STREQ(reinterpret_cast<char *>(tune), "fastdecode");
  av_free(preset);
  av_free(tune);
}

TEST_F(open_session_test, a_failed_first_open_retries_once_with_the_fallback_list) {
  // A catalogue record of our own: libx264 with a preset it refuses, and a
  // fallback list that replaces it.
  video::encoder_t encoder;
  encoder.name = "fallback-test";
  encoder.platform_formats = std::make_unique<video::encoder_platform_formats_avcodec>(AV_HWDEVICE_TYPE_NONE, AV_HWDEVICE_TYPE_NONE, AV_PIX_FMT_NONE, AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_NONE, AV_PIX_FMT_NONE, video::make_hw_device_fn {});
  encoder.h264.name = "libx264";
  encoder.h264.common_options = {{"preset", std::string {"no-such-preset"}}};
  encoder.h264.capabilities.publish(all_caps);
  const auto config = stream_format();
  {
    test_support::log_capture_t log {0, "fallback"};
    encoder.h264.fallback_options = {{"preset", std::string {"ultrafast"}}};
    auto session = video::make_encode_session(nullptr, encoder, config, 640, 360, std::make_unique<platf::avcodec_encode_device_t>());
    EXPECT_TRUE(session);
    EXPECT_TRUE(contains_line(log.lines(), "Info: Retrying with fallback configuration options for [libx264] after error: "));
  }
  {
    test_support::log_capture_t log {0, "fallback2"};
    encoder.h264.fallback_options = {{"tune", std::string {"zerolatency"}}};
    auto session = video::make_encode_session(nullptr, encoder, config, 640, 360, std::make_unique<platf::avcodec_encode_device_t>());
    EXPECT_FALSE(session);
    const auto lines = log.lines();
    int retries = 0;
    for (const auto &line : lines) {
      retries += line.find("Retrying with fallback") != std::string::npos;
    }
    EXPECT_EQ(retries, 1);
    EXPECT_TRUE(contains_line(lines, "Error: Could not open codec [libx264]: "));
  }
}

TEST_F(open_session_test, letterbox_and_scale_are_visible_in_the_decoded_picture) {
  video::software.h264.capabilities.publish(all_caps | video::encoder_t::VUI_PARAMETERS);
  struct case_t {
    const char *name;
    int capture_w, capture_h, stream_w, stream_h;
    int picture_x0, picture_x1;  // columns of the picture; the rest is black
    int picture_y0, picture_y1;
  };
  const case_t cases[] {
    {"1440x1080 into 1920x1080", 1440, 1080, 1920, 1080, 240, 1680, 0, 1080},
    {"3840x2160 into 1920x1080", 3840, 2160, 1920, 1080, 0, 1920, 0, 1080},
    {"1920x1080 into 1280x1024", 1920, 1080, 1280, 1024, 0, 1280, 152, 872},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto config = stream_format(0, c.stream_w, c.stream_h, 30);
    config.bitrate = 20000;
    auto s = open_software(config, c.capture_w, c.capture_h, 0x00FFFFFF);
    ASSERT_TRUE(s.session);
    queue_t q;
    ASSERT_EQ(s.session->convert(*s.img), 0);
    s.session->request_idr_frame();
    ASSERT_EQ(video::encode_native(1, *s.session, q.packets, nullptr, std::nullopt), 0);
    std::vector<std::uint8_t> stream;
    for (auto &p : q.drain()) {
      stream.insert(stream.end(), p->data(), p->data() + p->data_size());
    }
    const auto frames = decode(AV_CODEC_ID_H264, stream);
    ASSERT_EQ(frames.size(), 1u);
    const auto &f = *frames[0];
    ASSERT_EQ(f.width, c.stream_w);
    ASSERT_EQ(f.height, c.stream_h);
    auto luma = [&](int x, int y) { return int(f.data[0][y * f.linesize[0] + x]); };
    const int mid_y = (c.picture_y0 + c.picture_y1) / 2;
    const int mid_x = (c.picture_x0 + c.picture_x1) / 2;
    EXPECT_GT(luma(mid_x, mid_y), 200);  // white picture (limited range 235)
    if (c.picture_x0 > 0) {
      for (int x : {0, c.picture_x0 / 2, c.picture_x0 - 8}) {
        EXPECT_LT(luma(x, mid_y), 24) << "column " << x;
      }
      EXPECT_LT(luma(c.stream_w - 1, mid_y), 24);
      EXPECT_GT(luma(c.picture_x0 + 8, mid_y), 200);
    }
    if (c.picture_y0 > 0) {
      EXPECT_LT(luma(mid_x, 0), 24);
      EXPECT_LT(luma(mid_x, c.picture_y0 - 8), 24);
      EXPECT_GT(luma(mid_x, c.picture_y0 + 8), 200);
      EXPECT_LT(luma(mid_x, c.stream_h - 1), 24);
    }
  }
}
