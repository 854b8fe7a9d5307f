// Encoding and checks of the session broker's frames, shared by both ends.
#include "frame.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>

#include "clock.h"

namespace session_frame {

  namespace {

    void put16(std::uint8_t *p, std::uint16_t v) {
      p[0] = static_cast<std::uint8_t>(v);
      p[1] = static_cast<std::uint8_t>(v >> 8);
    }

    void put32(std::uint8_t *p, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
      }
    }

    void put64(std::uint8_t *p, std::uint64_t v) {
      for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
      }
    }

    std::uint16_t get16(const std::uint8_t *p) {
      return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
    }

    std::uint32_t get32(const std::uint8_t *p) {
      std::uint32_t v = 0;
      for (int i = 3; i >= 0; --i) {
        v = (v << 8) | p[i];
      }
      return v;
    }

    std::uint64_t get64(const std::uint8_t *p) {
      std::uint64_t v = 0;
      for (int i = 7; i >= 0; --i) {
        v = (v << 8) | p[i];
      }
      return v;
    }

  }  // namespace

  void encode_header(const broker_frame_header &header, std::uint8_t out[header_size]) {
    put32(out, header.magic);
    put16(out + 4, header.version);
    put16(out + 6, header.type);
    put32(out + 8, header.payload_length);
    put32(out + 12, header.string_count);
    put64(out + 16, header.generation);
    put32(out + 24, header.status);
    put32(out + 28, header.reserved);
  }

  broker_frame_header decode_header(const std::uint8_t in[header_size]) {
    broker_frame_header header;
    header.magic = get32(in);
    header.version = get16(in + 4);
    header.type = get16(in + 6);
    header.payload_length = get32(in + 8);
    header.string_count = get32(in + 12);
    header.generation = get64(in + 16);
    header.status = get32(in + 24);
    header.reserved = get32(in + 28);
    return header;
  }

  bool is_forbidden_byte(unsigned char c) {
    return (c >= 0x01 && c <= 0x1F) || c == 0x7F;
  }

  bool parse_request(const std::uint8_t *data, std::size_t length, request_t &out) {
    out = {};
    if (!data || length < header_size || length - header_size > max_request_payload) {
      return false;
    }
    const auto header = decode_header(data);
    const std::size_t payload_length = length - header_size;
    if (header.magic != frame_magic || header.version != frame_version || header.type != request ||
        header.generation == 0 || header.status != 0 || header.reserved != 0 ||
        header.payload_length != payload_length || header.string_count < 1 || header.string_count > max_strings) {
      return false;
    }
    const std::uint8_t *p = data + header_size;
    const std::uint8_t *end = p + payload_length;
    request_t parsed;
    parsed.generation = header.generation;
    parsed.strings.reserve(header.string_count);
    for (std::uint32_t i = 0; i < header.string_count; ++i) {
      const std::uint8_t *start = p;
      while (p < end && *p != 0) {
        if (is_forbidden_byte(*p)) {
          return false;
        }
        ++p;
      }
      if (p == end || static_cast<std::size_t>(p - start) > max_string_length) {
        return false;
      }
      parsed.strings.emplace_back(reinterpret_cast<const char *>(start), static_cast<std::size_t>(p - start));
      ++p;  // the NUL
    }
    if (p != end) {
      return false;
    }
    out = std::move(parsed);
    return true;
  }

  int check_request_strings(const std::vector<std::string_view> &strings) {
    if (strings.empty() || strings.size() > max_strings) {
      return E2BIG;
    }
    std::size_t total = header_size;
    for (auto s : strings) {
      if (s.size() > max_string_length) {
        return E2BIG;
      }
      total += s.size() + 1;
    }
    if (total > max_request_size) {
      return E2BIG;
    }
    for (auto s : strings) {
      for (unsigned char c : s) {
        if (c == 0 || is_forbidden_byte(c)) {
          return EINVAL;
        }
      }
    }
    return 0;
  }

  std::vector<std::uint8_t> build_request(std::uint64_t generation, const std::vector<std::string_view> &strings) {
    std::size_t payload = 0;
    for (auto s : strings) {
      payload += s.size() + 1;
    }
    std::vector<std::uint8_t> frame(header_size + payload);
    broker_frame_header header;
    header.type = request;
    header.payload_length = static_cast<std::uint32_t>(payload);
    header.string_count = static_cast<std::uint32_t>(strings.size());
    header.generation = generation;
    encode_header(header, frame.data());
    std::uint8_t *p = frame.data() + header_size;
    for (auto s : strings) {
      if (!s.empty()) {
        std::memcpy(p, s.data(), s.size());
      }
      p += s.size();
      *p++ = 0;
    }
    return frame;
  }

  reply_t check_reply(const std::uint8_t *data, std::size_t length, bool truncated, std::uint64_t generation) {
    reply_t reply;
    reply.kind = reply_e::invalid_response;
    if (truncated || !data || length < header_size) {
      return reply;
    }
    const auto header = decode_header(data);
    if (header.magic != frame_magic || header.version != frame_version || header.generation != generation ||
        header.string_count != 0 || header.reserved != 0 || header.payload_length != length - header_size) {
      return reply;
    }
    reply.type = header.type;
    reply.status = header.status;
    reply.payload = data + header_size;
    reply.payload_length = length - header_size;
    switch (header.type) {
      case output_stdout:
      case output_stderr:
        reply.kind = (reply.payload_length == 0 || reply.payload_length > max_output_payload || header.status != 0) ?
                       reply_e::invalid_output :
                       reply_e::output;
        break;
      case exit_status:
        reply.kind = (reply.payload_length != 0 || header.status > 255) ? reply_e::invalid_exit : reply_e::exit;
        break;
      default:
        reply.kind = reply_e::unknown;
        break;
    }
    return reply;
  }

  int send_frame(int fd, std::uint16_t type, std::uint64_t generation, std::uint32_t status, const void *payload,
                 std::size_t length, int timeout_ms) {
    std::uint8_t head[header_size];
    broker_frame_header header;
    header.type = type;
    header.payload_length = static_cast<std::uint32_t>(length);
    header.generation = generation;
    header.status = status;
    encode_header(header, head);
    iovec parts[2] = {
      {head, header_size},
      {const_cast<void *>(payload), length},
    };
    msghdr message {};
    message.msg_iov = parts;
    message.msg_iovlen = length ? 2 : 1;
    // Non-blocking plus a wait for room: a peer that stops reading holds the
    // sender at most `timeout_ms`.
    const std::int64_t deadline = session_clock::monotonic_ms() + timeout_ms;
    ssize_t sent;
    while (true) {
      sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent >= 0) {
        break;
      }
      if (errno == EINTR) {
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return errno;
      }
      const std::int64_t left = deadline - session_clock::monotonic_ms();
      if (left <= 0) {
        return ETIMEDOUT;
      }
      pollfd room {fd, POLLOUT, 0};
      if (::poll(&room, 1, static_cast<int>(left)) < 0 && errno != EINTR) {
        return errno;
      }
    }
    return static_cast<std::size_t>(sent) == header_size + length ? 0 : EIO;
  }

}  // namespace session_frame
