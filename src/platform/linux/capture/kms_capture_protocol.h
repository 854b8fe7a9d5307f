// The wire format between the host and its private capture helper: 56-byte
// requests and 216-byte replies with descriptors attached, and the checks
// every reply passes before its descriptors are used.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace platf::kms_capture {

  constexpr std::uint32_t magic = 0x4A4E4F47;  // "GONJ"
  constexpr std::uint16_t version = 1;
  constexpr std::size_t request_size = 56;
  constexpr std::size_t reply_size = 216;
  constexpr std::size_t max_descriptors = 8;
  constexpr std::uint32_t max_wait_ms = 1000;

  enum kind_e : std::uint16_t {
    open_card = 1,
    read_framebuffer = 2,
    wait_presentation = 3,
    export_presented = 4,
  };

  struct request_t {
    std::uint16_t kind = 0;
    std::uint32_t major = 0;  // open_card
    std::uint32_t minor = 0;  // open_card
    std::uint32_t crtc_id = 0;  // the other kinds
    std::uint32_t plane_id = 0;  // read_framebuffer
    std::uint32_t fb_id = 0;  // read_framebuffer
    std::uint32_t timeout_ms = 0;  // wait_presentation
    std::uint64_t sequence = 0;  // wait_presentation
  };

  using request_bytes_t = std::array<std::uint8_t, request_size>;
  using reply_bytes_t = std::array<std::uint8_t, reply_size>;

  request_bytes_t encode(const request_t &request);

  // True when the bytes are a well-formed request of a known kind.
  bool valid_request(const request_bytes_t &bytes);

  // Checks a reply to `request` that came with `descriptors` descriptors.
  // 0 when usable, with `order` the attached descriptors' positions in plane
  // order (primary indices, then secondary ones); the reply's status for a
  // well-formed error reply; EPROTO for anything else.
  int check_reply(const request_bytes_t &request, std::span<const std::uint8_t> reply, std::size_t descriptors, std::vector<int> &order);

  // Little-endian field access of a reply.
  std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t offset);
  std::uint64_t read_u64(std::span<const std::uint8_t> bytes, std::size_t offset);

}  // namespace platf::kms_capture
