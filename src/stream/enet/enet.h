// The control stream's transport: our own ENet 1.3 protocol engine, answering
// side only. One host (one dual-stack UDP socket, 128 peer slots) serves all
// sessions; only the thread that services the host may touch it or its peers.
//
//   auto host = enet::enet_host_create(bind_address);
//   enet::ENetEvent event;
//   while (enet::enet_host_service(host, &event, 150) > 0) { ... }
//   enet::enet_host_destroy(host);
//
// The names are the protocol's own, inside namespace enet so that a test can
// link the system's libenet as an independent peer next to this engine.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <span>
#include <vector>

#include <sys/socket.h>
#include <sys/uio.h>

namespace enet {

  // Protocol constants.
  inline constexpr std::uint32_t ENET_PROTOCOL_MINIMUM_MTU = 576;
  inline constexpr std::uint32_t ENET_PROTOCOL_MAXIMUM_MTU = 4096;
  inline constexpr std::uint32_t ENET_PROTOCOL_MAXIMUM_PACKET_COMMANDS = 32;
  inline constexpr std::uint32_t ENET_PROTOCOL_MINIMUM_WINDOW_SIZE = 4096;
  inline constexpr std::uint32_t ENET_PROTOCOL_MAXIMUM_WINDOW_SIZE = 65536;
  inline constexpr std::uint32_t ENET_PROTOCOL_MINIMUM_CHANNEL_COUNT = 1;
  inline constexpr std::uint32_t ENET_PROTOCOL_MAXIMUM_CHANNEL_COUNT = 255;
  inline constexpr std::uint16_t ENET_PROTOCOL_MAXIMUM_PEER_ID = 0xFFF;
  inline constexpr std::uint32_t ENET_PROTOCOL_MAXIMUM_FRAGMENT_COUNT = 1024 * 1024;

  inline constexpr std::uint8_t ENET_PROTOCOL_COMMAND_NONE = 0;
  inline constexpr std::uint8_t ENET_PROTOCOL_COMMAND_ACKNOWLEDGE = 1;
  inline constexpr std::uint8_t ENET_PROTOCOL_COMMAND_CONNECT = 2;
  inline constexpr std::uint8_t ENET_PROTOCOL_COMMAND_VERIFY_CONNECT = 3;
  inline constexpr std::uint8_t ENET_PROTOCOL_COMMAND_DISCONNECT = 4;
  inline constexpr std::uint8_t ENET_PROTOCOL_COMMAND_PING = 5;
  inline constexpr std::uint8_t ENET_PROTOCOL_COMMAND_SEND_RELIABLE = 6;
  inline constexpr std::uint8_t ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE = 7;
  inline constexpr std::uint8_t ENET_PROTOCOL_COMMAND_SEND_FRAGMENT = 8;
  inline constexpr std::uint8_t ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED = 9;
  inline constexpr std::uint8_t ENET_PROTOCOL_COMMAND_BANDWIDTH_LIMIT = 10;
  inline constexpr std::uint8_t ENET_PROTOCOL_COMMAND_THROTTLE_CONFIGURE = 11;
  inline constexpr std::uint8_t ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT = 12;
  inline constexpr std::uint8_t ENET_PROTOCOL_COMMAND_COUNT = 13;
  inline constexpr std::uint8_t ENET_PROTOCOL_COMMAND_MASK = 0x0F;
  inline constexpr std::uint8_t ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE = 0x80;
  inline constexpr std::uint8_t ENET_PROTOCOL_COMMAND_FLAG_UNSEQUENCED = 0x40;

  inline constexpr std::uint16_t ENET_PROTOCOL_HEADER_FLAG_COMPRESSED = 1 << 14;
  inline constexpr std::uint16_t ENET_PROTOCOL_HEADER_FLAG_SENT_TIME = 1 << 15;
  inline constexpr std::uint16_t ENET_PROTOCOL_HEADER_FLAG_MASK = 0xC000;
  inline constexpr std::uint16_t ENET_PROTOCOL_HEADER_SESSION_MASK = 3 << 12;
  inline constexpr int ENET_PROTOCOL_HEADER_SESSION_SHIFT = 12;

  inline constexpr std::uint32_t ENET_HOST_DEFAULT_MTU = 900;
  inline constexpr std::size_t ENET_HOST_DEFAULT_MAXIMUM_PACKET_SIZE = 32 * 1024 * 1024;
  inline constexpr std::size_t ENET_HOST_DEFAULT_MAXIMUM_WAITING_DATA = 32 * 1024 * 1024;
  inline constexpr std::uint32_t ENET_HOST_BANDWIDTH_THROTTLE_INTERVAL = 1000;
  inline constexpr std::size_t ENET_HOST_PEER_COUNT = 128;
  inline constexpr std::size_t ENET_HOST_RECEIVE_BUFFER_SIZE = 4096;
  inline constexpr int ENET_HOST_SOCKET_BUFFER_SIZE = 256 * 1024;
  inline constexpr int ENET_HOST_DATAGRAMS_PER_PASS = 256;

  inline constexpr std::uint32_t ENET_PEER_DEFAULT_ROUND_TRIP_TIME = 500;
  inline constexpr std::uint32_t ENET_PEER_DEFAULT_PACKET_THROTTLE = 32;
  inline constexpr std::uint32_t ENET_PEER_PACKET_THROTTLE_SCALE = 32;
  inline constexpr std::uint32_t ENET_PEER_PACKET_THROTTLE_COUNTER = 7;
  inline constexpr std::uint32_t ENET_PEER_PACKET_THROTTLE_ACCELERATION = 2;
  inline constexpr std::uint32_t ENET_PEER_PACKET_THROTTLE_DECELERATION = 2;
  inline constexpr std::uint32_t ENET_PEER_PACKET_THROTTLE_INTERVAL = 5000;
  inline constexpr std::uint32_t ENET_PEER_PACKET_LOSS_SCALE = 1 << 16;
  inline constexpr std::uint32_t ENET_PEER_PACKET_LOSS_INTERVAL = 10000;
  inline constexpr std::uint32_t ENET_PEER_WINDOW_SIZE_SCALE = 64 * 1024;
  inline constexpr std::uint32_t ENET_PEER_TIMEOUT_LIMIT = 32;
  inline constexpr std::uint32_t ENET_PEER_TIMEOUT_MINIMUM = 5000;
  inline constexpr std::uint32_t ENET_PEER_TIMEOUT_MAXIMUM = 30000;
  inline constexpr std::uint32_t ENET_PEER_PING_INTERVAL = 500;
  // A peer whose VERIFY_CONNECT is still unacknowledged is half-open. A real
  // client acknowledges within a round trip (or connects anew), so
  // half-open peers are dropped after this long, one remote IP address may
  // hold only so many of them, and when every slot is taken a CONNECT takes
  // the place of the oldest half-open peer of the most crowded address:
  // CONNECTs that never finish cannot keep a client's control stream out.
  inline constexpr std::uint32_t ENET_PEER_HALF_OPEN_TIMEOUT = 3000;
  inline constexpr std::size_t ENET_HOST_HALF_OPEN_PER_ADDRESS = 8;
  inline constexpr std::uint32_t ENET_PEER_UNSEQUENCED_WINDOWS = 64;
  inline constexpr std::uint32_t ENET_PEER_UNSEQUENCED_WINDOW_SIZE = 1024;
  inline constexpr std::uint32_t ENET_PEER_FREE_UNSEQUENCED_WINDOWS = 32;
  inline constexpr std::uint32_t ENET_PEER_RELIABLE_WINDOWS = 16;
  inline constexpr std::uint32_t ENET_PEER_RELIABLE_WINDOW_SIZE = 0x1000;
  inline constexpr std::uint32_t ENET_PEER_FREE_RELIABLE_WINDOWS = 8;

  // Times are milliseconds of a wrapping 32-bit clock; a is earlier than b
  // when a - b wraps past one day.
  inline constexpr std::uint32_t ENET_TIME_OVERFLOW = 86400000;
  constexpr bool ENET_TIME_LESS(std::uint32_t a, std::uint32_t b) {
    return a - b >= ENET_TIME_OVERFLOW;
  }
  constexpr bool ENET_TIME_GREATER_EQUAL(std::uint32_t a, std::uint32_t b) {
    return !ENET_TIME_LESS(a, b);
  }
  constexpr std::uint32_t ENET_TIME_DIFFERENCE(std::uint32_t a, std::uint32_t b) {
    return a - b >= ENET_TIME_OVERFLOW ? b - a : a - b;
  }

  // An IPv4 (length 16) or IPv6 (length 28) socket address.
  struct ENetAddress {
    std::int32_t addressLength = 0;
    sockaddr_storage address {};
  };

  enum ENetPacketFlag : std::uint32_t {
    ENET_PACKET_FLAG_RELIABLE = 1 << 0,
    ENET_PACKET_FLAG_UNSEQUENCED = 1 << 1,
    ENET_PACKET_FLAG_NO_ALLOCATE = 1 << 2,
    ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT = 1 << 3,
    ENET_PACKET_FLAG_SENT = 1 << 8,
  };

  struct ENetPacket;
  using ENetPacketFreeCallback = void (*)(ENetPacket *);

  // A reference-counted payload; the count is the number of queued commands
  // that point at it.
  struct ENetPacket {
    std::size_t referenceCount;
    std::uint32_t flags;
    std::uint8_t *data;
    std::size_t dataLength;
    ENetPacketFreeCallback freeCallback;
    void *userData;
  };

  // One command as on the wire, in host byte order. Which fields count
  // depends on the command number.
  struct ENetProtocolCommand {
    std::uint8_t command = 0;
    std::uint8_t channelID = 0;
    std::uint16_t reliableSequenceNumber = 0;
    // ACKNOWLEDGE
    std::uint16_t receivedReliableSequenceNumber = 0;
    std::uint16_t receivedSentTime = 0;
    // CONNECT, VERIFY_CONNECT
    std::uint16_t outgoingPeerID = 0;
    std::uint8_t incomingSessionID = 0;
    std::uint8_t outgoingSessionID = 0;
    std::uint32_t mtu = 0;
    std::uint32_t windowSize = 0;
    std::uint32_t channelCount = 0;
    std::uint32_t incomingBandwidth = 0;  // also BANDWIDTH_LIMIT
    std::uint32_t outgoingBandwidth = 0;  // also BANDWIDTH_LIMIT
    std::uint32_t packetThrottleInterval = 0;  // also THROTTLE_CONFIGURE
    std::uint32_t packetThrottleAcceleration = 0;
    std::uint32_t packetThrottleDeceleration = 0;
    std::uint32_t connectID = 0;
    std::uint32_t data = 0;  // CONNECT and DISCONNECT
    // data commands
    std::uint16_t unreliableSequenceNumber = 0;  // SEND_UNRELIABLE
    std::uint16_t unsequencedGroup = 0;  // SEND_UNSEQUENCED
    std::uint16_t startSequenceNumber = 0;  // fragments
    std::uint16_t dataLength = 0;
    std::uint32_t fragmentCount = 0;
    std::uint32_t fragmentNumber = 0;
    std::uint32_t totalLength = 0;
    std::uint32_t fragmentOffset = 0;
  };

  // Wire size of a command by its number (low four bits), 0 when invalid.
  std::size_t enet_protocol_command_size(std::uint8_t command);

  struct ENetOutgoingCommand {
    std::uint16_t reliableSequenceNumber = 0;
    std::uint16_t unreliableSequenceNumber = 0;
    std::uint32_t sentTime = 0;
    std::uint32_t roundTripTimeout = 0;
    std::uint32_t queueTime = 0;
    std::uint32_t fragmentOffset = 0;
    std::uint16_t fragmentLength = 0;
    std::uint16_t sendAttempts = 0;
    ENetProtocolCommand command;
    ENetPacket *packet = nullptr;
  };

  struct ENetIncomingCommand {
    std::uint16_t reliableSequenceNumber = 0;
    std::uint16_t unreliableSequenceNumber = 0;
    ENetProtocolCommand command;
    std::uint32_t fragmentCount = 0;
    std::uint32_t fragmentsRemaining = 0;
    std::vector<std::uint32_t> fragments;
    ENetPacket *packet = nullptr;
  };

  struct ENetAcknowledgement {
    std::uint32_t sentTime = 0;
    ENetProtocolCommand command;
  };

  using outgoing_list_t = std::list<ENetOutgoingCommand>;
  using incoming_list_t = std::list<ENetIncomingCommand>;

  struct ENetChannel {
    std::uint16_t outgoingReliableSequenceNumber = 0;
    std::uint16_t outgoingUnreliableSequenceNumber = 0;
    std::uint16_t usedReliableWindows = 0;
    std::array<std::uint16_t, ENET_PEER_RELIABLE_WINDOWS> reliableWindows {};
    std::uint16_t incomingReliableSequenceNumber = 0;
    std::uint16_t incomingUnreliableSequenceNumber = 0;
    incoming_list_t incomingReliableCommands;
    incoming_list_t incomingUnreliableCommands;
  };

  enum ENetPeerState : int {
    ENET_PEER_STATE_DISCONNECTED = 0,
    ENET_PEER_STATE_CONNECTING = 1,
    ENET_PEER_STATE_ACKNOWLEDGING_CONNECT = 2,
    ENET_PEER_STATE_CONNECTION_PENDING = 3,
    ENET_PEER_STATE_CONNECTION_SUCCEEDED = 4,
    ENET_PEER_STATE_CONNECTED = 5,
    ENET_PEER_STATE_DISCONNECT_LATER = 6,
    ENET_PEER_STATE_DISCONNECTING = 7,
    ENET_PEER_STATE_ACKNOWLEDGING_DISCONNECT = 8,
    ENET_PEER_STATE_ZOMBIE = 9,
  };

  inline constexpr std::uint16_t ENET_PEER_FLAG_NEEDS_DISPATCH = 1 << 0;
  inline constexpr std::uint16_t ENET_PEER_FLAG_CONTINUE_SENDING = 1 << 1;

  struct ENetHost;

  struct ENetPeer {
    ENetHost *host = nullptr;
    std::uint16_t outgoingPeerID = ENET_PROTOCOL_MAXIMUM_PEER_ID;
    std::uint16_t incomingPeerID = 0;
    std::uint32_t connectID = 0;
    std::uint8_t outgoingSessionID = 0xFF;
    std::uint8_t incomingSessionID = 0xFF;
    ENetAddress address;
    ENetAddress localAddress;
    void *data = nullptr;
    ENetPeerState state = ENET_PEER_STATE_DISCONNECTED;
    std::uint16_t flags = 0;
    std::uint32_t eventData = 0;
    std::vector<ENetChannel> channels;
    std::size_t channelCount = 0;
    std::uint32_t incomingBandwidth = 0;
    std::uint32_t outgoingBandwidth = 0;
    std::uint32_t incomingBandwidthThrottleEpoch = 0;
    std::uint32_t outgoingBandwidthThrottleEpoch = 0;
    std::uint32_t incomingDataTotal = 0;
    std::uint32_t outgoingDataTotal = 0;
    std::uint32_t lastSendTime = 0;
    std::uint32_t lastReceiveTime = 0;
    std::uint32_t nextTimeout = 0;
    std::uint32_t earliestTimeout = 0;
    std::uint32_t packetLossEpoch = 0;
    std::uint32_t packetsSent = 0;
    std::uint32_t packetsLost = 0;
    std::uint32_t packetLoss = 0;
    std::uint32_t packetLossVariance = 0;
    std::uint32_t packetThrottle = ENET_PEER_DEFAULT_PACKET_THROTTLE;
    std::uint32_t packetThrottleLimit = ENET_PEER_PACKET_THROTTLE_SCALE;
    std::uint32_t packetThrottleCounter = 0;
    std::uint32_t packetThrottleEpoch = 0;
    std::uint32_t packetThrottleAcceleration = ENET_PEER_PACKET_THROTTLE_ACCELERATION;
    std::uint32_t packetThrottleDeceleration = ENET_PEER_PACKET_THROTTLE_DECELERATION;
    std::uint32_t packetThrottleInterval = ENET_PEER_PACKET_THROTTLE_INTERVAL;
    std::uint32_t pingInterval = ENET_PEER_PING_INTERVAL;
    std::uint32_t timeoutLimit = ENET_PEER_TIMEOUT_LIMIT;
    std::uint32_t timeoutMinimum = ENET_PEER_TIMEOUT_MINIMUM;
    std::uint32_t timeoutMaximum = ENET_PEER_TIMEOUT_MAXIMUM;
    std::uint32_t lastRoundTripTime = ENET_PEER_DEFAULT_ROUND_TRIP_TIME;
    std::uint32_t lowestRoundTripTime = ENET_PEER_DEFAULT_ROUND_TRIP_TIME;
    std::uint32_t lastRoundTripTimeVariance = 0;
    std::uint32_t highestRoundTripTimeVariance = 0;
    std::uint32_t roundTripTime = ENET_PEER_DEFAULT_ROUND_TRIP_TIME;
    std::uint32_t roundTripTimeVariance = 0;
    std::uint32_t mtu = ENET_HOST_DEFAULT_MTU;
    std::uint32_t windowSize = ENET_PROTOCOL_MAXIMUM_WINDOW_SIZE;
    std::uint32_t reliableDataInTransit = 0;
    std::uint16_t outgoingReliableSequenceNumber = 0;
    std::deque<ENetAcknowledgement> acknowledgements;
    outgoing_list_t sentReliableCommands;
    outgoing_list_t outgoingSendReliableCommands;
    outgoing_list_t outgoingCommands;
    incoming_list_t dispatchedCommands;
    std::uint16_t incomingUnsequencedGroup = 0;
    std::uint16_t outgoingUnsequencedGroup = 0;
    std::array<std::uint32_t, ENET_PEER_UNSEQUENCED_WINDOW_SIZE / 32> unsequencedWindow {};
    std::size_t totalWaitingData = 0;
    // Order of the CONNECT that set the peer up (the host's count), for
    // choosing the oldest half-open peer.
    std::uint64_t connectOrder = 0;
  };

  enum ENetEventType : int {
    ENET_EVENT_TYPE_NONE = 0,
    ENET_EVENT_TYPE_CONNECT = 1,
    ENET_EVENT_TYPE_DISCONNECT = 2,
    ENET_EVENT_TYPE_RECEIVE = 3,
  };

  struct ENetEvent {
    ENetEventType type = ENET_EVENT_TYPE_NONE;
    ENetPeer *peer = nullptr;
    std::uint8_t channelID = 0;
    std::uint32_t data = 0;
    ENetPacket *packet = nullptr;
  };

  // Milliseconds of the host's clock: monotonic, wrapping at 32 bits.
  std::uint32_t enet_time_monotonic();

  // Asked when a datagram names a live peer but comes from another address
  // than the peer's: true when one of its payloads proves the sender is the
  // peer's client (it authenticates), and only then does the peer move there.
  using ENetAddressVerifier = std::function<bool(ENetPeer *peer, std::span<const std::uint8_t> payload)>;

  struct ENetHost {
    int socket = -1;
    bool usePeerLocalAddress = false;
    ENetAddress address;
    std::uint32_t incomingBandwidth = 0;
    std::uint32_t outgoingBandwidth = 0;
    std::uint32_t bandwidthThrottleEpoch = 0;
    std::uint32_t mtu = ENET_HOST_DEFAULT_MTU;
    bool recalculateBandwidthLimits = false;
    std::vector<ENetPeer> peers;
    std::size_t peerCount = 0;
    std::size_t channelLimit = ENET_PROTOCOL_MAXIMUM_CHANNEL_COUNT;
    std::uint32_t serviceTime = 0;
    std::deque<ENetPeer *> dispatchQueue;
    std::uint32_t totalQueued = 0;

    // The datagram being assembled: command bytes, then the gather list.
    std::uint16_t headerFlags = 0;
    std::size_t packetSize = 0;
    std::array<std::array<std::uint8_t, 48>, ENET_PROTOCOL_MAXIMUM_PACKET_COMMANDS> commands {};
    std::size_t commandCount = 0;
    std::array<iovec, 1 + 2 * ENET_PROTOCOL_MAXIMUM_PACKET_COMMANDS + 1> buffers {};
    std::size_t bufferCount = 0;
    std::array<std::uint8_t, 4> headerData {};
    outgoing_list_t sentUnreliableCommands;

    std::array<std::uint8_t, ENET_HOST_RECEIVE_BUFFER_SIZE> packetData {};
    ENetAddress receivedAddress;
    ENetAddress receivedLocalAddress;
    const std::uint8_t *receivedData = nullptr;
    std::size_t receivedDataLength = 0;
    std::uint32_t totalSentData = 0;
    std::uint32_t totalSentPackets = 0;
    std::uint32_t totalReceivedData = 0;
    std::uint32_t totalReceivedPackets = 0;
    std::size_t connectedPeers = 0;
    std::size_t bandwidthLimitedPeers = 0;
    std::size_t duplicatePeers = ENET_PROTOCOL_MAXIMUM_PEER_ID;
    std::size_t maximumPacketSize = ENET_HOST_DEFAULT_MAXIMUM_PACKET_SIZE;
    std::size_t maximumWaitingData = ENET_HOST_DEFAULT_MAXIMUM_WAITING_DATA;
    std::uint64_t connectCount = 0;

    // Quality-of-service marking of the socket, on from creation until a
    // handshake loses three datagrams.
    bool qosMarking = false;

    // The service clock; tests put a clock of their own here.
    std::function<std::uint32_t()> clock = enet_time_monotonic;
    // Without a verifier, a peer never moves to another address.
    ENetAddressVerifier verifyNewAddress;
  };

  // Packets. Allocation failure ends the process.
  void *enet_malloc(std::size_t size);
  void enet_free(void *memory);
  ENetPacket *enet_packet_create(const void *data, std::size_t dataLength, std::uint32_t flags);
  void enet_packet_destroy(ENetPacket *packet);

  // Peers. Every call must be serialised with the host's service.
  int enet_peer_send(ENetPeer *peer, std::uint8_t channelID, ENetPacket *packet);
  void enet_peer_disconnect(ENetPeer *peer, std::uint32_t data);
  // Disconnects once every queued packet is sent and acknowledged (the
  // peer takes nothing more meanwhile), then as enet_peer_disconnect does:
  // a disconnect resets the queues, so a reliable packet still in them
  // would be lost.
  void enet_peer_disconnect_later(ENetPeer *peer, std::uint32_t data);
  void enet_peer_disconnect_now(ENetPeer *peer);
  void enet_peer_reset(ENetPeer *peer);
  void enet_peer_ping(ENetPeer *peer);

  // Host. `bind_address` is an IPv4 or IPv6 socket address; null when the
  // socket cannot be opened or bound.
  ENetHost *enet_host_create(const ENetAddress &bind_address);
  void enet_host_destroy(ENetHost *host);
  // 1 event filled, 0 time-out, -1 send or receive failure.
  int enet_host_service(ENetHost *host, ENetEvent *event, std::uint32_t timeout);
  // Milliseconds until the host needs servicing again (a queued event, a
  // retransmission or keep-alive falling due), at most `timeout`. A caller
  // that shares the host between threads waits this long for the socket
  // without its lock, then services with timeout 0.
  std::uint32_t enet_host_service_wait(ENetHost *host, std::uint32_t timeout);
  void enet_host_flush(ENetHost *host);

  // Datagram send from `local` (when given); bytes sent, 0 when lost for a
  // passing reason, -1 on other failures.
  int enet_socket_send(int socket, const ENetAddress &peer, const ENetAddress *local, const iovec *buffers, std::size_t count);

  // Builds an address from a numeric IP text and a port; false when the text
  // is no address.
  bool enet_address_from_string(ENetAddress &address, const char *ip, std::uint16_t port);

  // Same family, address and port.
  bool enet_address_equal(const ENetAddress &a, const ENetAddress &b);

}  // namespace enet
