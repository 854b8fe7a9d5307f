// A bounded attacker for hostile-load tests: it holds idle TCP connections to
// a loopback port from chosen loopback source addresses (127.0.0.x), each
// optionally opened with a greeting (a TLS ClientHello) and then left
// stalled, and reopens every connection the server closes (after holding
// its own end open a while, if asked), until it is stopped, its time is up
// or it has opened its quota.
//
//   test_support::tcp_flood_t::options_t attack;
//   attack.port = port;
//   attack.sources = {"127.0.0.2"};
//   attack.per_source = 100;
//   test_support::tcp_flood_t flood {attack};
//   ASSERT_TRUE(flood.wait_opened(100, 5s));
//   ... the client's requests beside it ...
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

  class tcp_flood_t {
  public:
    struct options_t {
      std::uint16_t port = 0;
      std::vector<std::string> sources;  // numeric IPv4 loopback addresses
      int per_source = 1;
      std::string greeting;  // sent once on each new connection
      std::chrono::milliseconds limit {std::chrono::seconds {20}};
      std::size_t max_opens = 50000;
      // A closed connection is opened again after this pause.
      std::chrono::milliseconds reopen_pause {std::chrono::milliseconds {50}};
      // When set, a connection the server closes is kept open at this end
      // this long before it is closed (and opened again): a peer that
      // never closes after its answer.
      std::chrono::milliseconds hold_after_close {0};
    };

    explicit tcp_flood_t(options_t options);
    ~tcp_flood_t();  // stops and closes everything
    tcp_flood_t(const tcp_flood_t &) = delete;
    tcp_flood_t &operator=(const tcp_flood_t &) = delete;

    void stop();

    // Waits until at least `count` connections have been opened (bounded).
    bool wait_opened(std::size_t count, std::chrono::milliseconds limit);

    std::size_t opened() const { return opened_; }  // connections made, reopened ones included
    std::size_t closed_by_server() const { return closed_; }
    std::size_t held() const { return held_; }  // open right now

  private:
    void run();

    options_t options_;
    std::atomic<bool> stop_ {false};
    std::atomic<std::size_t> opened_ {0};
    std::atomic<std::size_t> closed_ {0};
    std::atomic<std::size_t> held_ {0};
    std::thread thread_;
  };

  // The bytes of a TLS ClientHello as an OpenSSL client sends it first.
  std::string tls_client_hello();

  // Raises this process's descriptor limit to at least `count` (within the
  // hard limit); false when the hard limit is lower.
  bool raise_descriptor_limit(std::size_t count);

}  // namespace test_support
