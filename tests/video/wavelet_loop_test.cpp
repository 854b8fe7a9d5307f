// The wavelet-codec encode loop with a stand-in encoder: refusals, the byte
// cap, bitrate changes, the minimum rate on a still screen, reinit, and the
// send-rate tracker of static "records" frames.
#include <gtest/gtest.h>

#include <shared_mutex>

#include "capture_fixture.h"
#include "config/records/config.h"
#include "foundation/log_capture.h"
#include "video/wavelet_codec.h"
#include "video/wavelet_loop.h"
#include "video_fixture.h"

using namespace video_test;
using namespace std::chrono_literals;

namespace {

  void put_word(std::vector<std::uint8_t> &out, std::uint32_t w) {
    for (int i = 0; i < 4; ++i) {
      out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    }
  }

  // A "records" frame: header announcing `announced` records, then `held`
  // records of 8 bytes with ids 1..held.
  std::vector<std::uint8_t> records_frame(std::uint32_t announced, std::uint32_t held, std::uint32_t salt = 0) {
    std::vector<std::uint8_t> f;
    put_word(f, 0x80000001u);
    put_word(f, announced);
    for (std::uint32_t id = 1; id <= held; ++id) {
      put_word(f, (2u << 16) | (salt & 0xFFFF));
      put_word(f, id << 8);
    }
    return f;
  }

  // What the stand-in encoder saw.
  struct encoder_log_t {
    std::mutex mutex;
    std::vector<int> bitrates;
    std::atomic<int> frames {0};
    std::vector<std::chrono::steady_clock::time_point> frame_times;  // guarded by mutex
    std::optional<sablewave::host::encoder_params_t> params;
  };

  class fake_encoder_t: public sablewave::host::encoder_t {
  public:
    explicit fake_encoder_t(encoder_log_t &log): log_ {log} {}

    int encode(const platf::img_t &, std::vector<std::uint8_t> &bytes, std::uint64_t &flags) override {
      {
        std::lock_guard lk {log_.mutex};
        log_.frame_times.push_back(std::chrono::steady_clock::now());
      }
      ++log_.frames;
      bytes = records_frame(2, 2);
      flags = 7;
      return 0;
    }

    void set_bitrate(int kbps) override {
      std::lock_guard lk {log_.mutex};
      log_.bitrates.push_back(kbps);
    }

    void on_frame_time(std::int64_t) override {}

  private:
    encoder_log_t &log_;
  };

  class wavelet_loop: public ::testing::Test {
  protected:
    void SetUp() override {
      if (!mail::process_mail) {
        mail::process_mail = std::make_shared<safe::mail_raw_t>();
      }
      sablewave::host::set_encoder_factory([this](const sablewave::host::encoder_params_t &p) {
        std::lock_guard lk {log.mutex};
        log.params = p;
        return std::make_unique<fake_encoder_t>(log);
      });
      std::unique_lock lk {config::config_lock};
      saved_min_fps_ = config::video.minimum_fps_target;
      saved_fec_ = config::stream.sablewave_critical_fec_percentage;
      config::video.minimum_fps_target = 20;
      config::stream.sablewave_critical_fec_percentage = 0;
    }

    void TearDown() override {
      sablewave::host::set_encoder_factory({});
      std::unique_lock lk {config::config_lock};
      config::video.minimum_fps_target = saved_min_fps_;
      config::stream.sablewave_critical_fec_percentage = saved_fec_;
    }

    video::config_t wavelet_format(int width = 64, int height = 32) {
      video::config_t c;
      c.width = width;
      c.height = height;
      c.framerate = 60;
      c.bitrate = 10000;
      c.video_format = 3;
      c.packet_size = 1024;
      return c;
    }

    // Runs the loop on a thread until `stop` returns.
    struct run_t {
      safe::mail_t mail = std::make_shared<safe::mail_raw_t>();
      video::img_event_t images = video::make_img_event();
      safe::event_t<bool> reinit;
      std::shared_ptr<platf::test_pattern_display_t> display = std::make_shared<platf::test_pattern_display_t>(64, 32, 60);
      video::packet_queue_t packets = mail::process_mail->queue<video::packet_t>(mail::video_packets);
      // Held, as a session holds its own: a raise is never lost to an entry
      // that expired before the loop looked it up.
      safe::mail_raw_t::event_t<bool> shutdown = mail->event<bool>(mail::shutdown);
      std::atomic<int> result {-1};
      int frame_nr = 1;
      std::thread thread;

      void start(video::config_t &config, int first) {
        frame_nr = first;
        while (packets->try_pop()) {
        }
        thread = std::thread {[this, &config] { result = video::encode_run_sablewave(frame_nr, mail, images, config, display, {}, reinit, this) ? 1 : 0; }};
      }

      void stop() {
        shutdown->raise(true);
        if (thread.joinable()) {
          thread.join();
        }
      }

      ~run_t() { stop(); }
    };

    encoder_log_t log;
    double saved_min_fps_ = 0;
    int saved_fec_ = 0;
  };

}  // namespace

TEST(sablewave_frame_byte_cap, by_packet_size_and_framing) {
  EXPECT_EQ(video::sablewave_frame_byte_cap(17, false, false), 3992u);
  EXPECT_EQ(video::sablewave_frame_byte_cap(17, true, false), 2992u);
  EXPECT_EQ(video::sablewave_frame_byte_cap(17, false, true), 4000u / 12 * 8 - 8);
  EXPECT_EQ(video::sablewave_frame_byte_cap(1024, false, false), 1008u * 4000 - 8);
}

TEST_F(wavelet_loop, refuses_what_the_codec_cannot_take) {
  struct case_t {
    int width, height, chroma, packet_size;
    bool starts;
    const char *why = "";  // after the refusal's size
  };
  // 7680x4320 takes 49125 coefficient blocks in 4:2:0 and 98085 in 4:4:4,
  // past what the rate entries' 16-bit block index can tell apart.
  for (const auto &c : {case_t {1921, 1080, 0, 1024, false}, case_t {1921, 1080, 1, 1024, true}, case_t {64, 32, 0, 16, false}, case_t {64, 32, 0, 17, true},
                        case_t {7680, 4320, 0, 1024, true},
                        case_t {7680, 4320, 1, 1024, false, ": 7680x4320 4:4:4 needs 98085 coefficient blocks, more than the 65536 the wavelet layout can index"},
                        case_t {16400, 128, 1, 1024, false, ": 16400x128 exceeds the wavelet layout's 16384 pixels per side"}}) {
    SCOPED_TRACE(std::to_string(c.width) + " chroma " + std::to_string(c.chroma) + " packet " + std::to_string(c.packet_size));
    test_support::log_capture_t logs {0, "wavelet-refuse"};
    auto config = wavelet_format(c.width, c.height);
    config.chroma_sampling_type = c.chroma;
    config.packet_size = c.packet_size;
    run_t run;
    log.frames = 0;
    run.start(config, 1);
    if (c.starts) {
      ASSERT_TRUE(eventually([&] { return log.frames.load() > 0; }, 2000ms));
      run.stop();
    } else {
      ASSERT_TRUE(eventually([&] { return run.result.load() != -1; }, 2000ms));
      run.thread.join();
      EXPECT_EQ(run.result.load(), 0);
      EXPECT_EQ(count_lines(logs.lines(), "Error: SableWave: could not create the encoder for " + std::to_string(c.width) + "x" + std::to_string(c.height) + c.why), 1u);
    }
  }
}

TEST_F(wavelet_loop, byte_cap_and_intervals_reach_the_encoder) {
  auto config = wavelet_format();
  config.packet_size = 17;
  run_t run;
  run.start(config, 1);
  ASSERT_TRUE(eventually([&] { return log.frames.load() > 0; }, 2000ms));
  run.stop();
  std::lock_guard lk {log.mutex};
  ASSERT_TRUE(log.params);
  EXPECT_EQ(log.params->frame_byte_cap, 3992u);
  EXPECT_DOUBLE_EQ(log.params->nominal_interval_s, 1.0 / 60);
}

TEST_F(wavelet_loop, a_still_screen_is_encoded_every_fifty_ms_and_only_the_last_bitrate_applies) {
  auto config = wavelet_format();
  run_t run;
  auto bitrate = run.mail->event<int>(mail::dynamic_bitrate);
  for (int kbps : {1000, 2000, 3000}) {
    bitrate->raise(kbps);
  }
  run.start(config, 1);
  ASSERT_TRUE(eventually([&] { return log.frames.load() >= 8; }, 5000ms)) << log.frames.load() << " frames";
  run.stop();
  std::vector<video::packet_t> got;
  while (auto p = run.packets->try_pop()) {
    got.push_back(std::move(p));
  }
  // One packet per session waits in the queue: newer frames replace it.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0]->is_idr());
  EXPECT_FALSE(got[0]->frame_timestamp.has_value());
  EXPECT_EQ(got[0]->wavelet_flags, 7u);
  EXPECT_EQ(config.bitrate, 3000);
  std::lock_guard lk {log.mutex};
  EXPECT_EQ(log.bitrates, std::vector<int> {3000});
  // Each frame waited out the minimum rate's 50 ms for a new image first.
  for (std::size_t i = 1; i < log.frame_times.size(); ++i) {
    EXPECT_GE(log.frame_times[i] - log.frame_times[i - 1], 50ms) << "frame " << i;
  }
}

TEST_F(wavelet_loop, reinit_ends_the_pass_only_after_the_first_frame) {
  auto config = wavelet_format();
  {
    run_t run;
    run.reinit.raise(true);
    run.start(config, 1);
    ASSERT_TRUE(eventually([&] { return run.result.load() != -1; }, 2000ms));
    EXPECT_EQ(run.result.load(), 1);
    EXPECT_EQ(run.frame_nr, 2) << "the first frame went out, then the reinit ended the pass";
  }
  {
    run_t run;
    run.reinit.raise(true);
    run.start(config, 4);
    ASSERT_TRUE(eventually([&] { return run.result.load() != -1; }, 1000ms));
    EXPECT_EQ(run.result.load(), 1);
    EXPECT_EQ(run.frame_nr, 4);
  }
}

TEST(sablewave_rate_probe, static_frames_that_come_late_ask_for_send_rate) {
  video::sablewave_rate_probe_t tracker {1.0 / 60};
  const auto frame = records_frame(4, 4);
  for (int n = 1; n <= 10; ++n) {
    const auto report = tracker.track(100 + 0.04 * n, frame, 8000);
    if (n < 8) {
      EXPECT_EQ(report, (std::pair<int, std::uint64_t> {0, 0})) << n;
    } else {
      // 40 ms in steady-clock doubles is not exact: the truncated allowance
      // may land one byte under bitrate x 5.
      EXPECT_EQ(report.first, 50) << n;
      EXPECT_NEAR(static_cast<double>(report.second), 8000.0 * 5, 1.0) << n;
    }
  }
}

TEST(sablewave_rate_probe, malformed_frames_reset_it) {
  struct case_t {
    const char *what;
    std::vector<std::uint8_t> frame;
  };
  auto short_record = records_frame(1, 1);
  short_record[10] = 1;  // a record of 4 bytes
  const case_t cases[] {
    {"announces 5, holds 4", records_frame(5, 4)},
    {"shorter than a header", {0x01, 0x00, 0x00, 0x80}},
    {"record shorter than 8 bytes", short_record},
    {"id twice", [] {
       auto f = records_frame(2, 1);
       auto again = records_frame(1, 1);
       f.insert(f.end(), again.begin() + 8, again.end());
       return f;
     }()},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    video::sablewave_rate_probe_t tracker {1.0 / 60};
    for (int n = 1; n <= 10; ++n) {
      tracker.track(100 + 0.04 * n, records_frame(4, 4), 8000);
    }
    EXPECT_EQ(tracker.track(100.44, c.frame, 8000), (std::pair<int, std::uint64_t> {0, 0}));
    // Starting over: the next good frames report nothing for a while.
    EXPECT_EQ(tracker.track(100.48, records_frame(4, 4), 8000), (std::pair<int, std::uint64_t> {0, 0}));
  }
}
