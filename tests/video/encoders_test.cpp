// The encoder catalogue: order, flags, formats and option lists.
#include <gtest/gtest.h>

#include <algorithm>

#include "video_fixture.h"

using namespace video_test;

namespace {

  std::vector<std::string> option_names(const std::vector<video::encoder_t::option_t> &options) {
    std::vector<std::string> names;
    for (const auto &o : options) {
      names.push_back(o.name);
    }
    return names;
  }

}  // namespace

TEST(encoders, order_flags_and_formats) {
  const std::vector<std::string_view> names {"nvenc", "nvenc_legacy", "vulkan", "vaapi", "software"};
  ASSERT_EQ(video::encoders.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(video::encoders[i]->name, names[i]);
  }
  using E = video::encoder_t;
  EXPECT_EQ(video::nvenc.flags, E::flag_ref_invalidation | E::flag_locked_teardown);
  EXPECT_EQ(video::nvenc_legacy.flags, E::flag_locked_teardown);
  EXPECT_EQ(video::vulkan.flags, E::flag_short_gop);
  EXPECT_EQ(video::vaapi.flags, E::flag_short_gop | E::flag_no_rc_buffer | E::flag_locked_teardown);
  EXPECT_EQ(video::software.flags, E::flag_h264_only_auto | E::flag_probe_444);

  const auto &sw = *video::software.platform_formats;
  EXPECT_EQ(sw.mem_type, platf::mem_type_e::system);
  EXPECT_EQ(sw.format_8bit, platf::pix_fmt_e::yuv420p);
  EXPECT_EQ(sw.format_10bit, platf::pix_fmt_e::yuv420p10);
  EXPECT_EQ(sw.format_444_8bit, platf::pix_fmt_e::unknown);  // yuv444p has no value of ours
  const auto &native = *video::nvenc.platform_formats;
  EXPECT_EQ(native.mem_type, platf::mem_type_e::cuda);
  EXPECT_EQ(native.format_8bit, platf::pix_fmt_e::nv12);
  EXPECT_EQ(native.format_10bit, platf::pix_fmt_e::p010);
  EXPECT_EQ(video::vaapi.platform_formats->mem_type, platf::mem_type_e::vaapi);
  EXPECT_EQ(video::vulkan.platform_formats->mem_type, platf::mem_type_e::vulkan);
  EXPECT_EQ(video::nvenc_legacy.platform_formats->mem_type, platf::mem_type_e::cuda);
  EXPECT_EQ(video::map_base_device_type(AV_HWDEVICE_TYPE_DRM), platf::mem_type_e::unknown);
}

TEST(encoders, codec_names_and_option_lists) {
  EXPECT_TRUE(video::software.av1.name.empty());
  EXPECT_EQ(video::software.hevc.name, "libx265");
  EXPECT_EQ(video::software.h264.name, "libx264");
  EXPECT_EQ(option_names(video::software.hevc.common_options), (std::vector<std::string> {"forced-idr", "x265-params", "preset", "tune"}));

  const auto h264 = option_names(video::nvenc_legacy.h264.common_options);
  EXPECT_EQ(h264, (std::vector<std::string> {"delay", "forced-idr", "zerolatency", "surfaces", "cbr_padding", "preset", "tune", "rc", "coder", "multipass", "aq"}));
  EXPECT_EQ(std::count(h264.begin(), h264.end(), "split_encode_mode"), 0);
  const auto hevc = option_names(video::nvenc_legacy.hevc.common_options);
  EXPECT_EQ(hevc.size(), 11u);
  EXPECT_EQ(hevc.back(), "split_encode_mode");
  EXPECT_EQ(option_names(video::nvenc_legacy.hevc.hdr_options), (std::vector<std::string> {"profile"}));

  EXPECT_EQ(option_names(video::vulkan.av1.common_options), (std::vector<std::string> {"idr_interval", "tune", "rc_mode", "units", "usage", "content"}));
  EXPECT_EQ(option_names(video::vaapi.h264.common_options), (std::vector<std::string> {"low_power", "async_depth", "sei", "idr_interval"}));
  ASSERT_EQ(video::vaapi.av1.fallback_options.size(), 1u);
  EXPECT_EQ(std::get<int>(video::vaapi.av1.fallback_options[0].value), 0);
  EXPECT_EQ(option_names(video::vaapi.av1.common_options), (std::vector<std::string> {"low_power", "async_depth", "idr_interval"}));
}

TEST(encoders, select_codec_entry_falls_back_to_h264_with_an_error) {
  test_support::log_capture_t log {0, "select"};
  auto config = stream_format(1);
  EXPECT_EQ(&video::select_codec_entry(video::software, config), &video::software.hevc);
  config.video_format = 3;
  EXPECT_EQ(&video::select_codec_entry(video::software, config), &video::software.h264);
  EXPECT_TRUE(contains_line(log.lines(), "Error: Unknown video format 3, falling back to H.264"));
}

TEST(encoders, capability_words_publish_whole) {
  capabilities_guard_t guard;
  video::software.h264.capabilities.publish(0xFF);
  EXPECT_EQ(video::software.h264.capabilities.load(), 0x1Fu);
  EXPECT_TRUE(video::software.h264.capabilities.has(video::encoder_t::VUI_PARAMETERS));
}
