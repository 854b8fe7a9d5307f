// Session start and join over the real broadcast context: what start sets
// up, what join takes down, its rollback, and the join watchdog.
#include <gtest/gtest.h>

#include <thread>

#include "session/stream_lifecycle.h"
#include "stream/broadcast.h"
#include "stream/session.h"
#include "support/broadcast_fixture.h"

namespace {

  using namespace std::chrono_literals;
  using state_e = stream::session::state_e;

  struct session_lifecycle: test_support::broadcast_fixture_t {
    std::shared_ptr<stream::session_t> make(bool muted = false) {
      auto s = std::make_shared<stream::session_t>();
      s->audio_muted = muted;
      s->video.ping_payload = "0123456789ABCDEF";
      s->audio.ping_payload = "0123456789ABCDEF";
      return s;
    }

    std::size_t listed() {
      auto ctx = stream::broadcast_holder.running();
      if (!ctx) {
        return 0;
      }
      std::lock_guard lock {ctx->control_server.sessions_mutex};
      return ctx->control_server.sessions.size();
    }
  };

  TEST_F(session_lifecycle, start_then_stop_and_join) {
    for (const bool muted : {false, true}) {
      SCOPED_TRACE(muted ? "muted" : "with audio");
      auto s = make(muted);
      ASSERT_EQ(stream::session::start(*s, "127.0.0.1"), 0);
      EXPECT_EQ(s->state.load(), static_cast<int>(state_e::RUNNING));
      EXPECT_EQ(stream::running_sessions.load(), 1);
      EXPECT_TRUE(stream::rtsp_streaming_active.load());
      EXPECT_EQ(listed(), 1u);
      EXPECT_EQ(s->audio_thread.joinable(), !muted) << "a muted session has no audio thread";
      EXPECT_EQ(s->video.peer.address().to_string(), "127.0.0.1");

      stream::session::stop(*s);
      const auto start = std::chrono::steady_clock::now();
      stream::session::join(*s, false);
      EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "a stopped session ends without waiting for its pings";
      EXPECT_FALSE(s->video_thread.joinable());
      EXPECT_EQ(stream::running_sessions.load(), 0);
      EXPECT_FALSE(stream::rtsp_streaming_active.load());
      EXPECT_EQ(nvhttp::rtsp_teardowns_in_progress.load(), 0);
      EXPECT_FALSE(s->broadcast_ref) << "join lets go of the broadcast itself";
      EXPECT_EQ(stream::broadcast_holder.use_count(), 0) << "the last session's end closes the shared ports";
    }
  }

  TEST_F(session_lifecycle, a_client_that_never_pings_ends_its_session) {
    auto s = make();
    ASSERT_EQ(stream::session::start(*s, "127.0.0.1"), 0);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (s->state.load() == static_cast<int>(state_e::RUNNING) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(s->state.load(), static_cast<int>(state_e::STOPPING)) << "the ping wait gave up and stopped the session";
    stream::session::join(*s, false);
  }

  TEST_F(session_lifecycle, a_failed_start_leaves_nothing_behind) {
    auto s = make();
    EXPECT_ANY_THROW(stream::session::start(*s, "not an address"));
    EXPECT_EQ(listed(), 0u);
    EXPECT_FALSE(s->video_thread.joinable());
    EXPECT_EQ(s->state.load(), static_cast<int>(state_e::STOPPED));
    s->broadcast_ref.reset();

    // A port in use: no broadcast, -1, nothing listed.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port(9));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    auto t = make();
    EXPECT_EQ(stream::session::start(*t, "127.0.0.1"), -1);
    EXPECT_EQ(t->state.load(), static_cast<int>(state_e::STOPPED));
    EXPECT_EQ(stream::running_sessions.load(), 0);
    ::close(fd);
  }

  TEST_F(session_lifecycle, two_sessions_one_leaves_the_other_goes_on) {
    auto first = make(true);
    auto second = make(true);
    {
      std::unique_lock lock {config::config_lock};
      config::stream.ping_timeout = 10000;
    }
    ASSERT_EQ(stream::session::start(*first, "127.0.0.1"), 0);
    ASSERT_EQ(stream::session::start(*second, "127.0.0.1"), 0);
    EXPECT_EQ(first->broadcast_ref.get(), second->broadcast_ref.get());
    stream::session::stop(*first);
    stream::session::join(*first, false);
    EXPECT_EQ(second->state.load(), static_cast<int>(state_e::RUNNING));
    EXPECT_EQ(stream::running_sessions.load(), 1);
    EXPECT_TRUE(stream::rtsp_streaming_active.load());
    EXPECT_EQ(listed(), 1u);
    EXPECT_EQ(stream::broadcast_holder.use_count() > 0, true) << "the ports stay open for the remaining session";
    stream::session::stop(*second);
    stream::session::join(*second, false);
    EXPECT_EQ(stream::broadcast_holder.use_count(), 0);
  }

  TEST(session_join_death, a_hung_video_thread_ends_the_process) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
      {
        stream::session_t s;
        s.video_thread = std::thread {[] {
          std::this_thread::sleep_for(30s);
        }};
        s.control_end.raise(true);
        stream::session::join(s, false);
      },
      "Stuck waiting for: video thread");
  }

}  // namespace
