// The encode loop against a display whose images the test hands in: the
// placeholder and key-frame rules, the minimum frame rate on a still screen,
// live bitrate changes, key-frame requests, reinit and input-only runs, and
// the timing rules it is built from.
#include <gtest/gtest.h>

#include <shared_mutex>

#include "capture_fixture.h"
#include "config/records/config.h"
#include "foundation/log_capture.h"
#include "video_fixture.h"

using namespace video_test;
using namespace std::chrono_literals;

namespace {

  class minimum_fps_guard_t {
  public:
    explicit minimum_fps_guard_t(double target) {
      std::unique_lock lk {config::config_lock};
      saved_ = config::video.minimum_fps_target;
      config::video.minimum_fps_target = target;
    }

    ~minimum_fps_guard_t() {
      std::unique_lock lk {config::config_lock};
      config::video.minimum_fps_target = saved_;
    }

  private:
    double saved_;
  };

  // One encode_run on its own thread over a test-pattern display.
  struct loop_run_t {
    safe::mail_t mail = std::make_shared<safe::mail_raw_t>();
    video::img_event_t images = video::make_img_event();
    safe::event_t<bool> reinit;
    std::shared_ptr<platf::test_pattern_display_t> display = std::make_shared<platf::test_pattern_display_t>(320, 180, 30, 0x00336699);
    video::config_t cfg = stream_format(0, 320, 180, 30);
    int frame_nr = 1;
    std::optional<video::hdr_info_raw_t> last_hdr;
    video::packet_queue_t packets;
    // Held, as a session holds its own: a raise is never lost to an entry
    // that expired before the loop looked it up.
    safe::mail_raw_t::event_t<bool> shutdown = mail->event<bool>(mail::shutdown);
    std::thread thread;
    std::atomic<int> status {-1};
    video::encoder_demand_t demand;

    loop_run_t() {
      if (!mail::process_mail) {
        mail::process_mail = std::make_shared<safe::mail_raw_t>();
      }
      packets = mail::process_mail->queue<video::packet_t>(mail::video_packets);
      (void) drain();
    }

    ~loop_run_t() { stop(); }

    void start(int first_frame) {
      frame_nr = first_frame;
      thread = std::thread {[this] {
        auto device = video::make_encode_device_for_display(*display, video::software, cfg, nullptr);
        status = video::encode_run(frame_nr, video::encode_posts_t::of(mail), images, cfg, display, std::move(device), reinit, video::software, this, std::chrono::steady_clock::now() + 5s, [] { return false; }, last_hdr, &demand);
      }};
    }

    void push_image() {
      auto img = display->alloc_img();
      display->fill(*img);
      img->frame_timestamp = std::chrono::steady_clock::now();
      images->raise(std::move(img));
    }

    void stop() {
      shutdown->raise(true);
      if (thread.joinable()) {
        thread.join();
      }
    }

    bool ended_within(std::chrono::milliseconds limit) {
      return eventually([&] { return status.load() != -1; }, limit);
    }

    // This run's packets so far.
    std::vector<video::packet_t> drain() {
      std::vector<video::packet_t> out;
      while (auto p = packets->try_pop()) {
        if (p->channel_data == this) {
          out.push_back(std::move(p));
        }
      }
      return out;
    }
  };

  class encode_loop: public ::testing::Test {
  protected:
    void SetUp() override { video::software.h264.capabilities.publish(all_caps | video::encoder_t::VUI_PARAMETERS); }

    capabilities_guard_t caps_guard;
    minimum_fps_guard_t min_fps {20};
  };

}  // namespace

TEST(minimum_fps_rule, targets_and_waits) {
  struct case_t {
    double configured;
    int framerate_millihz;
    std::int64_t target;
    double interval_ns;
  };
  const case_t cases[] {
    {20, 60000, 20000, 5e7},
    {0, 60000, 12000, 1e12 / 12000},
    {-1, 30000, 10000, 1e8},
    {0, 49999, 10000, 1e8},
    {0, 120000, 24000, 1e12 / 24000},
  };
  for (const auto &c : cases) {
    const auto rule = video::minimum_fps_rule(c.configured, c.framerate_millihz);
    EXPECT_EQ(rule.target_millihz, c.target) << c.configured << ' ' << c.framerate_millihz;
    EXPECT_DOUBLE_EQ(rule.interval_ns, c.interval_ns) << c.configured << ' ' << c.framerate_millihz;
  }
}

TEST(timestamp_pacer, small_deviations_are_evened_out_larger_ones_resynchronise) {
  const std::chrono::nanoseconds frame {16666666};
  video::timestamp_pacer_t pacer {frame};
  const auto t0 = std::chrono::steady_clock::time_point {} + 1s;
  EXPECT_EQ(pacer.pace(t0), t0);
  EXPECT_EQ(pacer.pace(t0 + frame + 2ms), t0 + frame) << "2 ms late: on the cadence";
  EXPECT_EQ(pacer.pace(t0 + 2 * frame - 3ms), t0 + 2 * frame) << "3 ms early: on the cadence";
  const auto off = t0 + 3 * frame + 5ms;
  EXPECT_EQ(pacer.pace(off), off) << "5 ms off (over a quarter frame): resynchronised";
  EXPECT_EQ(pacer.pace(off + frame + 1ms), off + frame);
}

TEST_F(encode_loop, first_session_sends_the_placeholder_once_then_waits_for_a_key_frame_image) {
  loop_run_t run;
  run.start(1);
  // Opening the session may take long on a busy machine.
  ASSERT_TRUE(eventually([&] { return run.packets->peek(); }, 5000ms));
  auto first = run.drain();
  ASSERT_EQ(first.size(), 1u) << "the placeholder";
  EXPECT_TRUE(first[0]->is_idr());
  EXPECT_EQ(first[0]->frame_index(), 1);
  // Six minimum-rate waits for a wrong second placeholder to show; the wait
  // ends as soon as one does.
  EXPECT_FALSE(eventually([&] { return run.packets->peek(); }, 300ms)) << "the placeholder, once";

  run.push_image();
  ASSERT_TRUE(eventually([&] { return run.packets->peek(); }, 2000ms));
  auto next = run.drain();
  ASSERT_FALSE(next.empty());
  EXPECT_TRUE(next[0]->is_idr()) << "the first captured image is a key frame";
  EXPECT_EQ(next[0]->frame_index(), 2) << "nothing went out between the placeholder and the image";
  EXPECT_TRUE(next[0]->frame_timestamp.has_value());

  // A still screen: the last image again, never sooner than the minimum
  // rate's 50 ms after the frame before (as the packets' own times show).
  std::vector<video::packet_t> still;
  ASSERT_TRUE(eventually([&] {
    for (auto &p : run.drain()) {
      still.push_back(std::move(p));
    }
    return still.size() + next.size() >= 6;
  }, 5000ms)) << still.size() << " re-encoded frames";
  still.insert(still.begin(), std::make_move_iterator(next.begin()), std::make_move_iterator(next.end()));
  for (std::size_t i = 1; i < still.size(); ++i) {
    EXPECT_FALSE(still[i]->frame_timestamp.has_value()) << "re-encoded frames carry no capture time";
    EXPECT_GE(still[i]->output_timestamp - still[i - 1]->output_timestamp, 50ms) << "frame " << still[i]->frame_index();
  }
  run.stop();
  EXPECT_EQ(run.status.load(), 0);
}

TEST_F(encode_loop, later_session_sends_nothing_before_its_first_image) {
  loop_run_t run;
  run.start(7);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(run.drain().empty());
  run.push_image();
  ASSERT_TRUE(eventually([&] { return run.packets->peek(); }, 2000ms));
  auto p = run.drain();
  ASSERT_FALSE(p.empty());
  EXPECT_TRUE(p[0]->is_idr());
  EXPECT_EQ(p[0]->frame_index(), 7);
}

// The capture thread takes each picture when the loop asks: it must ask each
// time it is ready again, or a capture paced by it would stall.
TEST_F(encode_loop, asks_for_the_next_image_whenever_it_is_ready_for_one) {
  loop_run_t run;
  run.start(7);
  std::uint64_t seen = 0;
  const auto no_stop = [] { return false; };
  ASSERT_TRUE(run.demand.wait(seen, std::chrono::steady_clock::now() + 2s, no_stop)) << "asked before its first image";
  for (int frame = 0; frame < 3; ++frame) {
    run.push_image();
    ASSERT_TRUE(eventually([&] { return run.packets->peek(); }, 2000ms));
    EXPECT_EQ(run.drain().size(), 1u);
    EXPECT_TRUE(run.demand.wait(seen, std::chrono::steady_clock::now() + 2s, no_stop)) << "asked again after frame " << frame;
  }
}

TEST_F(encode_loop, only_the_last_of_several_bitrates_is_applied) {
  test_support::log_capture_t log {0, "bitrate"};
  loop_run_t run;
  auto bitrate = run.mail->event<int>(mail::dynamic_bitrate);
  for (int kbps : {1000, 2000, 3000}) {
    bitrate->raise(kbps);
  }
  run.start(5);
  // The software session cannot change its rate live: the run ends for a rebuild.
  ASSERT_TRUE(run.ended_within(3000ms));
  run.thread.join();
  EXPECT_EQ(run.cfg.bitrate, 3000);
  EXPECT_EQ(run.cfg.requested_bitrate, 3000);
  const auto lines = log.lines();
  EXPECT_EQ(count_lines(lines, "Rebuilding encoder to apply runtime bitrate 3000 kbps"), 1u);
  EXPECT_EQ(count_lines(lines, "runtime bitrate 1000"), 0u);
  EXPECT_EQ(count_lines(lines, "runtime bitrate 2000"), 0u);
}

TEST_F(encode_loop, a_refused_bitrate_before_the_first_frame_waits_for_the_next_session) {
  loop_run_t run;
  auto bitrate = run.mail->event<int>(mail::dynamic_bitrate);
  bitrate->raise(4000);
  run.start(1);
  // The request is taken before the placeholder is encoded; a run that
  // ended for a rebuild would send neither it nor the image's key frame.
  ASSERT_TRUE(eventually([&] { return run.packets->peek(); }, 5000ms));
  EXPECT_FALSE(bitrate->peek()) << "the request was taken";
  run.push_image();
  ASSERT_TRUE(eventually([&] {
    for (const auto &p : run.drain()) {
      if (p->frame_timestamp) {
        return true;
      }
    }
    return false;
  }, 2000ms)) << "the run goes on after the refusal";
  EXPECT_EQ(run.status.load(), -1) << "still running";
  run.stop();
  EXPECT_EQ(run.cfg.bitrate, 4000);
}

TEST_F(encode_loop, a_key_frame_request_on_a_still_screen_goes_out_without_waiting_for_an_image) {
  loop_run_t run;
  run.start(1);
  run.push_image();
  ASSERT_TRUE(eventually([&] { return run.drain().size() >= 1; }, 2000ms));
  std::this_thread::sleep_for(120ms);
  (void) run.drain();
  auto idr = run.mail->event<bool>(mail::idr);
  idr->raise(true);
  // The wait under way when the request came may still end with one
  // ordinary re-encode; the next iteration sends the key frame at once.
  std::vector<video::packet_t> p;
  std::size_t first_key = 0;
  ASSERT_TRUE(eventually([&] {
    for (auto &packet : run.drain()) {
      p.push_back(std::move(packet));
    }
    for (first_key = 0; first_key < p.size(); ++first_key) {
      if (p[first_key]->is_idr()) {
        return true;
      }
    }
    return false;
  }, 2000ms)) << "no key frame";
  EXPECT_LE(first_key, 1u) << "the key frame waited for more than the wait under way";
}

TEST_F(encode_loop, reinit_ends_a_run_only_once_the_stream_has_its_first_frame) {
  {
    loop_run_t run;
    run.reinit.raise(true);
    run.start(1);
    ASSERT_TRUE(run.ended_within(2000ms));
    run.thread.join();
    const auto p = run.drain();
    ASSERT_EQ(p.size(), 1u) << "the placeholder went out first";
    EXPECT_EQ(run.frame_nr, 2);
  }
  {
    loop_run_t run;
    run.reinit.raise(true);
    run.start(9);
    ASSERT_TRUE(run.ended_within(2000ms));
    run.thread.join();
    EXPECT_TRUE(run.drain().empty());
    EXPECT_EQ(run.frame_nr, 9);
  }
}

TEST_F(encode_loop, input_only_sends_one_frame_then_idles) {
  test_support::log_capture_t log {0, "input-only"};
  loop_run_t run;
  run.cfg.input_only = true;
  run.start(1);
  // The one frame comes once the session is open, which may take long on a
  // busy machine; then neither time nor an image brings another.
  ASSERT_TRUE(eventually([&] { return run.packets->peek(); }, 5000ms));
  EXPECT_EQ(run.drain().size(), 1u);
  EXPECT_FALSE(eventually([&] { return run.packets->peek(); }, 700ms));
  run.push_image();
  EXPECT_FALSE(eventually([&] { return run.packets->peek(); }, 100ms));
  EXPECT_TRUE(run.drain().empty());
  run.stop();
  EXPECT_EQ(count_lines(log.lines(), "Info: Input only session, video will not be captured."), 1u);
}

TEST_F(encode_loop, missing_frame_rate_falls_back_and_the_timing_lines_show_the_rule) {
  test_support::log_capture_t log {0, "timing"};
  loop_run_t run;
  run.cfg.framerate_millihz = 0;
  run.start(1);
  std::this_thread::sleep_for(100ms);
  run.stop();
  EXPECT_EQ(run.cfg.framerate_millihz, 30000);
  const auto lines = log.lines();
  EXPECT_EQ(count_lines(lines, "Warning: Encoding framerate missing; falling back to 30000"), 1u);
  EXPECT_EQ(count_lines(lines, "Info: Minimum FPS target set to ~10fps (1e+08ns)"), 1u);
  EXPECT_EQ(count_lines(lines, "Info: Encoding Frame threshold: 33333333ns"), 1u);
}

TEST_F(encode_loop, no_session_is_status_three) {
  loop_run_t run;
  run.cfg.framerate = 0;
  run.start(1);
  ASSERT_TRUE(run.ended_within(2000ms));
  run.thread.join();
  EXPECT_EQ(run.status.load(), 3);
}
