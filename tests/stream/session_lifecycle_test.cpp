// Session start and join over the real broadcast context: what start sets
// up, what join takes down, its rollback, and the join watchdog.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <shared_mutex>
#include <thread>

#include "config/records/config.h"
#include "foundation/log_capture.h"
#include "foundation/udp_send.h"
#include "integration/host_stats.h"
#include "session/stream_lifecycle.h"
#include "session_history/session_history.h"
#include "stream/broadcast.h"
#include "stream/session.h"
#include "support/broadcast_fixture.h"

namespace {

  // A started stream asks for an update check 3 seconds later: in these
  // programs it goes to a closed loopback port, never off the machine.
  class update_target_t: public ::testing::Environment {
  public:
    void SetUp() override {
      std::unique_lock lk {config::config_lock};
      config::marrowby.update_api_url = "https://127.0.0.1:9";
    }
  };

  [[maybe_unused]] ::testing::Environment *const update_target = ::testing::AddGlobalTestEnvironment(new update_target_t);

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
    test_support::log_capture_t logs {0, "lifecycle-log"};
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
    EXPECT_EQ(logs.out().find("Session already stopped"), std::string::npos) << "only the last end pauses the application";
    stream::session::stop(*second);
    stream::session::join(*second, false);
    EXPECT_EQ(stream::broadcast_holder.use_count(), 0);
    logs.stop();
    const auto out = logs.out();
    const auto resumed = out.find("Session resuming for app [");
    EXPECT_NE(resumed, std::string::npos) << "the first start resumes the application";
    EXPECT_EQ(out.find("Session resuming for app [", resumed + 1), std::string::npos) << "a second session does not";
    EXPECT_NE(out.find("Session already stopped, do not run pause commands."), std::string::npos) << out;
  }

  // The sessions' socket markings go back on the shared sockets before the
  // last end closes them (written back later, they hit a closed or reused
  // descriptor).
  TEST_F(session_lifecycle, socket_markings_are_written_back_before_the_sockets_close) {
    auto first = make(true);
    auto second = make(true);
    test_support::log_capture_t logs {0, "lifecycle-qos-log"};
    ASSERT_EQ(stream::session::start(*first, "127.0.0.1"), 0);
    ASSERT_EQ(stream::session::start(*second, "127.0.0.1"), 0);
    const int video = first->broadcast_ref->video_sock.native_handle();
    const auto loopback = boost::asio::ip::make_address("127.0.0.1");
    for (auto *s : {first.get(), second.get()}) {
      s->video.qos = platf::enable_socket_qos(video, loopback, platf::stream_traffic_e::video, true);
    }
    auto tos = [video] {
      int value = -1;
      socklen_t length = sizeof(value);
      ::getsockopt(video, IPPROTO_IP, IP_TOS, &value, &length);
      return value;
    };
    EXPECT_EQ(tos(), 0xA0);
    stream::session::stop(*first);
    stream::session::join(*first, false);
    EXPECT_FALSE(first->video.qos);
    EXPECT_EQ(tos(), 0xA0) << "the other session still marks the socket";
    stream::session::stop(*second);
    stream::session::join(*second, false);
    EXPECT_FALSE(second->video.qos);
    EXPECT_EQ(stream::broadcast_holder.use_count(), 0);
    logs.stop();
    EXPECT_EQ(logs.out().find("Failed to reset option"), std::string::npos) << logs.out();
  }

  // History, host statistics: what the two ends of a session tell them.
  TEST_F(session_lifecycle, history_and_statistics_follow_the_sessions) {
    {
      std::lock_guard lock {session_history::lifecycle_mutex};
      std::lock_guard settings {session_history::settings_mutex};
      session_history::settings.enabled = true;
    }
    {
      std::lock_guard lock {session_history::lifecycle_mutex};
      session_history::init();
    }
    {
      std::unique_lock lock {config::config_lock};
      config::stream.ping_timeout = 10000;
    }
    auto &stats = host_stats::service();
    struct case_t {
      int video_format;
      bool muted;
      const char *codec;
      int channels;
    };
    const case_t cases[] {{1, true, "HEVC", 0}, {3, false, "SableWave", 2}, {9, true, "Unknown", 0}};
    std::vector<std::shared_ptr<stream::session_t>> sessions;
    for (const auto &c : cases) {
      auto s = make(c.muted);
      s->uuid = "UUID-" + std::to_string(c.video_format);
      s->client_name = "Living Room";
      s->fps = 60;
      s->config.video.width = 1280;
      s->config.video.height = 720;
      s->config.video.bitrate = 7000;
      s->config.video.client_bitrate_kbps = 10000;
      s->config.video.video_format = c.video_format;
      s->config.video.chroma_sampling_type = 1;
      s->config.audio.channels = 2;
      ASSERT_EQ(stream::session::start(*s, "127.0.0.1"), 0);
      sessions.push_back(s);
    }
    {
      std::lock_guard lock {stats.activity_mutex};
      EXPECT_EQ(stats.streaming_sessions, 3u);
    }
    EXPECT_TRUE(stats.sampling_wanted());
    const auto active = session_history::snapshot_registry();
    ASSERT_EQ(active.size(), 3u);
    for (const auto &c : cases) {
      SCOPED_TRACE(c.codec);
      const auto &r = active.at("UUID-" + std::to_string(c.video_format));
      EXPECT_EQ(r.protocol, "rtsp");
      EXPECT_EQ(r.client_name, "Living Room");
      EXPECT_EQ(r.device_name, "Living Room");
      EXPECT_EQ(r.codec, c.codec);
      EXPECT_EQ(r.audio_channels, c.channels) << "a muted session streams no audio";
      EXPECT_EQ(r.width, 1280);
      EXPECT_EQ(r.target_fps, 60);
      EXPECT_EQ(r.encoder_bitrate_kbps, 7000);
      EXPECT_EQ(r.requested_bitrate_kbps, 10000);
      EXPECT_TRUE(r.yuv444);
      EXPECT_EQ(r.server_version, "2.0.0");
    }
    for (auto &s : sessions) {
      std::lock_guard lock {s->info_mutex};
      EXPECT_EQ(s->client_display_name, "Living Room");
    }

    // History switched off meanwhile: ends still leave the registry.
    {
      std::lock_guard settings {session_history::settings_mutex};
      session_history::settings.enabled = false;
    }
    for (auto &s : sessions) {
      stream::session::stop(*s);
      stream::session::join(*s, false);
    }
    EXPECT_TRUE(session_history::snapshot_registry().empty());
    {
      std::lock_guard lock {stats.activity_mutex};
      EXPECT_EQ(stats.streaming_sessions, 0u);
    }
    EXPECT_FALSE(stats.sampling_wanted());

    // Off from the start: nothing is registered, the name is still set.
    auto s = make(true);
    s->uuid = "UUID-OFF";
    s->client_name = "Den";
    ASSERT_EQ(stream::session::start(*s, "127.0.0.1"), 0);
    EXPECT_TRUE(session_history::snapshot_registry().empty());
    {
      std::lock_guard lock {s->info_mutex};
      EXPECT_EQ(s->client_display_name, "Den");
    }
    stream::session::stop(*s);
    stream::session::join(*s, false);
    std::lock_guard lock {session_history::lifecycle_mutex};
    session_history::stop_writer();
  }

  TEST(session_history_names, codec_display_names) {
    const std::pair<const char *, const char *> table[] {
      {"h264", "H.264"}, {"H.264", "H.264"}, {"h265", "HEVC"}, {"HEVC", "HEVC"}, {"av1", "AV1"}, {"SableWave", "SableWave"}, {"vp9", "vp9"}, {"", ""}};
    for (const auto &[in, out] : table) {
      EXPECT_EQ(session_history::codec_display_name(in), out) << in;
    }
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
