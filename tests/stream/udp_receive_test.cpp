// The first UDP ping of a session over the real media sockets: which
// datagrams bind the session's destination, from which addresses, and how a
// wait ends.
#include "stream/udp_receive.h"

#include <future>
#include <thread>

#include "stream/broadcast.h"
#include "stream/session.h"
#include "support/broadcast_fixture.h"

namespace {

  using namespace std::chrono_literals;
  namespace asio = boost::asio;
  using test_support::udp_peer_t;

  const std::string payload = "0123456789ABCDEF";

  TEST(classify_ping, table) {
    const struct {
      const char *name;
      std::string datagram;
      bool by_address;
      stream::ping_match_e expected;
    } cases[] {
      {"payload ping", payload + "\x01\x02\x03\x04", true, stream::ping_match_e::v2},
      {"payload ping, payload only", payload + "\x01\x02\x03\x04", false, stream::ping_match_e::v2},
      {"payload without the 4 trailing bytes", payload, true, stream::ping_match_e::none},
      {"payload not at the start", "xxxx" + payload, true, stream::ping_match_e::none},
      {"plain PING", "PING", true, stream::ping_match_e::v1},
      {"plain PING, payload only", "PING", false, stream::ping_match_e::none},
      {"other 4 bytes", "PONG", true, stream::ping_match_e::none},
      {"empty", "", true, stream::ping_match_e::none},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(stream::classify_ping(c.datagram, payload, c.by_address), c.expected);
    }
  }

  struct ping_wait: test_support::broadcast_fixture_t {
    std::shared_ptr<stream::session_t> session = std::make_shared<stream::session_t>();
    stream::broadcast_ref_t ctx;

    void SetUp() override {
      broadcast_fixture_t::SetUp();
      ctx = stream::broadcast_holder.ref();
      ASSERT_TRUE(ctx);
      session->state = static_cast<int>(stream::session::state_e::RUNNING);
    }

    void TearDown() override {
      ctx.reset();
      broadcast_fixture_t::TearDown();
    }

    // Runs the wait while `send` pings; the result and the endpoint. A
    // datagram that comes before the wait's keys reach the receive thread is
    // not the session's, so `send` repeats every 20 ms until the wait ends,
    // as a client repeats its pings.
    std::pair<int, asio::ip::udp::endpoint> wait(stream::socket_e socket, const char *expected, const std::function<void()> &send) {
      asio::ip::udp::endpoint peer {asio::ip::make_address(expected), 0};
      auto waiting = std::async(std::launch::async, [&] {
        return stream::wait_for_initial_ping(*session, *ctx, socket, payload, peer);
      });
      do {
        send();
      } while (waiting.wait_for(20ms) != std::future_status::ready);
      const int result = waiting.get();
      return {result, peer};
    }
  };

  TEST_F(ping_wait, who_may_bind_the_destination) {
    const struct {
      const char *name;
      std::uint32_t feature_flags;
      bool payload_secret;  // negotiated over encrypted RTSP
      const char *from;
      std::string datagram;
      int expected;
    } cases[] {
      {"PING from the RTSP peer", 0, false, "127.0.0.1", "PING", 0},
      {"PING when the client matches by payload only", 2, false, "127.0.0.1", "PING", -1},
      {"PING from another address", 0, false, "127.0.0.2", "PING", -1},
      {"payload ping from the RTSP peer", 0, false, "127.0.0.1", payload + "\x01\x02\x03\x04", 0},
      {"payload ping from elsewhere, payload kept secret", 2, true, "127.0.0.2", payload + "\x01\x02\x03\x04", 0},
      {"payload ping from elsewhere, payload sent in the clear", 2, false, "127.0.0.2", payload + "\x01\x02\x03\x04", -1},
      {"a non-ping from the RTSP peer", 0, false, "127.0.0.1", "PONG", -1},
      {"a short datagram carrying part of the payload", 0, false, "127.0.0.1", payload.substr(0, 10), -1},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      session->config.ml_feature_flags = c.feature_flags;
      session->ping_payload_secret = c.payload_secret;
      for (const auto socket : {stream::socket_e::video, stream::socket_e::audio}) {
        udp_peer_t client {c.from};
        const auto [result, peer] = wait(socket, "127.0.0.1", [&] {
          client.send_to(port(socket == stream::socket_e::video ? 9 : 11), c.datagram);
        });
        EXPECT_EQ(result, c.expected);
        if (c.expected == 0) {
          EXPECT_EQ(peer.port(), client.local_port()) << "the destination is the ping's source";
          EXPECT_EQ(peer.address().to_string(), c.from);
        }
      }
    }
  }

  TEST_F(ping_wait, a_ping_on_the_other_socket_does_not_count) {
    udp_peer_t client;
    const auto [result, peer] = wait(stream::socket_e::audio, "127.0.0.1", [&] {
      client.send_to(port(9), "PING");
    });
    EXPECT_EQ(result, -1);
  }

  TEST_F(ping_wait, stop_ends_the_wait_at_once_and_time_out_zero_gives_up_at_once) {
    {
      std::unique_lock lock {config::config_lock};
      config::stream.ping_timeout = 60000;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto [result, peer] = wait(stream::socket_e::video, "127.0.0.1", [&] {
      stream::session::stop(*session);
    });
    EXPECT_EQ(result, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    {
      std::unique_lock lock {config::config_lock};
      config::stream.ping_timeout = 0;
    }
    session->state = static_cast<int>(stream::session::state_e::RUNNING);
    asio::ip::udp::endpoint expected {asio::ip::make_address("127.0.0.1"), 0};
    EXPECT_EQ(stream::wait_for_initial_ping(*session, *ctx, stream::socket_e::video, payload, expected), -1);
  }

  TEST_F(ping_wait, many_waits_at_once_all_register) {
    // More registrations than the receive thread's old bound of 30, all
    // pending at the same time: every wait still receives its own ping.
    std::vector<std::shared_ptr<stream::session_t>> sessions;
    std::vector<std::string> payloads;
    std::vector<std::future<int>> waits;
    std::vector<asio::ip::udp::endpoint> peers(40, asio::ip::udp::endpoint {asio::ip::make_address("127.0.0.1"), 0});
    {
      std::unique_lock lock {config::config_lock};
      config::stream.ping_timeout = 3000;
    }
    for (int i = 0; i < 40; ++i) {
      auto s = std::make_shared<stream::session_t>();
      s->config.ml_feature_flags = 2;
      s->state = static_cast<int>(stream::session::state_e::RUNNING);
      sessions.push_back(s);
      char text[17];
      std::snprintf(text, sizeof(text), "PAYLOAD%09d", i);
      payloads.emplace_back(text);
    }
    for (int i = 0; i < 40; ++i) {
      waits.push_back(std::async(std::launch::async, [&, i] {
        return stream::wait_for_initial_ping(*sessions[i], *ctx, stream::socket_e::video, payloads[i], peers[i]);
      }));
    }
    // Each payload again every 20 ms until its wait has ended: a ping that
    // comes before its wait registered is no one's.
    udp_peer_t client;
    for (bool pending = true; pending;) {
      pending = false;
      for (int i = 0; i < 40; ++i) {
        if (waits[i].wait_for(0ms) != std::future_status::ready) {
          client.send_to(port(9), payloads[i] + "\x01\x02\x03\x04");
          pending = true;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    for (auto &w : waits) {
      EXPECT_EQ(w.get(), 0);
    }
  }

  struct dual_stack: ping_wait {
    void SetUp() override {
      broadcast_fixture_t::SetUp();
      configure("both", "", 400);
      ctx = stream::broadcast_holder.ref();
      ASSERT_TRUE(ctx);
      session->state = static_cast<int>(stream::session::state_e::RUNNING);
    }
  };

  TEST_F(dual_stack, ipv4_and_ipv6_clients_reach_the_shared_sockets) {
    udp_peer_t v4 {"127.0.0.1"};
    auto [result, peer] = wait(stream::socket_e::video, "127.0.0.1", [&] {
      v4.send_to(port(9), "PING");
    });
    EXPECT_EQ(result, 0) << "an IPv4 client matches its RTSP address on a dual-stack socket";
    EXPECT_EQ(peer.port(), v4.local_port());

    udp_peer_t v6 {"::1"};
    std::tie(result, peer) = wait(stream::socket_e::audio, "::1", [&] {
      v6.send_to(port(11), "PING");
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(peer.address().to_string(), "::1");
  }

}  // namespace
