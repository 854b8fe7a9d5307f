// The real host's GameStream base port against peers that hold connections
// from many loopback addresses (idle, mid-request, or answered and never
// closing their end): what the host holds stays bounded, and a paired
// client (and a newcomer on the flooded port itself) is answered at once.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <iostream>

#include "stream_host.h"
#include "support/gamestream_client.h"
#include "support/skip.h"
#include "support/tcp_flood.h"

namespace {

  using namespace std::chrono_literals;

  // The test program's own descriptor limit, given back at the end (the
  // host it starts inherits it).
  class descriptor_limit_restore_t {
  public:
    descriptor_limit_restore_t() { saved_ = ::getrlimit(RLIMIT_NOFILE, &before_) == 0; }
    ~descriptor_limit_restore_t() {
      if (saved_) {
        ::setrlimit(RLIMIT_NOFILE, &before_);
      }
    }
    descriptor_limit_restore_t(const descriptor_limit_restore_t &) = delete;
    descriptor_limit_restore_t &operator=(const descriptor_limit_restore_t &) = delete;

  private:
    rlimit before_ {};
    bool saved_ = false;
  };

  std::size_t resident_kib(pid_t pid) {
    const auto value = test_support::proc_status_field("/proc/" + std::to_string(pid) + "/status", "VmRSS");
    return value ? std::stoul(*value) : 0;
  }

  const test_support::tls_identity_t &client_identity() {
    static const auto identity = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    return identity;
  }

  // A host with no display: the figures are the servers' alone.
  e2e::stream_host_options_t headless() {
    e2e::stream_host_options_t options;
    options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "GAMESCOPE_WAYLAND_DISPLAY"};
    return options;
  }

  std::vector<std::string> sources(int first, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
      out.push_back("127.0.0." + std::to_string(first + i));
    }
    return out;
  }

  // 3,000 connections to the base port from 40 addresses, half of them
  // idle and half with a /pair head that announces a small body and sends
  // part of it, reopened whenever the host closes one. A client pairs
  // meanwhile on that port. The host holds at most its cap of them (512 at
  // this descriptor limit): its descriptors and memory grow by that much
  // only, and the paired client's /serverinfo over HTTPS and a newcomer's
  // over plain HTTP answer within a second. Seen
  // failing without the caps: every connection held (3,000 descriptors and
  // 24 MB more).
  TEST(gamestream_flood_e2e, held_base_port_connections_stay_bounded_and_clients_are_answered) {
    constexpr std::size_t per_source = 75;
    constexpr int addresses = 40;
    descriptor_limit_restore_t restore;
    // 3,000 for the flood and room for the rest; the host's caps at this
    // limit are its largest (512 per server).
    if (!test_support::raise_descriptor_limit(4096)) {
      QM_SKIP_MACHINE() << "the hard descriptor limit is below the 4096 this flood needs";
    }
    const auto &identity = client_identity();
    e2e::stream_host_t host {"gamestream-flood", headless()};
    ASSERT_TRUE(host.wait_serving()) << host.out() << host.err();
    std::this_thread::sleep_for(500ms);
    const auto idle_descriptors = host.descriptors();
    const auto idle_kib = resident_kib(host.pid());

    test_support::tcp_flood_t::options_t idle;
    idle.port = host.base();
    idle.sources = sources(10, addresses / 2);
    idle.per_source = per_source;
    idle.reopen_pause = 2s;
    auto heads = idle;
    heads.sources = sources(10 + addresses / 2, addresses / 2);
    heads.greeting = "GET /pair?uniqueid=AB HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 800\r\n\r\n" + std::string(100, 'x');
    test_support::tcp_flood_t idle_flood {idle};
    test_support::tcp_flood_t head_flood {heads};
    ASSERT_TRUE(idle_flood.wait_opened(per_source * addresses / 2, 20s));
    ASSERT_TRUE(head_flood.wait_opened(per_source * addresses / 2, 20s));
    std::this_thread::sleep_for(500ms);
    // Pairing on the flooded port: its getservercert request, held until
    // the PIN is typed, is not pushed out by the flood's newcomers.
    ASSERT_NO_FATAL_FAILURE(e2e::pair_with_pin(host, identity, "FLOOD00000000001"));

    const struct {
      const char *name;
      std::uint16_t port;
      bool tls;
    } clients[] {
      {"paired client over HTTPS", host.https_port(), true},
      {"newcomer on the flooded port", host.base(), false},
    };
    for (int round = 0; round < 3; ++round) {
      for (const auto &client : clients) {
        const auto start = std::chrono::steady_clock::now();
        const auto reply = test_support::gamestream_get(client.port, client.tls, client.tls ? &identity : nullptr, "/serverinfo?uniqueid=FLOOD00000000001");
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(reply.status, 200) << client.name << ": " << reply.raw;
        EXPECT_LT(took, 1s) << client.name;
      }
    }
    const auto held_descriptors = host.descriptors();
    const auto held_kib = resident_kib(host.pid());
    EXPECT_GT(idle_flood.held() + head_flood.held(), 0u);
    idle_flood.stop();
    head_flood.stop();

    std::cout << "[ figures  ] descriptors " << idle_descriptors << " idle, " << held_descriptors << " held; resident " << idle_kib << " kB idle, "
              << held_kib << " kB held\n";
    // At most the plain server's 512 places, with room for what else opens;
    // they cost about 5 MB (all 3,000 held: 24 MB).
    EXPECT_LT(held_descriptors, idle_descriptors + 600);
    EXPECT_LT(held_kib, idle_kib + 12 * 1024);
    EXPECT_TRUE(host.alive());
    EXPECT_EQ(host.stop(), 0) << host.err();
  }

  // 512 connections to the base port from 16 addresses (32 each, the
  // address's cap), each asking /serverinfo and keeping its end open 2.1 s
  // after the host's close, then opened again at once: about 250 a second,
  // every place the plain port has at this descriptor limit, each answered
  // and waiting for its peer's close. A new address's /serverinfo and the
  // paired client's list (its /serverinfo on the plain port, /applist over
  // HTTPS) are answered meanwhile, each within a second. Seen failing
  // without the change: the answered connections held their places for the
  // 2 s drain and never gave way, and every newcomer was closed at once.
  TEST(gamestream_flood_e2e, answered_connections_waiting_for_their_close_keep_no_newcomer_out) {
    constexpr int addresses = 16;
    constexpr int per_source = 32;
    descriptor_limit_restore_t restore;
    if (!test_support::raise_descriptor_limit(4096)) {
      QM_SKIP_MACHINE() << "the hard descriptor limit is below the 4096 this flood needs";
    }
    const auto &identity = client_identity();
    e2e::stream_host_t host {"gamestream-drain", headless()};
    ASSERT_TRUE(host.wait_serving()) << host.out() << host.err();
    ASSERT_NO_FATAL_FAILURE(e2e::pair_with_pin(host, identity, "DRAIN00000000001"));
    std::this_thread::sleep_for(500ms);
    const auto idle_descriptors = host.descriptors();
    const auto idle_kib = resident_kib(host.pid());

    test_support::tcp_flood_t::options_t drain;
    drain.port = host.base();
    drain.sources = sources(10, addresses);
    drain.per_source = per_source;
    drain.greeting = "GET /serverinfo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    drain.hold_after_close = 2100ms;
    drain.limit = 60s;
    test_support::tcp_flood_t flood {drain};
    ASSERT_TRUE(flood.wait_opened(addresses * per_source, 20s));
    // A few rounds of answers and holds: every place is taken again as it
    // comes free.
    std::this_thread::sleep_for(3s);

    const struct {
      const char *name;
      std::uint16_t port;
      bool tls;
      const char *path;
      const char *source;
    } requests[] {
      {"a new address's /serverinfo", host.base(), false, "/serverinfo", "127.0.0.200"},
      {"the paired client's /serverinfo", host.base(), false, "/serverinfo?uniqueid=DRAIN00000000001", ""},
      {"the paired client's /applist", host.https_port(), true, "/applist?uniqueid=DRAIN00000000001", ""},
    };
    std::size_t peak_descriptors = 0;
    std::size_t peak_kib = 0;
    for (int round = 0; round < 4; ++round) {
      for (const auto &r : requests) {
        const auto start = std::chrono::steady_clock::now();
        const auto reply = test_support::gamestream_get(r.port, r.tls, r.tls ? &identity : nullptr, r.path, {}, r.source);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(reply.status, 200) << r.name << ", round " << round << ": " << reply.raw;
        EXPECT_LT(took, 1s) << r.name << ", round " << round;
      }
      peak_descriptors = std::max(peak_descriptors, host.descriptors());
      peak_kib = std::max(peak_kib, resident_kib(host.pid()));
      std::this_thread::sleep_for(500ms);
    }
    const auto answered = flood.closed_by_server();
    flood.stop();
    std::cout << "[ figures  ] " << answered << " flood connections answered and closed by the host; descriptors " << idle_descriptors
              << " idle, " << peak_descriptors << " at peak; resident " << idle_kib << " kB idle, " << peak_kib << " kB at peak\n";
    // The plain server's 512 places and what else opens.
    EXPECT_LT(peak_descriptors, idle_descriptors + 600);
    EXPECT_TRUE(host.alive());
    EXPECT_EQ(host.stop(), 0) << host.err();
  }

}  // namespace
