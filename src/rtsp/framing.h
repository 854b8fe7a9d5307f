// Encrypted RTSP framing: a 24-byte header (bit 31 + length, sequence
// number, AES-GCM tag; big-endian) followed by the message text encrypted
// with the launch's AES-128-GCM key. Each frame's IV is its sequence number
// (little-endian), six zero bytes, a direction byte and 'R'.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/crypto.h"

namespace rtsp_stream {

  inline constexpr std::size_t rtsp_buffer_size = 2048;
  inline constexpr std::size_t encrypted_header_size = 24;
  // The largest payload that fits the receive buffer with its header.
  inline constexpr std::uint32_t max_encrypted_payload = rtsp_buffer_size - encrypted_header_size - 1;

  inline constexpr std::uint8_t direction_client = 0x43;  // 'C'
  inline constexpr std::uint8_t direction_host = 0x48;  // 'H'

  crypto::aes_t frame_iv(std::uint32_t seq, std::uint8_t direction);

  struct frame_header_t {
    bool encrypted = false;
    std::uint32_t length = 0;
    std::uint32_t seq = 0;
  };

  frame_header_t read_frame_header(const std::uint8_t *header);

  // The header passes the receive rules: encrypted bit set and the whole
  // frame shorter than the receive buffer.
  bool acceptable_frame_header(const frame_header_t &header);

  // Authenticates and decrypts a client frame (header followed by `length`
  // bytes). True with the plain text in `plain` when the tag verifies.
  bool open_client_frame(crypto::cipher::gcm_t &cipher, const std::uint8_t *frame, std::size_t size, std::vector<std::uint8_t> &plain);

  // The host's frame for `text` under sequence number `seq`; empty when
  // encryption fails (nothing is sent then).
  std::string seal_host_frame(crypto::cipher::gcm_t &cipher, std::uint32_t seq, std::string_view text);

  // The same for a client frame (the test client and the fuzz target use it).
  std::string seal_frame(crypto::cipher::gcm_t &cipher, std::uint32_t seq, std::uint8_t direction, std::string_view text);

}  // namespace rtsp_stream
