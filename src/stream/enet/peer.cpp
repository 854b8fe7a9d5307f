// ENet packets and peers: sending, disconnects, resets, and the incoming
// command queues with their sequence windows and dispatch order.
#include "stream/enet/enet.h"

#include "stream/enet/detail/protocol.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace enet {

  using namespace detail;

  void *enet_malloc(std::size_t size) {
    void *memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) {
      // The transport has no way to report running out of memory.
      std::abort();
    }
    return memory;
  }

  void enet_free(void *memory) {
    std::free(memory);
  }

  ENetPacket *enet_packet_create(const void *data, std::size_t dataLength, std::uint32_t flags) {
    auto *packet = static_cast<ENetPacket *>(enet_malloc(sizeof(ENetPacket)));
    if (flags & ENET_PACKET_FLAG_NO_ALLOCATE) {
      packet->data = static_cast<std::uint8_t *>(const_cast<void *>(data));
    } else if (dataLength == 0) {
      packet->data = nullptr;
    } else {
      packet->data = static_cast<std::uint8_t *>(enet_malloc(dataLength));
      if (data != nullptr) {
        std::memcpy(packet->data, data, dataLength);
      }
    }
    packet->referenceCount = 0;
    packet->flags = flags;
    packet->dataLength = dataLength;
    packet->freeCallback = nullptr;
    packet->userData = nullptr;
    return packet;
  }

  void enet_packet_destroy(ENetPacket *packet) {
    if (packet == nullptr) {
      return;
    }
    if (packet->freeCallback != nullptr) {
      packet->freeCallback(packet);
    }
    if (!(packet->flags & ENET_PACKET_FLAG_NO_ALLOCATE) && packet->data != nullptr) {
      enet_free(packet->data);
    }
    enet_free(packet);
  }

  namespace {

    void release_packet(ENetPacket *packet) {
      if (packet != nullptr && --packet->referenceCount == 0) {
        enet_packet_destroy(packet);
      }
    }

    void reset_outgoing_commands(outgoing_list_t &queue) {
      for (auto &command : queue) {
        release_packet(command.packet);
      }
      queue.clear();
    }

    void remove_incoming_commands(ENetPeer *peer, incoming_list_t &queue, incoming_list_t::iterator start, incoming_list_t::iterator end, const ENetIncomingCommand *exclude) {
      for (auto current = start; current != end;) {
        auto it = current++;
        if (&*it == exclude) {
          continue;
        }
        if (it->packet != nullptr) {
          peer->totalWaitingData -= std::min(peer->totalWaitingData, it->packet->dataLength);
          release_packet(it->packet);
        }
        queue.erase(it);
      }
    }

    void reset_incoming_commands(ENetPeer *peer, incoming_list_t &queue) {
      remove_incoming_commands(peer, queue, queue.begin(), queue.end(), nullptr);
    }

    void needs_dispatch(ENetPeer *peer) {
      if (!(peer->flags & ENET_PEER_FLAG_NEEDS_DISPATCH)) {
        peer->host->dispatchQueue.push_back(peer);
        peer->flags |= ENET_PEER_FLAG_NEEDS_DISPATCH;
      }
    }

    // Reliable window of a sequence number seen from the channel's incoming
    // number: numbers behind it belong to the next lap of 16 windows.
    std::uint32_t window_of(std::uint16_t number, std::uint16_t incoming) {
      std::uint32_t window = number / ENET_PEER_RELIABLE_WINDOW_SIZE;
      if (number < incoming) {
        window += ENET_PEER_RELIABLE_WINDOWS;
      }
      return window;
    }

  }  // namespace

  namespace detail {

    void enet_peer_on_connect(ENetPeer *peer) {
      if (peer->state != ENET_PEER_STATE_CONNECTED && peer->state != ENET_PEER_STATE_DISCONNECT_LATER) {
        if (peer->incomingBandwidth != 0) {
          ++peer->host->bandwidthLimitedPeers;
        }
        ++peer->host->connectedPeers;
      }
    }

    void enet_peer_on_disconnect(ENetPeer *peer) {
      if (peer->state == ENET_PEER_STATE_CONNECTED || peer->state == ENET_PEER_STATE_DISCONNECT_LATER) {
        if (peer->incomingBandwidth != 0) {
          --peer->host->bandwidthLimitedPeers;
        }
        --peer->host->connectedPeers;
      }
    }

    void enet_peer_setup_outgoing_command(ENetPeer *peer, ENetOutgoingCommand &&outgoing) {
      peer->outgoingDataTotal += enet_protocol_command_size(outgoing.command.command) + outgoing.fragmentLength;

      auto &command = outgoing.command;
      if (command.channelID == 0xFF) {
        ++peer->outgoingReliableSequenceNumber;
        outgoing.reliableSequenceNumber = peer->outgoingReliableSequenceNumber;
        outgoing.unreliableSequenceNumber = 0;
      } else if (command.command & ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE) {
        auto &channel = peer->channels[command.channelID];
        ++channel.outgoingReliableSequenceNumber;
        channel.outgoingUnreliableSequenceNumber = 0;
        outgoing.reliableSequenceNumber = channel.outgoingReliableSequenceNumber;
        outgoing.unreliableSequenceNumber = 0;
      } else if (command.command & ENET_PROTOCOL_COMMAND_FLAG_UNSEQUENCED) {
        ++peer->outgoingUnsequencedGroup;
        outgoing.reliableSequenceNumber = 0;
        outgoing.unreliableSequenceNumber = 0;
      } else {
        auto &channel = peer->channels[command.channelID];
        if (outgoing.fragmentOffset == 0) {
          ++channel.outgoingUnreliableSequenceNumber;
        }
        outgoing.reliableSequenceNumber = channel.outgoingReliableSequenceNumber;
        outgoing.unreliableSequenceNumber = channel.outgoingUnreliableSequenceNumber;
      }

      outgoing.sendAttempts = 0;
      outgoing.sentTime = 0;
      outgoing.roundTripTimeout = 0;
      command.reliableSequenceNumber = outgoing.reliableSequenceNumber;
      outgoing.queueTime = ++peer->host->totalQueued;

      switch (command.command & ENET_PROTOCOL_COMMAND_MASK) {
        case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE:
          command.unreliableSequenceNumber = outgoing.unreliableSequenceNumber;
          break;
        case ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED:
          command.unsequencedGroup = peer->outgoingUnsequencedGroup;
          break;
        default:
          break;
      }

      if ((command.command & ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE) && outgoing.packet != nullptr) {
        peer->outgoingSendReliableCommands.push_back(std::move(outgoing));
      } else {
        peer->outgoingCommands.push_back(std::move(outgoing));
      }
    }

    void enet_peer_queue_outgoing_command(ENetPeer *peer, const ENetProtocolCommand &command, ENetPacket *packet, std::uint32_t offset, std::uint16_t length) {
      ENetOutgoingCommand outgoing;
      outgoing.command = command;
      outgoing.fragmentOffset = offset;
      outgoing.fragmentLength = length;
      outgoing.packet = packet;
      if (packet != nullptr) {
        ++packet->referenceCount;
      }
      enet_peer_setup_outgoing_command(peer, std::move(outgoing));
    }

    void enet_peer_reset_queues(ENetPeer *peer) {
      if (peer->flags & ENET_PEER_FLAG_NEEDS_DISPATCH) {
        auto &queue = peer->host->dispatchQueue;
        queue.erase(std::remove(queue.begin(), queue.end(), peer), queue.end());
        peer->flags &= ~ENET_PEER_FLAG_NEEDS_DISPATCH;
      }
      peer->acknowledgements.clear();
      reset_outgoing_commands(peer->sentReliableCommands);
      reset_outgoing_commands(peer->outgoingCommands);
      reset_outgoing_commands(peer->outgoingSendReliableCommands);
      reset_incoming_commands(peer, peer->dispatchedCommands);
      for (auto &channel : peer->channels) {
        reset_incoming_commands(peer, channel.incomingReliableCommands);
        reset_incoming_commands(peer, channel.incomingUnreliableCommands);
      }
      peer->channels.clear();
      peer->channelCount = 0;
    }

    void enet_peer_queue_acknowledgement(ENetPeer *peer, const ENetProtocolCommand &command, std::uint16_t sent_time) {
      if (command.channelID < peer->channelCount) {
        auto &channel = peer->channels[command.channelID];
        std::uint32_t reliable_window = window_of(command.reliableSequenceNumber, channel.incomingReliableSequenceNumber);
        std::uint32_t current_window = channel.incomingReliableSequenceNumber / ENET_PEER_RELIABLE_WINDOW_SIZE;
        // Far ahead: the client resends it once the window has moved.
        if (reliable_window >= current_window + ENET_PEER_FREE_RELIABLE_WINDOWS - 1 && reliable_window <= current_window + ENET_PEER_FREE_RELIABLE_WINDOWS) {
          return;
        }
      }
      peer->outgoingDataTotal += 8;
      peer->acknowledgements.push_back({sent_time, command});
    }

    ENetIncomingCommand *discard_marker() {
      static ENetIncomingCommand marker;
      return &marker;
    }

    ENetIncomingCommand *enet_peer_queue_incoming_command(ENetPeer *peer, const ENetProtocolCommand &command, const void *data, std::size_t data_length, std::uint32_t flags, std::uint32_t fragment_count) {
      auto &channel = peer->channels[command.channelID];
      std::uint16_t reliable_sequence_number = 0;
      std::uint16_t unreliable_sequence_number = 0;
      const std::uint8_t number = command.command & ENET_PROTOCOL_COMMAND_MASK;

      if (peer->state == ENET_PEER_STATE_DISCONNECT_LATER) {
        return discard_marker();
      }

      if (number != ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED) {
        reliable_sequence_number = command.reliableSequenceNumber;
        std::uint32_t reliable_window = window_of(reliable_sequence_number, channel.incomingReliableSequenceNumber);
        std::uint32_t current_window = channel.incomingReliableSequenceNumber / ENET_PEER_RELIABLE_WINDOW_SIZE;
        if (reliable_window < current_window || reliable_window >= current_window + ENET_PEER_FREE_RELIABLE_WINDOWS - 1) {
          return discard_marker();
        }
      }

      incoming_list_t *list = nullptr;
      incoming_list_t::iterator insert_after;  // insertion goes after this one; end() means at the front
      switch (number) {
        case ENET_PROTOCOL_COMMAND_SEND_FRAGMENT:
        case ENET_PROTOCOL_COMMAND_SEND_RELIABLE: {
          if (reliable_sequence_number == channel.incomingReliableSequenceNumber) {
            return discard_marker();
          }
          list = &channel.incomingReliableCommands;
          insert_after = list->end();
          for (auto it = list->rbegin(); it != list->rend(); ++it) {
            if (reliable_sequence_number >= channel.incomingReliableSequenceNumber) {
              if (it->reliableSequenceNumber < channel.incomingReliableSequenceNumber) {
                continue;
              }
            } else if (it->reliableSequenceNumber >= channel.incomingReliableSequenceNumber) {
              insert_after = std::prev(it.base());
              break;
            }
            if (it->reliableSequenceNumber <= reliable_sequence_number) {
              if (it->reliableSequenceNumber < reliable_sequence_number) {
                insert_after = std::prev(it.base());
                break;
              }
              return discard_marker();
            }
          }
          break;
        }
        case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE:
        case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT: {
          unreliable_sequence_number = number == ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE ? command.unreliableSequenceNumber : command.startSequenceNumber;
          if (reliable_sequence_number == channel.incomingReliableSequenceNumber && unreliable_sequence_number <= channel.incomingUnreliableSequenceNumber) {
            return discard_marker();
          }
          list = &channel.incomingUnreliableCommands;
          insert_after = list->end();
          for (auto it = list->rbegin(); it != list->rend(); ++it) {
            if ((it->command.command & ENET_PROTOCOL_COMMAND_MASK) == ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED) {
              continue;
            }
            if (reliable_sequence_number >= channel.incomingReliableSequenceNumber) {
              if (it->reliableSequenceNumber < channel.incomingReliableSequenceNumber) {
                continue;
              }
            } else if (it->reliableSequenceNumber >= channel.incomingReliableSequenceNumber) {
              insert_after = std::prev(it.base());
              break;
            }
            if (it->reliableSequenceNumber < reliable_sequence_number) {
              insert_after = std::prev(it.base());
              break;
            }
            if (it->reliableSequenceNumber > reliable_sequence_number) {
              continue;
            }
            if (it->unreliableSequenceNumber <= unreliable_sequence_number) {
              if (it->unreliableSequenceNumber < unreliable_sequence_number) {
                insert_after = std::prev(it.base());
                break;
              }
              return discard_marker();
            }
          }
          break;
        }
        case ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED:
          list = &channel.incomingUnreliableCommands;
          insert_after = list->empty() ? list->end() : std::prev(list->end());
          break;
        default:
          return discard_marker();
      }

      // Bounded before anything is allocated: a client cannot make the host
      // hold more than its waiting-data allowance, reassembly buffers included.
      if (peer->totalWaitingData >= peer->host->maximumWaitingData || data_length > peer->host->maximumWaitingData - peer->totalWaitingData) {
        return nullptr;
      }
      if (fragment_count > ENET_PROTOCOL_MAXIMUM_FRAGMENT_COUNT) {
        return nullptr;
      }

      ENetIncomingCommand incoming;
      incoming.reliableSequenceNumber = command.reliableSequenceNumber;
      incoming.unreliableSequenceNumber = unreliable_sequence_number;
      incoming.command = command;
      incoming.fragmentCount = fragment_count;
      incoming.fragmentsRemaining = fragment_count;
      if (fragment_count > 0) {
        incoming.fragments.assign((fragment_count + 31) / 32, 0);
      }
      incoming.packet = enet_packet_create(data, data_length, flags);
      incoming.packet->referenceCount = 1;
      peer->totalWaitingData += data_length;

      auto position = insert_after == list->end() ? list->begin() : std::next(insert_after);
      if (insert_after == list->end() && number == ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED) {
        position = list->end();
      }
      auto queued = list->insert(position, std::move(incoming));

      if (number == ENET_PROTOCOL_COMMAND_SEND_FRAGMENT || number == ENET_PROTOCOL_COMMAND_SEND_RELIABLE) {
        enet_peer_dispatch_incoming_reliable_commands(peer, channel, &*queued);
      } else {
        enet_peer_dispatch_incoming_unreliable_commands(peer, channel, &*queued);
      }
      return &*queued;
    }

    void enet_peer_dispatch_incoming_reliable_commands(ENetPeer *peer, ENetChannel &channel, ENetIncomingCommand *queued) {
      auto &list = channel.incomingReliableCommands;
      auto current = list.begin();
      for (; current != list.end(); ++current) {
        if (current->fragmentsRemaining > 0 || current->reliableSequenceNumber != static_cast<std::uint16_t>(channel.incomingReliableSequenceNumber + 1)) {
          break;
        }
        channel.incomingReliableSequenceNumber = current->reliableSequenceNumber;
        if (current->fragmentCount > 0) {
          channel.incomingReliableSequenceNumber += current->fragmentCount - 1;
        }
      }
      if (current == list.begin()) {
        return;
      }
      channel.incomingUnreliableSequenceNumber = 0;
      peer->dispatchedCommands.splice(peer->dispatchedCommands.end(), list, list.begin(), current);
      needs_dispatch(peer);
      if (!channel.incomingUnreliableCommands.empty()) {
        enet_peer_dispatch_incoming_unreliable_commands(peer, channel, queued);
      }
    }

    void enet_peer_dispatch_incoming_unreliable_commands(ENetPeer *peer, ENetChannel &channel, ENetIncomingCommand *queued) {
      auto &list = channel.incomingUnreliableCommands;
      auto dropped = list.begin();
      auto start = list.begin();
      auto current = list.begin();
      auto move_to_dispatch = [&](incoming_list_t::iterator first, incoming_list_t::iterator last) {
        peer->dispatchedCommands.splice(peer->dispatchedCommands.end(), list, first, last);
        needs_dispatch(peer);
      };

      for (; current != list.end(); ++current) {
        if ((current->command.command & ENET_PROTOCOL_COMMAND_MASK) == ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED) {
          continue;
        }
        if (current->reliableSequenceNumber == channel.incomingReliableSequenceNumber) {
          if (current->fragmentsRemaining == 0) {
            channel.incomingUnreliableSequenceNumber = current->unreliableSequenceNumber;
            continue;
          }
          // An incomplete fragment group holds back what follows it.
          if (start != current) {
            move_to_dispatch(start, current);
            dropped = current;
          } else if (dropped != current) {
            dropped = std::prev(current);
          }
        } else {
          std::uint32_t reliable_window = window_of(current->reliableSequenceNumber, channel.incomingReliableSequenceNumber);
          std::uint32_t current_window = channel.incomingReliableSequenceNumber / ENET_PEER_RELIABLE_WINDOW_SIZE;
          if (reliable_window >= current_window && reliable_window < current_window + ENET_PEER_FREE_RELIABLE_WINDOWS - 1) {
            break;
          }
          dropped = std::next(current);
          if (start != current) {
            move_to_dispatch(start, current);
          }
        }
        start = std::next(current);
      }

      if (start != current) {
        move_to_dispatch(start, current);
        dropped = current;
      }

      remove_incoming_commands(peer, list, list.begin(), dropped, queued);
    }

    ENetPacket *enet_peer_receive(ENetPeer *peer, std::uint8_t *channel_id) {
      if (peer->dispatchedCommands.empty()) {
        return nullptr;
      }
      auto &incoming = peer->dispatchedCommands.front();
      if (channel_id != nullptr) {
        *channel_id = incoming.command.channelID;
      }
      ENetPacket *packet = incoming.packet;
      --packet->referenceCount;
      peer->totalWaitingData -= std::min(peer->totalWaitingData, packet->dataLength);
      peer->dispatchedCommands.pop_front();
      return packet;
    }

    void enet_peer_throttle(ENetPeer *peer, std::uint32_t rtt) {
      if (peer->lastRoundTripTime <= peer->lastRoundTripTimeVariance) {
        peer->packetThrottle = peer->packetThrottleLimit;
      } else if (rtt <= peer->lastRoundTripTime) {
        peer->packetThrottle = std::min(peer->packetThrottle + peer->packetThrottleAcceleration, peer->packetThrottleLimit);
      } else if (rtt > peer->lastRoundTripTime + 2 * peer->lastRoundTripTimeVariance) {
        peer->packetThrottle = peer->packetThrottle > peer->packetThrottleDeceleration ? peer->packetThrottle - peer->packetThrottleDeceleration : 0;
      }
    }

    std::uint32_t round_trip_timeout_base(const ENetPeer *peer) {
      std::uint32_t variance = peer->roundTripTimeVariance == 0 ? 4 : 4 * peer->roundTripTimeVariance;
      std::uint32_t base = peer->roundTripTime + std::min(variance, peer->roundTripTime);
      return std::min(base, peer->timeoutMaximum / 5);
    }

  }  // namespace detail

  int enet_peer_send(ENetPeer *peer, std::uint8_t channelID, ENetPacket *packet) {
    if (peer->state != ENET_PEER_STATE_CONNECTED || channelID >= peer->channelCount || packet->dataLength > peer->host->maximumPacketSize) {
      return -1;
    }
    auto &channel = peer->channels[channelID];
    // Room for the 4-byte datagram header and the 24-byte fragment command.
    const std::size_t fragment_length = peer->mtu - 4 - 24;

    if (packet->dataLength > fragment_length) {
      std::size_t fragment_count = (packet->dataLength + fragment_length - 1) / fragment_length;
      if (fragment_count > ENET_PROTOCOL_MAXIMUM_FRAGMENT_COUNT) {
        return -1;
      }
      ENetProtocolCommand command;
      if ((packet->flags & (ENET_PACKET_FLAG_RELIABLE | ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT)) == ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT && channel.outgoingUnreliableSequenceNumber < 0xFFFF) {
        command.command = ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT;
        command.startSequenceNumber = channel.outgoingUnreliableSequenceNumber + 1;
      } else {
        command.command = ENET_PROTOCOL_COMMAND_SEND_FRAGMENT | ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE;
        command.startSequenceNumber = channel.outgoingReliableSequenceNumber + 1;
      }
      command.channelID = channelID;
      command.fragmentCount = static_cast<std::uint32_t>(fragment_count);
      command.totalLength = static_cast<std::uint32_t>(packet->dataLength);
      std::uint32_t number = 0;
      for (std::size_t offset = 0; offset < packet->dataLength; offset += fragment_length, ++number) {
        auto length = static_cast<std::uint16_t>(std::min(fragment_length, packet->dataLength - offset));
        command.dataLength = length;
        command.fragmentNumber = number;
        command.fragmentOffset = static_cast<std::uint32_t>(offset);
        enet_peer_queue_outgoing_command(peer, command, packet, static_cast<std::uint32_t>(offset), length);
      }
      return 0;
    }

    ENetProtocolCommand command;
    command.channelID = channelID;
    if ((packet->flags & (ENET_PACKET_FLAG_RELIABLE | ENET_PACKET_FLAG_UNSEQUENCED)) == ENET_PACKET_FLAG_UNSEQUENCED) {
      command.command = ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED | ENET_PROTOCOL_COMMAND_FLAG_UNSEQUENCED;
    } else if ((packet->flags & ENET_PACKET_FLAG_RELIABLE) || channel.outgoingUnreliableSequenceNumber >= 0xFFFF) {
      command.command = ENET_PROTOCOL_COMMAND_SEND_RELIABLE | ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE;
    } else {
      command.command = ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE;
    }
    command.dataLength = static_cast<std::uint16_t>(packet->dataLength);
    enet_peer_queue_outgoing_command(peer, command, packet, 0, static_cast<std::uint16_t>(packet->dataLength));
    return 0;
  }

  void enet_peer_ping(ENetPeer *peer) {
    if (peer->state != ENET_PEER_STATE_CONNECTED) {
      return;
    }
    ENetProtocolCommand command;
    command.command = ENET_PROTOCOL_COMMAND_PING | ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE;
    command.channelID = 0xFF;
    enet_peer_queue_outgoing_command(peer, command, nullptr, 0, 0);
  }

  void enet_peer_reset(ENetPeer *peer) {
    enet_peer_on_disconnect(peer);

    // Everything but identity, session ids and the user pointer returns to
    // its default.
    peer->outgoingPeerID = ENET_PROTOCOL_MAXIMUM_PEER_ID;
    peer->connectID = 0;
    peer->state = ENET_PEER_STATE_DISCONNECTED;
    peer->incomingBandwidth = 0;
    peer->outgoingBandwidth = 0;
    peer->incomingBandwidthThrottleEpoch = 0;
    peer->outgoingBandwidthThrottleEpoch = 0;
    peer->incomingDataTotal = 0;
    peer->outgoingDataTotal = 0;
    peer->lastSendTime = 0;
    peer->lastReceiveTime = 0;
    peer->nextTimeout = 0;
    peer->earliestTimeout = 0;
    peer->packetLossEpoch = 0;
    peer->packetsSent = 0;
    peer->packetsLost = 0;
    peer->packetLoss = 0;
    peer->packetLossVariance = 0;
    peer->packetThrottle = ENET_PEER_DEFAULT_PACKET_THROTTLE;
    peer->packetThrottleLimit = ENET_PEER_PACKET_THROTTLE_SCALE;
    peer->packetThrottleCounter = 0;
    peer->packetThrottleEpoch = 0;
    peer->packetThrottleAcceleration = ENET_PEER_PACKET_THROTTLE_ACCELERATION;
    peer->packetThrottleDeceleration = ENET_PEER_PACKET_THROTTLE_DECELERATION;
    peer->packetThrottleInterval = ENET_PEER_PACKET_THROTTLE_INTERVAL;
    peer->pingInterval = ENET_PEER_PING_INTERVAL;
    peer->timeoutLimit = ENET_PEER_TIMEOUT_LIMIT;
    peer->timeoutMinimum = ENET_PEER_TIMEOUT_MINIMUM;
    peer->timeoutMaximum = ENET_PEER_TIMEOUT_MAXIMUM;
    peer->lastRoundTripTime = ENET_PEER_DEFAULT_ROUND_TRIP_TIME;
    peer->lowestRoundTripTime = ENET_PEER_DEFAULT_ROUND_TRIP_TIME;
    peer->lastRoundTripTimeVariance = 0;
    peer->highestRoundTripTimeVariance = 0;
    peer->roundTripTime = ENET_PEER_DEFAULT_ROUND_TRIP_TIME;
    peer->roundTripTimeVariance = 0;
    peer->mtu = peer->host->mtu;
    peer->reliableDataInTransit = 0;
    peer->outgoingReliableSequenceNumber = 0;
    peer->windowSize = ENET_PROTOCOL_MAXIMUM_WINDOW_SIZE;
    peer->incomingUnsequencedGroup = 0;
    peer->outgoingUnsequencedGroup = 0;
    peer->eventData = 0;
    peer->totalWaitingData = 0;
    peer->flags &= ENET_PEER_FLAG_NEEDS_DISPATCH;  // reset_queues clears it with the queue entry
    peer->unsequencedWindow.fill(0);

    enet_peer_reset_queues(peer);
    peer->totalWaitingData = 0;
  }

  void enet_peer_disconnect(ENetPeer *peer, std::uint32_t data) {
    if (peer->state == ENET_PEER_STATE_DISCONNECTING || peer->state == ENET_PEER_STATE_DISCONNECTED || peer->state == ENET_PEER_STATE_ACKNOWLEDGING_DISCONNECT || peer->state == ENET_PEER_STATE_ZOMBIE) {
      return;
    }
    enet_peer_reset_queues(peer);

    ENetProtocolCommand command;
    command.command = ENET_PROTOCOL_COMMAND_DISCONNECT;
    command.channelID = 0xFF;
    command.data = data;
    const bool connected = peer->state == ENET_PEER_STATE_CONNECTED || peer->state == ENET_PEER_STATE_DISCONNECT_LATER;
    command.command |= connected ? ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE : ENET_PROTOCOL_COMMAND_FLAG_UNSEQUENCED;
    enet_peer_queue_outgoing_command(peer, command, nullptr, 0, 0);

    if (connected) {
      enet_peer_on_disconnect(peer);
      peer->state = ENET_PEER_STATE_DISCONNECTING;
    } else {
      enet_host_flush(peer->host);
      enet_peer_reset(peer);
    }
  }

  void enet_peer_disconnect_later(ENetPeer *peer, std::uint32_t data) {
    const bool connected = peer->state == ENET_PEER_STATE_CONNECTED || peer->state == ENET_PEER_STATE_DISCONNECT_LATER;
    if (connected && !(peer->outgoingCommands.empty() && peer->outgoingSendReliableCommands.empty() && peer->sentReliableCommands.empty())) {
      peer->state = ENET_PEER_STATE_DISCONNECT_LATER;
      peer->eventData = data;
      return;
    }
    enet_peer_disconnect(peer, data);
  }

  void enet_peer_disconnect_now(ENetPeer *peer) {
    if (peer->state == ENET_PEER_STATE_DISCONNECTED) {
      return;
    }
    if (peer->state != ENET_PEER_STATE_ZOMBIE && peer->state != ENET_PEER_STATE_DISCONNECTING) {
      enet_peer_reset_queues(peer);
      ENetProtocolCommand command;
      command.command = ENET_PROTOCOL_COMMAND_DISCONNECT | ENET_PROTOCOL_COMMAND_FLAG_UNSEQUENCED;
      command.channelID = 0xFF;
      command.data = 0;
      enet_peer_queue_outgoing_command(peer, command, nullptr, 0, 0);
      enet_host_flush(peer->host);
    }
    enet_peer_reset(peer);
  }

}  // namespace enet
