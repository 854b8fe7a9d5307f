// Encoding of capture-helper requests and the checks of its replies.
#include "platform/linux/capture/kms_capture_protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platf::kms_capture {

  namespace {
    void put_u16(request_bytes_t &b, std::size_t at, std::uint16_t v) {
      b[at] = static_cast<std::uint8_t>(v);
      b[at + 1] = static_cast<std::uint8_t>(v >> 8);
    }

    void put_u32(request_bytes_t &b, std::size_t at, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
      }
    }

    void put_u64(request_bytes_t &b, std::size_t at, std::uint64_t v) {
      for (int i = 0; i < 8; ++i) {
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
      }
    }

    std::uint16_t read_u16(std::span<const std::uint8_t> b, std::size_t at) {
      return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
    }

    bool zero(std::span<const std::uint8_t> b, std::size_t from, std::size_t to) {
      return std::all_of(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to), [](std::uint8_t v) { return v == 0; });
    }

    std::int32_t read_i32(std::span<const std::uint8_t> b, std::size_t at) {
      return static_cast<std::int32_t>(read_u32(b, at));
    }

    // The frame record of a read_framebuffer or export_presented reply.
    bool check_frame(std::uint16_t kind, std::uint32_t crtc, std::span<const std::uint8_t> r, std::size_t descriptors, std::vector<int> &order) {
      if (read_u32(r, 16) != 1 || read_u32(r, 20) != crtc || read_u32(r, 132) != 0 || !zero(r, 136, reply_size)) {
        return false;
      }
      const auto identity_a = read_u64(r, 24);
      const auto identity_b = read_u64(r, 32);
      const auto frame_kind = read_u32(r, 40);
      const auto width = read_u32(r, 44);
      const auto height = read_u32(r, 48);
      const auto fourcc = read_u32(r, 52);
      const auto modifier = read_u64(r, 56);
      const auto planes = read_u32(r, 64);
      std::vector<int> uses(descriptors, 0);
      std::vector<int> primary;
      std::vector<int> secondary;
      if (frame_kind == 2) {
        if (kind != export_presented || width || height || fourcc || modifier || planes) {
          return false;
        }
      } else if (frame_kind == 1) {
        if (kind == read_framebuffer && (identity_a || identity_b)) {
          return false;
        }
        if (kind == export_presented && (!identity_a || !identity_b)) {
          return false;
        }
        if (width < 1 || width > 32768 || height < 1 || height > 32768 || !fourcc || planes < 1 || planes > 4) {
          return false;
        }
      } else {
        return false;
      }
      for (std::uint32_t i = 0; i < 4; ++i) {
        const auto index = read_i32(r, 68 + 4 * i);
        const auto pitch = read_u32(r, 84 + 4 * i);
        const auto offset = read_u32(r, 100 + 4 * i);
        const auto second = read_i32(r, 116 + 4 * i);
        if (i >= planes) {
          if (index != -1 || second != -1 || pitch || offset) {
            return false;
          }
          continue;
        }
        if (index < 0 || static_cast<std::size_t>(index) >= descriptors || !pitch) {
          return false;
        }
        ++uses[static_cast<std::size_t>(index)];
        primary.push_back(index);
        if (second != -1) {
          if (kind == read_framebuffer || second < 0 || static_cast<std::size_t>(second) >= descriptors) {
            return false;
          }
          ++uses[static_cast<std::size_t>(second)];
          secondary.push_back(second);
        }
      }
      // Every attached descriptor is used exactly once: a stray one would
      // stay open in this process with nobody to close it.
      if (!std::all_of(uses.begin(), uses.end(), [](int n) { return n == 1; })) {
        return false;
      }
      order = std::move(primary);
      order.insert(order.end(), secondary.begin(), secondary.end());
      return true;
    }
  }  // namespace

  std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 | static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
  }

  std::uint64_t read_u64(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint64_t>(read_u32(b, at)) | static_cast<std::uint64_t>(read_u32(b, at + 4)) << 32;
  }

  request_bytes_t encode(const request_t &q) {
    request_bytes_t b {};
    put_u32(b, 0, magic);
    put_u16(b, 4, version);
    put_u16(b, 6, q.kind);
    put_u32(b, 8, q.major);
    put_u32(b, 12, q.minor);
    put_u32(b, 16, q.crtc_id);
    put_u32(b, 20, q.plane_id);
    put_u32(b, 24, q.fb_id);
    put_u32(b, 28, q.timeout_ms);
    put_u64(b, 32, q.sequence);
    return b;
  }

  bool valid_request(const request_bytes_t &b) {
    if (read_u32(b, 0) != magic || read_u16(b, 4) != version || !zero(b, 40, request_size)) {
      return false;
    }
    const auto kind = read_u16(b, 6);
    const auto major = read_u32(b, 8);
    const auto minor = read_u32(b, 12);
    const auto crtc = read_u32(b, 16);
    const auto plane = read_u32(b, 20);
    const auto fb = read_u32(b, 24);
    const auto timeout = read_u32(b, 28);
    const auto sequence = read_u64(b, 32);
    switch (kind) {
      case open_card:
        return major && !crtc && !plane && !fb && !timeout && !sequence;
      case read_framebuffer:
        return !major && !minor && crtc && plane && fb && !timeout && !sequence;
      case wait_presentation:
        return !major && !minor && crtc && !plane && !fb && timeout <= max_wait_ms;
      case export_presented:
        return !major && !minor && crtc && !plane && !fb && !timeout && !sequence;
      default:
        return false;
    }
  }

  int check_reply(const request_bytes_t &request, std::span<const std::uint8_t> r, std::size_t descriptors, std::vector<int> &order) {
    order.clear();
    if (r.size() != reply_size || descriptors > max_descriptors || std::memcmp(r.data(), request.data(), 8) != 0) {
      return EPROTO;
    }
    const auto status = read_u32(r, 8);
    if (status > 4095 || read_u32(r, 12) != descriptors) {
      return EPROTO;
    }
    if (status != 0) {
      return descriptors == 0 && zero(r, 16, reply_size) ? static_cast<int>(status) : EPROTO;
    }
    const auto kind = read_u16(r, 6);
    const auto crtc = read_u32(request, 16);
    switch (kind) {
      case open_card:
        return descriptors == 0 && zero(r, 16, reply_size) ? 0 : EPROTO;
      case wait_presentation:
        if (descriptors != 0 || !zero(r, 16, 168) || read_u32(r, 168) != 1 || read_u32(r, 172) != crtc || read_u32(r, 192) != read_u32(request, 28) ||
            read_u32(r, 196) > 7 || !zero(r, 200, reply_size)) {
          return EPROTO;
        }
        return 0;
      case read_framebuffer:
      case export_presented:
        return check_frame(kind, crtc, r, descriptors, order) ? 0 : EPROTO;
      default:
        return EPROTO;
    }
  }

}  // namespace platf::kms_capture
