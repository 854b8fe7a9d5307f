// Fixtures of the ENet tests: a host on a clock the test steps by hand, with
// a raw loopback client doing the handshake byte by byte.
#pragma once

#include "stream/enet/enet.h"
#include "support/enet_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace enet_test {

  namespace wire = test_support::enet_wire;

  struct event_t {
    enet::ENetEventType type = enet::ENET_EVENT_TYPE_NONE;
    enet::ENetPeer *peer = nullptr;
    std::uint8_t channel = 0;
    std::uint32_t data = 0;
    wire::bytes_t payload;
  };

  // A host whose service clock is `now`, moved by the test. Service calls
  // use a time-out of 0, so one call is one round of the loop.
  struct stepped_host_t {
    std::uint32_t now = 1'000'000;
    enet::ENetHost *host = nullptr;

    explicit stepped_host_t(const char *bind_ip = "127.0.0.1") {
      enet::ENetAddress address;
      EXPECT_TRUE(enet::enet_address_from_string(address, bind_ip, 0));
      host = enet::enet_host_create(address);
      EXPECT_NE(host, nullptr);
      host->clock = [this] {
        return now;
      };
    }

    ~stepped_host_t() {
      enet::enet_host_destroy(host);
    }

    std::uint16_t port() const {
      const auto &storage = host->address.address;
      return storage.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in &>(storage).sin_port) : ntohs(reinterpret_cast<const sockaddr_in6 &>(storage).sin6_port);
    }

    // Services until no event is left; the events in order.
    std::vector<event_t> pump() {
      std::vector<event_t> out;
      for (int i = 0; i < 1000; ++i) {
        enet::ENetEvent event;
        int result = enet::enet_host_service(host, &event, 0);
        if (result <= 0) {
          break;
        }
        event_t copy {event.type, event.peer, event.channelID, event.data, {}};
        if (event.packet != nullptr) {
          copy.payload.assign(event.packet->data, event.packet->data + event.packet->dataLength);
          enet::enet_packet_destroy(event.packet);
        }
        out.push_back(std::move(copy));
      }
      return out;
    }
  };

  // The client's side of one connection made with raw datagrams.
  struct raw_peer_t {
    std::uint16_t peer_id = 0;  // the host's slot for us
    std::uint8_t session = 0;  // the session bits we send
    wire::command_t verify;
    enet::ENetPeer *host_peer = nullptr;
    std::uint16_t next_seq = 1;  // our next reliable number on channel 0
    std::uint16_t next_control_seq = 2;  // our next number on channel 0xFF
  };

  inline std::vector<wire::datagram_t> only_datagrams(const std::vector<std::pair<wire::datagram_t, std::string>> &received) {
    std::vector<wire::datagram_t> out;
    for (const auto &[datagram, from] : received) {
      out.push_back(datagram);
    }
    return out;
  }

  inline const wire::command_t *find_command(const std::vector<wire::datagram_t> &datagrams, std::uint8_t number) {
    for (const auto &d : datagrams) {
      for (const auto &c : d.commands) {
        if (c.number() == number) {
          return &c;
        }
      }
    }
    return nullptr;
  }

  // Connects `socket` to the stepped host; fails the test when the
  // handshake does not complete.
  inline raw_peer_t handshake(stepped_host_t &h, wire::raw_socket_t &socket, wire::connect_t connect = {}, const char *host_ip = "127.0.0.1") {
    raw_peer_t peer;
    auto bytes = wire::header(0xFFF, 0, static_cast<std::uint16_t>(h.now));
    wire::connect(bytes, connect);
    socket.send_to(host_ip, h.port(), bytes);
    EXPECT_TRUE(h.pump().empty());
    auto received = only_datagrams(socket.receive(std::chrono::milliseconds {200}));
    const auto *verify = find_command(received, 3);
    if (verify == nullptr) {
      ADD_FAILURE() << "no VERIFY_CONNECT";
      return peer;
    }
    peer.verify = *verify;
    peer.peer_id = wire::get16(verify->fields, 0);
    peer.session = verify->fields[3];
    auto ack = wire::header(peer.peer_id, peer.session, std::nullopt);
    wire::ack(ack, 0xFF, verify->seq, *received.front().sent_time);
    socket.send_to(host_ip, h.port(), ack);
    auto events = h.pump();
    if (events.size() != 1 || events[0].type != enet::ENET_EVENT_TYPE_CONNECT) {
      ADD_FAILURE() << "no connect event";
      return peer;
    }
    peer.host_peer = events[0].peer;
    // The bandwidth announcement after a connect is a reliable command of
    // its own; the tests that count retransmissions do not want it.
    h.host->recalculateBandwidthLimits = false;
    return peer;
  }

}  // namespace enet_test
