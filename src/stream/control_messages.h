// Control messages: their types and forms, the encrypted wrapper of an
// encrypted control stream, and the host's own messages to the client.
//
//   auto wrapped = stream::encode_control(session, framed, buffer);  // to the client
//   stream::decrypt_control(server, &session, payload);              // from it
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/input/gamepad_feedback.h"

namespace stream {

  struct session_t;
  struct control_server_t;

  // Client to host.
  inline constexpr std::uint16_t IDX_ENCRYPTED = 0x0001;
  inline constexpr std::uint16_t IDX_TERMINATION_LEGACY = 0x0100;
  inline constexpr std::uint16_t IDX_TERMINATION = 0x0109;
  inline constexpr std::uint16_t IDX_PERIODIC_PING = 0x0200;
  inline constexpr std::uint16_t IDX_LOSS_STATS = 0x0201;
  inline constexpr std::uint16_t IDX_INPUT_DATA = 0x0206;
  inline constexpr std::uint16_t IDX_INVALIDATE_REF_FRAMES = 0x0301;
  inline constexpr std::uint16_t IDX_REQUEST_IDR_FRAME = 0x0302;
  inline constexpr std::uint16_t IDX_START_A = 0x0305;
  inline constexpr std::uint16_t IDX_START_B = 0x0307;
  inline constexpr std::uint16_t IDX_EXEC_SERVER_CMD = 0x3000;
  inline constexpr std::uint16_t IDX_SET_CLIPBOARD = 0x3001;
  inline constexpr std::uint16_t IDX_FILE_TRANSFER_NONCE_REQUEST = 0x3002;

  // Host to client.
  inline constexpr std::uint16_t IDX_RUMBLE = 0x010B;
  inline constexpr std::uint16_t IDX_HDR_MODE = 0x010E;
  inline constexpr std::uint16_t IDX_RUMBLE_TRIGGERS = 0x5500;
  inline constexpr std::uint16_t IDX_MOTION_EVENT_STATE = 0x5501;
  inline constexpr std::uint16_t IDX_RGB_LED = 0x5502;
  inline constexpr std::uint16_t IDX_TRIGGER_EFFECT = 0x5503;
  inline constexpr std::uint16_t IDX_DS5_HAPTICS = 0x5601;

  // control_protocol_type of an encrypted control stream.
  inline constexpr std::int32_t control_protocol_encrypted = 13;

  // Wrapper layout: type, length, sequence number, tag, ciphertext.
  inline constexpr std::size_t control_wrapper_overhead = 24;

  // The host's termination message: type 0x0109, length 4, reason 80 03 00 23.
  inline constexpr std::array<std::uint8_t, 8> termination_plaintext {0x09, 0x01, 0x04, 0x00, 0x80, 0x03, 0x00, 0x23};

  // Four upper-case hex digits, most significant first.
  std::string type_hex(std::uint16_t type);

  // A framed message: u16 type, u16 payload length (little-endian), payload.
  std::string frame_control(std::uint16_t type, std::string_view payload);

  // The framed message for one pad feedback record; empty for an unknown type.
  std::string feedback_message(const platf::gamepad_feedback_msg_t &msg);

  // IDX_HDR_MODE from the enabled flag and the 26 metadata bytes.
  std::string hdr_mode_message(bool enabled, std::span<const std::uint8_t, 26> metadata);

  // Builds the IV of one wrapper in `iv`: with the control bit of the
  // encryption flags 12 bytes (sequence number little-endian, then the
  // direction's markers), else 16 bytes with only the low sequence byte.
  void build_control_iv(std::vector<std::uint8_t> &iv, std::uint32_t seq, bool control_bit, bool host_to_client);

  // Wraps one framed message for the session's client. The plaintext itself
  // when the control stream is not encrypted; else the wrapper written at the
  // start of `buffer` (room for the plaintext + 24 bytes), or empty when
  // encryption failed. Not for two threads at once on one session.
  std::string_view encode_control(session_t &session, std::string_view plaintext, std::span<std::uint8_t> buffer);

  // Handler of IDX_ENCRYPTED; `payload` is the message after its type.
  void decrypt_control(control_server_t &server, session_t *session, std::string_view payload);

  // True when `packet` (a whole control message, type first) is a wrapper
  // that authenticates with the session's key and carries a sequence number
  // not yet accepted. Changes nothing: used to decide whether a datagram from
  // a new address comes from the session's client.
  bool control_wrapper_authentic(session_t &session, std::span<const std::uint8_t> packet);

  // Sends the host's termination message to the session's client (queued
  // only; the caller flushes when it must leave at once) and marks it sent.
  struct send_termination_t {
    std::array<std::uint8_t, termination_plaintext.size() + control_wrapper_overhead> buffer {};
    void operator()(session_t &session);
  };

  // "address:port" of the session's control peer, for log lines.
  std::string peer_text(const session_t &session);

}  // namespace stream
