// An ENet client for the tests, on the system's libenet (an independent
// implementation of the protocol), so the host's control transport is checked
// against a peer it shares no code with. IPv4 only, as libenet is.
//
//   test_support::enet_client_t client;
//   ASSERT_TRUE(client.connect("127.0.0.1", port, 2, 0x1234, std::chrono::seconds {2}));
//   client.send(0, bytes, test_support::enet_delivery_e::reliable);
//   auto event = client.service(std::chrono::milliseconds {100});
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

  enum class enet_delivery_e {
    reliable,
    unreliable,
    unsequenced,
    unreliable_fragment,
  };

  struct enet_client_event_t {
    enum type_e { none, connect, disconnect, receive } type = none;
    std::uint8_t channel = 0;
    std::uint32_t data = 0;
    std::vector<std::uint8_t> payload;
  };

  class enet_client_t {
  public:
    // `local_port` 0 lets the system choose.
    explicit enet_client_t(std::uint16_t local_port = 0);
    ~enet_client_t();
    enet_client_t(const enet_client_t &) = delete;
    enet_client_t &operator=(const enet_client_t &) = delete;

    // Connects and waits for the connect event; false on time-out.
    bool connect(const std::string &ipv4, std::uint16_t port, std::size_t channels, std::uint32_t data, std::chrono::milliseconds timeout);

    // false when libenet refuses the packet.
    bool send(std::uint8_t channel, const std::vector<std::uint8_t> &bytes, enet_delivery_e delivery);
    void flush();

    // One event, or an event of type none after `timeout`.
    enet_client_event_t service(std::chrono::milliseconds timeout);

    // Services until an event of `type` arrives (other events are kept and
    // returned by later calls of `service`); nothing on time-out.
    std::optional<enet_client_event_t> wait_for(enet_client_event_t::type_e type, std::chrono::milliseconds timeout);

    // Orderly disconnect; true once the host acknowledged it in time.
    bool disconnect(std::uint32_t data, std::chrono::milliseconds timeout);

    bool connected() const;
    std::uint32_t round_trip_time() const;
    std::uint16_t local_port() const;

  private:
    struct impl_t;
    std::unique_ptr<impl_t> impl_;
  };

}  // namespace test_support
