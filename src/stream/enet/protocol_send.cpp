// ENet wire format and the send side: assembling datagrams, retransmission,
// time-outs, keep-alive pings, and the state changes shared with receiving.
#include "stream/enet/detail/protocol.h"

#include <algorithm>
#include <cstring>

namespace enet {

  namespace {

    constexpr std::array<std::size_t, 16> command_sizes {0, 8, 48, 44, 8, 4, 6, 8, 24, 8, 12, 16, 24, 0, 0, 0};

    void put16(std::uint8_t *&out, std::uint16_t value) {
      *out++ = static_cast<std::uint8_t>(value >> 8);
      *out++ = static_cast<std::uint8_t>(value);
    }

    void put32(std::uint8_t *&out, std::uint32_t value) {
      put16(out, static_cast<std::uint16_t>(value >> 16));
      put16(out, static_cast<std::uint16_t>(value));
    }

    std::uint16_t get16(const std::uint8_t *&in) {
      std::uint16_t value = static_cast<std::uint16_t>((in[0] << 8) | in[1]);
      in += 2;
      return value;
    }

    std::uint32_t get32(const std::uint8_t *&in) {
      std::uint32_t high = get16(in);
      return (high << 16) | get16(in);
    }

  }  // namespace

  std::size_t enet_protocol_command_size(std::uint8_t command) {
    return command_sizes[command & ENET_PROTOCOL_COMMAND_MASK];
  }

  namespace detail {

    std::size_t serialize_command(const ENetProtocolCommand &c, std::uint8_t *out) {
      std::uint8_t *p = out;
      *p++ = c.command;
      *p++ = c.channelID;
      put16(p, c.reliableSequenceNumber);
      switch (c.command & ENET_PROTOCOL_COMMAND_MASK) {
        case ENET_PROTOCOL_COMMAND_ACKNOWLEDGE:
          put16(p, c.receivedReliableSequenceNumber);
          put16(p, c.receivedSentTime);
          break;
        case ENET_PROTOCOL_COMMAND_CONNECT:
        case ENET_PROTOCOL_COMMAND_VERIFY_CONNECT:
          put16(p, c.outgoingPeerID);
          *p++ = c.incomingSessionID;
          *p++ = c.outgoingSessionID;
          put32(p, c.mtu);
          put32(p, c.windowSize);
          put32(p, c.channelCount);
          put32(p, c.incomingBandwidth);
          put32(p, c.outgoingBandwidth);
          put32(p, c.packetThrottleInterval);
          put32(p, c.packetThrottleAcceleration);
          put32(p, c.packetThrottleDeceleration);
          put32(p, c.connectID);
          if ((c.command & ENET_PROTOCOL_COMMAND_MASK) == ENET_PROTOCOL_COMMAND_CONNECT) {
            put32(p, c.data);
          }
          break;
        case ENET_PROTOCOL_COMMAND_DISCONNECT:
          put32(p, c.data);
          break;
        case ENET_PROTOCOL_COMMAND_SEND_RELIABLE:
          put16(p, c.dataLength);
          break;
        case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE:
          put16(p, c.unreliableSequenceNumber);
          put16(p, c.dataLength);
          break;
        case ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED:
          put16(p, c.unsequencedGroup);
          put16(p, c.dataLength);
          break;
        case ENET_PROTOCOL_COMMAND_SEND_FRAGMENT:
        case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT:
          put16(p, c.startSequenceNumber);
          put16(p, c.dataLength);
          put32(p, c.fragmentCount);
          put32(p, c.fragmentNumber);
          put32(p, c.totalLength);
          put32(p, c.fragmentOffset);
          break;
        case ENET_PROTOCOL_COMMAND_BANDWIDTH_LIMIT:
          put32(p, c.incomingBandwidth);
          put32(p, c.outgoingBandwidth);
          break;
        case ENET_PROTOCOL_COMMAND_THROTTLE_CONFIGURE:
          put32(p, c.packetThrottleInterval);
          put32(p, c.packetThrottleAcceleration);
          put32(p, c.packetThrottleDeceleration);
          break;
        default:
          break;
      }
      return static_cast<std::size_t>(p - out);
    }

    bool parse_command(const std::uint8_t *in, std::size_t size, ENetProtocolCommand &c) {
      if (size < 4) {
        return false;
      }
      const std::uint8_t number = in[0] & ENET_PROTOCOL_COMMAND_MASK;
      if (number == ENET_PROTOCOL_COMMAND_NONE || number >= ENET_PROTOCOL_COMMAND_COUNT) {
        return false;
      }
      const std::size_t command_size = command_sizes[number];
      if (command_size == 0 || command_size > size) {
        return false;
      }
      c = {};
      const std::uint8_t *p = in;
      c.command = *p++;
      c.channelID = *p++;
      c.reliableSequenceNumber = get16(p);
      switch (number) {
        case ENET_PROTOCOL_COMMAND_ACKNOWLEDGE:
          c.receivedReliableSequenceNumber = get16(p);
          c.receivedSentTime = get16(p);
          break;
        case ENET_PROTOCOL_COMMAND_CONNECT:
        case ENET_PROTOCOL_COMMAND_VERIFY_CONNECT:
          c.outgoingPeerID = get16(p);
          c.incomingSessionID = *p++;
          c.outgoingSessionID = *p++;
          c.mtu = get32(p);
          c.windowSize = get32(p);
          c.channelCount = get32(p);
          c.incomingBandwidth = get32(p);
          c.outgoingBandwidth = get32(p);
          c.packetThrottleInterval = get32(p);
          c.packetThrottleAcceleration = get32(p);
          c.packetThrottleDeceleration = get32(p);
          c.connectID = get32(p);
          if (number == ENET_PROTOCOL_COMMAND_CONNECT) {
            c.data = get32(p);
          }
          break;
        case ENET_PROTOCOL_COMMAND_DISCONNECT:
          c.data = get32(p);
          break;
        case ENET_PROTOCOL_COMMAND_SEND_RELIABLE:
          c.dataLength = get16(p);
          break;
        case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE:
          c.unreliableSequenceNumber = get16(p);
          c.dataLength = get16(p);
          break;
        case ENET_PROTOCOL_COMMAND_SEND_UNSEQUENCED:
          c.unsequencedGroup = get16(p);
          c.dataLength = get16(p);
          break;
        case ENET_PROTOCOL_COMMAND_SEND_FRAGMENT:
        case ENET_PROTOCOL_COMMAND_SEND_UNRELIABLE_FRAGMENT:
          c.startSequenceNumber = get16(p);
          c.dataLength = get16(p);
          c.fragmentCount = get32(p);
          c.fragmentNumber = get32(p);
          c.totalLength = get32(p);
          c.fragmentOffset = get32(p);
          break;
        case ENET_PROTOCOL_COMMAND_BANDWIDTH_LIMIT:
          c.incomingBandwidth = get32(p);
          c.outgoingBandwidth = get32(p);
          break;
        case ENET_PROTOCOL_COMMAND_THROTTLE_CONFIGURE:
          c.packetThrottleInterval = get32(p);
          c.packetThrottleAcceleration = get32(p);
          c.packetThrottleDeceleration = get32(p);
          break;
        default:
          break;
      }
      return true;
    }

    void enet_protocol_change_state(ENetHost *, ENetPeer *peer, ENetPeerState state) {
      if (state == ENET_PEER_STATE_CONNECTED || state == ENET_PEER_STATE_DISCONNECT_LATER) {
        enet_peer_on_connect(peer);
      } else {
        enet_peer_on_disconnect(peer);
      }
      peer->state = state;
    }

    void enet_protocol_dispatch_state(ENetHost *host, ENetPeer *peer, ENetPeerState state) {
      enet_protocol_change_state(host, peer, state);
      if (!(peer->flags & ENET_PEER_FLAG_NEEDS_DISPATCH)) {
        host->dispatchQueue.push_back(peer);
        peer->flags |= ENET_PEER_FLAG_NEEDS_DISPATCH;
      }
    }

    void enet_protocol_notify_connect(ENetHost *host, ENetPeer *peer, ENetEvent *event) {
      host->recalculateBandwidthLimits = true;
      if (event != nullptr) {
        enet_protocol_change_state(host, peer, ENET_PEER_STATE_CONNECTED);
        event->type = ENET_EVENT_TYPE_CONNECT;
        event->peer = peer;
        event->data = peer->eventData;
      } else {
        enet_protocol_dispatch_state(host, peer, peer->state == ENET_PEER_STATE_CONNECTING ? ENET_PEER_STATE_CONNECTION_SUCCEEDED : ENET_PEER_STATE_CONNECTION_PENDING);
      }
    }

    void enet_protocol_notify_disconnect(ENetHost *host, ENetPeer *peer, ENetEvent *event) {
      if (peer->state >= ENET_PEER_STATE_CONNECTION_PENDING) {
        host->recalculateBandwidthLimits = true;
      }
      if (peer->state != ENET_PEER_STATE_CONNECTING && peer->state < ENET_PEER_STATE_CONNECTION_SUCCEEDED) {
        enet_peer_reset(peer);
      } else if (event != nullptr) {
        event->type = ENET_EVENT_TYPE_DISCONNECT;
        event->peer = peer;
        event->data = 0;
        enet_peer_reset(peer);
      } else {
        peer->eventData = 0;
        enet_protocol_dispatch_state(host, peer, ENET_PEER_STATE_ZOMBIE);
      }
    }

    int enet_protocol_dispatch_incoming_commands(ENetHost *host, ENetEvent *event) {
      while (!host->dispatchQueue.empty()) {
        ENetPeer *peer = host->dispatchQueue.front();
        host->dispatchQueue.pop_front();
        peer->flags &= ~ENET_PEER_FLAG_NEEDS_DISPATCH;

        switch (peer->state) {
          case ENET_PEER_STATE_CONNECTION_PENDING:
          case ENET_PEER_STATE_CONNECTION_SUCCEEDED:
            enet_protocol_change_state(host, peer, ENET_PEER_STATE_CONNECTED);
            event->type = ENET_EVENT_TYPE_CONNECT;
            event->peer = peer;
            event->data = peer->eventData;
            return 1;
          case ENET_PEER_STATE_ZOMBIE:
            host->recalculateBandwidthLimits = true;
            event->type = ENET_EVENT_TYPE_DISCONNECT;
            event->peer = peer;
            event->data = peer->eventData;
            enet_peer_reset(peer);
            return 1;
          case ENET_PEER_STATE_CONNECTED:
            if (peer->dispatchedCommands.empty()) {
              continue;
            }
            event->packet = enet_peer_receive(peer, &event->channelID);
            if (event->packet == nullptr) {
              continue;
            }
            event->type = ENET_EVENT_TYPE_RECEIVE;
            event->peer = peer;
            if (!peer->dispatchedCommands.empty()) {
              peer->flags |= ENET_PEER_FLAG_NEEDS_DISPATCH;
              host->dispatchQueue.push_back(peer);
            }
            return 1;
          default:
            break;
        }
      }
      return 0;
    }

    std::uint8_t enet_protocol_remove_sent_reliable_command(ENetPeer *peer, std::uint16_t reliable_sequence_number, std::uint8_t channel_id) {
      bool was_sent = true;
      outgoing_list_t *list = &peer->sentReliableCommands;
      auto found = std::find_if(list->begin(), list->end(), [&](const ENetOutgoingCommand &c) {
        return c.reliableSequenceNumber == reliable_sequence_number && c.command.channelID == channel_id;
      });

      if (found == list->end()) {
        // A retransmission already moved back to the outgoing lists; only
        // commands sent at least once can be acknowledged.
        was_sent = false;
        list = nullptr;
        for (auto *queue : {&peer->outgoingCommands, &peer->outgoingSendReliableCommands}) {
          for (auto it = queue->begin(); it != queue->end(); ++it) {
            if (!(it->command.command & ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE)) {
              continue;
            }
            if (it->sendAttempts < 1) {
              break;
            }
            if (it->reliableSequenceNumber == reliable_sequence_number && it->command.channelID == channel_id) {
              list = queue;
              found = it;
              break;
            }
          }
          if (list != nullptr) {
            break;
          }
        }
        if (list == nullptr) {
          return ENET_PROTOCOL_COMMAND_NONE;
        }
      }

      if (channel_id < peer->channelCount) {
        auto &channel = peer->channels[channel_id];
        const std::uint16_t reliable_window = reliable_sequence_number / ENET_PEER_RELIABLE_WINDOW_SIZE;
        if (channel.reliableWindows[reliable_window] > 0) {
          --channel.reliableWindows[reliable_window];
          if (channel.reliableWindows[reliable_window] == 0) {
            channel.usedReliableWindows &= ~(1u << reliable_window);
          }
        }
      }

      const std::uint8_t command_number = found->command.command & ENET_PROTOCOL_COMMAND_MASK;
      if (found->packet != nullptr) {
        if (was_sent) {
          peer->reliableDataInTransit -= found->fragmentLength;
        }
        if (--found->packet->referenceCount == 0) {
          found->packet->flags |= ENET_PACKET_FLAG_SENT;
          enet_packet_destroy(found->packet);
        }
      }
      list->erase(found);

      if (!peer->sentReliableCommands.empty()) {
        const auto &first = peer->sentReliableCommands.front();
        peer->nextTimeout = first.sentTime + first.roundTripTimeout;
      }
      return command_number;
    }

  }  // namespace detail

  namespace {

    using namespace detail;

    void send_acknowledgements(ENetHost *host, ENetPeer *peer) {
      while (!peer->acknowledgements.empty()) {
        if (host->commandCount >= ENET_PROTOCOL_MAXIMUM_PACKET_COMMANDS || host->bufferCount >= host->buffers.size() || peer->mtu - host->packetSize < 8) {
          peer->flags |= ENET_PEER_FLAG_CONTINUE_SENDING;
          break;
        }
        const ENetAcknowledgement ack = peer->acknowledgements.front();
        peer->acknowledgements.pop_front();

        ENetProtocolCommand command;
        command.command = ENET_PROTOCOL_COMMAND_ACKNOWLEDGE;
        command.channelID = ack.command.channelID;
        command.reliableSequenceNumber = ack.command.reliableSequenceNumber;
        command.receivedReliableSequenceNumber = ack.command.reliableSequenceNumber;
        command.receivedSentTime = static_cast<std::uint16_t>(ack.sentTime);

        auto *bytes = host->commands[host->commandCount++].data();
        std::size_t size = serialize_command(command, bytes);
        host->buffers[host->bufferCount++] = {bytes, size};
        host->packetSize += size;

        if ((ack.command.command & ENET_PROTOCOL_COMMAND_MASK) == ENET_PROTOCOL_COMMAND_DISCONNECT) {
          enet_protocol_dispatch_state(host, peer, ENET_PEER_STATE_ZOMBIE);
        }
      }
    }

    // 1 when the peer timed out (and was handled by the disconnect rule).
    int check_timeouts(ENetHost *host, ENetPeer *peer, ENetEvent *event) {
      auto &sent = peer->sentReliableCommands;
      // Retransmissions go ahead of the commands never sent, in their order.
      auto insert_position = peer->outgoingCommands.begin();
      auto insert_send_reliable_position = peer->outgoingSendReliableCommands.begin();

      for (auto current = sent.begin(); current != sent.end();) {
        auto it = current++;
        if (ENET_TIME_DIFFERENCE(host->serviceTime, it->sentTime) < it->roundTripTimeout) {
          continue;
        }
        if (peer->earliestTimeout == 0 || ENET_TIME_LESS(it->sentTime, peer->earliestTimeout)) {
          peer->earliestTimeout = it->sentTime;
        }
        const std::uint32_t since = ENET_TIME_DIFFERENCE(host->serviceTime, peer->earliestTimeout);
        const bool exhausted = it->sendAttempts >= 1 && it->sendAttempts - 1 < 32 && (1u << (it->sendAttempts - 1)) >= peer->timeoutLimit;
        const bool half_open_too_long = peer->state == ENET_PEER_STATE_ACKNOWLEDGING_CONNECT && since >= ENET_PEER_HALF_OPEN_TIMEOUT;
        if (since >= peer->timeoutMaximum || (exhausted && since >= peer->timeoutMinimum) || half_open_too_long) {
          enet_protocol_notify_disconnect(host, peer, event);
          return 1;
        }

        ++peer->packetsLost;
        const std::uint32_t base = round_trip_timeout_base(peer);
        const std::uint32_t attempts = it->sendAttempts;
        it->roundTripTimeout = attempts < peer->timeoutLimit ? base * std::max<std::uint32_t>(attempts, 1) : base * peer->timeoutLimit;

        const bool was_first = it == sent.begin();
        if (it->packet != nullptr) {
          peer->reliableDataInTransit -= it->fragmentLength;
          peer->outgoingSendReliableCommands.splice(insert_send_reliable_position, sent, it);
        } else {
          peer->outgoingCommands.splice(insert_position, sent, it);
        }
        if (was_first && !sent.empty()) {
          const auto &first = sent.front();
          peer->nextTimeout = first.sentTime + first.roundTripTimeout;
        }
      }
      return 0;
    }

    void add_command_to_datagram(ENetHost *host, const ENetOutgoingCommand &outgoing) {
      auto *bytes = host->commands[host->commandCount++].data();
      std::size_t size = serialize_command(outgoing.command, bytes);
      host->buffers[host->bufferCount++] = {bytes, size};
      host->packetSize += size;
      if (outgoing.packet != nullptr) {
        host->buffers[host->bufferCount++] = {outgoing.packet->data + outgoing.fragmentOffset, outgoing.fragmentLength};
        host->packetSize += outgoing.fragmentLength;
      }
    }

    // Returns whether a keep-alive ping may go (no reliable command passed
    // the window checks).
    bool check_outgoing_commands(ENetHost *host, ENetPeer *peer) {
      auto current = peer->outgoingCommands.begin();
      auto current_reliable = peer->outgoingSendReliableCommands.begin();
      bool window_wrap = false;
      bool can_ping = true;

      for (;;) {
        outgoing_list_t *list;
        outgoing_list_t::iterator it;
        const bool commands_left = current != peer->outgoingCommands.end();
        const bool reliable_left = current_reliable != peer->outgoingSendReliableCommands.end();
        if (!commands_left && !reliable_left) {
          break;
        }
        // Both lists in queue order; the iterators move on at selection.
        if (!commands_left || (reliable_left && ENET_TIME_LESS(current_reliable->queueTime, current->queueTime))) {
          list = &peer->outgoingSendReliableCommands;
          it = current_reliable++;
        } else {
          list = &peer->outgoingCommands;
          it = current++;
        }

        ENetChannel *channel = nullptr;
        std::uint16_t reliable_window = 0;
        if (it->command.command & ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE) {
          channel = it->command.channelID < peer->channelCount ? &peer->channels[it->command.channelID] : nullptr;
          reliable_window = it->reliableSequenceNumber / ENET_PEER_RELIABLE_WINDOW_SIZE;
          if (channel != nullptr) {
            if (window_wrap) {
              continue;
            }
            const std::uint32_t mask = (1u << (ENET_PEER_FREE_RELIABLE_WINDOWS + 2)) - 1;
            const std::uint32_t used = (mask << reliable_window) | (mask >> (ENET_PEER_RELIABLE_WINDOWS - reliable_window));
            if (it->sendAttempts < 1 && !(it->reliableSequenceNumber % ENET_PEER_RELIABLE_WINDOW_SIZE) &&
                (channel->reliableWindows[(reliable_window + ENET_PEER_RELIABLE_WINDOWS - 1) % ENET_PEER_RELIABLE_WINDOWS] >= ENET_PEER_RELIABLE_WINDOW_SIZE || (channel->usedReliableWindows & used))) {
              // The receiver's window would wrap onto unacknowledged data.
              window_wrap = true;
              current_reliable = peer->outgoingSendReliableCommands.end();
              continue;
            }
          }
          if (it->packet != nullptr) {
            const std::uint32_t window_size = (peer->packetThrottle * peer->windowSize) / ENET_PEER_PACKET_THROTTLE_SCALE;
            if (peer->reliableDataInTransit + it->fragmentLength > std::max(window_size, peer->mtu)) {
              current_reliable = peer->outgoingSendReliableCommands.end();
              continue;
            }
          }
          can_ping = false;
        }

        const std::size_t command_size = enet_protocol_command_size(it->command.command);
        const std::size_t room = peer->mtu - host->packetSize;
        if (host->commandCount >= ENET_PROTOCOL_MAXIMUM_PACKET_COMMANDS || host->bufferCount + 1 >= host->buffers.size() || room < command_size ||
            (it->packet != nullptr && room < command_size + it->fragmentLength)) {
          peer->flags |= ENET_PEER_FLAG_CONTINUE_SENDING;
          break;
        }

        if (it->command.command & ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE) {
          if (channel != nullptr && it->sendAttempts < 1) {
            channel->usedReliableWindows |= 1u << reliable_window;
            ++channel->reliableWindows[reliable_window];
          }
          ++it->sendAttempts;
          if (it->roundTripTimeout == 0) {
            it->roundTripTimeout = round_trip_timeout_base(peer);
          }
          if (peer->sentReliableCommands.empty()) {
            peer->nextTimeout = host->serviceTime + it->roundTripTimeout;
          }
          it->sentTime = host->serviceTime;
          host->headerFlags |= ENET_PROTOCOL_HEADER_FLAG_SENT_TIME;
          peer->reliableDataInTransit += it->fragmentLength;
          add_command_to_datagram(host, *it);
          peer->sentReliableCommands.splice(peer->sentReliableCommands.end(), *list, it);
        } else {
          if (it->packet != nullptr && it->fragmentOffset == 0) {
            peer->packetThrottleCounter += ENET_PEER_PACKET_THROTTLE_COUNTER;
            peer->packetThrottleCounter %= ENET_PEER_PACKET_THROTTLE_SCALE;
            if (peer->packetThrottleCounter > peer->packetThrottle) {
              // Throttled: the command and its further fragments are dropped.
              const std::uint16_t reliable = it->reliableSequenceNumber;
              const std::uint16_t unreliable = it->unreliableSequenceNumber;
              for (;;) {
                if (--it->packet->referenceCount == 0) {
                  enet_packet_destroy(it->packet);
                }
                list->erase(it);
                if (current == peer->outgoingCommands.end() || current->reliableSequenceNumber != reliable || current->unreliableSequenceNumber != unreliable) {
                  break;
                }
                it = current++;
              }
              continue;
            }
          }
          add_command_to_datagram(host, *it);
          if (it->packet != nullptr) {
            // Kept until the datagram has gone: its buffer points into it.
            host->sentUnreliableCommands.splice(host->sentUnreliableCommands.end(), *list, it);
          } else {
            list->erase(it);
          }
        }
        ++peer->packetsSent;
      }
      return can_ping;
    }

    void remove_sent_unreliable_commands(ENetHost *host, ENetPeer *peer) {
      if (host->sentUnreliableCommands.empty()) {
        return;
      }
      for (auto &command : host->sentUnreliableCommands) {
        if (command.packet != nullptr && --command.packet->referenceCount == 0) {
          command.packet->flags |= ENET_PACKET_FLAG_SENT;
          enet_packet_destroy(command.packet);
        }
      }
      host->sentUnreliableCommands.clear();

      if (peer->state == ENET_PEER_STATE_DISCONNECT_LATER && peer->outgoingCommands.empty() && peer->outgoingSendReliableCommands.empty() && peer->sentReliableCommands.empty()) {
        enet_peer_disconnect(peer, peer->eventData);
      }
    }

  }  // namespace

  namespace detail {

    int enet_protocol_send_outgoing_commands(ENetHost *host, ENetEvent *event, bool check_for_timeouts) {
      int continue_sending = 0;
      for (int send_pass = 0; send_pass <= continue_sending; ++send_pass) {
        for (auto &peer_slot : host->peers) {
          ENetPeer *peer = &peer_slot;
          if (peer->state == ENET_PEER_STATE_DISCONNECTED || peer->state == ENET_PEER_STATE_ZOMBIE || (send_pass > 0 && !(peer->flags & ENET_PEER_FLAG_CONTINUE_SENDING))) {
            continue;
          }
          peer->flags &= ~ENET_PEER_FLAG_CONTINUE_SENDING;

          host->headerFlags = 0;
          host->commandCount = 0;
          host->bufferCount = 1;
          host->packetSize = 4;

          if (!peer->acknowledgements.empty()) {
            send_acknowledgements(host, peer);
          }

          bool timed_out = false;
          if (check_for_timeouts && !peer->sentReliableCommands.empty() && ENET_TIME_GREATER_EQUAL(host->serviceTime, peer->nextTimeout) && check_timeouts(host, peer, event) == 1) {
            if (event != nullptr && event->type != ENET_EVENT_TYPE_NONE) {
              return 1;
            }
            timed_out = true;
          }

          if (!timed_out) {
            bool nothing_queued = peer->outgoingCommands.empty() && peer->outgoingSendReliableCommands.empty();
            if ((nothing_queued || check_outgoing_commands(host, peer)) && peer->sentReliableCommands.empty() &&
                ENET_TIME_DIFFERENCE(host->serviceTime, peer->lastReceiveTime) >= peer->pingInterval && peer->mtu - host->packetSize >= 4) {
              enet_peer_ping(peer);
              check_outgoing_commands(host, peer);
            }

            if (host->commandCount > 0) {
              if (peer->packetLossEpoch == 0) {
                peer->packetLossEpoch = host->serviceTime;
              } else if (ENET_TIME_DIFFERENCE(host->serviceTime, peer->packetLossEpoch) >= ENET_PEER_PACKET_LOSS_INTERVAL && peer->packetsSent > 0) {
                std::uint32_t packet_loss = static_cast<std::uint32_t>(static_cast<std::uint64_t>(peer->packetsLost) * ENET_PEER_PACKET_LOSS_SCALE / peer->packetsSent);
                std::uint32_t difference = packet_loss > peer->packetLoss ? packet_loss - peer->packetLoss : peer->packetLoss - packet_loss;
                peer->packetLossVariance = (peer->packetLossVariance * 3 + difference) / 4;
                peer->packetLoss = (peer->packetLoss * 7 + packet_loss) / 8;
                peer->packetLossEpoch = host->serviceTime;
                peer->packetsSent = 0;
                peer->packetsLost = 0;
              }

              std::size_t header_size = 2;
              if (host->headerFlags & ENET_PROTOCOL_HEADER_FLAG_SENT_TIME) {
                host->headerData[2] = static_cast<std::uint8_t>(host->serviceTime >> 8);
                host->headerData[3] = static_cast<std::uint8_t>(host->serviceTime);
                header_size = 4;
              }
              if (peer->outgoingPeerID < ENET_PROTOCOL_MAXIMUM_PEER_ID) {
                host->headerFlags |= peer->outgoingSessionID << ENET_PROTOCOL_HEADER_SESSION_SHIFT;
              }
              const std::uint16_t peer_word = peer->outgoingPeerID | host->headerFlags;
              host->headerData[0] = static_cast<std::uint8_t>(peer_word >> 8);
              host->headerData[1] = static_cast<std::uint8_t>(peer_word);
              host->buffers[0] = {host->headerData.data(), header_size};

              peer->lastSendTime = host->serviceTime;

              // A handshake that keeps losing datagrams may be crossing a
              // network that drops marked traffic.
              if (host->qosMarking && (peer->state == ENET_PEER_STATE_CONNECTING || peer->state == ENET_PEER_STATE_ACKNOWLEDGING_CONNECT) && peer->packetsLost == 3) {
                set_qos_marking(host, false);
              }

              int sent_length = enet_socket_send(host->socket, peer->address, host->usePeerLocalAddress ? &peer->localAddress : nullptr, host->buffers.data(), host->bufferCount);
              remove_sent_unreliable_commands(host, peer);
              if (sent_length < 0) {
                return -1;
              }
              host->totalSentData += static_cast<std::uint32_t>(sent_length);
              ++host->totalSentPackets;
            }
          }

          if (peer->flags & ENET_PEER_FLAG_CONTINUE_SENDING) {
            continue_sending = send_pass + 1;
          }
        }
      }
      return 0;
    }

  }  // namespace detail

}  // namespace enet
