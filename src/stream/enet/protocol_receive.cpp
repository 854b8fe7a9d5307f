// ENet receive side: matching a datagram to its peer, walking its commands,
// acknowledgements and the round-trip estimator, connection-level commands
// and the data commands with their duplicate rules.
#include "stream/enet/detail/protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>

namespace enet {

  namespace {

    using namespace detail;

    constexpr std::uint8_t session_mask = ENET_PROTOCOL_HEADER_SESSION_MASK >> ENET_PROTOCOL_HEADER_SESSION_SHIFT;

    bool peer_is_connected(const ENetPeer *peer) {
      return peer->state == ENET_PEER_STATE_CONNECTED || peer->state == ENET_PEER_STATE_DISCONNECT_LATER;
    }

    std::uint32_t window_size_for(std::uint32_t host_bandwidth, std::uint32_t peer_bandwidth) {
      std::uint32_t window;
      if (host_bandwidth == 0 && peer_bandwidth == 0) {
        window = ENET_PROTOCOL_MAXIMUM_WINDOW_SIZE;
      } else if (host_bandwidth == 0 || peer_bandwidth == 0) {
        window = (std::max(host_bandwidth, peer_bandwidth) / ENET_PEER_WINDOW_SIZE_SCALE) * ENET_PROTOCOL_MINIMUM_WINDOW_SIZE;
      } else {
        window = (std::min(host_bandwidth, peer_bandwidth) / ENET_PEER_WINDOW_SIZE_SCALE) * ENET_PROTOCOL_MINIMUM_WINDOW_SIZE;
      }
      return std::clamp(window, ENET_PROTOCOL_MINIMUM_WINDOW_SIZE, ENET_PROTOCOL_MAXIMUM_WINDOW_SIZE);
    }

    std::uint8_t next_session(std::uint8_t requested, std::uint8_t old) {
      std::uint8_t session = requested == 0xFF ? old : requested;
      session = (session + 1) & session_mask;
      if (session == old) {
        session = (session + 1) & session_mask;
      }
      return session;
    }

    bool half_open(const ENetPeer &peer) {
      return peer.state == ENET_PEER_STATE_ACKNOWLEDGING_CONNECT;
    }

    // Same family and IP address, whatever the port.
    bool same_ip(const ENetAddress &a, const ENetAddress &b) {
      if (a.address.ss_family != b.address.ss_family) {
        return false;
      }
      if (a.address.ss_family == AF_INET) {
        return reinterpret_cast<const sockaddr_in &>(a.address).sin_addr.s_addr == reinterpret_cast<const sockaddr_in &>(b.address).sin_addr.s_addr;
      }
      if (a.address.ss_family == AF_INET6) {
        const auto &x = reinterpret_cast<const sockaddr_in6 &>(a.address).sin6_addr;
        const auto &y = reinterpret_cast<const sockaddr_in6 &>(b.address).sin6_addr;
        return std::memcmp(&x, &y, sizeof(x)) == 0;
      }
      return false;
    }

    // The oldest half-open peer of the address that holds most of them;
    // null when no peer is half-open.
    ENetPeer *crowded_half_open(ENetHost *host) {
      ENetPeer *victim = nullptr;
      std::size_t victim_count = 0;
      for (auto &slot : host->peers) {
        if (!half_open(slot)) {
          continue;
        }
        std::size_t count = 0;
        for (const auto &other : host->peers) {
          count += half_open(other) && same_ip(other.address, slot.address);
        }
        if (victim == nullptr || count > victim_count || (count == victim_count && slot.connectOrder < victim->connectOrder)) {
          victim = &slot;
          victim_count = count;
        }
      }
      return victim;
    }

    ENetPeer *handle_connect(ENetHost *host, const ENetProtocolCommand &command) {
      const std::uint32_t channel_count = command.channelCount;
      if (channel_count < ENET_PROTOCOL_MINIMUM_CHANNEL_COUNT || channel_count > ENET_PROTOCOL_MAXIMUM_CHANNEL_COUNT) {
        return nullptr;
      }

      ENetPeer *peer = nullptr;
      std::size_t duplicate_peers = 0;
      std::size_t half_open_here = 0;
      ENetPeer *oldest_here = nullptr;
      for (auto &slot : host->peers) {
        if (slot.state == ENET_PEER_STATE_DISCONNECTED) {
          if (peer == nullptr) {
            peer = &slot;
          }
          continue;
        }
        if (slot.state != ENET_PEER_STATE_CONNECTING && enet_address_equal(slot.address, host->receivedAddress)) {
          if (slot.connectID == command.connectID) {
            return nullptr;  // a repeated CONNECT
          }
          ++duplicate_peers;
        }
        if (half_open(slot) && same_ip(slot.address, host->receivedAddress)) {
          ++half_open_here;
          if (oldest_here == nullptr || slot.connectOrder < oldest_here->connectOrder) {
            oldest_here = &slot;
          }
        }
      }
      if (duplicate_peers >= host->duplicatePeers) {
        return nullptr;
      }
      if (half_open_here >= ENET_HOST_HALF_OPEN_PER_ADDRESS) {
        peer = oldest_here;
      } else if (peer == nullptr) {
        peer = crowded_half_open(host);
      }
      if (peer == nullptr) {
        return nullptr;  // every slot holds a connected peer
      }
      if (peer->state != ENET_PEER_STATE_DISCONNECTED) {
        enet_peer_reset(peer);
      }
      peer->connectOrder = ++host->connectCount;

      peer->channelCount = std::min<std::size_t>(channel_count, host->channelLimit);
      peer->channels.assign(peer->channelCount, ENetChannel {});
      peer->state = ENET_PEER_STATE_ACKNOWLEDGING_CONNECT;
      peer->connectID = command.connectID;
      peer->address = host->receivedAddress;
      peer->localAddress = host->receivedLocalAddress;
      peer->outgoingPeerID = command.outgoingPeerID;
      peer->incomingBandwidth = command.incomingBandwidth;
      peer->outgoingBandwidth = command.outgoingBandwidth;
      peer->packetThrottleInterval = command.packetThrottleInterval;
      peer->packetThrottleAcceleration = command.packetThrottleAcceleration;
      peer->packetThrottleDeceleration = command.packetThrottleDeceleration;
      peer->eventData = command.data;

      const std::uint8_t new_outgoing = next_session(command.incomingSessionID, peer->outgoingSessionID);
      peer->outgoingSessionID = new_outgoing;
      const std::uint8_t new_incoming = next_session(command.outgoingSessionID, peer->incomingSessionID);
      peer->incomingSessionID = new_incoming;

      const std::uint32_t mtu = std::clamp(command.mtu, ENET_PROTOCOL_MINIMUM_MTU, ENET_PROTOCOL_MAXIMUM_MTU);
      peer->mtu = std::min(mtu, host->mtu);
      peer->windowSize = window_size_for(host->outgoingBandwidth, peer->incomingBandwidth);

      std::uint32_t window_size = host->incomingBandwidth == 0 ? ENET_PROTOCOL_MAXIMUM_WINDOW_SIZE : (host->incomingBandwidth / ENET_PEER_WINDOW_SIZE_SCALE) * ENET_PROTOCOL_MINIMUM_WINDOW_SIZE;
      window_size = std::min(window_size, command.windowSize);
      window_size = std::clamp(window_size, ENET_PROTOCOL_MINIMUM_WINDOW_SIZE, ENET_PROTOCOL_MAXIMUM_WINDOW_SIZE);

      ENetProtocolCommand verify;
      verify.command = ENET_PROTOCOL_COMMAND_VERIFY_CONNECT | ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE;
      verify.channelID = 0xFF;
      verify.outgoingPeerID = peer->incomingPeerID;
      verify.incomingSessionID = new_outgoing;
      verify.outgoingSessionID = new_incoming;
      verify.mtu = peer->mtu;
      verify.windowSize = window_size;
      verify.channelCount = static_cast<std::uint32_t>(peer->channelCount);
      verify.incomingBandwidth = host->incomingBandwidth;
      verify.outgoingBandwidth = host->outgoingBandwidth;
      verify.packetThrottleInterval = peer->packetThrottleInterval;
      verify.packetThrottleAcceleration = peer->packetThrottleAcceleration;
      verify.packetThrottleDeceleration = peer->packetThrottleDeceleration;
      verify.connectID = peer->connectID;
      enet_peer_queue_outgoing_command(peer, verify, nullptr, 0, 0);
      return peer;
    }

    int handle_acknowledge(ENetHost *host, ENetEvent *event, ENetPeer *peer, const ENetProtocolCommand &command) {
      if (peer->state == ENET_PEER_STATE_DISCONNECTED || peer->state == ENET_PEER_STATE_ZOMBIE) {
        return 0;
      }

      std::uint32_t received_sent_time = command.receivedSentTime;
      received_sent_time |= host->serviceTime & 0xFFFF0000u;
      if ((received_sent_time & 0x8000) > (host->serviceTime & 0x8000)) {
        received_sent_time -= 0x10000;
      }
      if (ENET_TIME_LESS(host->serviceTime, received_sent_time)) {
        return 0;
      }

      const std::uint32_t sample = std::max<std::uint32_t>(ENET_TIME_DIFFERENCE(host->serviceTime, received_sent_time), 1);
      if (peer->lastReceiveTime > 0) {
        enet_peer_throttle(peer, sample);
        // Quarter and eighth steps round up, so a steady small sample is
        // reached rather than approached forever.
        peer->roundTripTimeVariance -= (peer->roundTripTimeVariance + 3) / 4;
        if (sample >= peer->roundTripTime) {
          const std::uint32_t diff = sample - peer->roundTripTime;
          peer->roundTripTimeVariance += (diff + 3) / 4;
          peer->roundTripTime += (diff + 7) / 8;
        } else {
          const std::uint32_t diff = peer->roundTripTime - sample;
          peer->roundTripTimeVariance += (diff + 3) / 4;
          peer->roundTripTime -= (diff + 7) / 8;
        }
      } else {
        peer->roundTripTime = sample;
        peer->roundTripTimeVariance = (sample + 1) / 2;
      }

      peer->lowestRoundTripTime = std::min(peer->lowestRoundTripTime, peer->roundTripTime);
      peer->highestRoundTripTimeVariance = std::max(peer->highestRoundTripTimeVariance, peer->roundTripTimeVariance);

      if (peer->packetThrottleEpoch == 0 || ENET_TIME_DIFFERENCE(host->serviceTime, peer->packetThrottleEpoch) >= peer->packetThrottleInterval) {
        peer->lastRoundTripTime = peer->lowestRoundTripTime;
        peer->lastRoundTripTimeVariance = std::max<std::uint32_t>(peer->highestRoundTripTimeVariance, 1);
        peer->lowestRoundTripTime = peer->roundTripTime;
        peer->highestRoundTripTimeVariance = peer->roundTripTimeVariance;
        peer->packetThrottleEpoch = host->serviceTime;
      }

      peer->lastReceiveTime = host->serviceTime == 0 ? 1 : host->serviceTime;
      peer->earliestTimeout = 0;

      const std::uint8_t removed = enet_protocol_remove_sent_reliable_command(peer, command.receivedReliableSequenceNumber, command.channelID);

      switch (peer->state) {
        case ENET_PEER_STATE_ACKNOWLEDGING_CONNECT:
          if (removed != ENET_PROTOCOL_COMMAND_VERIFY_CONNECT) {
            return -1;
          }
          enet_protocol_notify_connect(host, peer, event);
          break;
        case ENET_PEER_STATE_DISCONNECTING:
          if (removed != ENET_PROTOCOL_COMMAND_DISCONNECT) {
            return -1;
          }
          enet_protocol_notify_disconnect(host, peer, event);
          break;
        case ENET_PEER_STATE_DISCONNECT_LATER:
          if (peer->outgoingCommands.empty() && peer->outgoingSendReliableCommands.empty() && peer->sentReliableCommands.empty()) {
            enet_peer_disconnect(peer, peer->eventData);
          }
          break;
        default:
          break;
      }
      return 0;
    }

    int handle_disconnect(ENetHost *host, ENetPeer *peer, const ENetProtocolCommand &command) {
      if (peer->state == ENET_PEER_STATE_DISCONNECTED || peer->state == ENET_PEER_STATE_ZOMBIE || peer->state == ENET_PEER_STATE_ACKNOWLEDGING_DISCONNECT) {
        return 0;
      }
      enet_peer_reset_queues(peer);

      if (peer->state == ENET_PEER_STATE_CONNECTION_SUCCEEDED || peer->state == ENET_PEER_STATE_DISCONNECTING || peer->state == ENET_PEER_STATE_CONNECTING) {
        enet_protocol_dispatch_state(host, peer, ENET_PEER_STATE_ZOMBIE);
      } else if (!peer_is_connected(peer)) {
        if (peer->state == ENET_PEER_STATE_CONNECTION_PENDING) {
          host->recalculateBandwidthLimits = true;
        }
        enet_peer_reset(peer);
      } else if (command.command & ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE) {
        enet_protocol_change_state(host, peer, ENET_PEER_STATE_ACKNOWLEDGING_DISCONNECT);
      } else {
        enet_protocol_dispatch_state(host, peer, ENET_PEER_STATE_ZOMBIE);
      }

      if (peer->state != ENET_PEER_STATE_DISCONNECTED) {
        peer->eventData = command.data;
      }
      return 0;
    }

    // The payload of a data command, when it lies inside the datagram and
    // within the host's packet size; advances `cursor` past it.
    bool take_payload(ENetHost *host, const std::uint8_t *&cursor, const std::uint8_t *end, std::size_t length, const std::uint8_t *&payload) {
      if (length > host->maximumPacketSize || length > static_cast<std::size_t>(end - cursor)) {
        return false;
      }
      payload = cursor;
      cursor += length;
      return true;
    }

    bool accepts_data(const ENetPeer *peer, const ENetProtocolCommand &command) {
      return command.channelID < peer->channelCount && peer_is_connected(peer);
    }

    int handle_send_reliable(ENetHost *host, ENetPeer *peer, const ENetProtocolCommand &command, const std::uint8_t *&cursor, const std::uint8_t *end) {
      const std::uint8_t *payload;
      if (!accepts_data(peer, command) || !take_payload(host, cursor, end, command.dataLength, payload)) {
        return -1;
      }
      return enet_peer_queue_incoming_command(peer, command, payload, command.dataLength, ENET_PACKET_FLAG_RELIABLE, 0) == nullptr ? -1 : 0;
    }

    int handle_send_unreliable(ENetHost *host, ENetPeer *peer, const ENetProtocolCommand &command, const std::uint8_t *&cursor, const std::uint8_t *end) {
      const std::uint8_t *payload;
      if (!accepts_data(peer, command) || !take_payload(host, cursor, end, command.dataLength, payload)) {
        return -1;
      }
      return enet_peer_queue_incoming_command(peer, command, payload, command.dataLength, 0, 0) == nullptr ? -1 : 0;
    }

    int handle_send_unsequenced(ENetHost *host, ENetPeer *peer, const ENetProtocolCommand &command, const std::uint8_t *&cursor, const std::uint8_t *end) {
      const std::uint8_t *payload;
      if (!accepts_data(peer, command) || !take_payload(host, cursor, end, command.dataLength, payload)) {
        return -1;
      }
      std::uint32_t group = command.unsequencedGroup;
      const std::uint32_t index = group % ENET_PEER_UNSEQUENCED_WINDOW_SIZE;
      if (group < peer->incomingUnsequencedGroup) {
        group += 0x10000;
      }
      if (group >= static_cast<std::uint32_t>(peer->incomingUnsequencedGroup) + ENET_PEER_FREE_UNSEQUENCED_WINDOWS * ENET_PEER_UNSEQUENCED_WINDOW_SIZE) {
        return 0;
      }
      group &= 0xFFFF;
      if (group - index != peer->incomingUnsequencedGroup) {
        peer->incomingUnsequencedGroup = static_cast<std::uint16_t>(group - index);
        peer->unsequencedWindow.fill(0);
      } else if (peer->unsequencedWindow[index / 32] & (1u << (index % 32))) {
        return 0;
      }
      if (enet_peer_queue_incoming_command(peer, command, payload, command.dataLength, ENET_PACKET_FLAG_UNSEQUENCED, 0) == nullptr) {
        return -1;
      }
      peer->unsequencedWindow[index / 32] |= 1u << (index % 32);
      return 0;
    }

    bool fragment_fields_valid(const ENetHost *host, const ENetProtocolCommand &command) {
      const std::uint32_t length = command.dataLength;
      return length > 0 && command.fragmentCount <= ENET_PROTOCOL_MAXIMUM_FRAGMENT_COUNT && command.fragmentNumber < command.fragmentCount &&
             command.totalLength <= host->maximumPacketSize && command.totalLength >= command.fragmentCount && command.fragmentOffset < command.totalLength &&
             length <= command.totalLength - command.fragmentOffset;
    }

    // Copies one fragment into its group's reassembly buffer; true when the
    // fragment was new.
    bool store_fragment(ENetIncomingCommand *group, const ENetProtocolCommand &command, const std::uint8_t *payload) {
      const std::uint32_t number = command.fragmentNumber;
      if (group->fragments[number / 32] & (1u << (number % 32))) {
        return false;
      }
      --group->fragmentsRemaining;
      group->fragments[number / 32] |= 1u << (number % 32);
      std::size_t length = command.dataLength;
      if (command.fragmentOffset + length > group->packet->dataLength) {
        length = group->packet->dataLength - command.fragmentOffset;
      }
      std::memcpy(group->packet->data + command.fragmentOffset, payload, length);
      return true;
    }

    int handle_send_fragment(ENetHost *host, ENetPeer *peer, const ENetProtocolCommand &command, const std::uint8_t *&cursor, const std::uint8_t *end) {
      const std::uint8_t *payload;
      if (!accepts_data(peer, command) || !take_payload(host, cursor, end, command.dataLength, payload)) {
        return -1;
      }
      auto &channel = peer->channels[command.channelID];
      const std::uint16_t start = command.startSequenceNumber;
      std::uint32_t start_window = start / ENET_PEER_RELIABLE_WINDOW_SIZE;
      const std::uint32_t current_window = channel.incomingReliableSequenceNumber / ENET_PEER_RELIABLE_WINDOW_SIZE;
      if (start < channel.incomingReliableSequenceNumber) {
        start_window += ENET_PEER_RELIABLE_WINDOWS;
      }
      if (start_window < current_window || start_window >= current_window + ENET_PEER_FREE_RELIABLE_WINDOWS - 1) {
        return 0;
      }
      if (!fragment_fields_valid(host, command)) {
        return -1;
      }

      ENetIncomingCommand *group = nullptr;
      auto &list = channel.incomingReliableCommands;
      for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if (start >= channel.incomingReliableSequenceNumber) {
          if (it->reliableSequenceNumber < channel.incomingReliableSequenceNumber) {
            continue;
          }
        } else if (it->reliableSequenceNumber >= channel.incomingReliableSequenceNumber) {
          break;
        }
        if (it->reliableSequenceNumber <= start) {
          if (it->reliableSequenceNumber < start) {
            break;
          }
          if ((it->command.command & ENET_PROTOCOL_COMMAND_MASK) != ENET_PROTOCOL_COMMAND_SEND_FRAGMENT || command.totalLength != it->packet->dataLength || command.fragmentCount != it->fragmentCount) {
            return -1;
          }
          group = &*it;
          break;
        }
      }

      if (group == nullptr) {
        ENetProtocolCommand first = command;
        first.reliableSequenceNumber = start;
        group = enet_peer_queue_incoming_command(peer, first, nullptr, command.totalLength, ENET_PACKET_FLAG_RELIABLE, command.fragmentCount);
        if (group == nullptr) {
          return -1;
        }
        if (group == discard_marker()) {
          return 0;
        }
      }

      if (store_fragment(group, command, payload) && group->fragmentsRemaining == 0) {
        enet_peer_dispatch_incoming_reliable_commands(peer, channel, nullptr);
      }
      return 0;
    }

    int handle_send_unreliable_fragment(ENetHost *host, ENetPeer *peer, const ENetProtocolCommand &command, const std::uint8_t *&cursor, const std::uint8_t *end) {
      const std::uint8_t *payload;
      if (!accepts_data(peer, command) || !take_payload(host, cursor, end, command.dataLength, payload)) {
        return -1;
      }
      auto &channel = peer->channels[command.channelID];
      const std::uint16_t reliable = command.reliableSequenceNumber;
      const std::uint16_t start = command.startSequenceNumber;
      std::uint32_t reliable_window = reliable / ENET_PEER_RELIABLE_WINDOW_SIZE;
      const std::uint32_t current_window = channel.incomingReliableSequenceNumber / ENET_PEER_RELIABLE_WINDOW_SIZE;
      if (reliable < channel.incomingReliableSequenceNumber) {
        reliable_window += ENET_PEER_RELIABLE_WINDOWS;
      }
      if (reliable_window < current_window || reliable_window >= current_window + ENET_PEER_FREE_RELIABLE_WINDOWS - 1) {
        return 0;
      }
      if (reliable == channel.incomingReliableSequenceNumber && start <= channel.incomingUnreliableSequenceNumber) {
        return 0;
      }
      if (!fragment_fields_valid(host, command)) {
        return -1;
      }

      ENetIncomingCommand *group = nullptr;
      auto &list = channel.incomingUnreliableCommands;
      for (auto it = list.rbegin(); it != list.rend(); ++it) {
        if ((it->command.command & ENET_PROTOCOL_COMMAND_MASK) == ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED) {
          continue;
        }
        if (reliable >= channel.incomingReliableSequenceNumber) {
          if (it->reliableSequenceNumber < channel.incomingReliableSequenceNumber) {
            continue;
          }
        } else if (it->reliableSequenceNumber >= channel.incomingReliableSequenceNumber) {
          break;
        }
        if (it->reliableSequenceNumber < reliable) {
          break;
        }
        if (it->reliableSequenceNumber > reliable) {
          continue;
        }
        if (it->unreliableSequenceNumber <= start) {
          if (it->unreliableSequenceNumber < start) {
            break;
          }
          if ((it->command.command & ENET_PROTOCOL_COMMAND_MASK) != ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT || command.totalLength != it->packet->dataLength || command.fragmentCount != it->fragmentCount) {
            return -1;
          }
          group = &*it;
          break;
        }
      }

      if (group == nullptr) {
        group = enet_peer_queue_incoming_command(peer, command, nullptr, command.totalLength, ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT, command.fragmentCount);
        if (group == nullptr) {
          return -1;
        }
        if (group == discard_marker()) {
          return 0;
        }
      }

      if (store_fragment(group, command, payload) && group->fragmentsRemaining == 0) {
        enet_peer_dispatch_incoming_unreliable_commands(peer, channel, nullptr);
      }
      return 0;
    }

    int handle_bandwidth_limit(ENetHost *host, ENetPeer *peer, const ENetProtocolCommand &command) {
      if (!peer_is_connected(peer)) {
        return -1;
      }
      if (peer->incomingBandwidth != 0) {
        --host->bandwidthLimitedPeers;
      }
      peer->incomingBandwidth = command.incomingBandwidth;
      peer->outgoingBandwidth = command.outgoingBandwidth;
      if (peer->incomingBandwidth != 0) {
        ++host->bandwidthLimitedPeers;
      }
      peer->windowSize = window_size_for(host->outgoingBandwidth, peer->incomingBandwidth);
      return 0;
    }

    int handle_throttle_configure(ENetPeer *peer, const ENetProtocolCommand &command) {
      if (!peer_is_connected(peer)) {
        return -1;
      }
      peer->packetThrottleInterval = command.packetThrottleInterval;
      peer->packetThrottleAcceleration = command.packetThrottleAcceleration;
      peer->packetThrottleDeceleration = command.packetThrottleDeceleration;
      return 0;
    }

    // A datagram for a live peer from another address than the peer's: only
    // a payload that the verifier accepts (one that authenticates as the
    // peer's client) lets it through. Nothing here changes any state.
    bool sender_verified(ENetHost *host, ENetPeer *peer, const std::uint8_t *cursor, const std::uint8_t *end) {
      if (!host->verifyNewAddress || !peer_is_connected(peer)) {
        return false;
      }
      while (cursor < end) {
        ENetProtocolCommand command;
        if (!parse_command(cursor, static_cast<std::size_t>(end - cursor), command)) {
          return false;
        }
        cursor += enet_protocol_command_size(command.command);
        const std::uint8_t number = command.command & ENET_PROTOCOL_COMMAND_MASK;
        if (number < ENET_PROTOCOL_COMMAND_SEND_RELIABLE || number == ENET_PROTOCOL_COMMAND_BANDWIDTH_LIMIT || number == ENET_PROTOCOL_COMMAND_THROTTLE_CONFIGURE) {
          continue;
        }
        if (command.dataLength > static_cast<std::size_t>(end - cursor)) {
          return false;
        }
        const bool whole = number == ENET_PROTOCOL_COMMAND_SEND_RELIABLE || number == ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE || number == ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED;
        if (whole && host->verifyNewAddress(peer, {cursor, command.dataLength})) {
          return true;
        }
        cursor += command.dataLength;
      }
      return false;
    }

  }  // namespace

  namespace detail {

    int enet_protocol_handle_incoming_commands(ENetHost *host, ENetEvent *event) {
      if (host->receivedDataLength < 2) {
        return 0;
      }
      const std::uint8_t *data = host->receivedData;
      const std::uint8_t *end = data + host->receivedDataLength;
      std::uint16_t peer_word = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
      const std::uint8_t session_id = (peer_word & ENET_PROTOCOL_HEADER_SESSION_MASK) >> ENET_PROTOCOL_HEADER_SESSION_SHIFT;
      const std::uint16_t flags = peer_word & ENET_PROTOCOL_HEADER_FLAG_MASK;
      const std::uint16_t peer_id = peer_word & ~(ENET_PROTOCOL_HEADER_FLAG_MASK | ENET_PROTOCOL_HEADER_SESSION_MASK);
      const std::size_t header_size = (flags & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) ? 4 : 2;
      if (host->receivedDataLength < header_size) {
        return 0;
      }
      if (flags & ENET_PROTOCOL_HEADER_FLAG_COMPRESSED) {
        return 0;  // no decompressor is ever configured
      }

      ENetPeer *peer = nullptr;
      if (peer_id != ENET_PROTOCOL_MAXIMUM_PEER_ID) {
        if (peer_id >= host->peerCount) {
          return 0;
        }
        peer = &host->peers[peer_id];
        if (peer->state == ENET_PEER_STATE_DISCONNECTED || peer->state == ENET_PEER_STATE_ZOMBIE ||
            (peer->outgoingPeerID < ENET_PROTOCOL_MAXIMUM_PEER_ID && session_id != peer->incomingSessionID)) {
          return 0;
        }
        // Peer id and session bits are easily guessed; the sender's address
        // is the peer's unless the datagram proves otherwise.
        if (!enet_address_equal(peer->address, host->receivedAddress) && !sender_verified(host, peer, data + header_size, end)) {
          return 0;
        }
        peer->address = host->receivedAddress;
        peer->localAddress = host->receivedLocalAddress;
        peer->incomingDataTotal += static_cast<std::uint32_t>(host->receivedDataLength);
      }

      const std::uint16_t sent_time = header_size == 4 ? static_cast<std::uint16_t>((data[2] << 8) | data[3]) : 0;
      const std::uint8_t *cursor = data + header_size;
      while (cursor < end) {
        ENetProtocolCommand command;
        if (!parse_command(cursor, static_cast<std::size_t>(end - cursor), command)) {
          break;
        }
        cursor += enet_protocol_command_size(command.command);
        const std::uint8_t number = command.command & ENET_PROTOCOL_COMMAND_MASK;
        if (peer == nullptr && number != ENET_PROTOCOL_COMMAND_CONNECT) {
          break;
        }

        int result = 0;
        switch (number) {
          case ENET_PROTOCOL_COMMAND_ACKNOWLEDGE:
            result = handle_acknowledge(host, event, peer, command);
            break;
          case ENET_PROTOCOL_COMMAND_CONNECT:
            if (peer != nullptr) {
              result = -1;
              break;
            }
            peer = handle_connect(host, command);
            result = peer == nullptr ? -1 : 0;
            break;
          case ENET_PROTOCOL_COMMAND_VERIFY_CONNECT:
            // Only answers a connection the host opened, which it never does.
            result = peer->state == ENET_PEER_STATE_CONNECTING ? -1 : 0;
            break;
          case ENET_PROTOCOL_COMMAND_DISCONNECT:
            result = handle_disconnect(host, peer, command);
            break;
          case ENET_PROTOCOL_COMMAND_PING:
            result = peer_is_connected(peer) ? 0 : -1;
            break;
          case ENET_PROTOCOL_COMMAND_SEND_RELIABLE:
            result = handle_send_reliable(host, peer, command, cursor, end);
            break;
          case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE:
            result = handle_send_unreliable(host, peer, command, cursor, end);
            break;
          case ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED:
            result = handle_send_unsequenced(host, peer, command, cursor, end);
            break;
          case ENET_PROTOCOL_COMMAND_SEND_FRAGMENT:
            result = handle_send_fragment(host, peer, command, cursor, end);
            break;
          case ENET_PROTOCOL_COMMAND_BANDWIDTH_LIMIT:
            result = handle_bandwidth_limit(host, peer, command);
            break;
          case ENET_PROTOCOL_COMMAND_THROTTLE_CONFIGURE:
            result = handle_throttle_configure(peer, command);
            break;
          case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT:
            result = handle_send_unreliable_fragment(host, peer, command, cursor, end);
            break;
          default:
            result = -1;
            break;
        }
        if (result != 0) {
          break;
        }

        if (peer != nullptr && (command.command & ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE)) {
          if (header_size != 4) {
            break;
          }
          switch (peer->state) {
            case ENET_PEER_STATE_DISCONNECTING:
            case ENET_PEER_STATE_ACKNOWLEDGING_CONNECT:
            case ENET_PEER_STATE_DISCONNECTED:
            case ENET_PEER_STATE_ZOMBIE:
              break;
            case ENET_PEER_STATE_ACKNOWLEDGING_DISCONNECT:
              if (number == ENET_PROTOCOL_COMMAND_DISCONNECT) {
                enet_peer_queue_acknowledgement(peer, command, sent_time);
              }
              break;
            default:
              enet_peer_queue_acknowledgement(peer, command, sent_time);
              break;
          }
        }
      }

      return event != nullptr && event->type != ENET_EVENT_TYPE_NONE ? 1 : 0;
    }

  }  // namespace detail

}  // namespace enet
