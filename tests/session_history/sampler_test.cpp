// The registry and the sampler: start and end of a recorded session, the
// events and rates derived from counters, the host percentages, and the
// sampler thread against readers installed as the layers above would.
#include <dirent.h>

#include <cmath>

#include "history_fixture.h"

namespace {

  using namespace history_test;
  namespace sh = session_history;
  namespace sm = session_history::sampler;

  class sampler: public history_fixture {
  protected:
    void SetUp() override {
      history_fixture::SetUp();
      open_history();
      ASSERT_TRUE(sh::is_enabled());
      sh::begin_session(session("S"));
    }

    // One pass over session S at `steady` seconds (and the system time
    // 1000 + steady unless given).
    static void pass(std::int64_t frames, std::int64_t bytes, std::int64_t losses, double steady, double time_unix = 0) {
      sm::session_counters_t c;
      c.session_uuid = "S";
      c.frames_sent = frames;
      c.bytes_sent_total = bytes;
      c.client_reported_losses = losses;
      sm::classify_events(c, {}, time_unix > 0 ? time_unix : 1000 + steady, steady);
    }

    // The sampler's events of S, oldest first, as "type" or "type:payload".
    std::vector<std::string> events() {
      EXPECT_TRUE(drained());
      std::vector<std::string> out;
      auto db = sh::open_read_db();
      const auto detail = sh::load_session_detail(db.get(), "S", true);
      if (!detail) {
        return out;
      }
      for (const auto &e : detail->events) {
        if (e.event_type != "stream_started") {
          out.push_back(e.payload.empty() ? e.event_type : e.event_type + ":" + e.payload);
        }
      }
      return out;
    }

    static sh::sampler_stats_t stats() {
      return sh::sampler_stats_for("S").value_or(sh::sampler_stats_t {-1, -1, -1});
    }
  };

  struct loss_case_t {
    const char *name;
    std::vector<std::int64_t> losses;
    std::vector<std::string> events;
  };

  const loss_case_t loss_cases[] = {
    {"0, 3, 9", {0, 3, 9}, {"first_drop_in_session", "drop_burst:6"}},
    {"0, 5", {0, 5}, {"first_drop_in_session", "drop_burst:5"}},
    {"5 at the first pass", {5}, {"first_drop_in_session", "drop_burst:5"}},
    {"4 at a time", {0, 4, 8, 12}, {"first_drop_in_session"}},
  };

  TEST_F(sampler, losses_give_a_first_drop_once_and_bursts_of_five_or_more) {
    for (const auto &c : loss_cases) {
      SCOPED_TRACE(c.name);
      sh::end_session("S");
      ASSERT_TRUE(drained());
      {
        peer_t peer {db_path_};
        peer.exec("DELETE FROM sessions");
      }
      sh::begin_session(session("S"));
      double steady = 0;
      std::int64_t frames = 0;
      for (auto losses : c.losses) {
        frames += 60;
        pass(frames, frames * 1000, losses, steady += 2);
      }
      EXPECT_EQ(events(), c.events);
    }
  }

  TEST_F(sampler, a_stall_comes_at_the_second_pass_without_frames_and_one_recovery_follows) {
    pass(0, 0, 0, 2);
    EXPECT_EQ(events(), std::vector<std::string> {}) << "the first pass only counts";
    pass(0, 0, 0, 4);
    EXPECT_EQ(events(), std::vector<std::string> {"stall"});
    pass(0, 0, 0, 6);
    pass(0, 0, 0, 8);
    EXPECT_EQ(events(), std::vector<std::string> {"stall"}) << "not repeated while stalled";
    pass(10, 100, 0, 10);
    pass(20, 200, 0, 12);
    EXPECT_EQ(events(), (std::vector<std::string> {"stall", "recovery"}));
  }

  // A pass that read the counters before the session ended brings back
  // neither its state nor a sample.
  TEST_F(sampler, a_pass_after_the_end_leaves_the_ended_session_alone) {
    pass(10, 100, 0, 2);
    ASSERT_TRUE(sh::sampler_stats_for("S"));
    sh::end_session("S");
    pass(70, 1000, 0, 4);
    EXPECT_FALSE(sh::sampler_stats_for("S"));
    ASSERT_TRUE(drained());
    auto db = sh::open_read_db();
    const auto detail = sh::load_session_detail(db.get(), "S", true);
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->samples.size(), 1u);
  }

  TEST_F(sampler, rates_come_from_the_steady_interval_between_passes) {
    pass(0, 0, 0, 100);
    EXPECT_EQ(stats().actual_fps, 0) << "the first pass has no rates";
    pass(60, 1250000, 0, 102);
    EXPECT_NEAR(stats().actual_fps, 30, 1e-9);
    EXPECT_NEAR(stats().actual_bitrate_kbps, 5000, 1e-9);
    EXPECT_EQ(stats().frame_interval_jitter_ms, 0) << "one window";
    pass(150, 2500000, 0, 104);  // 90 frames: a 22.22 ms interval
    EXPECT_NEAR(stats().actual_fps, 45, 1e-9);
    const double a = 2000.0 / 60;
    const double b = 2000.0 / 90;
    const double mean = (a + b) / 2;
    EXPECT_NEAR(stats().frame_interval_jitter_ms, std::sqrt((a - mean) * (a - mean) + (b - mean) * (b - mean)), 1e-9);

    // 5 ms after the previous pass: the rates stay, the baselines move.
    pass(160, 2600000, 0, 104.005);
    EXPECT_NEAR(stats().actual_fps, 45, 1e-9);
    pass(220, 3850000, 0, 106.005);
    EXPECT_NEAR(stats().actual_fps, 30, 1e-9);
    EXPECT_NEAR(stats().actual_bitrate_kbps, 5000, 1e-9);

    // Counters that went back keep the rates and become the baselines.
    pass(10, 1000, 0, 108.005);
    EXPECT_NEAR(stats().actual_fps, 30, 1e-9);
    pass(70, 1251000, 0, 110.005);
    EXPECT_NEAR(stats().actual_fps, 30, 1e-9);

    // A step of the system clock changes nothing: the interval is steady.
    pass(130, 2501000, 0, 112.005, 500);
    EXPECT_NEAR(stats().actual_fps, 30, 1e-9);
    EXPECT_NEAR(stats().actual_bitrate_kbps, 5000, 1e-9);
  }

  TEST_F(sampler, samples_carry_the_counters_the_rates_and_the_host_load) {
    sm::session_counters_t c;
    c.session_uuid = "S";
    c.frames_sent = 60;
    c.bytes_sent_total = 1000;
    c.packets_sent_video = 70;
    c.last_frame_index = 59;
    c.idr_requests = 2;
    c.ref_invalidations = 1;
    c.encode_latency_ms = 4.5;
    platf::host_stats_sample_t host;
    host.cpu_percent = 12.5f;
    host.ram_used_bytes = 8ull << 30;
    host.ram_total_bytes = 16ull << 30;
    host.net_rx_bps = 1e6;
    sm::classify_events(c, host, 1234.5, 1);
    ASSERT_TRUE(drained());
    auto db = sh::open_read_db();
    const auto detail = sh::load_session_detail(db.get(), "S", true);
    ASSERT_TRUE(detail);
    ASSERT_EQ(detail->samples.size(), 1u);
    const auto &x = detail->samples[0];
    EXPECT_EQ(x.timestamp_unix, 1234.5);
    EXPECT_EQ(x.frames_sent, 60);
    EXPECT_EQ(x.bytes_sent_total, 1000);
    EXPECT_EQ(x.packets_sent_video, 70);
    EXPECT_EQ(x.last_frame_index, 59);
    EXPECT_EQ(x.idr_requests, 2);
    EXPECT_EQ(x.ref_invalidations, 1);
    EXPECT_EQ(x.encode_latency_ms, 4.5);
    EXPECT_EQ(x.host_cpu_percent, 12.5);
    EXPECT_EQ(x.host_ram_percent, 50);
    EXPECT_EQ(x.host_vram_percent, -1);
    EXPECT_EQ(x.host_gpu_temp_c, -1) << "not available";
    EXPECT_EQ(x.host_net_rx_bps, 1e6);
  }

  struct percent_case_t {
    std::uint64_t used;
    std::uint64_t total;
    double percent;
  };

  TEST(sampler_percent, ram_and_vram_percentages) {
    const percent_case_t cases[] = {
      {8ull << 30, 16ull << 30, 50},
      {8ull << 30, 0, -1},
      {20ull << 30, 16ull << 30, 100},
      {0, 16ull << 30, 0},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(sm::percent_of(c.used, c.total), c.percent) << c.used << " of " << c.total;
    }
  }

  TEST(sampler_counters, stream_and_preview_readings_fill_the_counters) {
    sh::stream_reading_t stream;
    stream.uuid = "S";
    stream.frames_sent = 10;
    stream.packets_sent_video = 30;
    stream.bytes_sent = 5000;
    stream.idr_requests = 1;
    stream.ref_invalidations = 2;
    stream.client_reported_losses = 3;
    stream.encode_latency_ms = 1.5;
    stream.last_frame_index = 9;
    const auto s = sm::counters_of(stream);
    EXPECT_EQ(s.session_uuid, "S");
    EXPECT_EQ(s.frames_sent, 10);
    EXPECT_EQ(s.packets_sent_video, 30);
    EXPECT_EQ(s.bytes_sent_total, 5000);
    EXPECT_EQ(s.client_reported_losses, 3);
    EXPECT_EQ(s.video_dropped + s.audio_dropped, 0);
    EXPECT_EQ(s.encode_latency_ms, 1.5);

    const auto now = std::chrono::steady_clock::now();
    sh::preview_reading_t preview;
    preview.id = "P";
    preview.video_bytes_total = 100;
    preview.audio_bytes_total = 20;
    preview.video_frames_dropped = 4;
    preview.audio_frames_dropped = 5;
    preview.last_video_frame_index = -1;
    auto p = sm::counters_of(preview, now);
    EXPECT_EQ(p.bytes_sent_total, 120);
    EXPECT_EQ(p.frames_sent, 0) << "no frame yet";
    EXPECT_EQ(p.last_frame_index, -1);
    EXPECT_EQ(p.client_reported_losses, 4);
    EXPECT_EQ(p.video_dropped, 4);
    EXPECT_EQ(p.audio_dropped, 5);
    EXPECT_EQ(p.encode_latency_ms, 0);
    preview.last_video_frame_index = 41;
    preview.has_video_frame = true;
    preview.last_video_frame_time = now - std::chrono::milliseconds {25};
    p = sm::counters_of(preview, now);
    EXPECT_EQ(p.frames_sent, 41);
    EXPECT_NEAR(p.encode_latency_ms, 25, 1e-6);
  }

  TEST_F(sampler, begin_registers_spells_the_codec_and_fills_the_host_models) {
    sh::set_sampler_sources({{}, {}, {}, [] {
                               return sh::host_description_t {"Host CPU", "Host GPU"};
                             }});
    const std::pair<const char *, const char *> codecs[] = {{"h264", "H.264"}, {"hevc", "HEVC"}, {"AV1", "AV1"}, {"SableWave", "SableWave"},
                                                            {"Unknown", "Unknown"}};
    for (const auto &[given, stored] : codecs) {
      auto s = session(std::string {"codec-"} + given);
      s.codec = given;
      s.host_cpu_model.clear();
      sh::begin_session(s);
      const auto registry = sh::snapshot_registry();
      ASSERT_TRUE(registry.count(s.uuid));
      EXPECT_EQ(registry.at(s.uuid).codec, stored);
      EXPECT_EQ(registry.at(s.uuid).host_cpu_model, "Host CPU") << "an empty model is filled";
      EXPECT_EQ(registry.at(s.uuid).host_gpu_model, "GPU") << "a given model is kept";
      EXPECT_TRUE(sh::is_active_session(s.uuid));
    }
    ASSERT_TRUE(drained());
    peer_t peer {db_path_};
    EXPECT_EQ(peer.text("SELECT codec || '/' || host_cpu_model FROM sessions WHERE uuid = 'codec-h264'"), "H.264/Host CPU");
    EXPECT_EQ(peer.number("SELECT COUNT(*) FROM events WHERE event_type = 'stream_started'"), 6);
  }

  TEST_F(sampler, an_end_unregisters_and_queues_the_end_even_for_an_unknown_session) {
    ASSERT_TRUE(sh::sampler_stats_for("S") == std::nullopt);
    pass(1, 1, 0, 1);
    ASSERT_TRUE(sh::sampler_stats_for("S"));
    sh::end_session("S");
    EXPECT_FALSE(sh::is_active_session("S"));
    EXPECT_FALSE(sh::sampler_stats_for("S"));
    sh::end_session("never-registered");
    EXPECT_EQ(logged("session_history: end_session uuid=never-registered", 1), 1u);
    ASSERT_TRUE(drained());
    auto db = sh::open_read_db();
    const auto detail = sh::load_session_detail(db.get(), "S", true);
    ASSERT_TRUE(detail);
    EXPECT_GT(detail->session.end_time_unix, 0);
    ASSERT_FALSE(detail->events.empty());
    EXPECT_EQ(detail->events.back().event_type, "stream_ended");
    EXPECT_EQ(logged("session_history: dropping stale event for ended or missing session never-registered type=stream_ended", 0), 1u);
  }

  TEST_F(sampler, with_history_off_begin_does_nothing_and_end_only_unregisters) {
    configure(false, 0, 0);
    clear_lines();
    sh::begin_session(session("T"));
    EXPECT_FALSE(sh::is_active_session("T"));
    sh::end_session("S");
    EXPECT_FALSE(sh::is_active_session("S"));
    EXPECT_EQ(logged_count(), 0u) << all_lines();
  }

  std::size_t threads_named(const std::string &name) {
    std::size_t n = 0;
    for (const auto &entry : fs::directory_iterator {"/proc/self/task"}) {
      if (test_support::slurp(entry.path() / "comm") == name + "\n") {
        ++n;
      }
    }
    return n;
  }

  TEST_F(sampler, the_thread_samples_registered_sessions_from_the_installed_readers) {
    auto preview = session("P");
    preview.protocol = "webrtc";
    sh::begin_session(preview);
    sh::set_sampler_sources({[] {
                               sh::stream_reading_t r;
                               r.uuid = "S";
                               r.frames_sent = 42;
                               sh::stream_reading_t unregistered;
                               unregistered.uuid = "elsewhere";
                               return std::vector {r, unregistered};
                             },
                             [] {
                               sh::preview_reading_t r;
                               r.id = "P";
                               r.last_video_frame_index = 7;
                               return std::vector {r};
                             },
                             {}, {}});
    {
      std::lock_guard lk {sh::lifecycle_mutex};
      sh::start_sampler();
      sh::start_sampler();
    }
    EXPECT_EQ(threads_named("history_sample"), 1u) << "started twice, runs once";
    EXPECT_TRUE(eventually([] {
      return sh::sampler_stats_for("S") && sh::sampler_stats_for("P");
    }));
    EXPECT_FALSE(sh::sampler_stats_for("elsewhere"));
    ASSERT_TRUE(drained());
    peer_t peer {db_path_};
    EXPECT_EQ(peer.text("SELECT frames_sent FROM samples WHERE session_uuid = 'S'"), "42");
    EXPECT_EQ(peer.text("SELECT frames_sent FROM samples WHERE session_uuid = 'P'"), "7");

    // The stop does not wait out the 2-second sleep by much.
    const auto started = std::chrono::steady_clock::now();
    {
      std::lock_guard lk {sh::lifecycle_mutex};
      sh::stop_sampler();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
    EXPECT_EQ(threads_named("history_sample"), 0u);
    EXPECT_TRUE(sh::snapshot_registry().empty());
    EXPECT_FALSE(sh::sampler_stats_for("S"));
  }

}  // namespace
