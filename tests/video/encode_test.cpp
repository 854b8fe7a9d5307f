// The encode step and the packet queue: key-frame requests, frame indexes,
// timestamps, late packets, the full and the stopped queue, the HDR event.
#include <gtest/gtest.h>

#include "video_fixture.h"

using namespace video_test;

namespace {

  struct counted_packet_t final: video::packet_raw_t {
    explicit counted_packet_t(int &alive, std::int64_t index):
        alive {alive},
        index {index} {
      ++alive;
    }

    ~counted_packet_t() override { --alive; }

    bool is_idr() const override { return false; }

    std::int64_t frame_index() const override { return index; }

    const std::uint8_t *data() const override { return nullptr; }

    std::size_t data_size() const override { return 0; }

    int &alive;
    std::int64_t index;
  };

  class encode_test: public ::testing::Test {
  protected:
    void SetUp() override { video::software.h264.capabilities.publish(all_caps | video::encoder_t::VUI_PARAMETERS); }

    capabilities_guard_t caps_guard;
  };

}  // namespace

TEST_F(encode_test, key_frame_request_gives_a_key_packet_with_the_frame_index_and_timestamps) {
  auto s = open_software(stream_format(), 640, 360);
  ASSERT_TRUE(s.session);
  queue_t q;
  int marker = 0;
  const auto t0 = std::chrono::steady_clock::now();
  const auto processing = t0 + std::chrono::milliseconds {3};
  test_support::log_capture_t log {0, "idr"};
  for (std::int64_t frame = 1; frame <= 3; ++frame) {
    ASSERT_EQ(s.session->convert(*s.img), 0);
    if (frame == 3) {
      s.session->request_idr_frame();
    }
    const auto stamp = t0 + std::chrono::milliseconds {frame};
    std::pair<video::packet_raw_t::timestamp_t, video::packet_raw_t::timestamp_t> extra {std::nullopt, processing};
    ASSERT_EQ(video::encode_native(frame, *s.session, q.packets, &marker, stamp, extra), 0);
    if (frame == 3) {
      s.session->request_normal_frame();
    }
  }
  const auto packets = q.drain();
  ASSERT_EQ(packets.size(), 3u);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const auto &p = *packets[i];
    EXPECT_EQ(p.frame_index(), std::int64_t(i + 1));
    EXPECT_EQ(p.channel_data, &marker);
    ASSERT_TRUE(p.frame_timestamp);
    EXPECT_EQ(*p.frame_timestamp, t0 + std::chrono::milliseconds {i + 1});
    EXPECT_EQ(p.timeline_timestamp, p.frame_timestamp);  // no second timestamp given
    EXPECT_EQ(p.processing_timestamp, processing);
    EXPECT_GE(p.output_timestamp, t0);
  }
  EXPECT_TRUE(packets[0]->is_idr());  // the encoder's first frame
  EXPECT_FALSE(packets[1]->is_idr());
  EXPECT_TRUE(packets[2]->is_idr());
  EXPECT_TRUE(contains_line(log.lines(), "Debug: Frame 3: IDR Keyframe (AV_FRAME_FLAG_KEY)"));
  EXPECT_FALSE(contains_line(log.lines(), "Encoder did not produce IDR frame when requested!"));
}

TEST_F(encode_test, delayed_encoder_posts_nothing_at_first_and_late_packets_carry_no_timestamps) {
  // Without "zerolatency" x264 looks ahead, so packets come out frames late.
  const auto saved = config::video;
  config::video.sw_tune = "";
  auto s = open_software(stream_format(0, 320, 240), 320, 240);
  config::video = saved;
  ASSERT_TRUE(s.session);
  queue_t q;
  bool first_call_empty = false;
  std::vector<video::packet_t> packets;
  for (std::int64_t frame = 1; frame <= 40; ++frame) {
    ASSERT_EQ(s.session->convert(*s.img), 0);
    ASSERT_EQ(video::encode_native(frame, *s.session, q.packets, nullptr, std::chrono::steady_clock::now(), {std::chrono::steady_clock::now(), std::nullopt}), 0);
    auto got = q.drain();
    if (frame == 1) {
      first_call_empty = got.empty();
    }
    for (auto &p : got) {
      packets.push_back(std::move(p));
    }
  }
  EXPECT_TRUE(first_call_empty);
  ASSERT_FALSE(packets.empty());
  for (const auto &p : packets) {
    EXPECT_FALSE(p->frame_timestamp) << "late packet of frame " << p->frame_index();
    EXPECT_FALSE(p->timeline_timestamp);
  }
}

TEST(packet_queue, the_33rd_post_empties_the_queue_and_a_stopped_queue_drops) {
  queue_t q;
  int alive = 0;
  for (int i = 1; i <= 32; ++i) {
    video::post_packet(q.packets, std::make_unique<counted_packet_t>(alive, i));
  }
  EXPECT_EQ(q.packets->size(), 32u);
  video::post_packet(q.packets, std::make_unique<counted_packet_t>(alive, 33));
  EXPECT_EQ(alive, 1);
  auto only = q.drain();
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0]->frame_index(), 33);
  only.clear();
  q.packets->stop();
  video::post_packet(q.packets, std::make_unique<counted_packet_t>(alive, 34));
  EXPECT_EQ(alive, 0);
}

TEST(apply_replacements, key_frames_only_in_list_order) {
  auto list = std::make_shared<video::packet_raw_t::replacement_list_t>();
  auto a_old = std::make_shared<const std::string>("AB");
  auto a_new = std::make_shared<const std::string>("XYZ");
  auto b_old = std::make_shared<const std::string>("XYZC");
  auto b_new = std::make_shared<const std::string>("Q");
  list->buffers = {a_old, a_new, b_old, b_new};
  list->entries = {{*a_old, *a_new}, {*b_old, *b_new}, {"", "never"}};
  video::packet_raw_generic key {{'0', 'A', 'B', 'C', 'A', 'B'}, 1, true};
  key.replacements = list;
  const auto out = video::apply_replacements(key);
  EXPECT_EQ(std::string(out.begin(), out.end()), "0QAB");
  video::packet_raw_generic delta {{'A', 'B'}, 2, false};
  delta.replacements = list;
  const auto same = video::apply_replacements(delta);
  EXPECT_EQ(std::string(same.begin(), same.end()), "AB");
}

TEST(publish_hdr_info, raises_only_on_a_change) {
  auto mail = std::make_shared<safe::mail_raw_t>();
  auto event = mail->event<video::hdr_info_t>(mail::hdr);
  std::optional<video::hdr_info_raw_t> last;
  platf::hdr_metadata_t m {};
  m.max_display_luminance = 1000;
  auto info = std::make_unique<video::hdr_info_raw_t>(true, m);
  video::publish_hdr_info(event, last, info);
  EXPECT_EQ(event->raise_count(), 1u);
  auto same = std::make_unique<video::hdr_info_raw_t>(true, m);
  video::publish_hdr_info(event, last, same);
  EXPECT_EQ(event->raise_count(), 1u);
  EXPECT_TRUE(same);  // stays with the caller
  m.white_point.y = 1;
  auto changed = std::make_unique<video::hdr_info_raw_t>(true, m);
  video::publish_hdr_info(event, last, changed);
  EXPECT_EQ(event->raise_count(), 2u);
  auto disabled = std::make_unique<video::hdr_info_raw_t>(false, m);
  video::publish_hdr_info(event, last, disabled);
  EXPECT_EQ(event->raise_count(), 3u);
}

TEST_F(encode_test, ffmpeg_session_live_controls) {
  auto s = open_software(stream_format(), 640, 360);
  ASSERT_TRUE(s.session);
  auto &av = static_cast<video::avcodec_encode_session_t &>(*s.session);
  EXPECT_FALSE(s.session->set_bitrate(5000));
  test_support::log_capture_t log {0, "rfi"};
  s.session->invalidate_ref_frames(3, 5);
  EXPECT_TRUE(contains_line(log.lines(), "Error: Encoder doesn't support reference frame invalidation"));
  EXPECT_EQ(av.device->frame->pict_type, AV_PICTURE_TYPE_I);
  s.session->request_normal_frame();
  EXPECT_EQ(av.device->frame->pict_type, AV_PICTURE_TYPE_NONE);

  platf::hdr_metadata_t zero {};
  s.session->set_hdr_metadata(zero);
  auto *sd = av_frame_get_side_data(av.device->frame, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA);
  ASSERT_TRUE(sd);
  const auto *mdm = reinterpret_cast<const AVMasteringDisplayMetadata *>(sd->data);
  EXPECT_FALSE(mdm->has_primaries);
  EXPECT_FALSE(mdm->has_luminance);
  platf::hdr_metadata_t m {{{{35400, 14600}, {8500, 39850}, {6550, 2300}}}, {15635, 16450}, 1000, 50, 800, 400, 0};
  s.session->set_hdr_metadata(m);
  EXPECT_TRUE(mdm->has_primaries);
  EXPECT_EQ(mdm->display_primaries[1][1].num, 39850);
  EXPECT_EQ(mdm->display_primaries[1][1].den, 50000);
  EXPECT_EQ(mdm->min_luminance.num, 50);
  EXPECT_EQ(mdm->min_luminance.den, 10000);
  auto *cl = av_frame_get_side_data(av.device->frame, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL);
  ASSERT_TRUE(cl);
  EXPECT_EQ(reinterpret_cast<const AVContentLightMetadata *>(cl->data)->MaxCLL, 800u);
}
