// The stream session record and the launch identifier noted by the launch
// and resume paths.
#include "stream/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "config/session_activity.h"
#include "session/stream_lifecycle.h"

namespace {

  stream::launch_id_t id_of(std::uint8_t first, std::uint8_t last) {
    stream::launch_id_t id {};
    id.front() = first;
    id.back() = last;
    return id;
  }

  TEST(note_last_launch_id, keeps_the_latest_real_identifier) {
    stream::clear_last_launch_id();
    stream::launch_noted = false;

    const stream::launch_id_t a = id_of(1, 0);
    const stream::launch_id_t b = id_of(0, 0xFF);  // only the last byte set still counts
    struct {
      const char *what;
      std::optional<stream::launch_id_t> given;
      std::optional<stream::launch_id_t> kept;
    } const cases[] {
      {"first identifier", a, a},
      {"absent keeps it", std::nullopt, a},
      {"all zero keeps it", stream::launch_id_t {}, a},
      {"a newer one replaces it", b, b},
      {"the same again", b, b},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      stream::launch_noted = false;
      stream::note_last_launch_id(c.given);
      EXPECT_TRUE(stream::launch_noted) << "every call marks the launch";
      EXPECT_EQ(stream::last_launch_id(), c.kept);
    }

    stream::clear_last_launch_id();
    EXPECT_FALSE(stream::last_launch_id());
  }

}  // namespace

// The session record: stop, snapshot and the stream-activity test.
namespace {

  class session_record: public testing::Test {
  protected:
    void TearDown() override {
      stream::session::set_session_list_source({});
      stream::session::set_input_reset({});
      nvhttp::rtsp_teardowns_in_progress = 0;
      stream::running_sessions = 0;
    }
  };

  TEST_F(session_record, stop_from_eight_threads_stops_once) {
    stream::session_t s;
    s.state = static_cast<int>(stream::session::state_e::RUNNING);
    std::atomic<int> resets {0};
    stream::session::set_input_reset([&](const std::shared_ptr<input::input_t> &) { ++resets; });
    s.input = std::shared_ptr<input::input_t>(reinterpret_cast<input::input_t *>(&s), [](input::input_t *) {});

    // Racing stoppers (the console's revokers among them): exactly one wins,
    // and only the winner's last word to the client runs, before "shutdown".
    std::atomic<bool> go {false};
    std::atomic<int> winners {0};
    std::atomic<int> last_words {0};
    std::atomic<bool> raised_before_last_word {false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        while (!go) {
          std::this_thread::yield();
        }
        if (stream::session::stop(s, [&] {
              raised_before_last_word = s.shutdown_event->peek();
              ++last_words;
            })) {
          ++winners;
        }
      });
    }
    go = true;
    for (auto &t : threads) {
      t.join();
    }
    EXPECT_EQ(winners.load(), 1);
    EXPECT_EQ(last_words.load(), 1);
    EXPECT_FALSE(raised_before_last_word.load());
    EXPECT_EQ(s.state.load(), static_cast<int>(stream::session::state_e::STOPPING));
    EXPECT_EQ(s.shutdown_event->raise_count(), 1u);
    EXPECT_TRUE(s.shutdown_event->peek());
    EXPECT_EQ(resets.load(), 1);
  }

  TEST_F(session_record, stop_changes_nothing_unless_running) {
    for (const auto state : {stream::session::state_e::STOPPED, stream::session::state_e::STOPPING}) {
      stream::session_t s;
      s.state = static_cast<int>(state);
      stream::session::stop(s);
      EXPECT_EQ(s.state.load(), static_cast<int>(state));
      EXPECT_EQ(s.shutdown_event->raise_count(), 0u);
    }
  }

  TEST_F(session_record, events_come_from_the_sessions_own_mail) {
    stream::session_t a;
    stream::session_t b;
    EXPECT_EQ(a.video.idr_events, a.mail->event<bool>("idr"));
    EXPECT_NE(a.shutdown_event, b.shutdown_event);
    EXPECT_EQ(a.state.load(), static_cast<int>(stream::session::state_e::STOPPED));
  }

  TEST_F(session_record, snapshot_reads_the_record) {
    auto s = std::make_shared<stream::session_t>();
    {
      std::lock_guard lk {s->info_mutex};
      s->uuid = "U";
      s->client_name = "name";
      s->client_display_name = "shown";
    }
    s->config.video.width = 1920;
    s->config.video.height = 1080;
    s->config.video.bitrate = 15000;
    s->config.video.dynamic_range = 1;
    s->config.video.chroma_sampling_type = 1;
    s->config.audio.channels = 6;
    s->fps = 60;
    s->host_latency_tenths_ms = 25;
    s->state = static_cast<int>(stream::session::state_e::STOPPING);
    s->created_at = std::chrono::steady_clock::now() - std::chrono::seconds {90};
    auto muted = std::make_shared<stream::session_t>();
    muted->audio_muted = true;
    muted->config.audio.channels = 2;
    muted->config.video.dynamic_range = 1;
    muted->config.video.sdr_10bit = true;
    muted->config.video.client_bitrate_kbps = 20000;
    muted->state = 7;
    stream::session::set_session_list_source([&] { return std::vector<std::shared_ptr<stream::session_t>> {s, nullptr, muted}; });

    const auto infos = stream::session::collect_session_infos();
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0].uuid, "U");
    EXPECT_EQ(infos[0].client_name, "shown");
    EXPECT_EQ(infos[0].requested_bitrate, 15000) << "falls back to the encoder bitrate";
    EXPECT_TRUE(infos[0].hdr);
    EXPECT_TRUE(infos[0].yuv444);
    EXPECT_EQ(infos[0].audio_channels, 6);
    EXPECT_DOUBLE_EQ(infos[0].host_latency_ms, 2.5);
    EXPECT_EQ(infos[0].state, "stopping");
    // Seconds since the record was made (90 s ago), read when collected.
    EXPECT_GE(infos[0].uptime_seconds, 90.0);
    EXPECT_LT(infos[0].uptime_seconds, 150.0);
    EXPECT_FALSE(infos[1].hdr) << "10-bit SDR is no HDR";
    EXPECT_EQ(infos[1].audio_channels, 0);
    EXPECT_EQ(infos[1].requested_bitrate, 20000);
    EXPECT_EQ(infos[1].state, "unknown");
  }

  TEST_F(session_record, activity_allowance_covers_the_callers_own_teardown) {
    stream::set_activity_probes({});
    nvhttp::rtsp_teardowns_in_progress = 1;
    EXPECT_FALSE(stream::has_stream_activity({1, 0}));
    EXPECT_TRUE(stream::has_stream_activity({0, 0}));
    nvhttp::rtsp_teardowns_in_progress = 0;
    stream::running_sessions = 1;
    EXPECT_TRUE(stream::has_stream_activity({1, 0}));
    stream::running_sessions = 0;
    stream::activity_probes_t probes;
    probes.pending_launches = [] { return true; };
    stream::set_activity_probes(probes);
    EXPECT_TRUE(stream::has_stream_activity({}));
    stream::set_activity_probes({});
    EXPECT_FALSE(stream::has_stream_activity({}));
  }

  // The launch (RTSP start-up) and running-session counters count as
  // activity only above what the caller itself still accounts for.
  TEST_F(session_record, launch_and_session_counts_of_the_allowance) {
    static std::atomic<int> startups {0};
    struct case_t {
      const char *name;
      int startups;
      int sessions;
      std::uint32_t allowed_launches;
      std::uint32_t allowed_sessions;
      bool active;
    };
    const case_t cases[] {
      {"nothing", 0, 0, 0, 0, false},
      {"the caller's own start-up", 1, 0, 1, 0, false},
      {"another start-up beside it", 2, 0, 1, 0, true},
      {"a start-up the caller does not count", 1, 0, 0, 0, true},
      {"the caller's own session", 0, 1, 0, 1, false},
      {"another session beside it", 0, 2, 0, 1, true},
      {"a session counted as a launch is still a session", 0, 1, 1, 0, true},
    };
    stream::activity_probes_t probes;
    probes.startups_in_flight = [] { return startups.load(); };
    stream::set_activity_probes(probes);
    nvhttp::rtsp_teardowns_in_progress = 0;
    for (const auto &c : cases) {
      startups = c.startups;
      stream::running_sessions = c.sessions;
      stream::activity_allowance_t allowance;
      allowance.launches = c.allowed_launches;
      allowance.sessions = c.allowed_sessions;
      EXPECT_EQ(stream::has_stream_activity(allowance), c.active) << c.name;
    }
    stream::running_sessions = 0;
    stream::set_activity_probes({});
  }

}  // namespace
