// The GameStream servers' connection caps and reply deadline as nvhttp sets
// them: one address holds at most 32 open connections on each server,
// however many it opens, and a reply the client stops taking ends its
// connection within seconds.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nvhttp_fixture.h"
#include "support/skip.h"

namespace {

  using namespace std::chrono_literals;
  using test_support::gamestream_connection_t;

  class gamestream_address_cap: public testing::Test {
  protected:
    void TearDown() override { nvhttp_test::clear_clients(); }
  };

  // 48 connections from one address, opened one after another and left
  // waiting: the 33rd to the 48th each push out that address's oldest, so
  // the first 16 are closed at once and the newest 32 stay. The servers'
  // total caps (128 and more at a limit of 1,024 descriptors) are far off,
  // so only the per-address cap closes any of them before the 5 s deadline
  // for a request.
  TEST_F(gamestream_address_cap, one_address_holds_at_most_32_connections_per_server) {
    constexpr std::size_t per_address = 32;
    constexpr std::size_t opened = 48;
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < 1024) {
      QM_SKIP_MACHINE() << "below 1,024 descriptors the servers' shares give an address fewer than 32 places";
    }
    nvhttp_test::server_config_t config {"nvhttp-address-cap"};
    static const auto alice = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    nvhttp_test::install_clients({nvhttp_test::make_record(nvhttp_test::uuid_for(1), "alice", alice.cert_pem())});
    nvhttp_test::running_gamestream_t server {config};
    ASSERT_TRUE(server.ready());

    const struct {
      const char *name;
      std::uint16_t port;
      bool tls;
      const char *source;
    } servers[] {
      {"plain base port", config.http_port(), false, "127.0.0.48"},
      {"HTTPS port, paired client", config.https_port(), true, "127.0.0.49"},
    };
    for (const auto &s : servers) {
      SCOPED_TRACE(s.name);
      std::vector<std::unique_ptr<gamestream_connection_t>> held;
      for (std::size_t i = 0; i < opened; ++i) {
        held.push_back(std::make_unique<gamestream_connection_t>(s.port, s.tls, s.tls ? &alice : nullptr, "127.0.0.1", s.source));
        ASSERT_TRUE(held.back()->connected()) << "connection " << i << ": " << held.back()->error();
      }
      const auto deadline = std::chrono::steady_clock::now() + 1s;
      std::size_t oldest_closed = 0;
      for (std::size_t i = 0; i < opened - per_address; ++i) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        oldest_closed += held[i]->closed_by_peer(std::max(left, 1ms)) ? 1 : 0;
      }
      std::size_t newest_open = 0;
      for (std::size_t i = opened - per_address; i < opened; ++i) {
        newest_open += held[i]->closed_by_peer(5ms) ? 0 : 1;
      }
      EXPECT_EQ(oldest_closed, opened - per_address);
      EXPECT_EQ(newest_open, per_address);
    }
  }

  // The state of the server's end of a loopback TCP connection (its
  // port, the client's port) from /proc/net/tcp: 1 while it is
  // established, 0 once it is gone from the table.
  int server_end_state(std::uint16_t server_port, std::uint16_t client_port) {
    std::ifstream table {"/proc/net/tcp"};
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
      unsigned local_port = 0;
      unsigned remote_port = 0;
      unsigned state = 0;
      if (std::sscanf(line.c_str(), " %*u: %*8x:%4x %*8x:%4x %2x", &local_port, &remote_port, &state) == 3 && local_port == server_port &&
          remote_port == client_port) {
        return static_cast<int>(state);
      }
    }
    return 0;
  }

  // A paired client asks for the bandwidth probe (32 MiB) and takes none
  // of it: once the kernel's buffers are full nothing moves, and the host
  // ends the connection after its few seconds' send timeout, long before
  // the probe's content timeout.
  TEST_F(gamestream_address_cap, a_reply_the_client_stops_taking_ends_its_connection_within_seconds) {
    nvhttp_test::server_config_t config {"nvhttp-send-timeout"};
    static const auto alice = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    nvhttp_test::install_clients({nvhttp_test::make_record(nvhttp_test::uuid_for(1), "alice", alice.cert_pem())});
    nvhttp_test::running_gamestream_t server {config};
    ASSERT_TRUE(server.ready());
    gamestream_connection_t client {config.https_port(), true, &alice};
    ASSERT_TRUE(client.connected()) << client.error();
    ASSERT_TRUE(client.send_bytes("GET /sablewave-bandwidth-probe HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + 15s;
    int state = server_end_state(config.https_port(), client.local_port());
    EXPECT_EQ(state, 1) << "the server's end of the connection is not in /proc/net/tcp";
    while (state == 1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      state = server_end_state(config.https_port(), client.local_port());
    }
    EXPECT_NE(state, 1) << "the connection still stands after 15 s of a reply nobody takes";
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4s) << "ended before the send timeout";
  }

}  // namespace
