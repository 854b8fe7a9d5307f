// The ENet host against raw datagrams on loopback with a stepped clock:
// handshake, receive-side rules and limits, sender addresses,
// retransmission and time-outs, quality-of-service marking, destruction.
#include "stream/enet/enet.h"

#include "stream/enet/enet_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <thread>

#include <netinet/in.h>

namespace {

  using namespace enet_test;
  namespace wire = test_support::enet_wire;

  wire::bytes_t text(const char *s) {
    return wire::bytes_t(s, s + std::strlen(s));
  }

  // A datagram from the raw client with the sent time of `h.now`.
  wire::bytes_t from_client(const raw_peer_t &peer, const stepped_host_t &h) {
    return wire::header(peer.peer_id, peer.session, static_cast<std::uint16_t>(h.now));
  }

  std::vector<wire::command_t> acks_of(const std::vector<wire::datagram_t> &datagrams) {
    std::vector<wire::command_t> out;
    for (const auto &d : datagrams) {
      for (const auto &c : d.commands) {
        if (c.number() == 1) {
          out.push_back(c);
        }
      }
    }
    return out;
  }

  TEST(EnetHandshake, VerifyConnectAnswersTheConnectRequest) {
    struct case_t {
      std::uint32_t mtu;
      std::uint32_t window;
      std::uint32_t channels;
      bool answered;
      std::uint32_t expected_mtu;
      std::uint32_t expected_window;
    };
    const case_t cases[] {
      {1400, 65536, 2, true, 900, 65536},
      {500, 32768, 1, true, 576, 32768},
      {700, 1000, 255, true, 700, 4096},
      {9000, 65536, 2, true, 900, 65536},
      {1400, 65536, 0, false, 0, 0},
      {1400, 65536, 256, false, 0, 0},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(testing::Message() << "mtu " << c.mtu << " channels " << c.channels);
      stepped_host_t h;
      wire::raw_socket_t socket;
      wire::connect_t connect;
      connect.mtu = c.mtu;
      connect.window = c.window;
      connect.channels = c.channels;
      connect.connect_id = 0xA1B2C3D4;
      auto bytes = wire::header(0xFFF, 0, 1);
      wire::connect(bytes, connect);
      socket.send_to("127.0.0.1", h.port(), bytes);
      h.pump();
      auto received = only_datagrams(socket.receive(std::chrono::milliseconds {c.answered ? 200 : 30}));
      const auto *verify = find_command(received, 3);
      if (!c.answered) {
        EXPECT_EQ(verify, nullptr);
        continue;
      }
      ASSERT_NE(verify, nullptr);
      EXPECT_EQ(verify->command, 0x83);
      EXPECT_EQ(verify->channel, 0xFF);
      EXPECT_EQ(wire::get16(verify->fields, 0), 0);  // first free slot
      EXPECT_EQ(wire::get32(verify->fields, 4), c.expected_mtu);
      EXPECT_EQ(wire::get32(verify->fields, 8), c.expected_window);
      EXPECT_EQ(wire::get32(verify->fields, 12), c.channels);
      EXPECT_EQ(wire::get32(verify->fields, 36), 0xA1B2C3D4u);
      ASSERT_TRUE(received.front().sent_time.has_value());
      EXPECT_EQ(received.front().peer_id, 0);  // the client's own id, from its CONNECT
    }
  }

  TEST(EnetHandshake, ConnectEventCarriesTheConnectData) {
    stepped_host_t h;
    wire::raw_socket_t socket;
    wire::connect_t connect;
    connect.data = 0xCAFEF00D;
    auto peer = handshake(h, socket, connect);
    ASSERT_NE(peer.host_peer, nullptr);
    EXPECT_EQ(peer.host_peer->state, enet::ENET_PEER_STATE_CONNECTED);
    EXPECT_EQ(peer.host_peer->eventData, 0xCAFEF00Du);
    EXPECT_EQ(h.host->connectedPeers, 1u);
  }

  TEST(EnetHandshake, RepeatedConnectIsIgnoredANewConnectIdTakesAnotherSlot) {
    stepped_host_t h;
    wire::raw_socket_t socket;
    wire::connect_t connect;
    auto first = wire::header(0xFFF, 0, 1);
    wire::connect(first, connect);
    socket.send_to("127.0.0.1", h.port(), first);
    h.pump();
    ASSERT_NE(find_command(only_datagrams(socket.receive(std::chrono::milliseconds {200})), 3), nullptr);

    socket.send_to("127.0.0.1", h.port(), first);
    h.pump();
    EXPECT_EQ(h.host->peers[1].state, enet::ENET_PEER_STATE_DISCONNECTED);

    connect.connect_id += 1;
    auto second = wire::header(0xFFF, 0, 1);
    wire::connect(second, connect);
    socket.send_to("127.0.0.1", h.port(), second);
    h.pump();
    EXPECT_EQ(h.host->peers[1].state, enet::ENET_PEER_STATE_ACKNOWLEDGING_CONNECT);
  }

  TEST(EnetHandshake, AcknowledgementOfAnotherCommandDoesNotConnect) {
    stepped_host_t h;
    wire::raw_socket_t socket;
    auto bytes = wire::header(0xFFF, 0, 1);
    wire::connect(bytes, {});
    socket.send_to("127.0.0.1", h.port(), bytes);
    h.pump();
    auto received = only_datagrams(socket.receive(std::chrono::milliseconds {200}));
    const auto *verify = find_command(received, 3);
    ASSERT_NE(verify, nullptr);
    auto ack = wire::header(0, verify->fields[3], std::nullopt);
    wire::ack(ack, 0xFF, static_cast<std::uint16_t>(verify->seq + 5), *received.front().sent_time);
    socket.send_to("127.0.0.1", h.port(), ack);
    EXPECT_TRUE(h.pump().empty());
    EXPECT_EQ(h.host->peers[0].state, enet::ENET_PEER_STATE_ACKNOWLEDGING_CONNECT);
  }

  TEST(EnetReceive, DuplicatesAreDeliveredOnceAndAcknowledgedEachTime) {
    stepped_host_t h;
    wire::raw_socket_t socket;
    auto peer = handshake(h, socket);
    (void) socket.receive();

    auto bytes = from_client(peer, h);
    wire::reliable(bytes, 0, 1, text("once"));
    socket.send_to("127.0.0.1", h.port(), bytes);
    socket.send_to("127.0.0.1", h.port(), bytes);
    auto events = h.pump();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, enet::ENET_EVENT_TYPE_RECEIVE);
    EXPECT_EQ(events[0].payload, text("once"));
    auto acks = acks_of(only_datagrams(socket.receive(std::chrono::milliseconds {100})));
    EXPECT_EQ(acks.size(), 2u);

    auto unseq = from_client(peer, h);
    wire::unsequenced(unseq, 0, 1, text("u1"));
    wire::unsequenced(unseq, 0, 1, text("u1"));
    wire::unsequenced(unseq, 0, 40000, text("far"));
    socket.send_to("127.0.0.1", h.port(), unseq);
    events = h.pump();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, text("u1"));

    auto unrel = from_client(peer, h);
    wire::unreliable(unrel, 0, 1, 1, text("a"));
    wire::unreliable(unrel, 0, 1, 1, text("a"));
    wire::unreliable(unrel, 0, 1, 2, text("b"));
    socket.send_to("127.0.0.1", h.port(), unrel);
    events = h.pump();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload, text("a"));
    EXPECT_EQ(events[1].payload, text("b"));
  }

  TEST(EnetReceive, ReliablePacketsAreDeliveredInOrder) {
    stepped_host_t h;
    wire::raw_socket_t socket;
    auto peer = handshake(h, socket);
    auto later = from_client(peer, h);
    wire::reliable(later, 0, 2, text("second"));
    socket.send_to("127.0.0.1", h.port(), later);
    EXPECT_TRUE(h.pump().empty());
    auto first = from_client(peer, h);
    wire::reliable(first, 0, 1, text("first"));
    socket.send_to("127.0.0.1", h.port(), first);
    auto events = h.pump();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload, text("first"));
    EXPECT_EQ(events[1].payload, text("second"));
  }

  TEST(EnetReceive, FragmentsReassembleInAnyOrder) {
    stepped_host_t h;
    wire::raw_socket_t socket;
    auto peer = handshake(h, socket);
    const wire::bytes_t whole = text("0123456789abcdefghij");
    for (std::uint32_t number : {2u, 0u, 1u}) {
      auto bytes = from_client(peer, h);
      wire::fragment_t f;
      f.seq = static_cast<std::uint16_t>(1 + number);
      f.start = 1;
      f.count = 3;
      f.number = number;
      f.total = 20;
      f.offset = number * 8;
      wire::bytes_t part(whole.begin() + f.offset, whole.begin() + std::min<std::uint32_t>(f.offset + 8, 20));
      wire::fragment(bytes, f, part);
      socket.send_to("127.0.0.1", h.port(), bytes);
    }
    auto events = h.pump();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, whole);
    EXPECT_EQ(peer.host_peer->totalWaitingData, 0u);

    // The group took reliable numbers 1..3: the next packet is number 4.
    auto next = from_client(peer, h);
    wire::reliable(next, 0, 4, text("after"));
    socket.send_to("127.0.0.1", h.port(), next);
    events = h.pump();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, text("after"));
  }

  // Every case is one bad command followed by a good reliable one: the walk
  // stops at the bad one, so the good one is neither delivered nor
  // acknowledged.
  TEST(EnetReceive, MalformedCommandsStopTheDatagram) {
    struct case_t {
      const char *name;
      std::function<void(wire::bytes_t &)> bad;
    };
    auto fragment = [](wire::fragment_t f, std::size_t length) {
      return [f, length](wire::bytes_t &out) {
        wire::fragment(out, f, wire::bytes_t(length, 0x55));
      };
    };
    wire::fragment_t good;
    good.count = 2;
    good.total = 16;
    good.start = 1;
    good.seq = 1;
    auto with = [&](auto change) {
      auto f = good;
      change(f);
      return f;
    };
    const case_t cases[] {
      {"too many fragments", fragment(with([](auto &f) { f.count = 1024 * 1024 + 1; f.total = 2'000'000; }), 8)},
      {"fragment number past count", fragment(with([](auto &f) { f.number = 2; }), 8)},
      {"total above the packet limit", fragment(with([](auto &f) { f.total = 33 * 1024 * 1024; }), 8)},
      {"total below count", fragment(with([](auto &f) { f.count = 20; }), 8)},
      {"offset past total", fragment(with([](auto &f) { f.offset = 16; }), 8)},
      {"length past total", fragment(with([](auto &f) { f.offset = 12; }), 8)},
      {"empty fragment", fragment(good, 0)},
      {"data past datagram end", fragment(with([](auto &f) { f.data_length = 200; }), 8)},
      {"command number 0", [](wire::bytes_t &out) { wire::command_header(out, 0x80, 0, 1); }},
      {"command number 13", [](wire::bytes_t &out) { wire::command_header(out, 0x8D, 0, 1); }},
      {"missing channel", [](wire::bytes_t &out) { wire::reliable(out, 9, 1, text("x")); }},
      {"connect to a matched peer", [](wire::bytes_t &out) { wire::connect(out, {}); }},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      stepped_host_t h;
      wire::raw_socket_t socket;
      auto peer = handshake(h, socket);
      (void) socket.receive();
      auto bytes = from_client(peer, h);
      c.bad(bytes);
      if (std::string_view {c.name} != "data past datagram end") {
        wire::reliable(bytes, 0, 1, text("good"));
      }
      socket.send_to("127.0.0.1", h.port(), bytes);
      auto events = h.pump();
      EXPECT_TRUE(events.empty());
      EXPECT_TRUE(acks_of(only_datagrams(socket.receive(std::chrono::milliseconds {20}))).empty());
      EXPECT_EQ(peer.host_peer->totalWaitingData, 0u);
      EXPECT_EQ(peer.host_peer->state, enet::ENET_PEER_STATE_CONNECTED);
    }
  }

  TEST(EnetReceive, FragmentGroupsThatDisagreeStopTheDatagram) {
    stepped_host_t h;
    wire::raw_socket_t socket;
    auto peer = handshake(h, socket);
    (void) socket.receive();
    wire::fragment_t f;
    f.count = 2;
    f.total = 16;
    auto first = from_client(peer, h);
    wire::fragment(first, f, wire::bytes_t(8, 1));
    socket.send_to("127.0.0.1", h.port(), first);
    h.pump();
    EXPECT_EQ(acks_of(only_datagrams(socket.receive(std::chrono::milliseconds {50}))).size(), 1u);

    f.number = 1;
    f.offset = 8;
    f.total = 24;  // disagrees with the group's 16
    auto second = from_client(peer, h);
    wire::fragment(second, f, wire::bytes_t(8, 2));
    socket.send_to("127.0.0.1", h.port(), second);
    EXPECT_TRUE(h.pump().empty());
    EXPECT_TRUE(acks_of(only_datagrams(socket.receive(std::chrono::milliseconds {20}))).empty());
  }

  TEST(EnetReceive, WaitingDataIsBoundedBeforeAllocation) {
    stepped_host_t h;
    h.host->maximumWaitingData = 1000;
    wire::raw_socket_t socket;
    auto peer = handshake(h, socket);
    (void) socket.receive();
    wire::fragment_t f;
    f.count = 2;
    f.total = 2000;
    auto bytes = from_client(peer, h);
    wire::fragment(bytes, f, wire::bytes_t(100, 1));
    socket.send_to("127.0.0.1", h.port(), bytes);
    EXPECT_TRUE(h.pump().empty());
    EXPECT_TRUE(acks_of(only_datagrams(socket.receive(std::chrono::milliseconds {20}))).empty());
    EXPECT_EQ(peer.host_peer->totalWaitingData, 0u);
    EXPECT_TRUE(peer.host_peer->channels[0].incomingReliableCommands.empty());
  }

  TEST(EnetReceive, DatagramsThatCannotBeMatchedAreDropped) {
    stepped_host_t h;
    wire::raw_socket_t socket;
    auto peer = handshake(h, socket);
    (void) socket.receive();

    struct case_t {
      const char *name;
      wire::bytes_t header;
    };
    const case_t cases[] {
      {"wrong session bits", wire::header(peer.peer_id, static_cast<std::uint8_t>((peer.session + 1) & 3), 1)},
      {"peer id past the slots", wire::header(200, peer.session, 1)},
      {"free slot", wire::header(5, peer.session, 1)},
      {"compressed", [&] {
         auto b = wire::header(peer.peer_id, peer.session, 1);
         b[0] |= 0x40;
         return b;
       }()},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      auto bytes = c.header;
      wire::reliable(bytes, 0, 1, text("x"));
      socket.send_to("127.0.0.1", h.port(), bytes);
      EXPECT_TRUE(h.pump().empty());
      EXPECT_TRUE(socket.receive(std::chrono::milliseconds {20}).empty());
    }
  }

  TEST(EnetReceive, DisconnectDropsWhatWasNotYetDelivered) {
    stepped_host_t h;
    wire::raw_socket_t socket;
    auto peer = handshake(h, socket);
    auto bytes = from_client(peer, h);
    wire::reliable(bytes, 0, 1, text("lost"));
    wire::disconnect(bytes, peer.next_control_seq, 0x77, true);
    socket.send_to("127.0.0.1", h.port(), bytes);
    auto events = h.pump();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, enet::ENET_EVENT_TYPE_DISCONNECT);
    EXPECT_EQ(events[0].data, 0x77u);
    EXPECT_EQ(h.host->connectedPeers, 0u);
    // The DISCONNECT was acknowledged before the slot went.
    auto acks = acks_of(only_datagrams(socket.receive(std::chrono::milliseconds {100})));
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].channel, 0xFF);
  }

  TEST(EnetReceive, ZeroLengthDatagramEndsTheReceivePass) {
    stepped_host_t h;
    wire::raw_socket_t socket;
    socket.send_to("127.0.0.1", h.port(), {});
    auto bytes = wire::header(0xFFF, 0, 1);
    wire::connect(bytes, {});
    socket.send_to("127.0.0.1", h.port(), bytes);
    h.pump();
    EXPECT_EQ(h.host->peers[0].state, enet::ENET_PEER_STATE_DISCONNECTED);
    h.pump();
    EXPECT_EQ(h.host->peers[0].state, enet::ENET_PEER_STATE_ACKNOWLEDGING_CONNECT);
  }

  TEST(EnetSenderAddress, AnotherAddressIsRefusedWithoutProof) {
    stepped_host_t h;
    wire::raw_socket_t socket;
    auto peer = handshake(h, socket);
    const auto address_before = peer.host_peer->address;

    wire::raw_socket_t intruder;
    auto bytes = from_client(peer, h);
    wire::reliable(bytes, 0, 1, text("spoofed"));
    wire::disconnect(bytes, peer.next_control_seq, 0, true);
    intruder.send_to("127.0.0.1", h.port(), bytes);
    EXPECT_TRUE(h.pump().empty());
    EXPECT_TRUE(intruder.receive(std::chrono::milliseconds {30}).empty());
    EXPECT_TRUE(enet::enet_address_equal(peer.host_peer->address, address_before));
    EXPECT_EQ(peer.host_peer->state, enet::ENET_PEER_STATE_CONNECTED);

    // A verifier that refuses the payload changes nothing either.
    int asked = 0;
    h.host->verifyNewAddress = [&](enet::ENetPeer *, std::span<const std::uint8_t>) {
      ++asked;
      return false;
    };
    intruder.send_to("127.0.0.1", h.port(), bytes);
    EXPECT_TRUE(h.pump().empty());
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(peer.host_peer->state, enet::ENET_PEER_STATE_CONNECTED);
  }

  TEST(EnetSenderAddress, ProvenClientMovesToItsNewAddress) {
    stepped_host_t h {"0.0.0.0"};
    wire::raw_socket_t socket;
    auto peer = handshake(h, socket, {}, "127.0.0.2");
    (void) socket.receive();
    h.host->verifyNewAddress = [](enet::ENetPeer *, std::span<const std::uint8_t> payload) {
      return std::string_view(reinterpret_cast<const char *>(payload.data()), payload.size()) == "proof";
    };

    wire::raw_socket_t roamed;
    auto bytes = from_client(peer, h);
    wire::reliable(bytes, 0, 1, text("proof"));
    roamed.send_to("127.0.0.3", h.port(), bytes);
    auto events = h.pump();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload, text("proof"));
    // The acknowledgement goes to the new address, from the local address
    // that the roamed datagram reached.
    auto replies = roamed.receive(std::chrono::milliseconds {100});
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies[0].second, "127.0.0.3");
    EXPECT_EQ(acks_of(only_datagrams(replies)).size(), 1u);
    EXPECT_TRUE(socket.receive(std::chrono::milliseconds {20}).empty());
  }

  TEST(EnetSenderAddress, RepliesLeaveFromTheAddressTheClientReached) {
    for (const char *bind : {"0.0.0.0", "::"}) {
      SCOPED_TRACE(bind);
      stepped_host_t h {bind};
      EXPECT_TRUE(h.host->usePeerLocalAddress);
      wire::raw_socket_t socket;
      auto bytes = wire::header(0xFFF, 0, 1);
      wire::connect(bytes, {});
      socket.send_to("127.0.0.2", h.port(), bytes);
      h.pump();
      auto replies = socket.receive(std::chrono::milliseconds {200});
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_EQ(replies[0].second, "127.0.0.2");
    }
  }

  TEST(EnetRoundTrip, EstimatorRoundsUpAndRebuildsTheSentTime) {
    stepped_host_t h;
    wire::raw_socket_t socket;
    auto peer = handshake(h, socket);
    (void) socket.receive();
    auto *p = peer.host_peer;

    auto send_and_ack = [&](std::uint32_t sent_at, std::uint32_t acked_at) {
      h.now = sent_at;
      auto *packet = enet::enet_packet_create("r", 1, enet::ENET_PACKET_FLAG_RELIABLE);
      ASSERT_EQ(enet::enet_peer_send(p, 0, packet), 0);
      h.pump();
      auto sent = only_datagrams(socket.receive(std::chrono::milliseconds {100}));
      const auto *command = find_command(sent, 6);
      ASSERT_NE(command, nullptr);
      h.now = acked_at;
      auto ack = wire::header(peer.peer_id, peer.session, std::nullopt);
      wire::ack(ack, 0, command->seq, *sent.front().sent_time);
      socket.send_to("127.0.0.1", h.port(), ack);
      h.pump();
    };

    // The echo 65520 seen at 65541 was sent 21 ms earlier.
    p->roundTripTime = 100;
    p->roundTripTimeVariance = 10;
    send_and_ack(65520, 65541);
    EXPECT_EQ(p->lastReceiveTime, 65541u);
    EXPECT_EQ(p->roundTripTime, 100u - (79 + 7) / 8);

    // rtt 100, variance 10, sample 101: variance 8, rtt 101.
    p->roundTripTime = 100;
    p->roundTripTimeVariance = 10;
    send_and_ack(200000, 200101);
    EXPECT_EQ(p->roundTripTimeVariance, 8u);
    EXPECT_EQ(p->roundTripTime, 101u);

    // A first sample of 7: rtt 7, variance 4.
    p->lastReceiveTime = 0;
    send_and_ack(300000, 300007);
    EXPECT_EQ(p->roundTripTime, 7u);
    EXPECT_EQ(p->roundTripTimeVariance, 4u);
  }

  struct retransmission_case_t {
    std::uint32_t rtt;
    std::vector<std::uint32_t> sends;  // ms after the first transmission
    std::uint32_t timed_out_at;
  };

  class EnetRetransmission: public testing::TestWithParam<retransmission_case_t> {};

  TEST_P(EnetRetransmission, TimeoutsGrowLinearlyUntilThePeerTimesOut) {
    const auto &c = GetParam();
    stepped_host_t h;
    wire::raw_socket_t socket;
    auto peer = handshake(h, socket);
    (void) socket.receive();
    peer.host_peer->roundTripTime = c.rtt;
    peer.host_peer->roundTripTimeVariance = 0;

    const std::uint32_t start = h.now;
    auto *packet = enet::enet_packet_create("keep", 4, enet::ENET_PACKET_FLAG_RELIABLE);
    ASSERT_EQ(enet::enet_peer_send(peer.host_peer, 0, packet), 0);

    std::vector<std::uint32_t> sends;
    std::optional<std::uint32_t> timed_out;
    for (std::uint32_t t = 0; t <= c.timed_out_at + 10 && !timed_out; ++t) {
      h.now = start + t;
      for (const auto &event : h.pump()) {
        if (event.type == enet::ENET_EVENT_TYPE_DISCONNECT) {
          EXPECT_EQ(event.data, 0u);
          timed_out = t;
        }
      }
      for (const auto &d : only_datagrams(socket.receive())) {
        for (const auto &command : d.commands) {
          if (command.number() == 6) {
            sends.push_back(t);
          }
        }
      }
    }
    EXPECT_EQ(sends, c.sends);
    ASSERT_TRUE(timed_out.has_value());
    EXPECT_EQ(*timed_out, c.timed_out_at);
  }

  INSTANTIATE_TEST_SUITE_P(Table, EnetRetransmission,
                           testing::Values(retransmission_case_t {500, {0, 504, 1008, 2016, 3528, 5544}, 8064},
                                           retransmission_case_t {10000, {0, 6000, 12000, 24000}, 42000}),
                           [](const testing::TestParamInfo<retransmission_case_t> &info) {
                             return "rtt" + std::to_string(info.param.rtt);
                           });

  TEST(EnetRetransmission, ServiceWakesForADueRetransmission) {
    // A real clock here: the service must cut its own wait short.
    stepped_host_t h;
    h.host->clock = enet::enet_time_monotonic;
    h.now = enet::enet_time_monotonic();
    wire::raw_socket_t socket;
    auto peer = handshake(h, socket);
    (void) socket.receive();
    peer.host_peer->roundTripTime = 10;
    peer.host_peer->roundTripTimeVariance = 2;  // base 10 + min(8, 10) = 18 ms

    auto *packet = enet::enet_packet_create("x", 1, enet::ENET_PACKET_FLAG_RELIABLE);
    ASSERT_EQ(enet::enet_peer_send(peer.host_peer, 0, packet), 0);
    enet::enet_host_flush(h.host);
    auto first = socket.receive(std::chrono::milliseconds {100});
    ASSERT_FALSE(first.empty());
    const auto sent = first.front().first.arrived;

    // The times are the kernel's receive times, and the resend is measured
    // from the start of the service as well as from the first send: a
    // thread that a loaded machine starts late finds the resend due at once.
    int result = -2;
    std::chrono::system_clock::time_point service_start;
    std::thread service {[&] {
      service_start = std::chrono::system_clock::now();
      enet::ENetEvent event;
      result = enet::enet_host_service(h.host, &event, 150);
    }};
    service.join();
    EXPECT_EQ(result, 0);
    auto again = socket.receive(std::chrono::milliseconds {1000});
    ASSERT_FALSE(again.empty());
    const auto resent = again.front().first.arrived;
    const auto ms = [](auto d) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    EXPECT_GE(ms(resent - sent), 15);
    EXPECT_LT(ms(resent - service_start), 100);  // not at the end of the 150 ms service
  }

  TEST(EnetQualityOfService, MarkingTurnsOffAfterThreeLostHandshakeDatagrams) {
    stepped_host_t h;
    wire::raw_socket_t socket;
    auto bytes = wire::header(0xFFF, 0, 1);
    wire::connect(bytes, {});
    socket.send_to("127.0.0.1", h.port(), bytes);
    std::vector<int> tos_of_verifies;
    const std::uint32_t start = h.now;
    for (std::uint32_t t = 0; t < 6000 && tos_of_verifies.size() < 4; ++t) {
      h.now = start + t;
      h.pump();
      for (const auto &[d, from] : socket.receive()) {
        tos_of_verifies.push_back(d.tos);
      }
    }
    // A later datagram, here to another client (the half-open peer is
    // dropped before its fifth transmission), goes out unmarked as well.
    wire::raw_socket_t other;
    other.send_to("127.0.0.1", h.port(), bytes);
    h.pump();
    for (const auto &[d, from] : other.receive(std::chrono::milliseconds {200})) {
      tos_of_verifies.push_back(d.tos);
    }
    ASSERT_EQ(tos_of_verifies.size(), 5u);
    EXPECT_EQ(tos_of_verifies[0], 0xB9);
    EXPECT_EQ(tos_of_verifies[1], 0xB9);
    EXPECT_EQ(tos_of_verifies[2], 0xB9);
    EXPECT_EQ(tos_of_verifies[3], 0);
    EXPECT_EQ(tos_of_verifies[4], 0);
  }

  TEST(EnetPeerSend, PacketsAreCutAtTheFragmentSize) {
    struct case_t {
      std::size_t size;
      std::vector<std::size_t> pieces;  // empty: one SEND_RELIABLE
    };
    const case_t cases[] {{872, {}}, {873, {872, 1}}, {2000, {872, 872, 256}}};
    for (const auto &c : cases) {
      SCOPED_TRACE(c.size);
      stepped_host_t h;
      wire::raw_socket_t socket;
      auto peer = handshake(h, socket);
      (void) socket.receive();
      auto &channel = peer.host_peer->channels[0];
      const std::uint16_t counter = channel.outgoingReliableSequenceNumber;
      wire::bytes_t payload(c.size);
      for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<std::uint8_t>(i * 7);
      }
      auto *packet = enet::enet_packet_create(payload.data(), payload.size(), enet::ENET_PACKET_FLAG_RELIABLE);
      ASSERT_EQ(enet::enet_peer_send(peer.host_peer, 0, packet), 0);
      h.pump();
      std::vector<wire::command_t> sent;
      for (const auto &d : only_datagrams(socket.receive(std::chrono::milliseconds {100}))) {
        EXPECT_LE(d.commands.size(), 32u);
        for (const auto &command : d.commands) {
          if (command.number() == 6 || command.number() == 8) {
            sent.push_back(command);
          }
        }
      }
      if (c.pieces.empty()) {
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].command, 0x86);
        EXPECT_EQ(sent[0].payload, payload);
        continue;
      }
      ASSERT_EQ(sent.size(), c.pieces.size());
      wire::bytes_t joined;
      for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].command, 0x88);
        EXPECT_EQ(wire::get16(sent[i].fields, 0), counter + 1);  // start number
        EXPECT_EQ(sent[i].payload.size(), c.pieces[i]);
        EXPECT_EQ(wire::get32(sent[i].fields, 4), c.pieces.size());
        EXPECT_EQ(wire::get32(sent[i].fields, 8), i);
        EXPECT_EQ(wire::get32(sent[i].fields, 12), c.size);
        EXPECT_EQ(wire::get32(sent[i].fields, 16), i * 872);
        joined.insert(joined.end(), sent[i].payload.begin(), sent[i].payload.end());
      }
      EXPECT_EQ(joined, payload);
      EXPECT_EQ(channel.outgoingReliableSequenceNumber, counter + c.pieces.size());
    }
  }

  TEST(EnetPeerSend, RefusedSendsLeaveThePacketWithTheCaller) {
    stepped_host_t h;
    wire::raw_socket_t socket;
    auto peer = handshake(h, socket);
    auto *packet = enet::enet_packet_create("x", 1, enet::ENET_PACKET_FLAG_RELIABLE);
    EXPECT_EQ(enet::enet_peer_send(peer.host_peer, 2, packet), -1);  // two channels
    EXPECT_EQ(enet::enet_peer_send(&h.host->peers[5], 0, packet), -1);  // not connected
    peer.host_peer->state = enet::ENET_PEER_STATE_DISCONNECT_LATER;
    EXPECT_EQ(enet::enet_peer_send(peer.host_peer, 0, packet), -1);
    peer.host_peer->state = enet::ENET_PEER_STATE_CONNECTED;
    EXPECT_EQ(packet->referenceCount, 0u);
    enet::enet_packet_destroy(packet);

    auto *huge = enet::enet_packet_create(nullptr, 32 * 1024 * 1024 + 1, 0);
    EXPECT_EQ(enet::enet_peer_send(peer.host_peer, 0, huge), -1);
    enet::enet_packet_destroy(huge);
  }

  TEST(EnetHostDestroy, ConnectedClientsAreToldAtOnce) {
    auto h = std::make_unique<stepped_host_t>();
    wire::raw_socket_t a;
    wire::raw_socket_t b;
    auto pa = handshake(*h, a);
    wire::connect_t second;
    second.connect_id = 99;
    auto pb = handshake(*h, b, second);
    (void) a.receive();
    (void) b.receive();
    enet::enet_host_destroy(h->host);
    h->host = nullptr;
    for (auto *socket : {&a, &b}) {
      auto datagrams = only_datagrams(socket->receive(std::chrono::milliseconds {100}));
      const auto *command = find_command(datagrams, 4);
      ASSERT_NE(command, nullptr);
      EXPECT_EQ(command->command, 0x44);
      EXPECT_EQ(command->channel, 0xFF);
      EXPECT_EQ(wire::get32(command->fields, 0), 0u);
    }
  }

  TEST(EnetDisconnect, OrderlyDisconnectEndsWhenAcknowledged) {
    stepped_host_t h;
    wire::raw_socket_t socket;
    auto peer = handshake(h, socket);
    (void) socket.receive();
    enet::enet_peer_disconnect(peer.host_peer, 0x1234);
    EXPECT_EQ(peer.host_peer->state, enet::ENET_PEER_STATE_DISCONNECTING);
    h.pump();
    auto sent = only_datagrams(socket.receive(std::chrono::milliseconds {100}));
    const auto *command = find_command(sent, 4);
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->command, 0x84);
    EXPECT_EQ(wire::get32(command->fields, 0), 0x1234u);
    auto ack = wire::header(peer.peer_id, peer.session, std::nullopt);
    wire::ack(ack, 0xFF, command->seq, *sent.front().sent_time);
    socket.send_to("127.0.0.1", h.port(), ack);
    auto events = h.pump();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, enet::ENET_EVENT_TYPE_DISCONNECT);
    EXPECT_EQ(events[0].data, 0u);
    EXPECT_EQ(peer.host_peer->state, enet::ENET_PEER_STATE_DISCONNECTED);
  }

}  // namespace

namespace {

  using namespace enet_test;
  namespace wire = test_support::enet_wire;

  std::size_t half_open_peers(const enet::ENetHost *host, const char *ip = nullptr) {
    std::size_t count = 0;
    for (const auto &peer : host->peers) {
      if (peer.state != enet::ENET_PEER_STATE_ACKNOWLEDGING_CONNECT) {
        continue;
      }
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in &>(peer.address.address).sin_addr, text, sizeof(text));
      count += ip == nullptr || std::string {text} == ip;
    }
    return count;
  }

  // CONNECTs from many addresses and source ports that never acknowledge
  // their VERIFY_CONNECT: they hold no slot for long, one address holds
  // few, a real client still connects while every slot is taken, and the
  // running session goes on undisturbed.
  TEST(EnetHalfOpen, ConnectFloodDoesNotKeepARealClientOut) {
    stepped_host_t h;
    wire::raw_socket_t running_socket;
    auto running = handshake(h, running_socket);
    ASSERT_NE(running.host_peer, nullptr);

    // The flood: 64 addresses, four source ports each, in bursts the
    // socket buffers hold.
    std::vector<std::unique_ptr<wire::raw_socket_t>> attackers;
    std::uint32_t connect_id = 1000;
    const auto flood = [&](const std::string &ip, int ports) {
      for (int i = 0; i < ports; ++i) {
        attackers.push_back(std::make_unique<wire::raw_socket_t>(ip.c_str()));
        wire::connect_t connect;
        connect.connect_id = ++connect_id;
        auto bytes = wire::header(0xFFF, 0, static_cast<std::uint16_t>(h.now));
        wire::connect(bytes, connect);
        attackers.back()->send_to("127.0.0.1", h.port(), bytes);
      }
      EXPECT_TRUE(h.pump().empty()) << "half-open peers make no events";
    };
    for (int a = 0; a < 64; ++a) {
      flood("127.0.1." + std::to_string(a + 1), 4);
    }
    EXPECT_EQ(half_open_peers(h.host), enet::ENET_HOST_PEER_COUNT - 1) << "every other slot is taken";

    // A real client connects all the same, in a slot a half-open peer held.
    wire::raw_socket_t client_socket;
    auto client = handshake(h, client_socket, {.connect_id = 7});
    ASSERT_NE(client.host_peer, nullptr);
    EXPECT_EQ(h.host->connectedPeers, 2u);

    // One address holds few half-open peers however many ports it uses.
    flood("127.0.2.1", 40);
    EXPECT_GE(half_open_peers(h.host, "127.0.2.1"), 1u);
    EXPECT_LE(half_open_peers(h.host, "127.0.2.1"), enet::ENET_HOST_HALF_OPEN_PER_ADDRESS);

    // The running session still exchanges data.
    (void) running_socket.receive();
    auto bytes = from_client(running, h);
    wire::reliable(bytes, 0, 1, text("still here"));
    running_socket.send_to("127.0.0.1", h.port(), bytes);
    auto events = h.pump();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].peer, running.host_peer);
    EXPECT_EQ(events[0].payload, text("still here"));

    // Half-open peers go after a few seconds, not after the full time-out of
    // a connected peer; the connected ones stay.
    const std::uint32_t start = h.now;
    for (std::uint32_t t = 0; t <= enet::ENET_PEER_HALF_OPEN_TIMEOUT + 1000 && half_open_peers(h.host) > 0; t += 10) {
      h.now = start + t;
      for (const auto &event : h.pump()) {
        EXPECT_NE(event.type, enet::ENET_EVENT_TYPE_DISCONNECT);
      }
    }
    EXPECT_EQ(half_open_peers(h.host), 0u);
    EXPECT_LE(h.now - start, enet::ENET_PEER_HALF_OPEN_TIMEOUT + 1000);
    EXPECT_EQ(running.host_peer->state, enet::ENET_PEER_STATE_CONNECTED);
    EXPECT_EQ(client.host_peer->state, enet::ENET_PEER_STATE_CONNECTED);
  }

}  // namespace
