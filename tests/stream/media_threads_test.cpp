// The session's video thread over the real broadcast context: which
// sessions get a capture of their own and which join the shared capture,
// the shared capture's bound and failed start, and the real shared capture
// under Xvfb serving two sessions from one capture thread.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <shared_mutex>
#include <thread>

#include "foundation/log_capture.h"
#include "platform/linux/capture/platform_init.h"
#include "platform/linux/capture/test_pattern_display.h"
#include "platform/linux/services.h"
#include "stream/broadcast.h"
#include "stream/session.h"
#include "support/broadcast_fixture.h"
#include "support/proc_files.h"
#include "support/self_child.h"
#include "support/skip.h"
#include "support/video_shard_client.h"
#include "support/xvfb.h"
#include "video/capture.h"
#include "video/encoders.h"
#include "video/probe.h"
#include "video/shared_capture.h"

namespace {

  using namespace std::chrono_literals;
  using state_e = stream::session::state_e;

  bool eventually(const std::function<bool()> &done, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) {
        return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }

  bool stopping(const stream::session_t &s) {
    return s.state.load() != static_cast<int>(state_e::RUNNING);
  }

  // Threads of this process with the given name.
  int threads_named(const std::string &name) {
    int n = 0;
    for (const auto tid : test_support::proc_numbered_entries("/proc/self/task")) {
      const auto comm = test_support::read_proc_file("/proc/self/task/" + std::to_string(tid) + "/comm");
      n += comm && *comm == name + "\n" ? 1 : 0;
    }
    return n;
  }

  // A stream client's end of one session: its UDP socket and ping payload.
  struct client_t {
    std::shared_ptr<stream::session_t> session = std::make_shared<stream::session_t>();
    test_support::udp_peer_t peer;
    std::string payload;

    explicit client_t(int n) {
      char buf[17];
      std::snprintf(buf, sizeof(buf), "PAYLOAD-%08d", n);
      payload = buf;
      session->audio_muted = true;
      // Remote Input: an application session would be ended for want of a
      // running application.
      session->kind = 1;
      session->video.ping_payload = payload;
      session->audio.ping_payload = payload;
      session->config.packet_size = 1392;
      auto &v = session->config.video;
      v.width = 320;
      v.height = 180;
      v.framerate = 30;
      v.framerate_x1000 = 30000;
      v.bitrate = 2000;
      v.slices_per_frame = 1;
      v.encoder_csc_mode = 2;
    }

    // Pings the video port until `done` holds (a ping may come before the
    // session waits for it).
    bool ping_until(std::uint16_t video_port, const std::function<bool()> &done, std::chrono::milliseconds limit = 5000ms) {
      const auto end = std::chrono::steady_clock::now() + limit;
      while (std::chrono::steady_clock::now() < end) {
        peer.send_to(video_port, payload + "\x01\x02\x03\x04");
        if (eventually(done, 50ms)) {
          return true;
        }
      }
      return done();
    }

    // Frame indices of the video datagrams that arrive within `limit`,
    // until `want` distinct frames were seen.
    std::set<std::uint32_t> frames(std::size_t want, std::chrono::milliseconds limit) {
      std::set<std::uint32_t> seen;
      const auto end = std::chrono::steady_clock::now() + limit;
      while (seen.size() < want && std::chrono::steady_clock::now() < end) {
        const auto bytes = peer.receive();
        if (bytes.empty()) {
          continue;
        }
        const test_support::bytes_t datagram {bytes.begin(), bytes.end()};
        if (const auto shard = test_support::open_datagram(datagram, std::nullopt)) {
          seen.insert(shard->header.frame_index);
        }
      }
      return seen;
    }

    void end() {
      stream::session::stop(*session);
      stream::session::join(*session, false);
    }

    // A test that failed half-way still ends its sessions.
    ~client_t() {
      if (session->video_thread.joinable()) {
        end();
      }
    }
  };

  std::size_t listed() {
    auto &state = video::shared_capture_state();
    std::lock_guard lock {state.queue.mutex};
    return state.queue.sessions.size();
  }

  int users() {
    auto &state = video::shared_capture_state();
    std::lock_guard lock {state.mutex};
    return state.users;
  }

  // A shared capture that captures nothing: it lists sessions and hands each
  // back as soon as its "shutdown" is raised.
  struct idle_capture_t {
    std::atomic<int> starts {0};
    std::atomic<int> stops {0};
    int start_result = 0;
    video::sync_session_queue_t *queue = nullptr;
    bool ending = false;  // guarded by queue->mutex
    std::thread thread;

    int start(video::sync_session_queue_t &q) {
      ++starts;
      if (start_result != 0) {
        return start_result;
      }
      queue = &q;
      ending = false;
      thread = std::thread {[this] {
        std::unique_lock lock {queue->mutex};
        while (!ending) {
          for (auto it = queue->sessions.begin(); it != queue->sessions.end();) {
            if (it->shutdown_event->peek()) {
              const auto join = it->join_event;
              it = queue->sessions.erase(it);
              join->raise(true);
            } else {
              ++it;
            }
          }
          queue->cv.wait_for(lock, 5ms);
        }
      }};
      return 0;
    }

    void stop() {
      ++stops;
      {
        std::lock_guard lock {queue->mutex};
        ending = true;
      }
      queue->cv.notify_all();
      thread.join();
    }
  };

  struct media_threads: test_support::broadcast_fixture_t {
    idle_capture_t idle;
    video::encoder_t *saved_encoder = nullptr;
    std::uint32_t saved_h264 = 0;

    void SetUp() override {
      broadcast_fixture_t::SetUp();
      {
        std::unique_lock lock {config::config_lock};
        config::stream.ping_timeout = 10000;
      }
      // As a probe of libx264 would have left it.
      saved_encoder = video::chosen_encoder.exchange(&video::software);
      saved_h264 = video::software.h264.capabilities.load();
      video::software.h264.capabilities.publish(video::encoder_t::PASSED | video::encoder_t::VUI_PARAMETERS);
      auto &state = video::shared_capture_state();
      std::lock_guard lock {state.mutex};
      state.start = [this](video::sync_session_queue_t &q) { return idle.start(q); };
      state.stop = [this] { idle.stop(); };
    }

    void TearDown() override {
      {
        auto &state = video::shared_capture_state();
        std::lock_guard lock {state.mutex};
        state.start = video::start_shared_capture;
        state.stop = video::stop_shared_capture;
      }
      video::chosen_encoder = saved_encoder;
      video::software.h264.capabilities.publish(saved_h264);
      broadcast_fixture_t::TearDown();
    }
  };

  // Sessions that need a capture of their own run it and never touch the
  // shared one; the others are listed on it.
  TEST_F(media_threads, each_session_gets_the_capture_it_needs) {
    // Captures of their own capture a test pattern.
    video::set_display_factory([](platf::mem_type_e, const std::string &, const video::config_t &c) {
      return std::make_shared<platf::test_pattern_display_t>(std::max(c.width, 64), std::max(c.height, 64), 30, 0x00336699);
    });
    video::set_display_lister([](platf::mem_type_e) { return std::vector<std::string> {"TEST-1"}; });
    struct platform_reset_t {
      ~platform_reset_t() {
        video::set_display_factory({});
        video::set_display_lister({});
      }
    } platform_reset;
    struct case_t {
      const char *name;
      int capture_source;
      int video_format;
      bool capture_per_session;
      bool shared;
    };
    const case_t cases[] {
      {"default display, H.264", 0, 0, false, true},
      {"default display, HEVC", 0, 1, false, true},
      {"no capture (synthetic source)", 2, 0, false, false},
      {"encoder asks for a capture per session", 0, 0, true, false},
      {"wavelet codec", 0, 3, false, false},
    };
    int n = 0;
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      if (c.capture_per_session) {
        video::software.flags |= video::encoder_t::flag_capture_per_session;
      }
      client_t client {n++};
      client.session->config.video.capture_source = static_cast<std::uint8_t>(c.capture_source);
      client.session->config.video.video_format = c.video_format;
      const int starts = idle.starts;
      ASSERT_EQ(stream::session::start(*client.session, "127.0.0.1"), 0);
      if (c.shared) {
        EXPECT_TRUE(client.ping_until(port(9), [] { return listed() == 1; })) << "listed on the shared capture";
        EXPECT_EQ(idle.starts, starts + 1);
        EXPECT_EQ(users(), 1);
      } else {
        bool video = false;
        EXPECT_TRUE(client.ping_until(port(9), [&] { return (video = !client.frames(1, 10ms).empty()) || stopping(*client.session); }));
        if (c.video_format != 3) {
          EXPECT_TRUE(video) << "its own capture sends video";
        }
        EXPECT_EQ(listed(), 0u);
        EXPECT_EQ(users(), 0);
        EXPECT_EQ(idle.starts, starts) << "the shared capture is not started";
      }
      client.end();
      video::software.flags &= ~video::encoder_t::flag_capture_per_session;
      EXPECT_EQ(users(), 0);
      EXPECT_EQ(listed(), 0u);
    }
    EXPECT_EQ(idle.stops, 2) << "each shared session was the last user";
  }

  // Thirty sessions fill the shared capture; the thirty-first is turned away
  // and ends while the others stay listed.
  TEST_F(media_threads, a_thirty_first_session_is_rejected) {
    test_support::log_capture_t logs {0, "media-threads-log"};
    std::vector<std::unique_ptr<client_t>> clients;
    for (int i = 0; i < 30; ++i) {
      clients.push_back(std::make_unique<client_t>(i));
      ASSERT_EQ(stream::session::start(*clients.back()->session, "127.0.0.1"), 0);
      ASSERT_TRUE(clients.back()->ping_until(port(9), [&] { return listed() == static_cast<std::size_t>(i + 1); })) << "session " << i;
    }
    EXPECT_EQ(users(), 30);
    client_t last {30};
    ASSERT_EQ(stream::session::start(*last.session, "127.0.0.1"), 0);
    EXPECT_TRUE(last.ping_until(port(9), [&] { return stopping(*last.session); })) << "the rejected session ends";
    EXPECT_TRUE(last.session->shutdown_event->peek());
    EXPECT_TRUE(eventually([] { return users() == 30; })) << "the rejected session gave its use back";
    EXPECT_EQ(listed(), 30u);
    for (const auto &c : clients) {
      EXPECT_FALSE(stopping(*c->session));
    }
    last.end();
    for (auto &c : clients) {
      c->end();
    }
    EXPECT_EQ(users(), 0);
    EXPECT_EQ(idle.starts, 1);
    EXPECT_EQ(idle.stops, 1);
    logs.stop();
    const auto out = logs.out();
    const std::string line = "Shared capture session queue is full or stopped; rejecting the session.";
    const auto at = out.find(line);
    EXPECT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find(line, at + 1), std::string::npos) << "only the thirty-first was rejected";
  }

  // A shared capture that cannot start ends the session and keeps no user,
  // so the next session tries again.
  TEST_F(media_threads, a_failed_start_rejects_the_session) {
    test_support::log_capture_t logs {0, "media-threads-start-log"};
    idle.start_result = -1;
    client_t first {0};
    ASSERT_EQ(stream::session::start(*first.session, "127.0.0.1"), 0);
    EXPECT_TRUE(first.ping_until(port(9), [&] { return stopping(*first.session); }));
    EXPECT_EQ(users(), 0);
    EXPECT_EQ(idle.starts, 1);
    first.end();
    EXPECT_EQ(idle.stops, 0) << "nothing started, nothing to stop";
    logs.stop();
    EXPECT_NE(logs.out().find("Shared capture session queue is full or stopped; rejecting the session."), std::string::npos) << logs.out();

    idle.start_result = 0;
    client_t second {1};
    ASSERT_EQ(stream::session::start(*second.session, "127.0.0.1"), 0);
    EXPECT_TRUE(second.ping_until(port(9), [] { return listed() == 1; }));
    EXPECT_EQ(idle.starts, 2);
    second.end();
    EXPECT_EQ(idle.stops, 1);
  }

  // The real shared capture, in a child under Xvfb (the platform and the
  // probe are process-wide): two sessions, one capture thread.
  void two_sessions_on_one_capture() {
    // As the host does first: a connection that breaks under a write (the
    // probes' X connections, a client) fails that write instead of ending
    // the child with SIGPIPE.
    ASSERT_TRUE(platf::survive_broken_pipes());
    auto platform = platf::init();
    ASSERT_NE(platform, nullptr);
    mail::process_mail = std::make_shared<safe::mail_raw_t>();
    {
      std::unique_lock lk {config::config_lock};
      config::video.encoder.clear();
      config::video.minimum_fps_target = 20;
    }
    ASSERT_EQ(video::probe_encoders(), 0);
    ASSERT_EQ(video::chosen_encoder.load(), &video::software);

    struct fixture_t: test_support::broadcast_fixture_t {
      void TestBody() override {}
    } f;
    f.SetUp();
    {
      std::unique_lock lock {config::config_lock};
      config::stream.ping_timeout = 10000;
    }

    client_t a {1};
    ASSERT_EQ(stream::session::start(*a.session, "127.0.0.1"), 0);
    ASSERT_TRUE(a.ping_until(f.port(9), [] { return listed() == 1; }));
    const auto a_frames = a.frames(10, 10s);
    ASSERT_GE(a_frames.size(), 10u) << "the first session streams";

    client_t b {2};
    ASSERT_EQ(stream::session::start(*b.session, "127.0.0.1"), 0);
    ASSERT_TRUE(b.ping_until(f.port(9), [] { return listed() == 2; }));
    const auto b_frames = b.frames(10, 10s);
    ASSERT_GE(b_frames.size(), 10u) << "the second session streams";
    EXPECT_LE(*b_frames.begin(), 3u) << "the second session's frames are its own, counted from its start";
    const auto a_later = a.frames(5, 5s);
    ASSERT_FALSE(a_later.empty()) << "the first session's frames go on";
    EXPECT_GT(*a_later.rbegin(), *a_frames.rbegin());
    EXPECT_EQ(threads_named("video::capture"), 1) << "one capture thread serves both";
    EXPECT_EQ(users(), 2);

    a.end();
    EXPECT_EQ(users(), 1);
    EXPECT_EQ(listed(), 1u);
    EXPECT_FALSE(stopping(*b.session)) << "the other session goes on";
    while (!a.peer.receive().empty()) {
    }
    const auto b_after = b.frames(10, 10s);
    EXPECT_GE(b_after.size(), 10u) << "the other session still receives video";
    EXPECT_TRUE(a.frames(1, 600ms).empty()) << "nothing more for the session that left";

    b.end();
    EXPECT_EQ(users(), 0);
    EXPECT_EQ(listed(), 0u);
    EXPECT_EQ(threads_named("video::capture"), 0) << "the last release stops the capture";
    EXPECT_EQ(threads_named("video::sync"), 0);
    EXPECT_EQ(threads_named("video::encode"), 0) << "nor any encode loop (or encoder thread it made)";
    f.TearDown();
  }

  TEST(shared_capture_child, DISABLED_run) {
    ASSERT_EQ(test_support::child_scenario(), "two sessions");
    two_sessions_on_one_capture();
  }

  TEST(shared_capture, two_sessions_share_one_capture_of_the_x_screen) {
    if (!test_support::xvfb_t::available()) {
      QM_SKIP_MISSING() << "Xvfb is not installed (Debian package xvfb)";
    }
    test_support::xvfb_t xvfb;
    ASSERT_TRUE(xvfb.start()) << xvfb.error();
    auto o = xvfb.child_options(std::chrono::seconds {120});
    QM_EXPECT_CHILD_PASSED(test_support::run_child_scenario("shared_capture_child.DISABLED_run", "two sessions", o));
  }

}  // namespace
