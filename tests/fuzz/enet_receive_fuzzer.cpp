// Fuzzes the ENet receive path: each input is a connected client's datagrams
// (after a real handshake), from its own or another address, with the clock
// moving between them. Whatever they hold, the host must neither crash nor
// hold more waiting data than its allowance.
//
// Input: a sequence of records
//   byte 0: flags (bit 0 other sender address, bits 1-7 clock step in ms × 8)
//   bytes 1-2: datagram length n (big-endian, cut at what is left)
//   n bytes: the datagram
#include "stream/enet/detail/protocol.h"
#include "stream/enet/enet.h"

#include "fuzz_support.h"

#include <cstring>

namespace {

  enet::ENetHost *make_host(std::uint32_t *now) {
    enet::ENetAddress bind;
    enet::enet_address_from_string(bind, "127.0.0.1", 0);
    enet::ENetHost *host = enet::enet_host_create(bind);
    fuzz::check(host != nullptr, "host");
    host->clock = [now] {
      return *now;
    };
    return host;
  }

  void receive(enet::ENetHost *host, const std::uint8_t *data, std::size_t size, const enet::ENetAddress &from) {
    std::memcpy(host->packetData.data(), data, size);
    host->receivedData = host->packetData.data();
    host->receivedDataLength = size;
    host->receivedAddress = from;
    host->receivedLocalAddress = host->address;
    enet::ENetEvent event;
    enet::detail::enet_protocol_handle_incoming_commands(host, &event);
    if (event.type == enet::ENET_EVENT_TYPE_RECEIVE) {
      enet::enet_packet_destroy(event.packet);
    }
  }

  void drain(enet::ENetHost *host) {
    host->serviceTime = host->clock();
    enet::ENetEvent event;
    (void) enet::detail::enet_protocol_send_outgoing_commands(host, &event, true);
    for (int i = 0; i < 64; ++i) {
      event = {};
      if (enet::detail::enet_protocol_dispatch_incoming_commands(host, &event) != 1) {
        break;
      }
      if (event.type == enet::ENET_EVENT_TYPE_RECEIVE) {
        enet::enet_packet_destroy(event.packet);
      }
    }
  }

}  // namespace

QM_FUZZ_INIT

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static std::uint32_t now = 1'000'000;
  static enet::ENetHost *host = make_host(&now);
  // Datagrams go to the discard port; nobody answers.
  static enet::ENetAddress client = [] {
    enet::ENetAddress a;
    enet::enet_address_from_string(a, "127.0.0.1", 9);
    return a;
  }();
  static enet::ENetAddress other = [] {
    enet::ENetAddress a;
    enet::enet_address_from_string(a, "127.0.0.2", 9);
    return a;
  }();
  host->maximumWaitingData = 256 * 1024;  // small, so the fuzzer reaches it

  for (auto &peer : host->peers) {
    enet::enet_peer_reset(&peer);
  }
  now += 100000;

  // The handshake: CONNECT, then the acknowledgement of VERIFY_CONNECT.
  const std::uint8_t connect[] {0x8F, 0xFF, 0, 0, 0x82, 0xFF, 0, 1, 0, 0, 0xFF, 0xFF, 0, 0, 5, 0x78, 0, 1, 0, 0, 0, 0, 0, 9,
                                0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x13, 0x88, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0};
  receive(host, connect, sizeof(connect), client);
  drain(host);
  enet::ENetPeer *peer = &host->peers[0];
  fuzz::check(peer->state == enet::ENET_PEER_STATE_ACKNOWLEDGING_CONNECT, "handshake");
  const std::uint16_t sent = static_cast<std::uint16_t>(now);
  const std::uint8_t session = peer->incomingSessionID;
  const std::uint8_t ack[] {static_cast<std::uint8_t>(session << 4), 0, 0x01, 0xFF, 0, 1, 0, 1, static_cast<std::uint8_t>(sent >> 8), static_cast<std::uint8_t>(sent)};
  receive(host, ack, sizeof(ack), client);
  drain(host);
  fuzz::check(peer->state == enet::ENET_PEER_STATE_CONNECTED, "connected");

  std::size_t at = 0;
  while (at + 3 <= size) {
    const std::uint8_t flags = data[at];
    std::size_t length = static_cast<std::size_t>((data[at + 1] << 8) | data[at + 2]);
    at += 3;
    length = std::min({length, size - at, host->packetData.size()});
    now += (flags >> 1) * 8u;
    receive(host, data + at, length, (flags & 1) ? other : client);
    at += length;
    drain(host);
    for (const auto &slot : host->peers) {
      fuzz::check(slot.totalWaitingData <= host->maximumWaitingData, "waiting data within its allowance");
    }
  }
  return 0;
}
