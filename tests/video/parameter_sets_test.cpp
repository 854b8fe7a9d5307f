// Parameter-set rewriting: the bit layer, and H.264/HEVC parameter sets
// written by the packaged libx264 and libx265, rewritten, decoded by FFmpeg.
#include <gtest/gtest.h>

#include <random>

#include "video/bitstream/bit_io.h"
#include "video/bitstream/h264_sps.h"
#include "video/bitstream/hevc_ps.h"
#include "video_fixture.h"
#include "support/skip.h"

using namespace video_test;
namespace bs = video::bitstream;

TEST(bit_io, exp_golomb_round_trip) {
  const std::uint32_t unsigned_values[] {0, 1, 2, 3, 6, 7, 8, 255, 65535, (1u << 31) - 1, 0xFFFFFFFEu};
  const std::int32_t signed_values[] {0, 1, -1, 2, -2, 127, -128, (1 << 30), -(1 << 30)};
  bs::bit_writer_t w;
  for (auto v : unsigned_values) {
    w.ue(v);
  }
  for (auto v : signed_values) {
    w.se(v);
  }
  w.u(5, 0x15);
  w.trailing_bits();
  bs::bit_reader_t r {w.bytes()};
  for (auto v : unsigned_values) {
    EXPECT_EQ(r.ue(), v);
  }
  for (auto v : signed_values) {
    EXPECT_EQ(r.se(), v);
  }
  EXPECT_EQ(r.u(5), 0x15u);
  EXPECT_FALSE(r.error());
  // Known codes: 0 -> "1", 1 -> "010", 4 -> "00101".
  bs::bit_writer_t k;
  k.ue(0);
  k.ue(1);
  k.ue(4);
  ASSERT_EQ(k.bytes().size(), 2u);
  EXPECT_EQ(k.bytes()[0], 0b10100010);
  EXPECT_EQ(k.bytes()[1], 0b10000000);
}

TEST(bit_io, reading_past_the_end_is_an_error_not_a_crash) {
  const std::uint8_t zeros[4] {};
  bs::bit_reader_t r {zeros};
  EXPECT_EQ(r.ue(), 0u);  // 32 zero bits: no code
  EXPECT_TRUE(r.error());
  bs::bit_reader_t r2 {std::span<const std::uint8_t> {zeros, 1}};
  r2.u(7);
  EXPECT_EQ(r2.u(8), 0u);
  EXPECT_TRUE(r2.error());
}

TEST(bit_io, emulation_prevention) {
  struct case_t {
    std::vector<std::uint8_t> rbsp;
    std::vector<std::uint8_t> nal;
  };
  const case_t cases[] {
    {{0, 0, 0}, {0, 0, 3, 0}},
    {{0, 0, 1}, {0, 0, 3, 1}},
    {{0, 0, 3}, {0, 0, 3, 3}},
    {{0, 0, 4}, {0, 0, 4}},
    {{0, 0, 0, 0, 0}, {0, 0, 3, 0, 0, 3, 0}},
    {{1, 0, 0, 2, 0, 0}, {1, 0, 0, 3, 2, 0, 0}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(bs::escape(c.rbsp), c.nal);
    EXPECT_EQ(bs::unescape(c.nal), c.rbsp);
  }
  std::mt19937 rng {7};
  for (int i = 0; i < 200; ++i) {
    std::vector<std::uint8_t> data(64);
    for (auto &b : data) {
      b = static_cast<std::uint8_t>(rng() % 4);  // many zeros and small bytes
    }
    const auto nal = bs::escape(data);
    for (std::size_t k = 2; k < nal.size(); ++k) {
      EXPECT_FALSE(nal[k - 2] == 0 && nal[k - 1] == 0 && nal[k] <= 2);
    }
    EXPECT_EQ(bs::unescape(nal), data);
  }
}

TEST(bit_io, split_annexb_finds_units_and_their_start_codes) {
  const std::vector<std::uint8_t> s {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 0, 0, 1, 0x65, 9};
  const auto units = bs::split_annexb(s);
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0].start, 0u);
  EXPECT_EQ(units[0].payload, 4u);
  EXPECT_EQ(units[0].end, 7u);
  EXPECT_EQ(units[1].start, 7u);
  EXPECT_EQ(units[1].end, 12u);
  EXPECT_EQ(units[2].start, 13u);
  EXPECT_EQ(units[2].payload, 17u);
  EXPECT_EQ(units[2].end, 19u);
}

namespace {

  class parameter_sets_test: public ::testing::Test {
  protected:
    capabilities_guard_t caps_guard;

    // The first packet of a session whose parameter sets get rewritten.
    std::pair<software_session_t, video::packet_t> first_packet(video::config_t config) {
      auto s = open_software(config, config.width, config.height);
      EXPECT_TRUE(s.session);
      if (!s.session) {
        return {};
      }
      queue_t q;
      s.session->convert(*s.img);
      s.session->request_idr_frame();
      // libx265 may hold its first frames back; the first packet is the key frame.
      std::vector<video::packet_t> packets;
      for (int frame = 1; frame <= 16 && packets.empty(); ++frame) {
        video::encode_native(frame, *s.session, q.packets, nullptr, std::nullopt);
        packets = q.drain();
      }
      EXPECT_FALSE(packets.empty());
      return {std::move(s), packets.empty() ? nullptr : std::move(packets[0])};
    }

    static std::span<const std::uint8_t> unit_of(const std::string &with_start_code) {
      const auto *p = reinterpret_cast<const std::uint8_t *>(with_start_code.data());
      const auto units = bs::split_annexb({p, with_start_code.size()});
      return {p + units.at(0).payload, units.at(0).end - units.at(0).payload};
    }
  };

}  // namespace

TEST_F(parameter_sets_test, h264_sps_round_trips_bit_exact) {
  video::software.h264.capabilities.publish(all_caps | video::encoder_t::VUI_PARAMETERS);
  auto [s, packet] = first_packet(stream_format(0, 640, 360));
  ASSERT_TRUE(packet);
  const std::span<const std::uint8_t> bytes {packet->data(), packet->data_size()};
  for (const auto &unit : bs::split_annexb(bytes)) {
    if ((bytes[unit.payload] & 0x1F) == 7) {
      const auto nal = bytes.subspan(unit.payload, unit.end - unit.payload);
      const auto sps = bs::read_h264_sps(nal);
      ASSERT_TRUE(sps);
      EXPECT_EQ(sps->profile_idc, 100u);
      EXPECT_EQ(sps->pic_width_in_mbs_minus1, 39u);
      EXPECT_EQ(bs::write_h264_sps(*sps), bs::unescape(nal));
      return;
    }
  }
  FAIL() << "no SPS in the first packet";
}

TEST_F(parameter_sets_test, h264_rewrite_sets_the_vui_and_reference_limit_and_decodes) {
  video::software.h264.capabilities.publish(video::encoder_t::PASSED | video::encoder_t::REF_FRAMES_RESTRICT);
  for (const int refs : {2, 0}) {
    SCOPED_TRACE(refs);
    auto config = stream_format(0, 640, 360);
    config.num_ref_frames = refs;
    config.encoder_csc_mode = 2;  // Rec. 709 limited
    auto [s, packet] = first_packet(config);
    ASSERT_TRUE(packet);
    auto &av = static_cast<video::avcodec_encode_session_t &>(*s.session);
    EXPECT_EQ(av.inject, 0);
    ASSERT_TRUE(av.replacements);
    ASSERT_EQ(av.replacements->entries.size(), 1u);
    const std::string_view bytes {reinterpret_cast<const char *>(packet->data()), packet->data_size()};
    EXPECT_NE(bytes.find(av.replacements->entries[0].old), std::string_view::npos);

    const auto original = bs::read_h264_sps(unit_of(*av.sps_old));
    const auto rewritten = bs::read_h264_sps(unit_of(*av.sps));
    ASSERT_TRUE(original && rewritten);
    const auto expected_refs = refs > 0 ? std::uint32_t(refs) : original->max_num_ref_frames;
    EXPECT_EQ(rewritten->max_num_ref_frames, expected_refs);
    const auto &v = rewritten->vui;
    EXPECT_TRUE(rewritten->vui_parameters_present_flag);
    EXPECT_TRUE(v.video_signal_type_present_flag);
    EXPECT_EQ(v.video_format, 5u);
    EXPECT_FALSE(v.video_full_range_flag);
    EXPECT_TRUE(v.colour_description_present_flag);
    EXPECT_EQ(v.colour_primaries, 1u);
    EXPECT_EQ(v.transfer_characteristics, 1u);
    EXPECT_EQ(v.matrix_coefficients, 1u);
    EXPECT_FALSE(v.timing_info_present_flag);
    EXPECT_FALSE(v.aspect_ratio_info_present_flag);
    EXPECT_TRUE(v.bitstream_restriction_flag);
    EXPECT_EQ(v.log2_max_mv_length_horizontal, 16u);
    EXPECT_EQ(v.max_num_reorder_frames, 0u);
    EXPECT_EQ(v.max_dec_frame_buffering, expected_refs);
    // Everything before the VUI is the encoder's.
    EXPECT_EQ(rewritten->pic_width_in_mbs_minus1, original->pic_width_in_mbs_minus1);
    EXPECT_EQ(rewritten->profile_idc, original->profile_idc);

    const auto sent = video::apply_replacements(*packet);
    const auto frames = decode(AV_CODEC_ID_H264, sent);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0]->color_primaries, AVCOL_PRI_BT709);
    EXPECT_EQ(frames[0]->colorspace, AVCOL_SPC_BT709);
    EXPECT_EQ(frames[0]->color_range, AVCOL_RANGE_MPEG);
  }
}

TEST_F(parameter_sets_test, hevc_rewrite_of_vps_and_sps_decodes_full_range_rec709) {
  video::software.hevc.capabilities.publish(video::encoder_t::PASSED);
  auto config = stream_format(1, 640, 360);
  config.encoder_csc_mode = 3;  // Rec. 709 full
  auto [s, packet] = first_packet(config);
  ASSERT_TRUE(packet);
  auto &av = static_cast<video::avcodec_encode_session_t &>(*s.session);
  ASSERT_TRUE(av.replacements);
  ASSERT_EQ(av.replacements->entries.size(), 2u);
  EXPECT_EQ(av.replacements->entries[0].old, *av.vps_old);  // VPS first, then SPS
  EXPECT_EQ(av.replacements->entries[1].old, *av.sps_old);

  const auto vps = bs::read_hevc_vps(unit_of(*av.vps_old));
  const auto original = bs::read_hevc_sps(unit_of(*av.sps_old));
  const auto rewritten = bs::read_hevc_sps(unit_of(*av.sps));
  ASSERT_TRUE(vps && original && rewritten);
  EXPECT_FALSE(original->general_profile_compatibility_flag_4);
  EXPECT_TRUE(rewritten->general_profile_compatibility_flag_4);
  EXPECT_TRUE(bs::read_hevc_vps(unit_of(*av.vps)));
  const auto &v = rewritten->vui;
  EXPECT_TRUE(v.video_full_range_flag);
  EXPECT_EQ(v.colour_primaries, 1u);
  EXPECT_EQ(v.transfer_characteristics, 1u);
  EXPECT_EQ(v.matrix_coefficients, 1u);
  EXPECT_EQ(v.vui_timing_info_present_flag, vps->timing_info_present_flag);
  EXPECT_EQ(v.vui_time_scale, vps->time_scale);
  EXPECT_FALSE(v.vui_hrd_parameters_present_flag);
  EXPECT_TRUE(v.restricted_ref_pic_lists_flag);
  EXPECT_EQ(v.log2_max_mv_length_vertical, 15u);
  EXPECT_EQ(rewritten->pic_width_in_luma_samples, 640u);

  const auto sent = video::apply_replacements(*packet);
  const auto frames = decode(AV_CODEC_ID_HEVC, sent);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0]->color_range, AVCOL_RANGE_JPEG);
  EXPECT_EQ(frames[0]->color_primaries, AVCOL_PRI_BT709);
}

TEST_F(parameter_sets_test, hevc_sps_rewritten_with_its_own_vui_keeps_every_other_bit) {
  video::software.hevc.capabilities.publish(all_caps | video::encoder_t::VUI_PARAMETERS);
  auto [s, packet] = first_packet(stream_format(1, 640, 360));
  ASSERT_TRUE(packet);
  const std::span<const std::uint8_t> bytes {packet->data(), packet->data_size()};
  for (const auto &unit : bs::split_annexb(bytes)) {
    if (((bytes[unit.payload] >> 1) & 0x3F) == 33) {
      const auto sps = bs::read_hevc_sps(bytes.subspan(unit.payload, unit.end - unit.payload));
      ASSERT_TRUE(sps);
      ASSERT_FALSE(sps->vui.vui_hrd_parameters_present_flag);
      auto expected = sps->rbsp;
      expected[(16 + 8 + 8 + 4) / 8] |= 0x80 >> ((16 + 8 + 8 + 4) % 8);
      if (!sps->vui_parameters_present_flag) {
        QM_SKIP_MACHINE() << "libx265 wrote no VUI";
      }
      EXPECT_EQ(bs::write_hevc_sps(*sps, sps->vui), expected);
      return;
    }
  }
  FAIL() << "no SPS in the first packet";
}

TEST_F(parameter_sets_test, a_failed_rewrite_never_strips_the_encoders_parameter_sets) {
  video::software.h264.capabilities.publish(video::encoder_t::PASSED);
  auto s = open_software(stream_format(), 640, 360);
  ASSERT_TRUE(s.session);
  auto &av = static_cast<video::avcodec_encode_session_t &>(*s.session);
  const struct {
    const char *name;
    std::vector<std::uint8_t> packet;
  } cases[] {
    {"no SPS", {0, 0, 0, 1, 0x65, 0x88, 0x84}},
    {"truncated SPS", {0, 0, 0, 1, 0x67, 0x64, 0x00}},
    {"garbage SPS", {0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1f, 0x00, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    test_support::log_capture_t log {0, "badsps"};
    av.inject = 1;
    video::rewrite_parameter_sets(av, c.packet.data(), c.packet.size());
    EXPECT_EQ(av.inject, 0);
    ASSERT_TRUE(av.replacements);
    EXPECT_TRUE(av.replacements->entries.empty());
    EXPECT_TRUE(contains_line(log.lines(), "Error: Couldn't read packet: "));
    video::packet_raw_generic key {std::vector<std::uint8_t> {c.packet}, 1, true};
    key.replacements = av.replacements;
    EXPECT_EQ(video::apply_replacements(key), c.packet);
  }
}

TEST_F(parameter_sets_test, packets_keep_their_replacements_after_the_session_is_gone) {
  video::software.h264.capabilities.publish(video::encoder_t::PASSED);
  auto [s, packet] = first_packet(stream_format());
  ASSERT_TRUE(packet);
  const auto expected = video::apply_replacements(*packet);
  s.session.reset();  // a reinit while the packet waits for the transport
  EXPECT_EQ(video::apply_replacements(*packet), expected);
  EXPECT_EQ(decode(AV_CODEC_ID_H264, expected).size(), 1u);
}

TEST(hevc_reader, rejects_malformed_units) {
  const std::vector<std::vector<std::uint8_t>> cases {
    {},
    {0x40, 0x01},  // VPS header only
    {0x42, 0x01, 0x01},  // SPS header and one byte
    {0x42, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
  };
  for (const auto &c : cases) {
    EXPECT_FALSE(bs::read_hevc_vps(c));
    EXPECT_FALSE(bs::read_hevc_sps(c));
    EXPECT_FALSE(bs::read_h264_sps(c));
  }
}
