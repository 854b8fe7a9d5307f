// The one wire format between quillmere-session-exec and the session broker:
// a 32-byte little-endian header and its payload in one SOCK_SEQPACKET datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace session_frame {

  inline constexpr std::uint32_t frame_magic = 0x4B515A54;  // "TZQK"
  inline constexpr std::uint16_t frame_version = 1;
  inline constexpr std::size_t header_size = 32;
  inline constexpr std::size_t max_request_size = 131072;
  inline constexpr std::size_t max_request_payload = max_request_size - header_size;
  inline constexpr std::size_t max_output_payload = 16384;
  inline constexpr std::size_t reply_buffer_size = header_size + max_output_payload;
  inline constexpr std::uint32_t max_strings = 65;
  inline constexpr std::size_t max_string_length = 65535;
  inline constexpr char socket_path[] = "/run/quillmere/session-broker.sock";

  enum frame_type_e : std::uint16_t {
    request = 1,
    output_stdout = 2,
    output_stderr = 3,
    exit_status = 4,
  };

  struct broker_frame_header {
    std::uint32_t magic = frame_magic;
    std::uint16_t version = frame_version;
    std::uint16_t type = 0;
    std::uint32_t payload_length = 0;
    std::uint32_t string_count = 0;
    std::uint64_t generation = 0;
    std::uint32_t status = 0;
    std::uint32_t reserved = 0;
  };

  // Byte order is fixed by the wire, not by the machine.
  void encode_header(const broker_frame_header &header, std::uint8_t out[header_size]);
  broker_frame_header decode_header(const std::uint8_t in[header_size]);

  // True for a byte a request string may not hold: 0x01..0x1F and 0x7F.
  bool is_forbidden_byte(unsigned char c);

  // A request after the broker's checks: the generation and the strings,
  // which point into the datagram.
  struct request_t {
    std::uint64_t generation = 0;
    std::vector<std::string_view> strings;
  };

  // The broker's check of a request datagram that was received whole and
  // without control data; false for anything malformed.
  bool parse_request(const std::uint8_t *data, std::size_t length, request_t &out);

  // The whole request datagram for these strings; the caller has checked the
  // limits (check_request_strings).
  std::vector<std::uint8_t> build_request(std::uint64_t generation, const std::vector<std::string_view> &strings);

  // The client's refusal of strings the broker would drop without a frame:
  // 0 when they can be sent, else E2BIG (count or size) or EINVAL (a byte).
  int check_request_strings(const std::vector<std::string_view> &strings);

  enum class reply_e {
    output,  // stdout or stderr bytes, in `payload`
    exit,  // the command's status, in `status`
    invalid_response,
    invalid_output,
    invalid_exit,
    unknown,
  };

  struct reply_t {
    reply_e kind = reply_e::unknown;
    std::uint16_t type = 0;
    std::uint32_t status = 0;
    const std::uint8_t *payload = nullptr;
    std::size_t payload_length = 0;
  };

  // The client's check of one reply datagram; `truncated` is MSG_TRUNC or
  // MSG_CTRUNC from the receive.
  reply_t check_reply(const std::uint8_t *data, std::size_t length, bool truncated, std::uint64_t generation);

  // Sends one frame (header and payload) as one datagram with MSG_NOSIGNAL,
  // retrying EINTR; 0 when it went out whole within `timeout_ms`, else an
  // errno value (ETIMEDOUT when the peer took nothing in time, EIO for a
  // partial send).
  int send_frame(int fd, std::uint16_t type, std::uint64_t generation, std::uint32_t status, const void *payload,
                 std::size_t length, int timeout_ms);

}  // namespace session_frame
