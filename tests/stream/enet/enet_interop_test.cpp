// The ENet host against the system's libenet as the client: handshake,
// reliable packets up to 1 MiB both ways, unreliable and unsequenced
// traffic, disconnects from either side, and loss through a relay.
#include "stream/enet/enet.h"

#include "support/enet_client.h"
#include "support/udp_relay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <netinet/in.h>

namespace {

  using test_support::enet_client_event_t;
  using test_support::enet_client_t;
  using test_support::enet_delivery_e;
  using namespace std::chrono_literals;

  struct host_event_t {
    enet::ENetEventType type;
    std::uint8_t channel;
    std::uint32_t data;
    std::vector<std::uint8_t> payload;
  };

  // Our host, serviced on a thread of its own (the only thread that touches
  // it); the test hands it work through run().
  class serviced_host_t {
  public:
    explicit serviced_host_t(const char *bind_ip = "127.0.0.1", bool echo = true):
        echo_ {echo} {
      enet::ENetAddress address;
      EXPECT_TRUE(enet::enet_address_from_string(address, bind_ip, 0));
      host_ = enet::enet_host_create(address);
      if (host_ == nullptr) {
        throw std::runtime_error("host");
      }
      const auto &storage = host_->address.address;
      port_ = storage.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in &>(storage).sin_port) : ntohs(reinterpret_cast<const sockaddr_in6 &>(storage).sin6_port);
      thread_ = std::thread {[this] {
        loop();
      }};
    }

    ~serviced_host_t() {
      stop();
    }

    void stop() {
      if (thread_.joinable()) {
        stop_ = true;
        thread_.join();
        enet::enet_host_destroy(host_);
      }
    }

    std::uint16_t port() const { return port_; }

    // Runs `work` on the service thread and waits for it.
    void run(std::function<void(enet::ENetHost *)> work) {
      std::unique_lock lock {mutex_};
      bool done = false;
      tasks_.push_back([&, work] {
        work(host_);
        std::lock_guard inner {mutex_};
        done = true;
        cv_.notify_all();
      });
      cv_.wait(lock, [&] {
        return done;
      });
    }

    std::optional<host_event_t> wait_for(enet::ENetEventType type, std::chrono::milliseconds timeout) {
      std::unique_lock lock {mutex_};
      std::optional<host_event_t> found;
      cv_.wait_for(lock, timeout, [&] {
        for (auto it = events_.begin(); it != events_.end(); ++it) {
          if (it->type == type) {
            found = std::move(*it);
            events_.erase(it);
            return true;
          }
        }
        return false;
      });
      return found;
    }

    enet::ENetPeer *first_connected() {
      enet::ENetPeer *found = nullptr;
      run([&](enet::ENetHost *host) {
        for (auto &peer : host->peers) {
          if (peer.state == enet::ENET_PEER_STATE_CONNECTED) {
            found = &peer;
            break;
          }
        }
      });
      return found;
    }

  private:
    void loop() {
      while (!stop_) {
        std::deque<std::function<void()>> tasks;
        {
          std::lock_guard lock {mutex_};
          tasks.swap(tasks_);
        }
        for (auto &task : tasks) {
          task();
        }
        enet::ENetEvent event;
        while (enet::enet_host_service(host_, &event, 5) > 0) {
          host_event_t copy {event.type, event.channelID, event.data, {}};
          if (event.type == enet::ENET_EVENT_TYPE_RECEIVE) {
            copy.payload.assign(event.packet->data, event.packet->data + event.packet->dataLength);
            if (echo_) {
              // Same channel, same delivery kind, back to the client.
              if (enet::enet_peer_send(event.peer, event.channelID, event.packet) != 0) {
                enet::enet_packet_destroy(event.packet);
              }
            } else {
              enet::enet_packet_destroy(event.packet);
            }
          }
          std::lock_guard lock {mutex_};
          events_.push_back(std::move(copy));
          cv_.notify_all();
        }
      }
    }

    enet::ENetHost *host_ = nullptr;
    std::uint16_t port_ = 0;
    bool echo_;
    std::atomic<bool> stop_ {false};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;  // guarded by mutex_
    std::deque<host_event_t> events_;  // guarded by mutex_
    std::thread thread_;
  };

  std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
    std::vector<std::uint8_t> out(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto &b : out) {
      x = x * 1103515245u + 12345u;
      b = static_cast<std::uint8_t>(x >> 16);
    }
    return out;
  }

  // Keeps the client serviced (its flow window and retransmissions need it)
  // until the host received a packet and the client its echo.
  std::pair<std::optional<host_event_t>, std::optional<enet_client_event_t>> exchange(serviced_host_t &host, enet_client_t &client, std::chrono::milliseconds timeout) {
    std::optional<host_event_t> received;
    std::optional<enet_client_event_t> echoed;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while ((!received || !echoed) && std::chrono::steady_clock::now() < deadline) {
      auto event = client.service(5ms);
      if (event.type == enet_client_event_t::receive && !echoed) {
        echoed = std::move(event);
      }
      if (!received) {
        received = host.wait_for(enet::ENET_EVENT_TYPE_RECEIVE, 0ms);
      }
    }
    return {std::move(received), std::move(echoed)};
  }

  TEST(EnetInterop, ReliablePacketsUpToOneMebibyteBothWays) {
    serviced_host_t host;
    enet_client_t client;
    ASSERT_TRUE(client.connect("127.0.0.1", host.port(), 4, 0xBEEF, 2s));
    auto connect = host.wait_for(enet::ENET_EVENT_TYPE_CONNECT, 1s);
    ASSERT_TRUE(connect.has_value());
    EXPECT_EQ(connect->data, 0xBEEFu);

    const std::size_t sizes[] {1, 871, 872, 873, 2000, 65536, 300000, 1024 * 1024};
    std::uint8_t seed = 1;
    for (std::size_t size : sizes) {
      SCOPED_TRACE(size);
      auto bytes = pattern(size, seed++);
      ASSERT_TRUE(client.send(1, bytes, enet_delivery_e::reliable));
      auto [received, echoed] = exchange(host, client, 20s);
      ASSERT_TRUE(received.has_value());
      EXPECT_EQ(received->channel, 1);
      EXPECT_EQ(received->payload, bytes);
      ASSERT_TRUE(echoed.has_value());
      EXPECT_EQ(echoed->channel, 1);
      EXPECT_EQ(echoed->payload, bytes);
    }
    EXPECT_GT(client.round_trip_time(), 0u);
  }

  TEST(EnetInterop, ManyReliablePacketsKeepTheirOrder) {
    serviced_host_t host;
    enet_client_t client;
    ASSERT_TRUE(client.connect("127.0.0.1", host.port(), 2, 0, 2s));
    for (std::uint8_t i = 0; i < 200; ++i) {
      ASSERT_TRUE(client.send(0, {i, static_cast<std::uint8_t>(i ^ 0x5A)}, enet_delivery_e::reliable));
    }
    client.flush();
    for (std::uint8_t i = 0; i < 200; ++i) {
      auto echoed = client.wait_for(enet_client_event_t::receive, 5s);
      ASSERT_TRUE(echoed.has_value());
      ASSERT_EQ(echoed->payload, (std::vector<std::uint8_t> {i, static_cast<std::uint8_t>(i ^ 0x5A)}));
    }
  }

  TEST(EnetInterop, UnreliableAndUnsequencedTrafficArrives) {
    serviced_host_t host;
    enet_client_t client;
    ASSERT_TRUE(client.connect("127.0.0.1", host.port(), 2, 0, 2s));
    struct case_t {
      enet_delivery_e delivery;
      std::size_t size;
    };
    const case_t cases[] {
      {enet_delivery_e::unreliable, 10},
      {enet_delivery_e::unsequenced, 10},
      {enet_delivery_e::unreliable, 3000},  // goes as reliable fragments
      {enet_delivery_e::unreliable_fragment, 3000},
    };
    std::uint8_t seed = 10;
    for (const auto &c : cases) {
      SCOPED_TRACE(c.size);
      auto bytes = pattern(c.size, seed++);
      ASSERT_TRUE(client.send(0, bytes, c.delivery));
      auto [received, echoed] = exchange(host, client, 5s);
      ASSERT_TRUE(received.has_value());
      EXPECT_EQ(received->payload, bytes);
      ASSERT_TRUE(echoed.has_value());
      EXPECT_EQ(echoed->payload, bytes);
    }
  }

  TEST(EnetInterop, ClientDisconnectReachesTheHostWithItsData) {
    serviced_host_t host;
    enet_client_t client;
    ASSERT_TRUE(client.connect("127.0.0.1", host.port(), 2, 0, 2s));
    ASSERT_TRUE(host.wait_for(enet::ENET_EVENT_TYPE_CONNECT, 1s));
    EXPECT_TRUE(client.disconnect(0x4242, 2s));
    auto event = host.wait_for(enet::ENET_EVENT_TYPE_DISCONNECT, 2s);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->data, 0x4242u);
    host.run([](enet::ENetHost *h) {
      EXPECT_EQ(h->connectedPeers, 0u);
    });
  }

  TEST(EnetInterop, HostDisconnectReachesTheClientWithItsData) {
    serviced_host_t host;
    enet_client_t client;
    ASSERT_TRUE(client.connect("127.0.0.1", host.port(), 2, 0, 2s));
    // The client connects before the host has its acknowledgement.
    ASSERT_TRUE(host.wait_for(enet::ENET_EVENT_TYPE_CONNECT, 2s).has_value());
    auto *peer = host.first_connected();
    ASSERT_NE(peer, nullptr);
    host.run([peer](enet::ENetHost *) {
      enet::enet_peer_disconnect(peer, 0x99);
    });
    auto event = client.wait_for(enet_client_event_t::disconnect, 2s);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->data, 0x99u);
    EXPECT_TRUE(host.wait_for(enet::ENET_EVENT_TYPE_DISCONNECT, 2s).has_value());
  }

  // A disconnect that waits for the queued packets: a client that services
  // only after the host's datagrams arrived still gets every packet before
  // the disconnect, also when more was queued than the reliable window lets
  // out at once. (A disconnect at once drops them at both ends.)
  TEST(EnetInterop, DisconnectLaterDeliversQueuedPacketsToALateClient) {
    struct case_t {
      const char *name;
      std::size_t packets;
      std::size_t size;
    };
    const case_t cases[] {
      {"one packet", 1, 8},
      {"more than the reliable window holds", 96, 1024},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      serviced_host_t host {"127.0.0.1", false};
      enet_client_t client;
      ASSERT_TRUE(client.connect("127.0.0.1", host.port(), 2, 0, 2s));
      ASSERT_TRUE(host.wait_for(enet::ENET_EVENT_TYPE_CONNECT, 2s).has_value());
      auto *peer = host.first_connected();
      ASSERT_NE(peer, nullptr);
      host.run([&](enet::ENetHost *h) {
        for (std::size_t i = 0; i < c.packets; ++i) {
          auto bytes = pattern(c.size, static_cast<std::uint8_t>(i));
          auto *packet = enet::enet_packet_create(bytes.data(), bytes.size(), enet::ENET_PACKET_FLAG_RELIABLE);
          ASSERT_EQ(enet::enet_peer_send(peer, 0, packet), 0);
        }
        enet::enet_peer_disconnect_later(peer, 0x77);
        enet::enet_host_flush(h);
      });
      // One more task runs after a service of the host: what it sends is on
      // its way before the client looks.
      host.run([](enet::ENetHost *) {});

      std::size_t received = 0;
      std::optional<enet_client_event_t> disconnect;
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (!disconnect && std::chrono::steady_clock::now() < deadline) {
        auto event = client.service(5ms);
        if (event.type == enet_client_event_t::receive) {
          EXPECT_EQ(event.payload, pattern(c.size, static_cast<std::uint8_t>(received)));
          ++received;
        } else if (event.type == enet_client_event_t::disconnect) {
          disconnect = std::move(event);
        }
      }
      ASSERT_TRUE(disconnect.has_value()) << "the client never heard the disconnect";
      EXPECT_EQ(disconnect->data, 0x77u);
      EXPECT_EQ(received, c.packets);
      EXPECT_TRUE(host.wait_for(enet::ENET_EVENT_TYPE_DISCONNECT, 2s).has_value());
    }
  }

  TEST(EnetInterop, DestroyedHostTellsTheClient) {
    auto host = std::make_unique<serviced_host_t>();
    enet_client_t client;
    ASSERT_TRUE(client.connect("127.0.0.1", host->port(), 2, 0, 2s));
    host->stop();
    EXPECT_TRUE(client.wait_for(enet_client_event_t::disconnect, 2s).has_value());
  }

  // libenet drops replies that come from another address than the one it
  // sent to, so this only connects when the host answers from 127.0.0.2.
  TEST(EnetInterop, WildcardHostAnswersFromTheAddressTheClientReached) {
    for (const char *bind : {"0.0.0.0", "::"}) {
      SCOPED_TRACE(bind);
      serviced_host_t host {bind};
      enet_client_t client;
      ASSERT_TRUE(client.connect("127.0.0.2", host.port(), 2, 0, 2s));
      ASSERT_TRUE(client.send(0, {1, 2, 3}, enet_delivery_e::reliable));
      auto echoed = client.wait_for(enet_client_event_t::receive, 2s);
      ASSERT_TRUE(echoed.has_value());
    }
  }

  TEST(EnetInteropLoss, LostHandshakeAndDataAreRetransmitted) {
    serviced_host_t host;
    test_support::udp_relay_t relay {host.port()};
    // The host's first three VERIFY_CONNECT datagrams never arrive.
    int verifies = 0;
    relay.drop_to_client([&](const std::vector<std::uint8_t> &bytes, int) {
      std::size_t at = (bytes[0] & 0x80) ? 4 : 2;
      if (bytes.size() > at && (bytes[at] & 0x0F) == 3) {
        return ++verifies <= 3;
      }
      return false;
    });
    enet_client_t client;
    ASSERT_TRUE(client.connect("127.0.0.1", relay.port(), 2, 0, 10s));

    // Then the client's first data datagram is lost once.
    std::atomic<bool> dropped {false};
    relay.drop_to_server([&](const std::vector<std::uint8_t> &bytes, int) {
      std::size_t at = (bytes[0] & 0x80) ? 4 : 2;
      while (at + 4 <= bytes.size()) {
        if ((bytes[at] & 0x0F) == 6 && !dropped) {
          dropped = true;
          return true;
        }
        std::size_t size = (bytes[at] & 0x0F) == 1 ? 8 : (bytes[at] & 0x0F) == 5 ? 4 : 0;
        if (size == 0) {
          break;
        }
        at += size;
      }
      return false;
    });
    ASSERT_TRUE(client.send(0, {7, 7, 7}, enet_delivery_e::reliable));
    auto [received, echoed] = exchange(host, client, 5s);
    ASSERT_TRUE(received.has_value());
    EXPECT_TRUE(echoed.has_value());
    EXPECT_EQ(received->payload, (std::vector<std::uint8_t> {7, 7, 7}));
    EXPECT_TRUE(dropped);

    // Four VERIFY_CONNECT transmissions reached the relay, spaced by the
    // growing round-trip time-outs of the default estimates (504 ms first).
    std::vector<std::chrono::steady_clock::time_point> verify_times;
    for (const auto &seen : relay.seen()) {
      std::size_t at = (seen.bytes[0] & 0x80) ? 4 : 2;
      if (!seen.to_server && seen.bytes.size() > at && (seen.bytes[at] & 0x0F) == 3) {
        verify_times.push_back(seen.when);
      }
    }
    ASSERT_EQ(verify_times.size(), 4u);
    auto gap = [&](int i) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(verify_times[i + 1] - verify_times[i]).count();
    };
    EXPECT_GE(gap(0), 450);
    EXPECT_GE(gap(1), 450);
    EXPECT_GE(gap(2), 950);
  }

}  // namespace
