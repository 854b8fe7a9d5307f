// Colour description, coefficient blocks, frame-rate fractions, touch port
// and the encode device a display hands out.
#include <gtest/gtest.h>

#include "video_fixture.h"

using namespace video_test;

TEST(colorspace_for, follows_the_request_and_the_display) {
  struct case_t {
    const char *name;
    int dynamic_range;
    int csc;
    bool sdr_10bit;
    bool ignore_hdr;
    bool display_hdr;
    video::colorspace_e colorspace;
    bool full_range;
    int bit_depth;
    const char *error;
  };
  const case_t cases[] {
    {"hdr display, pq", 1, 3, false, false, true, video::colorspace_e::bt2020_pq, true, 10, nullptr},
    {"sdr 10-bit on hdr display", 1, 4, true, false, true, video::colorspace_e::bt2020_sdr, false, 10, nullptr},
    {"sdr 10-bit full bt2020", 1, 5, true, false, true, video::colorspace_e::bt2020_sdr, true, 10, nullptr},
    {"ignore display hdr", 1, 2, false, true, true, video::colorspace_e::bt709, false, 10, nullptr},
    {"bt2020 sdr at 8 bits falls back", 0, 4, false, false, false, video::colorspace_e::bt709, false, 8, "BT.2020 SDR colorspace expects 10-bit color depth, falling back to Rec. 709"},
    {"unknown csc 6", 0, 6, false, false, false, video::colorspace_e::bt709, false, 8, "Unknown video colorspace in csc, falling back to Rec. 709"},
    {"unknown csc 7 keeps range", 0, 7, false, false, false, video::colorspace_e::bt709, true, 8, "Unknown video colorspace in csc, falling back to Rec. 709"},
    {"dynamic range 2", 2, 0, false, false, true, video::colorspace_e::bt2020_pq, false, 10, "Unknown dynamicRange value, falling back to 10-bit color depth"},
    {"rec601 limited", 0, 0, false, false, false, video::colorspace_e::bt601, false, 8, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    test_support::log_capture_t log {0, "csc"};
    auto config = stream_format();
    config.dynamic_range = c.dynamic_range;
    config.encoder_csc_mode = c.csc;
    config.sdr_10bit = c.sdr_10bit;
    config.ignore_display_hdr = c.ignore_hdr;
    const auto cs = video::colorspace_for(config, c.display_hdr);
    EXPECT_EQ(cs.colorspace, c.colorspace);
    EXPECT_EQ(cs.full_range, c.full_range);
    EXPECT_EQ(cs.bit_depth, c.bit_depth);
    const auto lines = log.lines();
    EXPECT_TRUE(contains_line(lines, std::string {"Info: Client dynamicRange: "} + std::to_string(c.dynamic_range) + ", Display is HDR: " + (c.display_hdr ? "true" : "false")));
    if (c.error) {
      EXPECT_TRUE(contains_line(lines, std::string {"Error: "} + c.error));
    }
  }
}

TEST(color_vectors_for, selects_matrix_depth_and_range) {
  const auto *b = video::color_vectors_for({video::colorspace_e::bt709, false, 8});
  EXPECT_NEAR(b->color_vec_y[0], 0.182586, 1e-6);
  EXPECT_NEAR(b->color_vec_y[1], 0.614231, 1e-6);
  EXPECT_NEAR(b->color_vec_y[2], 0.062007, 1e-6);
  EXPECT_NEAR(b->color_vec_y[3], 0.062745, 1e-6);
  EXPECT_NEAR(b->color_vec_u[0], -0.100644, 1e-6);
  EXPECT_NEAR(b->color_vec_u[1], -0.338572, 1e-6);
  EXPECT_NEAR(b->color_vec_u[2], 0.439216, 1e-6);
  EXPECT_NEAR(b->color_vec_u[3], 0.501961, 1e-6);
  EXPECT_EQ(b->range_y[0], 1.0f);
  EXPECT_EQ(b->range_uv[1], 0.0f);
  // The table is ordered 601, 709, 2020 x (8 limited, 8 full, 10 limited, 10 full).
  const auto *first = video::color_vectors_for({video::colorspace_e::bt601, false, 8});
  EXPECT_EQ(video::color_vectors_for({video::colorspace_e::bt2020_pq, true, 10}), first + 11);
  EXPECT_EQ(video::color_vectors_for({video::colorspace_e::bt2020_sdr, true, 10}), first + 11);
  EXPECT_EQ(video::color_vectors_for({video::colorspace_e::bt709, true, 8}), first + 5);
  EXPECT_EQ(video::color_vectors_for({video::colorspace_e::bt601, false, 12}), first);  // only exactly 10 is 10-bit
  EXPECT_EQ(video::color_vectors_for({video::colorspace_e(9), false, 8}), first + 4);
  const auto *full10 = video::color_vectors_for({video::colorspace_e::bt601, true, 10});
  EXPECT_NEAR(full10->color_vec_u[3], 512.0 / 1023, 1e-6);
}

TEST(framerate_to_rational, table) {
  const std::tuple<int, int, int> cases[] {
    {2997, 30000, 1001},
    {5994, 60000, 1001},
    {11988, 120000, 1001},
    {8991, 90000, 1001},
    {2397, 24000, 1001},
    {2398, 24000, 1001},
    {2400, 24, 1},
    {2500, 25, 1},
    {6000, 60, 1},
    {14400, 144, 1},
    {4795, 959, 20},
  };
  for (const auto &[x, num, den] : cases) {
    const auto [n, d] = video::framerate_to_rational(x);
    EXPECT_EQ(n, num) << x;
    EXPECT_EQ(d, den) << x;
  }
}

TEST(make_touch_port, places_the_picture_in_the_stream) {
  platf::test_pattern_display_t display {1920, 1080, 60};
  display.offset_x = 100;
  display.env_width = 3840;
  const auto a = video::make_touch_port(display, 1280, 720);
  EXPECT_FLOAT_EQ(a.margin_x, 0);
  EXPECT_FLOAT_EQ(a.margin_y, 0);
  EXPECT_FLOAT_EQ(a.stream_to_display, 1.5f);
  EXPECT_EQ(a.offset_x, 100);
  EXPECT_EQ(a.env_width, 3840);
  EXPECT_FLOAT_EQ(a.display_to_logical, 1);
  EXPECT_EQ(a.env_logical_width, 0);
  const auto b = video::make_touch_port(display, 1280, 1024);
  EXPECT_NEAR(b.margin_y, 152, 0.01);
  EXPECT_NEAR(b.stream_to_display, 1.5, 1e-5);
  display.logical_width = 1280;
  display.logical_height = 720;
  display.env_logical_width = 2560;
  display.env_logical_height = 1440;
  const auto c = video::make_touch_port(display, 1920, 1080);
  EXPECT_FLOAT_EQ(c.display_to_logical, 1.5f);
  EXPECT_EQ(c.env_logical_height, 1440);
}

namespace {

  // An HDR display whose HDR state and metadata the test switches.
  class hdr_display_t: public platf::test_pattern_display_t {
  public:
    hdr_display_t(): test_pattern_display_t {640, 360, 30} {}

    bool is_hdr() override { return hdr; }

    bool get_hdr_metadata(platf::hdr_metadata_t &m) override {
      if (!has_metadata) {
        m = {};
        return false;
      }
      m = metadata;
      return true;
    }

    bool hdr = true;
    bool has_metadata = true;
    platf::hdr_metadata_t metadata {{{{35400, 14600}, {8500, 39850}, {6550, 2300}}}, {15635, 16450}, 1000, 1, 800, 400, 0};
  };

}  // namespace

TEST(make_encode_device_for_display, latches_hdr_across_a_momentary_sdr_display) {
  hdr_display_t display;
  auto config = stream_format(1);
  config.dynamic_range = 1;
  config.encoder_csc_mode = 3;
  video::hdr_latch_t latch;
  {
    test_support::log_capture_t log {0, "latch1"};
    auto device = video::make_encode_device_for_display(display, video::software, config, &latch);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->colorspace.colorspace, video::colorspace_e::bt2020_pq);
    EXPECT_TRUE(device->hdr_metadata_valid);
    EXPECT_TRUE(latch.display_was_hdr);
    EXPECT_TRUE(latch.metadata_cached);
    const auto lines = log.lines();
    EXPECT_TRUE(contains_line(lines, "Info: Creating encoder [libx265]"));
    EXPECT_TRUE(contains_line(lines, "Info: Color coding: HDR (Rec. 2020 + SMPTE 2084 PQ)"));
    EXPECT_TRUE(contains_line(lines, "Info: Color depth: 10-bit"));
    EXPECT_TRUE(contains_line(lines, "Info: Color range: JPEG"));
  }
  display.hdr = false;
  display.has_metadata = false;
  {
    test_support::log_capture_t log {0, "latch2"};
    auto device = video::make_encode_device_for_display(display, video::software, config, &latch);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->colorspace.colorspace, video::colorspace_e::bt2020_pq);
    EXPECT_TRUE(device->hdr_metadata_valid);
    EXPECT_EQ(device->hdr_metadata, display.metadata);
    EXPECT_TRUE(contains_line(log.lines(), "Info: Display momentarily reported SDR during reinit; keeping HDR colorspace for this HDR session."));
  }
  {
    // Without a latch (a probe) nothing is remembered.
    test_support::log_capture_t log {0, "latch3"};
    auto device = video::make_encode_device_for_display(display, video::software, config, nullptr);
    ASSERT_TRUE(device);
    EXPECT_NE(device->colorspace.colorspace, video::colorspace_e::bt2020_pq);
    EXPECT_FALSE(contains_line(log.lines(), "momentarily"));
  }
}

TEST(make_encode_device_for_display, pq_without_metadata_logs_and_still_returns_a_device) {
  hdr_display_t display;
  display.has_metadata = false;
  auto config = stream_format(1);
  config.dynamic_range = 1;
  test_support::log_capture_t log {0, "nometa"};
  video::hdr_latch_t latch;
  auto device = video::make_encode_device_for_display(display, video::software, config, &latch);
  ASSERT_TRUE(device);
  EXPECT_FALSE(device->hdr_metadata_valid);
  EXPECT_TRUE(contains_line(log.lines(), "Error: Couldn't get display hdr metadata when colorspace selection indicates it should have one"));
}

TEST(make_encode_device_for_display, refusals) {
  platf::test_pattern_display_t display {640, 360, 30};
  {
    // 4:4:4 from an encoder without 4:4:4 probing: no device lines, no error.
    test_support::log_capture_t log {0, "444"};
    auto config = stream_format();
    config.chroma_sampling_type = 1;
    EXPECT_FALSE(video::make_encode_device_for_display(display, video::vulkan, config, nullptr));
    for (const auto &line : log.lines()) {
      EXPECT_EQ(line.find("Creating encoder"), std::string::npos);
      EXPECT_NE(line.rfind("Info: Client dynamicRange", 0), std::string::npos) << line;
    }
  }
  {
    // A display without native devices gives none after the info lines.
    test_support::log_capture_t log {0, "nonative"};
    EXPECT_FALSE(video::make_encode_device_for_display(display, video::nvenc, stream_format(), nullptr));
    EXPECT_TRUE(contains_line(log.lines(), "Info: Creating encoder [h264_nvenc]"));
  }
}

TEST(clamp_client_bitrate, bounds_and_host_maximum) {
  EXPECT_EQ(video::clamp_client_bitrate(0, 0), 1);
  EXPECT_EQ(video::clamp_client_bitrate(-5, 0), 1);
  EXPECT_EQ(video::clamp_client_bitrate(800001, 0), 800000);
  EXPECT_EQ(video::clamp_client_bitrate(std::int64_t {1} << 40, 0), 800000);
  EXPECT_EQ(video::clamp_client_bitrate(50000, 20000), 20000);
  EXPECT_EQ(video::clamp_client_bitrate(15000, 20000), 15000);
}

TEST(config_t, move_leaves_the_output_name_empty) {
  video::config_t a = stream_format();
  a.capture_output = "DP-1";
  video::config_t b {std::move(a)};
  EXPECT_EQ(b.capture_output, "DP-1");
  EXPECT_FALSE(a.capture_output.has_value());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(a.width, 640);
  EXPECT_EQ(b.rtx_hdr_peak_nits, 1000);
}
