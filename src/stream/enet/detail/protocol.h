// Internal operations of the ENet engine shared by its files; not for use
// outside src/stream/enet.
#pragma once

#include "stream/enet/enet.h"

namespace enet::detail {

  // Writes the command's wire form (big-endian) into `out` (48 bytes room);
  // returns its size.
  std::size_t serialize_command(const ENetProtocolCommand &command, std::uint8_t *out);

  // Reads the command at `in` (the header and its fixed fields); false when
  // its number is invalid or it runs past `size`.
  bool parse_command(const std::uint8_t *in, std::size_t size, ENetProtocolCommand &command);

  // Takes a reference on the packet (when any), numbers the command and
  // appends it to the peer's reliable-with-packet or other outgoing list.
  void enet_peer_queue_outgoing_command(ENetPeer *peer, const ENetProtocolCommand &command, ENetPacket *packet, std::uint32_t offset, std::uint16_t length);
  void enet_peer_setup_outgoing_command(ENetPeer *peer, ENetOutgoingCommand &&outgoing_command);
  void enet_peer_reset_queues(ENetPeer *peer);
  void enet_peer_on_connect(ENetPeer *peer);
  void enet_peer_on_disconnect(ENetPeer *peer);
  void enet_peer_queue_acknowledgement(ENetPeer *peer, const ENetProtocolCommand &command, std::uint16_t sent_time);

  // The queued command, the discard marker, or null (refused: the walk stops).
  ENetIncomingCommand *enet_peer_queue_incoming_command(ENetPeer *peer, const ENetProtocolCommand &command, const void *data, std::size_t data_length, std::uint32_t flags, std::uint32_t fragment_count);
  ENetIncomingCommand *discard_marker();
  void enet_peer_dispatch_incoming_reliable_commands(ENetPeer *peer, ENetChannel &channel, ENetIncomingCommand *queued);
  void enet_peer_dispatch_incoming_unreliable_commands(ENetPeer *peer, ENetChannel &channel, ENetIncomingCommand *queued);
  ENetPacket *enet_peer_receive(ENetPeer *peer, std::uint8_t *channel_id);
  void enet_peer_throttle(ENetPeer *peer, std::uint32_t rtt);

  void enet_protocol_change_state(ENetHost *host, ENetPeer *peer, ENetPeerState state);
  void enet_protocol_dispatch_state(ENetHost *host, ENetPeer *peer, ENetPeerState state);
  void enet_protocol_notify_connect(ENetHost *host, ENetPeer *peer, ENetEvent *event);
  void enet_protocol_notify_disconnect(ENetHost *host, ENetPeer *peer, ENetEvent *event);
  int enet_protocol_dispatch_incoming_commands(ENetHost *host, ENetEvent *event);
  int enet_protocol_send_outgoing_commands(ENetHost *host, ENetEvent *event, bool check_for_timeouts);
  std::uint8_t enet_protocol_remove_sent_reliable_command(ENetPeer *peer, std::uint16_t reliable_sequence_number, std::uint8_t channel_id);

  // Walks the commands of the datagram in host->receivedData.
  int enet_protocol_handle_incoming_commands(ENetHost *host, ENetEvent *event);
  // One receive pass of up to 256 datagrams.
  int enet_protocol_receive_incoming_commands(ENetHost *host, ENetEvent *event);
  void enet_host_bandwidth_throttle(ENetHost *host);

  // Turns the socket's quality-of-service marking on or off.
  void set_qos_marking(ENetHost *host, bool on);

  std::uint32_t round_trip_timeout_base(const ENetPeer *peer);

}  // namespace enet::detail
