// The RTSP server's session registry over real stream sessions: which
// sessions each way of ending them takes, and the start-up's outcome.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <shared_mutex>

#include "config/hot_reload.h"
#include "config/records/config.h"
#include "platform/linux/display/topology_coordinator.h"
#include "rtsp/detail/pending_launches.h"
#include "rtsp/rtsp.h"
#include "running_app.h"
#include "stream/session.h"
#include "support/broadcast_fixture.h"

namespace {

  using state_e = stream::session::state_e;
  using session_ptr_t = std::shared_ptr<stream::session_t>;

  struct session_registry: test_support::broadcast_fixture_t {
    void SetUp() override {
      broadcast_fixture_t::SetUp();
      configure("ipv4", "127.0.0.1", 10000);
    }

    void TearDown() override {
      rtsp_stream::stop_sessions(true, true);
      broadcast_fixture_t::TearDown();
    }

    session_ptr_t spawn(const std::string &client, std::uint8_t kind, std::int64_t owner) {
      auto s = std::make_shared<stream::session_t>();
      s->audio_muted = true;
      s->kind = kind;
      s->owner_generation = owner;
      s->client_id = client;
      s->uuid = uuid::uuid_t::generate().to_string();
      EXPECT_EQ(stream::session::start(*s, "127.0.0.1"), 0);
      rtsp_stream::detail::register_session(s, client);
      return s;
    }

    // A start-up request the host's own start-up accepts; tests change what they look at.
    static rtsp_stream::startup_request_t startup_request() {
      rtsp_stream::startup_request_t r;
      r.launch_copy = std::make_shared<rtsp_stream::launch_session_t>();
      r.launch_copy->id = 1;
      r.launch_copy->stream_key.assign(16, 1);
      r.launch_copy->stream_iv.assign(16, 0);
      r.launch_copy->ping_payload = "0123456789ABCDEF";
      r.config.video.framerate = 30;
      r.config.audio.channels = 2;
      r.peer_address = "127.0.0.1";
      return r;
    }

    static bool ended(const session_ptr_t &s) { return s->state.load() == static_cast<int>(state_e::STOPPING) && !s->video_thread.joinable(); }
  };

  TEST_F(session_registry, terminate_owned_sessions_filters) {
    // The application sessions that must survive a case need their
    // application running.
    rtsp_test::running_app_guard_t app;
    const struct {
      const char *name;
      std::string filter;  // "uuid:D" picks session D's uuid
      std::uint8_t kind;
      std::uint64_t owner;
      bool match_owner;
      bool expected;
      const char *ends;  // which of A B C D end
    } cases[] {
      {"every application session", "", 3, 0, false, true, "AC"},
      {"a client's Remote Input of its owner", "c1", 1, 5, true, true, "B"},
      {"another owner survives", "c1", 1, 6, true, false, ""},
      {"a session matched by its uuid", "uuid:D", 2, 0, false, true, "D"},
      {"an unknown client", "c3", 3, 0, false, false, ""},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      std::map<char, session_ptr_t> s {{'A', spawn("c1", 3, 0)}, {'B', spawn("c1", 1, 5)}, {'C', spawn("c2", 3, 0)}, {'D', spawn("c2", 2, 7)}};
      const auto filter = c.filter == "uuid:D" ? s['D']->uuid : c.filter;
      EXPECT_EQ(rtsp_stream::terminate_owned_sessions(filter, c.kind, c.owner, c.match_owner, false), c.expected);
      for (const auto &[name, session] : s) {
        EXPECT_EQ(ended(session), std::string {c.ends}.find(name) != std::string::npos) << name;
      }
      EXPECT_EQ(rtsp_stream::session_count(), static_cast<int>(4 - std::string {c.ends}.size()));
      rtsp_stream::stop_sessions(true, true);
      EXPECT_EQ(rtsp_stream::session_count(), 0);
    }
  }

  TEST_F(session_registry, client_stops_listing_and_reaping) {
    // The sessions that must survive are Remote Monitor sessions: the control
    // thread ends an application session whose application is gone a second
    // after start, which a loaded machine can pass before the checks below.
    auto a = spawn("c1", 2, 0);
    auto b = spawn("c2", 3, 0);
    auto c = spawn("c2", 1, 3);
    auto unnamed = spawn("", 2, 0);

    auto ids = rtsp_stream::connected_client_ids();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "c2"), 2) << "a client is listed once per session";

    EXPECT_FALSE(rtsp_stream::stop_client_sessions("").stopped_any);
    const auto result = rtsp_stream::stop_client_sessions("c2");
    EXPECT_TRUE(result.stopped_any);
    EXPECT_TRUE(ended(b) && ended(c));
    EXPECT_TRUE(b->client_disconnected.load());
    EXPECT_FALSE(ended(a));
    EXPECT_FALSE(ended(unnamed)) << "a session without a recorded client never matches";

    // Reaping takes only the sessions that already stop.
    stream::session::stop(*a);
    rtsp_stream::stop_sessions(false, true);
    EXPECT_TRUE(ended(a));
    EXPECT_FALSE(ended(unnamed));
    EXPECT_EQ(rtsp_stream::session_count(), 1);
    EXPECT_EQ(stream::session::collect_session_infos().size(), 0u) << "no list source is installed in this test";
  }

  TEST_F(session_registry, start_up_outcomes) {
    const auto request = [](std::uint8_t kind, bool input_only, std::optional<std::string> output) {
      rtsp_stream::startup_request_t r;
      r.launch_copy = std::make_shared<rtsp_stream::launch_session_t>();
      r.launch_copy->id = 1;
      r.launch_copy->kind = kind;
      r.launch_copy->input_only = input_only;
      r.launch_copy->capture_output_name = std::move(output);
      r.launch_copy->stream_key.assign(16, 1);
      r.launch_copy->stream_iv.assign(16, 0);
      r.launch_copy->stream_iv[3] = 9;
      r.launch_copy->ping_payload = "0123456789ABCDEF";
      r.launch_copy->refresh_mhz = 60;
      r.config.video.framerate = 30;
      r.config.audio.channels = 2;
      r.peer_address = "127.0.0.1";
      r.client_id = "c9";
      r.launch_copy->unique_id = "c9";
      return r;
    };
    const struct {
      const char *name;
      std::uint8_t kind;
      bool input_only;
      std::optional<std::string> output;
      const char *error;  // null: starts
      bool muted;
      int source;
    } cases[] {
      {"application", 3, false, std::nullopt, nullptr, false, 0},
      {"Remote Input", 1, false, std::nullopt, nullptr, true, 2},
      {"input-only launch", 3, true, std::nullopt, nullptr, true, 2},
      {"Remote Monitor with its output", 2, false, std::string {"HDMI-1"}, nullptr, false, 1},
      {"Remote Monitor without an output", 2, false, std::string {}, "Remote Monitor launch is missing its exact capture output", false, 0},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      auto r = request(c.kind, c.input_only, c.output);
      const auto outcome = rtsp_stream::start_stream_session(r);
      if (c.error) {
        EXPECT_TRUE(outcome.failed);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_EQ(rtsp_stream::session_count(), 0) << "a failed start-up leaves no session";
        continue;
      }
      ASSERT_FALSE(outcome.failed) << outcome.error;
      auto sessions = rtsp_stream::registered_sessions();
      ASSERT_EQ(sessions.size(), 1u);
      const auto &s = *sessions[0];
      EXPECT_EQ(s.audio_muted, c.muted);
      EXPECT_EQ(s.audio.shards.empty(), c.muted) << "no shard buffers for a muted session";
      EXPECT_EQ(s.config.video.capture_source, c.source);
      EXPECT_EQ(s.fps_millihz, 60000) << "a whole-Hz launch rate counts as whole frames";
      EXPECT_EQ(s.fps, 60);
      if (!c.muted) {
        EXPECT_EQ(s.audio.av_ri_key_id, 9u);
      }
      EXPECT_EQ(rtsp_stream::connected_client_ids(), std::vector<std::string> {"c9"});
      rtsp_stream::stop_sessions(true, true);
    }
  }

  // A resume that joined a running stream brings another viewer, not a new
  // application stream: the application stream count (which drives the
  // stream policy) is left alone at its start and its end.
  TEST_F(session_registry, a_joined_stream_is_not_a_new_application_stream) {
    rtsp_test::running_app_guard_t app;
    for (const bool joined : {false, true}) {
      SCOPED_TRACE(joined ? "joined a running stream" : "a new stream");
      auto r = startup_request();
      r.launch_copy->joined_running_stream = joined;
      const int before = stream::app_stream_sessions.load();
      const auto outcome = rtsp_stream::start_stream_session(r);
      ASSERT_FALSE(outcome.failed) << outcome.error;
      const auto sessions = rtsp_stream::registered_sessions();
      ASSERT_EQ(sessions.size(), 1u);
      EXPECT_EQ(sessions[0]->joined_running_stream, joined);
      EXPECT_EQ(stream::app_stream_sessions.load(), before + (joined ? 0 : 1));
      rtsp_stream::stop_sessions(true, true);
      EXPECT_EQ(stream::app_stream_sessions.load(), before);
    }
  }

  // The start-up holds the configuration shared until the session is
  // registered: a reload waits rather than change settings under a stream
  // being built from them. The client is marked as seen last of all.
  std::atomic<int> reload_blocked_while_starting {-1};

  void check_reload_blocked(std::string_view) {
    auto writer = std::async(std::launch::async, [] {
      return config::config_lock.try_lock() ? (config::config_lock.unlock(), 0) : 1;
    });
    reload_blocked_while_starting = writer.get();
  }

  TEST_F(session_registry, start_up_holds_the_configuration_to_the_end) {
    auto r = startup_request();
    r.launch_copy->kind = 2;
    r.launch_copy->capture_output_name = "HDMI-1";
    r.client_id = "c9";
    rtsp_stream::set_client_seen_hook(check_reload_blocked);
    const auto outcome = rtsp_stream::start_stream_session(r);
    rtsp_stream::set_client_seen_hook(nullptr);
    ASSERT_FALSE(outcome.failed) << outcome.error;
    EXPECT_EQ(reload_blocked_while_starting.load(), 1);
    auto writer = std::async(std::launch::async, [] {
      return config::config_lock.try_lock() ? (config::config_lock.unlock(), true) : false;
    });
    EXPECT_TRUE(writer.get()) << "released when the start-up returns";
  }

  // An application session holds the display its launch owns while it
  // captures; the display's withdrawal waits for the session's end.
  TEST_F(session_registry, start_up_holds_the_launch_display) {
    auto &coordinator = remote_display_topology::coordinator_t::instance();
    const auto reset = [&] {
      std::lock_guard lock {coordinator.mutex};
      coordinator.clients.clear();
      coordinator.runtime = {};
    };
    reset();
    const auto request = [](std::uint64_t token) {
      rtsp_stream::startup_request_t r;
      r.launch_copy = std::make_shared<rtsp_stream::launch_session_t>();
      r.launch_copy->id = 1;
      r.launch_copy->kind = 3;
      r.launch_copy->desired_generation = token;
      r.launch_copy->stream_key.assign(16, 1);
      r.launch_copy->stream_iv.assign(16, 0);
      r.launch_copy->ping_payload = "0123456789ABCDEF";
      r.config.video.framerate = 30;
      r.peer_address = "127.0.0.1";
      r.client_id = "c9";
      r.launch_copy->unique_id = "c9";
      return r;
    };
    const auto entry = [&](const char *key, std::uint64_t generation, bool releasing) {
      std::lock_guard lock {coordinator.mutex};
      auto &c = coordinator.clients[key];
      c.desired = true;
      c.desired_generation = generation;
      c.release_pending = releasing;
    };
    const struct {
      const char *name;
      std::uint64_t token;
      const char *key;  // entry made first; null: none
      std::uint64_t generation;
      bool releasing;
      const char *error;  // null: starts
    } cases[] {
      {"owned display", 7, "c9", 7, false, nullptr},
      {"display being released", 7, "c9", 7, true, "The app's display ownership ended before capture could start"},
      {"another generation", 7, "c9", 8, false, "The app's display ownership ended before capture could start"},
      {"no entry", 7, nullptr, 0, false, "The app's display ownership ended before capture could start"},
      {"no owned display, another going away", 0, "c5", 3, true, "The previous app's display is still being released"},
      {"no owned display", 0, "c5", 3, false, nullptr},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      reset();
      // A reload deferred while streaming is taken by the next start-up,
      // whether the start succeeds or fails.
      config::hot_apply_pending = true;
      if (c.key) {
        entry(c.key, c.generation, c.releasing);
      }
      auto r = request(c.token);
      const auto outcome = rtsp_stream::start_stream_session(r);
      EXPECT_FALSE(config::hot_apply_pending.load());
      if (c.error) {
        EXPECT_TRUE(outcome.failed);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_EQ(rtsp_stream::session_count(), 0);
        continue;
      }
      ASSERT_FALSE(outcome.failed) << outcome.error;
      const auto sessions = rtsp_stream::registered_sessions();
      ASSERT_EQ(sessions.size(), 1u);
      EXPECT_EQ(sessions[0]->capture_reference != nullptr, c.token != 0);
      if (c.token != 0) {
        {
          std::lock_guard lock {coordinator.mutex};
          EXPECT_EQ(coordinator.clients.at("c9").capture_refs.at(7), 1u);
        }
        // Withdrawn while captured: the release waits for the session.
        coordinator.runtime.apply_topology = [](const std::vector<remote_display_topology::node_t> &,
                                                const remote_display_topology::hook_settings_t &) {
          return true;
        };
        EXPECT_FALSE(coordinator.withdraw_desired("c9", 7));
        {
          std::lock_guard lock {coordinator.mutex};
          EXPECT_TRUE(coordinator.clients.at("c9").release_pending);
        }
      }
      rtsp_stream::stop_sessions(true, true);
      std::lock_guard lock {coordinator.mutex};
      EXPECT_EQ(coordinator.clients.count("c9"), 0u) << "the session's end completes the waiting release";
    }
    reset();
  }

}  // namespace
