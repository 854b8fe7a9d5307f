// Encrypted RTSP frames: IVs, header rules, sealing and opening.
#include "rtsp/framing.h"

#include <cstring>

namespace rtsp_stream {

  namespace {
    std::uint32_t read_be32(const std::uint8_t *p) {
      return (std::uint32_t {p[0]} << 24) | (std::uint32_t {p[1]} << 16) | (std::uint32_t {p[2]} << 8) | std::uint32_t {p[3]};
    }

    void write_be32(char *p, std::uint32_t v) {
      p[0] = static_cast<char>(v >> 24);
      p[1] = static_cast<char>(v >> 16);
      p[2] = static_cast<char>(v >> 8);
      p[3] = static_cast<char>(v);
    }
  }  // namespace

  crypto::aes_t frame_iv(std::uint32_t seq, std::uint8_t direction) {
    crypto::aes_t iv(12, 0);
    iv[0] = static_cast<std::uint8_t>(seq);
    iv[1] = static_cast<std::uint8_t>(seq >> 8);
    iv[2] = static_cast<std::uint8_t>(seq >> 16);
    iv[3] = static_cast<std::uint8_t>(seq >> 24);
    iv[10] = direction;
    iv[11] = 0x52;  // 'R'
    return iv;
  }

  frame_header_t read_frame_header(const std::uint8_t *header) {
    const auto word = read_be32(header);
    return {(word & 0x80000000u) != 0, word & 0x7FFFFFFFu, read_be32(header + 4)};
  }

  bool acceptable_frame_header(const frame_header_t &header) {
    return header.encrypted && header.length <= max_encrypted_payload;
  }

  bool open_client_frame(crypto::cipher::gcm_t &cipher, const std::uint8_t *frame, std::size_t size, std::vector<std::uint8_t> &plain) {
    if (size < encrypted_header_size) {
      return false;
    }
    const auto header = read_frame_header(frame);
    if (!acceptable_frame_header(header) || size != encrypted_header_size + header.length) {
      return false;
    }
    const std::string_view tagged {reinterpret_cast<const char *>(frame + 8), crypto::cipher::tag_size + header.length};
    return cipher.decrypt(tagged, plain, frame_iv(header.seq, direction_client)) == 0;
  }

  std::string seal_frame(crypto::cipher::gcm_t &cipher, std::uint32_t seq, std::uint8_t direction, std::string_view text) {
    if (text.size() > 0x7FFFFFFFu) {
      return {};
    }
    std::string frame(encrypted_header_size + text.size(), '\0');
    write_be32(frame.data(), 0x80000000u + static_cast<std::uint32_t>(text.size()));
    write_be32(frame.data() + 4, seq);
    auto *tag = reinterpret_cast<std::uint8_t *>(frame.data() + 8);
    auto *out = reinterpret_cast<std::uint8_t *>(frame.data() + encrypted_header_size);
    if (cipher.encrypt(text, tag, out, frame_iv(seq, direction)) < 0) {
      return {};
    }
    return frame;
  }

  std::string seal_host_frame(crypto::cipher::gcm_t &cipher, std::uint32_t seq, std::string_view text) {
    return seal_frame(cipher, seq, direction_host, text);
  }

}  // namespace rtsp_stream
