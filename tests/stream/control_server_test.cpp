// The control server and thread over a real ENet host with libenet clients:
// the binding matrix, event handling, the passes of the control thread, the
// handler table and the exit.
#include "stream/control_server.h"

#include "config/records/config.h"
#include "foundation/log_capture.h"
#include "session/client_permissions.h"
#include "stream/control_hooks.h"
#include "stream/control_messages.h"
#include "stream/control_thread.h"
#include "stream/enet/enet.h"
#include "stream/session.h"
#include "support/enet_client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <netinet/in.h>

namespace {

  using namespace std::chrono_literals;
  using test_support::enet_client_event_t;
  using test_support::enet_client_t;
  using test_support::enet_delivery_e;
  using bytes_t = std::vector<std::uint8_t>;
  using state_e = stream::session::state_e;

  const crypto::aes_t server_key(16, 0x42);

  // Sets a configuration field for one test and gives the old value back
  // at its end, however the test ends.
  template<class T>
  class config_value_t {
  public:
    config_value_t(T &field, T value):
        field_ {field} {
      std::unique_lock lock {config::config_lock};
      saved_ = std::exchange(field_, std::move(value));
    }

    ~config_value_t() {
      std::unique_lock lock {config::config_lock};
      field_ = std::move(saved_);
    }

    config_value_t(const config_value_t &) = delete;
    config_value_t &operator=(const config_value_t &) = delete;

  private:
    T &field_;
    T saved_;
  };

  std::unique_ptr<stream::session_t> make_session(const std::string &expected = "127.0.0.1", std::uint32_t flags = 0, std::uint32_t connect_data = 0, std::uint8_t kind = 3) {
    auto s = std::make_unique<stream::session_t>();
    s->config.ml_feature_flags = flags;
    s->config.control_protocol_type = 2;
    s->control.connect_data = connect_data;
    s->control.expected_peer_address = expected;
    s->control.cipher = crypto::cipher::gcm_t {server_key, false};
    s->kind = kind;
    s->state = static_cast<int>(state_e::RUNNING);
    s->ping_timeout = std::chrono::steady_clock::now() + 10s;
    return s;
  }

  // A control server with its host on loopback; the test thread plays both
  // the control thread and the client, in turns.
  struct control_fixture_t: testing::Test {
    stream::control_server_t server;
    std::vector<std::uint32_t> cleared;
    static inline control_fixture_t *current = nullptr;

    void SetUp() override {
      enet::ENetAddress address;
      ASSERT_TRUE(enet::enet_address_from_string(address, "127.0.0.1", 0));
      server.host = enet::enet_host_create(address);
      ASSERT_NE(server.host, nullptr);
      stream::register_control_handlers(server);
      server.install_address_verifier();
      current = this;
      stream::control_hooks.clear_launch_session = [](std::uint32_t id) {
        current->cleared.push_back(id);
      };
    }

    void TearDown() override {
      stream::control_hooks = {};
      enet::enet_host_destroy(server.host);
    }

    std::uint16_t port() const {
      return ntohs(reinterpret_cast<const sockaddr_in &>(server.host->address.address).sin_port);
    }

    void join(stream::session_t &s) {
      std::lock_guard lock {server.sessions_mutex};
      s.control.initial_received_packets = server.host->totalReceivedPackets;
      server.sessions.push_back(&s);
    }

    // Alternates the server's handling and the client's service.
    void turn(enet_client_t &client, std::chrono::milliseconds total = 200ms, std::vector<enet_client_event_t> *events = nullptr) {
      auto deadline = std::chrono::steady_clock::now() + total;
      while (std::chrono::steady_clock::now() < deadline) {
        server.handle_connection(2);
        auto e = client.service(2ms);
        if (events != nullptr && e.type != enet_client_event_t::none) {
          events->push_back(std::move(e));
        }
      }
    }

    // Connects a client while the server runs; true when the host kept it.
    bool connect(enet_client_t &client, std::uint32_t data) {
      auto result = std::async(std::launch::async, [&] {
        return client.connect("127.0.0.1", port(), 9, data, 1s);
      });
      auto deadline = std::chrono::steady_clock::now() + 1500ms;
      while (result.wait_for(0ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
        server.handle_connection(2);
      }
      bool ok = result.get();
      for (int i = 0; i < 20; ++i) {
        server.handle_connection(2);
      }
      return ok;
    }

    void send_plain(enet_client_t &client, std::uint16_t type, const bytes_t &payload) {
      bytes_t message {static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(type >> 8)};
      message.insert(message.end(), payload.begin(), payload.end());
      client.send(0, message, enet_delivery_e::reliable);
      client.flush();
    }
  };

  using ControlBinding = control_fixture_t;

  TEST_F(ControlBinding, ByAddressTheFirstWaitingSessionTakesThePeer) {
    auto first = make_session();
    auto second = make_session();
    first->launch_session_id = 11;
    join(*first);
    join(*second);
    enet_client_t client;
    ASSERT_TRUE(connect(client, 0));
    EXPECT_NE(first->control.peer, nullptr);
    EXPECT_EQ(second->control.peer, nullptr);
    EXPECT_EQ(first->local_address.to_string(), "127.0.0.1");
    EXPECT_EQ(cleared, (std::vector<std::uint32_t> {11}));
    EXPECT_EQ(server.peer_to_session.size(), 1u);

    enet_client_t other;
    ASSERT_TRUE(connect(other, 0));
    EXPECT_NE(second->control.peer, nullptr);
    EXPECT_NE(second->control.peer, first->control.peer);
  }

  TEST_F(ControlBinding, ByConnectDataOnlyTheMatchingDataBinds) {
    struct case_t {
      const char *name;
      std::uint32_t session_flags;
      std::uint32_t session_data;
      std::uint32_t client_data;
      std::string expected_address;
      bool binds;
    };
    const case_t cases[] {
      {"connect data matches", 0x02, 0xA5A5, 0xA5A5, "10.9.9.9", true},
      {"connect data differs", 0x02, 0xA5A5, 0x5A5A, "127.0.0.1", false},
      {"zero binds only zero", 0x02, 0, 0, "10.9.9.9", true},
      {"address differs", 0x00, 0, 0, "10.9.9.9", false},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      auto s = make_session(c.expected_address, c.session_flags, c.session_data);
      join(*s);
      enet_client_t client;
      connect(client, c.client_data);
      EXPECT_EQ(s->control.peer != nullptr, c.binds);
      std::vector<enet_client_event_t> events;
      turn(client, 100ms, &events);
      EXPECT_EQ(client.connected(), c.binds);
      std::lock_guard lock {server.sessions_mutex};
      server.sessions.clear();
      server.peer_to_session.clear();
    }
  }

  TEST_F(ControlBinding, EventsPushThePingDeadlineAndDisconnectStopsTheSession) {
    const config_value_t ping_timeout {config::stream.ping_timeout, std::int64_t {10000}};
    auto s = make_session();
    s->ping_timeout = std::chrono::steady_clock::now();
    join(*s);
    enet_client_t client;
    ASSERT_TRUE(connect(client, 0));
    EXPECT_GT(s->ping_timeout, std::chrono::steady_clock::now() + 9s);

    // A one-byte packet is a runt: dropped, the session goes on.
    client.send(0, {0x01}, enet_delivery_e::reliable);
    turn(client, 100ms);
    EXPECT_EQ(s->state.load(), static_cast<int>(state_e::RUNNING));

    // The client's disconnect is acknowledged only while the server runs.
    auto disconnected = std::async(std::launch::async, [&] {
      return client.disconnect(0, 1s);
    });
    const auto deadline = std::chrono::steady_clock::now() + 1500ms;
    while (disconnected.wait_for(0ms) != std::future_status::ready && std::chrono::steady_clock::now() < deadline) {
      server.handle_connection(2);
    }
    ASSERT_TRUE(disconnected.get()) << "the server never acknowledged the disconnect";
    for (int i = 0; i < 20; ++i) {
      server.handle_connection(2);
    }
    EXPECT_TRUE(s->client_disconnected.load());
    EXPECT_EQ(s->state.load(), static_cast<int>(state_e::STOPPING));
  }

  TEST_F(ControlBinding, PlainMessagesReachTheirHandlers) {
    auto s = make_session();
    join(*s);
    enet_client_t client;
    ASSERT_TRUE(connect(client, 0));
    auto idr = s->video.idr_events;
    send_plain(client, stream::IDX_REQUEST_IDR_FRAME, {});
    send_plain(client, stream::IDX_LOSS_STATS, bytes_t {0x10, 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0, 0, 0x30, 0, 0, 0});
    turn(client, 150ms);
    EXPECT_EQ(s->idr_requests.load(), 1u);
    EXPECT_TRUE(idr->peek());
    EXPECT_EQ(s->reported_lost_frames.load(), 0x10);
    send_plain(client, stream::IDX_TERMINATION, {0x34, 0x12});
    turn(client, 100ms);
    EXPECT_EQ(s->state.load(), static_cast<int>(state_e::STOPPING));
  }

  using ControlThread = control_fixture_t;

  TEST_F(ControlThread, PingTimeoutStopsAndRemovesAnUnboundSession) {
    auto s = make_session("10.1.2.3");
    join(*s);
    s->ping_timeout = std::chrono::steady_clock::now() - 1ms;
    stream::control_thread_state_t state;
    auto result = stream::control_pass(server, state, 5, false, std::chrono::steady_clock::now());
    EXPECT_TRUE(result.keep_running);
    EXPECT_TRUE(s->client_disconnected.load());
    EXPECT_EQ(s->state.load(), static_cast<int>(state_e::STOPPING));
    EXPECT_TRUE(server.sessions.empty());
    EXPECT_TRUE(s->control_end.peek());
  }

  TEST_F(ControlThread, ApplicationExitSendsTerminationToABoundClient) {
    auto s = make_session();
    join(*s);
    enet_client_t client;
    ASSERT_TRUE(connect(client, 0));
    stream::control_thread_state_t state;
    auto now = std::chrono::steady_clock::now();
    auto result = stream::control_pass(server, state, 0, false, now);
    EXPECT_TRUE(result.keep_running);
    EXPECT_EQ(s->state.load(), static_cast<int>(state_e::STOPPING));
    std::vector<enet_client_event_t> events;
    turn(client, 200ms, &events);
    bool got = false;
    for (const auto &e : events) {
      got |= e.type == enet_client_event_t::receive && e.payload == bytes_t {0x09, 0x01, 0x04, 0x00, 0x80, 0x03, 0x00, 0x23};
    }
    EXPECT_TRUE(got);

    // The next pass removes it and lets its peer go gracefully; the
    // client's acknowledgement of the disconnect ends its control.
    stream::control_pass(server, state, 0, false, now);
    EXPECT_TRUE(server.sessions.empty());
    EXPECT_TRUE(server.peer_to_session.empty());
    events.clear();
    turn(client, 200ms, &events);
    EXPECT_FALSE(client.connected());
    EXPECT_TRUE(s->control_end.peek());
    EXPECT_TRUE(server.closing.empty());
  }

  // A stream the host ends, by the application's exit or from the console
  // on another thread: its client hears the termination before the
  // disconnect though it services its host only after the host's datagrams
  // arrived, and though the reliable window was full when the termination
  // was queued.
  TEST_F(ControlThread, EndedStreamTellsALateClientBeforeItsPeerGoes) {
    const bytes_t termination {0x09, 0x01, 0x04, 0x00, 0x80, 0x03, 0x00, 0x23};
    struct case_t {
      const char *name;
      bool from_console;
      std::size_t queued_before;
    };
    const case_t cases[] {
      {"application exit", false, 0},
      {"console stop", true, 0},
      {"application exit behind a full reliable window", false, 96},
      {"console stop behind a full reliable window", true, 96},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      auto s = make_session();
      join(*s);
      enet_client_t client;
      ASSERT_TRUE(connect(client, 0));
      const bytes_t filler(1024, 0x5A);
      for (std::size_t i = 0; i < c.queued_before; ++i) {
        auto *packet = enet::enet_packet_create(filler.data(), filler.size(), enet::ENET_PACKET_FLAG_RELIABLE);
        ASSERT_EQ(enet::enet_peer_send(s->control.peer, 0, packet), 0);
      }
      if (c.from_console) {
        std::thread {[&] {
          EXPECT_TRUE(stream::stop_with_termination(*s));
        }}.join();
      }
      // The host ends the session and services its peer while the client
      // does not look.
      stream::control_thread_state_t state;
      const std::int32_t app_id = c.from_console ? 5 : 0;
      for (int i = 0; i < 3; ++i) {
        stream::control_pass(server, state, app_id, false, std::chrono::steady_clock::now());
        server.handle_connection(0);
      }
      ASSERT_TRUE(server.sessions.empty());

      std::size_t fillers = 0;
      bool told = false;
      bool disconnected = false;
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (!disconnected && std::chrono::steady_clock::now() < deadline) {
        server.handle_connection(1);
        auto e = client.service(1ms);
        if (e.type == enet_client_event_t::receive) {
          if (e.payload == termination) {
            EXPECT_FALSE(told) << "the termination came twice";
            EXPECT_EQ(fillers, c.queued_before) << "the termination overtook what was queued before it";
            told = true;
          } else {
            ++fillers;
          }
        }
        disconnected = e.type == enet_client_event_t::disconnect;
      }
      ASSERT_TRUE(disconnected) << "the client never heard the disconnect";
      EXPECT_TRUE(told) << "the client lost the termination";
      // The host sees the client's acknowledgement of the disconnect.
      for (int i = 0; i < 50 && !s->control_end.peek(); ++i) {
        server.handle_connection(2);
      }
      EXPECT_TRUE(s->control_end.peek());
      EXPECT_TRUE(server.closing.empty());
    }
  }

  // A client that never acknowledges keeps its peer only for the bound:
  // then the peer goes at once and the session's control ends.
  TEST_F(ControlThread, AClientThatNeverAnswersIsLetGoAfterTheBound) {
    auto s = make_session();
    join(*s);
    enet_client_t client;
    ASSERT_TRUE(connect(client, 0));
    stream::control_thread_state_t state;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(stream::stop_with_termination(*s));
    EXPECT_FALSE(stream::stop_with_termination(*s)) << "a stopped session stops once";
    EXPECT_TRUE(stream::control_pass(server, state, 0, false, t0).keep_running) << "the thread stays for the closing peer";
    ASSERT_EQ(server.closing.size(), 1u);
    EXPECT_FALSE(s->control_end.peek());
    stream::control_pass(server, state, 0, false, t0 + stream::control_server_t::closing_bound - 1ms);
    EXPECT_FALSE(s->control_end.peek());
    EXPECT_FALSE(stream::control_pass(server, state, 0, false, t0 + stream::control_server_t::closing_bound + 1ms).keep_running);
    EXPECT_TRUE(s->control_end.peek());
    EXPECT_TRUE(server.closing.empty());
    EXPECT_EQ(s->control.peer->state, enet::ENET_PEER_STATE_DISCONNECTED);
  }

  TEST_F(ControlThread, UnboundApplicationSessionGetsOneSecondAfterTheExit) {
    auto s = make_session("10.1.2.3");
    join(*s);
    stream::control_thread_state_t state;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(stream::control_pass(server, state, 0, false, t0).keep_running);
    EXPECT_EQ(s->state.load(), static_cast<int>(state_e::RUNNING));
    EXPECT_TRUE(stream::control_pass(server, state, 0, false, t0 + 999ms).keep_running);
    EXPECT_EQ(s->state.load(), static_cast<int>(state_e::RUNNING));
    stream::control_pass(server, state, 0, false, t0 + 1001ms);
    EXPECT_EQ(s->state.load(), static_cast<int>(state_e::STOPPING));
  }

  TEST_F(ControlThread, RemoteInputKeepsTheThreadUntilItIsGone) {
    auto s = make_session("10.1.2.3", 0, 0, 1);
    join(*s);
    stream::control_thread_state_t state;
    auto now = std::chrono::steady_clock::now();
    EXPECT_TRUE(stream::control_pass(server, state, 0, false, now).keep_running);
    stream::session::stop(*s);
    stream::control_pass(server, state, 0, false, now);
    EXPECT_TRUE(server.sessions.empty());
    EXPECT_FALSE(stream::control_pass(server, state, 0, false, now).keep_running);
    EXPECT_TRUE(stream::control_pass(server, state, 0, true, now).keep_running);  // a launch is on its way
  }

  TEST_F(ControlThread, ServiceIntervalFollowsTheFastFeedbackFlag) {
    auto slow = make_session("10.1.2.3");
    join(*slow);
    stream::control_thread_state_t state;
    EXPECT_EQ(stream::control_pass(server, state, 5, false, std::chrono::steady_clock::now()).service_timeout, 150u);
    auto fast = make_session("10.1.2.4", 0x04);
    join(*fast);
    EXPECT_EQ(stream::control_pass(server, state, 5, false, std::chrono::steady_clock::now()).service_timeout, 5u);
    EXPECT_EQ(stream::control_pass(server, state, 5, false, std::chrono::steady_clock::now()).service_timeout, 5u);
  }

  TEST_F(ControlThread, FeedbackGoesToTheClientHapticsOnlyWithTheFlag) {
    auto s = make_session();
    join(*s);
    enet_client_t client;
    ASSERT_TRUE(connect(client, 0));
    s->control.feedback_queue->push(platf::gamepad_feedback_msg_t::make_rumble(1, 0x0102, 0x0304));
    platf::gamepad_feedback_msg_t haptics;
    haptics.type = platf::gamepad_feedback_e::haptics_block;
    s->control.feedback_queue->push(haptics);
    stream::control_thread_state_t state;
    stream::control_pass(server, state, 5, false, std::chrono::steady_clock::now());
    EXPECT_FALSE(s->control.feedback_queue->peek());
    std::vector<enet_client_event_t> events;
    turn(client, 200ms, &events);
    std::vector<bytes_t> received;
    for (const auto &e : events) {
      if (e.type == enet_client_event_t::receive) {
        received.push_back(e.payload);
      }
    }
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], (bytes_t {0x0B, 0x01, 0x0A, 0x00, 0xEE, 0xFF, 0xC0, 0x00, 0x01, 0x00, 0x02, 0x01, 0x04, 0x03}));

    s->config.ml_feature_flags = 0x04;
    s->control.feedback_queue->push(haptics);
    stream::control_pass(server, state, 5, false, std::chrono::steady_clock::now());
    events.clear();
    turn(client, 200ms, &events);
    bool got = false;
    for (const auto &e : events) {
      got |= e.type == enet_client_event_t::receive && e.channel == 8 && e.payload.size() == 976;
    }
    EXPECT_TRUE(got);
  }

  TEST_F(ControlThread, ExitTellsEveryRemainingClient) {
    auto s = make_session();
    join(*s);
    enet_client_t client;
    ASSERT_TRUE(connect(client, 0));
    stream::control_thread_exit(server);
    EXPECT_TRUE(s->shutdown_event->peek());
    EXPECT_TRUE(s->control_end.peek());
    EXPECT_EQ(server.sessions.size(), 1u);
    std::vector<enet_client_event_t> events;
    for (int i = 0; i < 50 && events.empty(); ++i) {
      auto e = client.service(5ms);
      if (e.type == enet_client_event_t::receive) {
        events.push_back(e);
      }
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, (bytes_t {0x09, 0x01, 0x04, 0x00, 0x80, 0x03, 0x00, 0x23}));
  }

  // The handlers without the network: a table of payloads and what each
  // does to the session.
  TEST(ControlHandlers, LossStatisticsAreClampedAndSaturate) {
    struct case_t {
      std::int32_t count;
      std::int64_t before;
      std::int64_t after;
    };
    const case_t cases[] {{-5, 0, 0}, {2000000, 0, 1000000}, {7, 10, 17}, {1000, INT64_MAX - 10, INT64_MAX}};
    for (const auto &c : cases) {
      SCOPED_TRACE(c.count);
      auto s = make_session();
      s->reported_lost_frames = c.before;
      bytes_t payload(16, 0);
      std::memcpy(payload.data(), &c.count, 4);
      stream::control_handlers::on_loss_stats(s.get(), {reinterpret_cast<const char *>(payload.data()), payload.size()});
      EXPECT_EQ(s->reported_lost_frames.load(), c.after);
    }
    auto s = make_session();
    stream::control_handlers::on_loss_stats(s.get(), std::string(15, '\x01'));
    EXPECT_EQ(s->reported_lost_frames.load(), 0);
  }

  TEST(ControlHandlers, IdrAndInvalidationRaiseTheEncoderEvents) {
    for (int format : {0, 3}) {
      SCOPED_TRACE(format);
      auto s = make_session();
      s->config.video.video_format = format;
      stream::control_handlers::on_request_idr_frame(s.get(), {});
      EXPECT_EQ(s->idr_requests.load(), 1u);
      EXPECT_EQ(s->video.idr_events->peek(), format != 3);

      bytes_t payload(16, 0);
      std::int64_t first = 5;
      std::int64_t last = 9;
      std::memcpy(payload.data(), &first, 8);
      std::memcpy(payload.data() + 8, &last, 8);
      stream::control_handlers::on_invalidate_ref_frames(s.get(), {reinterpret_cast<const char *>(payload.data()), 16});
      EXPECT_EQ(s->ref_invalidation_requests.load(), 1u);
      if (format != 3) {
        auto pair = s->video.invalidate_ref_frames_events->pop(0ms);
        ASSERT_TRUE(pair.has_value());
        EXPECT_EQ(*pair, (std::pair<std::int64_t, std::int64_t> {5, 9}));
      } else {
        EXPECT_FALSE(s->video.invalidate_ref_frames_events->peek());
      }
    }

    auto s = make_session();
    s->idr_requests = UINT32_MAX;
    stream::control_handlers::on_request_idr_frame(s.get(), {});
    EXPECT_EQ(s->idr_requests.load(), UINT32_MAX);
    for (auto [first, last] : {std::pair<std::int64_t, std::int64_t> {-1, 5}, {9, 5}}) {
      bytes_t payload(16, 0);
      std::memcpy(payload.data(), &first, 8);
      std::memcpy(payload.data() + 8, &last, 8);
      stream::control_handlers::on_invalidate_ref_frames(s.get(), {reinterpret_cast<const char *>(payload.data()), 16});
    }
    stream::control_handlers::on_invalidate_ref_frames(s.get(), std::string(15, '\0'));
    EXPECT_EQ(s->ref_invalidation_requests.load(), 0u);
  }

  TEST(ControlHandlers, TerminationStopsWhateverTheReason) {
    for (std::string payload : {std::string("\x34\x12", 2), std::string("\x00\x00\x01\x02", 4), std::string("\x01", 1), std::string()}) {
      auto s = make_session();
      stream::control_handlers::on_termination(s.get(), payload);
      EXPECT_EQ(s->state.load(), static_cast<int>(state_e::STOPPING));
    }
  }

  TEST(ControlHandlers, PlainInputIsCheckedBeforeDecryption) {
    static bytes_t submitted;
    stream::control_hooks.submit_input = [](stream::session_t &, bytes_t &&packet) {
      submitted = std::move(packet);
    };
    auto be32 = [](std::uint32_t v) {
      return std::string {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
    };
    struct case_t {
      const char *name;
      std::string payload;
    };
    const case_t refused[] {
      {"shorter than the length", "\x00\x01"},
      {"length of 2^31", be32(0x80000000u) + std::string(20, 'x')},
      {"truncated", be32(40) + std::string(20, 'x')},
      {"shorter than the tag", be32(8) + std::string(8, 'x')},
      {"tag does not verify", be32(20) + std::string(20, 'x')},
    };
    for (const auto &c : refused) {
      SCOPED_TRACE(c.name);
      submitted.clear();
      auto s = make_session();
      s->control.legacy_input_enc_iv.assign(16, 0x07);
      stream::control_handlers::on_input_data(s.get(), c.payload);
      EXPECT_EQ(s->state.load(), static_cast<int>(state_e::STOPPING));
      EXPECT_TRUE(submitted.empty());
    }

    // A good message: decrypted with the launch's IV, which then takes the
    // last 16 bytes of the message.
    auto s = make_session();
    s->control.legacy_input_enc_iv.assign(16, 0x07);
    crypto::cipher::gcm_t client {server_key, false};
    const std::string plain {"\x00\x00\x00\x0Cinput-packet", 16};
    std::vector<std::uint8_t> sealed(16 + plain.size());
    ASSERT_EQ(client.encrypt(plain, sealed.data(), sealed.data() + 16, s->control.legacy_input_enc_iv), static_cast<int>(plain.size()));
    std::string payload = be32(static_cast<std::uint32_t>(sealed.size())) + std::string(sealed.begin(), sealed.end());
    stream::control_handlers::on_input_data(s.get(), payload);
    EXPECT_EQ(s->state.load(), static_cast<int>(state_e::RUNNING));
    EXPECT_EQ(std::string(submitted.begin(), submitted.end()), plain);
    EXPECT_EQ(s->control.legacy_input_enc_iv, bytes_t(payload.end() - 16, payload.end()));
    stream::control_hooks.submit_input = nullptr;
  }

  // The server commands the hook was given, in order: the handler runs each
  // on a thread of its own.
  struct ran_commands_t {
    void add(const std::string &name) {
      {
        std::lock_guard lock {mutex};
        names.push_back(name);
      }
      changed.notify_all();
    }

    std::vector<std::string> now() {
      std::lock_guard lock {mutex};
      return names;
    }

    void clear() {
      std::lock_guard lock {mutex};
      names.clear();
    }

    // The list once it holds `count` names, or as it is at the limit.
    std::vector<std::string> wait_for(std::size_t count, std::chrono::milliseconds limit) {
      std::unique_lock lock {mutex};
      changed.wait_for(lock, limit, [&] {
        return names.size() >= count;
      });
      return names;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> names;  // guarded by mutex
  };

  TEST(ControlHandlers, ServerCommandsNeedPermissionAValidIndexAndEncryptionWhereRequired) {
    // Static for the capture-less hook; empty at the start of every run,
    // and the hook given back however the test ends.
    static ran_commands_t ran;
    ran.clear();
    stream::control_hooks.run_server_command = [](const config::server_cmd_t &command) {
      ran.add(command.name);
    };
    struct hook_reset_t {
      ~hook_reset_t() { stream::control_hooks.run_server_command = nullptr; }
    } hook_reset;
    const config_value_t commands {config::marrowby.server_cmd, std::vector<config::server_cmd_t> {{"first", "true", false}, {"second", "true", false}}};
    const config_value_t encryption {config::stream.lan_encryption_mode, 0};
    // A refused command is refused before its thread would start: the log
    // shows at once whether it was let through.
    test_support::log_capture_t log {0, "server-cmd"};
    auto s = make_session();

    struct refusal_t {
      const char *name;
      std::uint32_t permissions;
      std::string payload;
      const char *logged;
    };
    const refusal_t refusals[] {
      {"no permission", 0, std::string(1, '\x01'), "Permission Exec Server Cmd deined for"},
      {"index past the list", nvhttp::perm_server_cmd, std::string(1, '\x02'), "Invalid server command index: 2"},
      {"empty payload", nvhttp::perm_server_cmd, {}, "Ignoring short IDX_EXEC_SERVER_CMD payload (0 bytes)"},
    };
    for (const auto &c : refusals) {
      SCOPED_TRACE(c.name);
      s->client_permissions = c.permissions;
      stream::control_handlers::on_exec_server_cmd(s.get(), c.payload);
      const auto text = log.out();
      EXPECT_NE(text.find(c.logged), std::string::npos) << text;
      EXPECT_EQ(text.find("Executing server command"), std::string::npos) << text;
      EXPECT_EQ(ran.now(), std::vector<std::string> {});
    }

    s->client_permissions = nvhttp::perm_server_cmd;
    stream::control_handlers::on_exec_server_cmd(s.get(), std::string(1, '\x01'));
    EXPECT_EQ(ran.wait_for(1, 2s), std::vector<std::string> {"second"});

    // Mandatory encryption on the client's network and a plain control
    // stream: refused.
    enet::ENetPeer peer;
    ASSERT_TRUE(enet::enet_address_from_string(peer.address, "192.168.1.20", 4000));
    s->control.peer = &peer;
    {
      std::unique_lock lock {config::config_lock};
      config::stream.lan_encryption_mode = 2;
    }
    stream::control_handlers::on_exec_server_cmd(s.get(), std::string(1, '\x00'));
    EXPECT_NE(log.out().find("its network requires an encrypted control stream"), std::string::npos) << log.out();
    EXPECT_EQ(ran.now(), std::vector<std::string> {"second"});
    s->config.control_protocol_type = stream::control_protocol_encrypted;
    stream::control_handlers::on_exec_server_cmd(s.get(), std::string(1, '\x00'));
    EXPECT_EQ(ran.wait_for(2, 2s), (std::vector<std::string> {"second", "first"}));
    s->control.peer = nullptr;
  }

}  // namespace
