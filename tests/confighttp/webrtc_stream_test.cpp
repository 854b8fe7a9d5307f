// The browser-preview registry through its test seam: the frame queues with
// real x264 packets, the drop and keyframe rules on an injected clock, the
// audio conversion and pool, and the stop of the preview capture.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "confighttp/webrtc_stream.h"
#include "foundation/log_capture.h"
#include "video/encoders.h"
#include "video/video_fixture.h"

namespace {

  using namespace std::chrono_literals;
  namespace ws = webrtc_stream;

  class preview_registry: public testing::Test {
  protected:
    void SetUp() override {
      ws::seam::reset();
      ws::set_services({});
      ws::seam::set_clock([this] {
        return now_;
      });
    }

    void TearDown() override {
      ws::seam::reset();
      ws::set_services({});
    }

    static ws::EncodedVideoFrame frame(std::int64_t index, bool idr) {
      ws::EncodedVideoFrame f;
      f.data = std::make_shared<const std::vector<std::uint8_t>>(3, std::uint8_t {1});
      f.frame_index = index;
      f.idr = idr;
      return f;
    }

    // Real H.264 packets of the software encoder, as the preview capture
    // would hand them (no channel data); every `idr_every`-th is a key frame.
    static std::vector<video::packet_t> x264_packets(int count, int idr_every) {
      video_test::capabilities_guard_t caps;
      video::software.h264.capabilities.publish(video_test::all_caps | video::encoder_t::VUI_PARAMETERS);
      auto s = video_test::open_software(video_test::stream_format(0, 320, 180, 30), 320, 180);
      EXPECT_TRUE(s.session);
      video_test::queue_t q;
      for (int i = 1; i <= count && s.session; ++i) {
        EXPECT_EQ(s.session->convert(*s.img), 0);
        if (i % idr_every == 1) {
          s.session->request_idr_frame();
        }
        EXPECT_EQ(video::encode_native(i, *s.session, q.packets, nullptr, std::chrono::steady_clock::now()), 0);
        s.session->request_normal_frame();
      }
      return q.drain();
    }

    ws::clock::time_point now_ = ws::clock::now();
  };

  TEST_F(preview_registry, empty_registry_answers_every_lookup_as_empty) {
    EXPECT_TRUE(ws::list_sessions().empty());
    EXPECT_FALSE(ws::get_session_state("x"));
    EXPECT_EQ(ws::get_local_answer("x"), "");
    EXPECT_TRUE(ws::get_local_candidates("x", 0).empty());
    EXPECT_FALSE(ws::has_active_sessions());
    const auto pooled = ws::audio_sample_pool().pooled();
    ws::submit_audio_samples({0.5f}, 48000, 1, 1);
    EXPECT_EQ(ws::audio_sample_pool().pooled(), pooled);  // returned at once, no buffer taken
  }

  TEST_F(preview_registry, full_queue_drops_by_the_keyframe_preference) {
    const struct {
      std::vector<bool> queued;  // idr flags, oldest first
      bool prefer;
      std::vector<std::int64_t> left;  // indexes after one more frame
    } cases[] {
      {{true, false, false}, true, {0, 2, 3}},
      {{true, true}, true, {1, 2}},
      {{true, false, false}, false, {1, 2, 3}},
    };
    for (const auto &c : cases) {
      ws::Session s;
      s.max_video_frames = c.queued.size();
      for (std::size_t i = 0; i < c.queued.size(); ++i) {
        EXPECT_FALSE(s.enqueue_video_frame(frame(static_cast<std::int64_t>(i), c.queued[i]), c.prefer));
      }
      EXPECT_TRUE(s.enqueue_video_frame(frame(static_cast<std::int64_t>(c.queued.size()), false), c.prefer));
      std::vector<std::int64_t> left;
      for (const auto &f : s.video_queue) {
        left.push_back(f.frame_index);
      }
      EXPECT_EQ(left, c.left);
    }
  }

  TEST_F(preview_registry, keyframe_requests_pass_at_most_every_100_ms) {
    auto &capture = ws::capture_state();
    auto mail = std::make_shared<safe::mail_raw_t>();
    auto idr = mail->event<bool>(mail::idr);
    {
      std::lock_guard lock {capture.lock};
      capture.mail = mail;
    }
    ws::Session s;
    s.state.id = "k";
    const auto start = ws::clock::now();
    const struct {
      std::chrono::nanoseconds at;
      bool passes;
    } steps[] {{0ms, true}, {50ms, false}, {100ms, true}, {100ms + 99'999'999ns, false}, {200ms, true}};
    for (const auto &step : steps) {
      while (idr->peek()) {
        idr->pop();
      }
      s.request_keyframe(start + step.at, "test");
      EXPECT_EQ(idr->peek(), step.passes) << step.at.count() << " ns";
    }
    EXPECT_TRUE(s.waiting_for_keyframe);
  }

  TEST_F(preview_registry, video_intake_queues_one_shared_copy_and_asks_for_a_keyframe_after_drops) {
    const auto packets = x264_packets(6, 100);  // one key frame, then five others
    ASSERT_EQ(packets.size(), 6u);
    ASSERT_TRUE(packets[0]->is_idr());
    ASSERT_FALSE(packets[1]->is_idr());

    auto &queued = ws::seam::add_session("q");
    queued.state.video = true;
    queued.pacing_policy = 3;
    queued.max_video_frames = 3;
    auto &newest = ws::seam::add_session("n");
    newest.state.video = true;
    newest.pacing_policy = 0;
    newest.max_video_frames = 8;
    auto &deaf = ws::seam::add_session("d");  // takes no video

    // Nothing while the preview capture is not running.
    ws::submit_video_packet(*packets[0]);
    EXPECT_EQ(ws::get_session_state("q")->video_packets, 0u);
    ws::capture_state().running = true;
    for (const auto &packet : packets) {
      now_ += 10ms;
      ws::submit_video_packet(*packet);
    }
    const auto q = *ws::get_session_state("q");
    const auto n = *ws::get_session_state("n");
    EXPECT_EQ(q.video_packets, 6u);
    EXPECT_EQ(q.video_queue_frames, 3u);
    // The first overflow drops the oldest frame and asks for a key frame;
    // from then on the oldest P frame goes first.
    EXPECT_EQ(q.video_dropped, 3u);
    {
      std::lock_guard lock {ws::session_mutex};
      auto *session = ws::find_session("q");
      ASSERT_TRUE(session->waiting_for_keyframe);
      EXPECT_EQ(session->video_queue.front().frame_index, 4);
      // The queued bytes are the packet's.
      EXPECT_EQ(*session->video_queue.back().data,
                std::vector<std::uint8_t>(packets[5]->data(), packets[5]->data() + packets[5]->data_size()));
      EXPECT_EQ(session->video_queue.back().data.get(), ws::find_session("n")->video_queue.back().data.get());
    }
    // Policy 0 keeps only the newest frame; clearing before a P frame asks
    // for a key frame, after which the queue grows.
    EXPECT_EQ(n.video_dropped, 1u);
    EXPECT_EQ(n.video_queue_frames, 5u);
    EXPECT_EQ(n.last_video_frame_index, 6);
    EXPECT_FALSE(n.last_video_idr);
    std::uint64_t total = 0;
    for (const auto &p : packets) {
      total += p->data_size();
    }
    EXPECT_EQ(q.video_bytes_total, total);
    EXPECT_EQ(q.last_video_bytes, packets[5]->data_size());
    EXPECT_EQ(q.last_video_at, now_);
    EXPECT_EQ(ws::get_session_state("d")->video_packets, 0u);
    (void) deaf;
  }

  TEST_F(preview_registry, audio_samples_convert_fold_and_refuse_short_buffers) {
    auto &s = ws::seam::add_session("a");
    s.state.audio = true;
    s.max_audio_frames = 2;
    ws::submit_audio_samples({std::numeric_limits<float>::quiet_NaN(), 1.5f, -2.0f, 0.5f}, 48000, 1, 4);
    {
      std::lock_guard lock {ws::session_mutex};
      ASSERT_EQ(s.audio_queue.size(), 1u);
      EXPECT_EQ(*s.audio_queue.back().samples, (std::vector<std::int16_t> {0, 32767, -32767, 16384}));
    }
    // Six channels fold to the first two only while an RTSP stream runs.
    std::vector<float> six;
    for (int i = 0; i < 12; ++i) {
      six.push_back(static_cast<float>(i) / 100.0f);
    }
    bool rtsp = false;
    ws::services_t services;
    services.rtsp_busy = [&] {
      return rtsp;
    };
    ws::set_services(services);
    ws::submit_audio_samples(six, 48000, 6, 2);
    rtsp = true;
    ws::submit_audio_samples(six, 48000, 6, 2);
    // A buffer shorter than frames x channels is refused, not read past.
    ws::submit_audio_samples(std::vector<float>(5, 0.1f), 48000, 6, 2);
    const auto state = *ws::get_session_state("a");
    EXPECT_EQ(state.audio_packets, 3u);
    EXPECT_EQ(state.audio_dropped, 1u);
    EXPECT_EQ(state.last_audio_bytes, 8u);
    EXPECT_EQ(state.audio_bytes_total, 8u + 24u + 8u);
    {
      std::lock_guard lock {ws::session_mutex};
      ASSERT_EQ(s.audio_queue.size(), 2u);
      EXPECT_EQ(s.audio_queue[0].channels, 6);
      EXPECT_EQ(s.audio_queue[1].channels, 2);
      EXPECT_EQ(*s.audio_queue[1].samples, (std::vector<std::int16_t> {0, 328, 1966, 2294}));
    }
    // frames 0 queues an empty buffer and counts it.
    ws::submit_audio_samples({0.1f}, 48000, 2, 0);
    EXPECT_EQ(ws::get_session_state("a")->audio_packets, 4u);
  }

  TEST_F(preview_registry, the_pool_keeps_64_buffers_and_frees_the_65th) {
    auto &pool = ws::audio_sample_pool();
    std::vector<ws::sample_buffer_t> held;
    for (int i = 0; i < 65 + static_cast<int>(pool.pooled()); ++i) {
      held.push_back(pool.acquire(16));
    }
    EXPECT_EQ(pool.pooled(), 0u);
    held.clear();
    EXPECT_EQ(pool.pooled(), ws::AudioSamplePool::limit);
    // A reused buffer comes back zero-filled at its new size.
    auto buffer = pool.acquire(4);
    EXPECT_EQ(*buffer, std::vector<std::int16_t>(4, 0));
  }

  TEST_F(preview_registry, stop_joins_the_capture_threads_without_either_lock) {
    test_support::log_capture_t log {0, "preview-stop"};
    std::mutex gate_mutex;
    auto &capture = ws::capture_state();
    std::atomic<bool> locks_free {true};
    std::atomic<int> ended {0};
    auto mail = std::make_shared<safe::mail_raw_t>();
    auto shutdown = mail->event<bool>(mail::shutdown);
    // Each thread ends once the capture's shutdown is raised and checks that
    // neither lock is held while the stop waits for it.
    const auto body = [&] {
      shutdown->view();
      // The stop cannot finish its join before this thread ends, so finding
      // both locks free here shows that it waits without them.
      bool found = false;
      for (const auto until = std::chrono::steady_clock::now() + 10s; !found && std::chrono::steady_clock::now() < until;) {
        const bool gate_free = gate_mutex.try_lock();
        const bool state_free = capture.lock.try_lock();
        found = gate_free && state_free;
        if (state_free) {
          capture.lock.unlock();
        }
        if (gate_free) {
          gate_mutex.unlock();
        }
        if (!found) {
          std::this_thread::sleep_for(1ms);
        }
      }
      locks_free = locks_free && found;
      ++ended;
    };
    int display_calls = 0;
    bool token_seen = false;
    int reloads = 0;
    ws::services_t services;
    services.rtsp_busy = [] {
      return false;
    };
    services.stream_stopped = [&](const std::optional<std::array<std::uint8_t, 16>> &id, bool token) {
      ++display_calls;
      token_seen = token;
      if (display_calls == 1) {
        EXPECT_TRUE(id && (*id)[0] == 7);  // the target's identity, once
      }
      return true;
    };
    services.any_session_active = [] {
      return false;
    };
    services.reload_config = [&] {
      ++reloads;
    };
    ws::set_services(services);
    {
      std::lock_guard lock {capture.lock};
      capture.running = true;
      capture.mail = mail;
      capture.target = std::make_shared<std::array<std::uint8_t, 16>>();
      (*capture.target)[0] = 7;
      capture.packets = std::make_shared<safe::queue_t<std::shared_ptr<video::packet_raw_t>>>(4);
      for (auto &thread : capture.threads) {
        thread = std::thread {body};
      }
    }
    ws::teardowns_in_progress = 1;
    bool token = true;
    std::unique_lock gate {gate_mutex};
    ws::stop_idle_capture(gate, &token);
    EXPECT_TRUE(gate.owns_lock());
    gate.unlock();
    EXPECT_EQ(ended.load(), 3);
    for (const auto &thread : capture.threads) {
      EXPECT_FALSE(thread.joinable());
    }
    EXPECT_TRUE(locks_free);
    EXPECT_FALSE(token);
    EXPECT_EQ(ws::teardowns_in_progress.load(), 0u);
    EXPECT_EQ(capture.teardowns.load(), 0u);
    EXPECT_FALSE(capture.running);
    EXPECT_FALSE(capture.mail);
    EXPECT_FALSE(capture.packets);
    EXPECT_EQ(display_calls, 1);
    EXPECT_TRUE(token_seen);
    EXPECT_EQ(reloads, 1);
    const auto out = log.out();
    EXPECT_NE(out.find("WebRTC: stopped idle capture and is checking for final shared platform teardown."), std::string::npos) << out;

    // With a stream running the other sentence; a stop while a session
    // is open only releases the token.
    capture.running = true;
    services.rtsp_busy = [] {
      return true;
    };
    ws::set_services(services);
    gate.lock();
    ws::stop_idle_capture(gate, nullptr);
    gate.unlock();
    EXPECT_NE(log.out().find("WebRTC: stopped idle capture without disturbing an active, pending, or tearing-down RTSP session."),
              std::string::npos);
    ws::seam::add_session("open");
    ws::teardowns_in_progress = 1;
    token = true;
    gate.lock();
    ws::stop_idle_capture(gate, &token);
    gate.unlock();
    EXPECT_FALSE(token);
    EXPECT_EQ(ws::teardowns_in_progress.load(), 0u);
    EXPECT_EQ(display_calls, 2);
  }

}  // namespace
