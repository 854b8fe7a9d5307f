// A UDP relay on loopback between one client and a server that drops the
// datagrams a test chooses, so retransmission and loss handling are seen on
// real sockets. It runs on its own thread; every datagram it sees is logged.
//
//   test_support::udp_relay_t relay {server_port};
//   relay.drop_to_client([](auto &bytes, int index) { return index < 3; });
//   client.connect("127.0.0.1", relay.port(), ...);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace test_support {

  class udp_relay_t {
  public:
    // Decides whether to drop a datagram: its bytes and its index (from 0)
    // among the datagrams of its direction.
    using filter_t = std::function<bool(const std::vector<std::uint8_t> &bytes, int index)>;

    struct seen_t {
      bool to_server;
      bool dropped;
      std::chrono::steady_clock::time_point when;
      std::vector<std::uint8_t> bytes;
    };

    // Relays between the first client that sends to port() and
    // 127.0.0.1:server_port.
    explicit udp_relay_t(std::uint16_t server_port);
    ~udp_relay_t();
    udp_relay_t(const udp_relay_t &) = delete;
    udp_relay_t &operator=(const udp_relay_t &) = delete;

    std::uint16_t port() const { return port_; }
    void drop_to_server(filter_t filter);
    void drop_to_client(filter_t filter);
    std::vector<seen_t> seen();

  private:
    void run();

    int client_side_ = -1;  // bound to port_, talks to the client
    int server_side_ = -1;  // connected to the server
    std::uint16_t port_ = 0;
    std::uint16_t server_port_ = 0;
    std::atomic<bool> stop_ {false};
    std::mutex mutex_;
    filter_t to_server_;  // guarded by mutex_
    filter_t to_client_;  // guarded by mutex_
    std::vector<seen_t> seen_;  // guarded by mutex_
    std::thread thread_;
  };

}  // namespace test_support
