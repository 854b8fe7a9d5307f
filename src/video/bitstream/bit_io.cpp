// Bit reader/writer, exp-Golomb, emulation prevention, Annex B splitting.
#include "video/bitstream/bit_io.h"

namespace video::bitstream {

  std::uint32_t bit_reader_t::u(int n) {
    std::uint32_t value = 0;
    for (int i = 0; i < n; ++i) {
      if (pos_ >= bytes_.size() * 8) {
        error_ = true;
        return 0;
      }
      const auto bit = (bytes_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
      value = (value << 1) | bit;
      ++pos_;
    }
    return value;
  }

  std::uint32_t bit_reader_t::ue() {
    int zeros = 0;
    while (!error_ && u(1) == 0) {
      if (++zeros > 31) {
        error_ = true;
        return 0;
      }
    }
    if (error_) {
      return 0;
    }
    if (zeros == 0) {
      return 0;
    }
    return static_cast<std::uint32_t>((std::uint64_t {1} << zeros) - 1 + u(zeros));
  }

  std::int32_t bit_reader_t::se() {
    const std::uint32_t k = ue();
    if (k & 1u) {
      return static_cast<std::int32_t>((k + std::uint64_t {1}) / 2);
    }
    return -static_cast<std::int32_t>(k / 2);
  }

  void bit_reader_t::skip(std::size_t n) {
    if (n > bytes_.size() * 8 - pos_) {
      pos_ = bytes_.size() * 8;
      error_ = true;
      return;
    }
    pos_ += n;
  }

  void bit_writer_t::u(int n, std::uint32_t value) {
    for (int i = n - 1; i >= 0; --i) {
      if (bits_ % 8 == 0) {
        out_.push_back(0);
      }
      if ((value >> i) & 1u) {
        out_.back() |= static_cast<std::uint8_t>(0x80u >> (bits_ % 8));
      }
      ++bits_;
    }
  }

  void bit_writer_t::ue(std::uint32_t value) {
    const std::uint64_t v = std::uint64_t {value} + 1;
    int len = 0;
    while ((v >> len) > 1) {
      ++len;
    }
    u(len, 0);
    // len + 1 bits of v; split so no shift reaches 32.
    u(1, 1);
    if (len > 0) {
      u(len, static_cast<std::uint32_t>(v & ((std::uint64_t {1} << len) - 1)));
    }
  }

  void bit_writer_t::se(std::int32_t value) {
    const std::int64_t v = value;
    ue(static_cast<std::uint32_t>(v > 0 ? 2 * v - 1 : -2 * v));
  }

  void bit_writer_t::copy_bits(std::span<const std::uint8_t> bytes, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to && i < bytes.size() * 8; ++i) {
      u(1, (bytes[i / 8] >> (7 - i % 8)) & 1u);
    }
  }

  void bit_writer_t::trailing_bits() {
    u(1, 1);
    while (bits_ % 8 != 0) {
      u(1, 0);
    }
  }

  std::vector<std::uint8_t> unescape(std::span<const std::uint8_t> nal) {
    std::vector<std::uint8_t> out;
    out.reserve(nal.size());
    int zeros = 0;
    for (const auto byte : nal) {
      if (zeros >= 2 && byte == 3) {
        zeros = 0;
        continue;
      }
      out.push_back(byte);
      zeros = byte == 0 ? zeros + 1 : 0;
    }
    return out;
  }

  std::vector<std::uint8_t> escape(std::span<const std::uint8_t> rbsp) {
    std::vector<std::uint8_t> out;
    out.reserve(rbsp.size() + rbsp.size() / 64 + 2);
    int zeros = 0;
    for (const auto byte : rbsp) {
      if (zeros >= 2 && byte <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(byte);
      zeros = byte == 0 ? zeros + 1 : 0;
    }
    return out;
  }

  std::size_t stop_bit_position(std::span<const std::uint8_t> rbsp) {
    for (std::size_t i = rbsp.size(); i-- > 0;) {
      if (rbsp[i] != 0) {
        for (int bit = 0; bit < 8; ++bit) {
          if ((rbsp[i] >> bit) & 1u) {
            return i * 8 + (7 - bit);
          }
        }
      }
    }
    return 0;
  }

  std::vector<nal_unit_t> split_annexb(std::span<const std::uint8_t> s) {
    std::vector<nal_unit_t> units;
    const std::size_t n = s.size();
    std::size_t i = 0;
    auto find_start = [&](std::size_t from) -> std::size_t {
      for (std::size_t k = from; k + 2 < n; ++k) {
        if (s[k] == 0 && s[k + 1] == 0 && s[k + 2] == 1) {
          return k;
        }
      }
      return n;
    };
    i = find_start(0);
    while (i < n) {
      const std::size_t start = (i > 0 && s[i - 1] == 0) ? i - 1 : i;
      const std::size_t payload = i + 3;
      const std::size_t next = find_start(payload);
      std::size_t end = next;
      while (end > payload && s[end - 1] == 0) {
        --end;
      }
      units.push_back({start, payload, end});
      i = next;
    }
    return units;
  }

  std::string with_start_code(std::span<const std::uint8_t> rbsp) {
    const auto escaped = escape(rbsp);
    std::string out {"\0\0\0\1", 4};
    out.append(reinterpret_cast<const char *>(escaped.data()), escaped.size());
    return out;
  }

}  // namespace video::bitstream
