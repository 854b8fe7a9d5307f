// Client side of the input packets: builds them byte by byte as a client
// sends them (big-endian length, little-endian magic, the kind's payload).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace test_input {

  using bytes_t = std::vector<std::uint8_t>;

  class builder_t {
  public:
    builder_t(std::uint32_t magic, std::size_t size): bytes_(size, 0) {
      std::uint32_t length = static_cast<std::uint32_t>(size - 4);
      bytes_[0] = static_cast<std::uint8_t>(length >> 24);
      bytes_[1] = static_cast<std::uint8_t>(length >> 16);
      bytes_[2] = static_cast<std::uint8_t>(length >> 8);
      bytes_[3] = static_cast<std::uint8_t>(length);
      u32le(4, magic);
    }

    builder_t &u8(std::size_t at, std::uint8_t v) {
      bytes_[at] = v;
      return *this;
    }

    builder_t &u16le(std::size_t at, std::uint16_t v) {
      bytes_[at] = static_cast<std::uint8_t>(v);
      bytes_[at + 1] = static_cast<std::uint8_t>(v >> 8);
      return *this;
    }

    builder_t &s16be(std::size_t at, std::int16_t v) {
      auto bits = static_cast<std::uint16_t>(v);
      bytes_[at] = static_cast<std::uint8_t>(bits >> 8);
      bytes_[at + 1] = static_cast<std::uint8_t>(bits);
      return *this;
    }

    builder_t &u32le(std::size_t at, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) {
        bytes_[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
      }
      return *this;
    }

    builder_t &f32le(std::size_t at, float v) {
      std::uint32_t bits;
      std::memcpy(&bits, &v, sizeof(bits));
      return u32le(at, bits);
    }

    bytes_t bytes() const { return bytes_; }

    operator bytes_t() const { return bytes_; }

  private:
    bytes_t bytes_;
  };

  inline bytes_t key(bool down, std::uint16_t code, std::uint8_t modifiers = 0) {
    return builder_t {down ? 3u : 4u, 14}.u16le(9, code).u8(11, modifiers);
  }

  inline bytes_t mouse_abs(std::int16_t x, std::int16_t y, std::int16_t width, std::int16_t height) {
    return builder_t {5, 18}.s16be(8, x).s16be(10, y).s16be(14, width).s16be(16, height);
  }

  inline bytes_t mouse_rel(std::int16_t dx, std::int16_t dy) {
    return builder_t {7, 12}.s16be(8, dx).s16be(10, dy);
  }

  inline bytes_t mouse_button(bool down, std::uint8_t button) {
    return builder_t {down ? 8u : 9u, 9}.u8(8, button);
  }

  inline bytes_t scroll(std::int16_t amount) {
    return builder_t {10, 14}.s16be(8, amount).s16be(10, amount);
  }

  inline bytes_t hscroll(std::int16_t amount) {
    return builder_t {0x55000001, 10}.s16be(8, amount);
  }

  inline bytes_t text(const std::string &utf8) {
    builder_t b {23, 8 + utf8.size()};
    auto bytes = b.bytes();
    std::memcpy(bytes.data() + 8, utf8.data(), utf8.size());
    return bytes;
  }

  inline bytes_t touch(std::uint8_t event_type, std::uint32_t pointer, float x, float y, float pressure = 0.5f, std::uint16_t rotation = 0xFFFF) {
    return builder_t {0x55000002, 36}.u8(8, event_type).u16le(10, rotation).u32le(12, pointer).f32le(16, x).f32le(20, y).f32le(24, pressure);
  }

  inline bytes_t pen(std::uint8_t event_type, std::uint8_t tool, std::uint8_t buttons, float x, float y, float pressure_or_distance, std::uint16_t rotation = 0xFFFF, std::uint8_t tilt = 255) {
    return builder_t {0x55000003, 36}.u8(8, event_type).u8(9, tool).u8(10, buttons).f32le(12, x).f32le(16, y).f32le(20, pressure_or_distance).u16le(24, rotation).u8(26, tilt);
  }

  inline bytes_t controller(std::int16_t number, std::uint16_t active_mask, std::uint32_t buttons, std::uint8_t lt = 0, std::uint8_t rt = 0, std::int16_t lx = 0, std::int16_t ly = 0, std::int16_t rx = 0, std::int16_t ry = 0) {
    return builder_t {12, 34}
      .u16le(10, static_cast<std::uint16_t>(number))
      .u16le(12, active_mask)
      .u16le(16, static_cast<std::uint16_t>(buttons))
      .u8(18, lt)
      .u8(19, rt)
      .u16le(20, static_cast<std::uint16_t>(lx))
      .u16le(22, static_cast<std::uint16_t>(ly))
      .u16le(24, static_cast<std::uint16_t>(rx))
      .u16le(26, static_cast<std::uint16_t>(ry))
      .u16le(30, static_cast<std::uint16_t>(buttons >> 16));
  }

  inline bytes_t controller_arrival(std::uint8_t number, std::uint8_t type, std::uint16_t caps, std::uint32_t buttons = 0) {
    return builder_t {0x55000004, 16}.u8(8, number).u8(9, type).u16le(10, caps).u32le(12, buttons);
  }

  inline bytes_t controller_touch(std::uint8_t number, std::uint8_t event_type, std::uint32_t pointer, float x, float y, float pressure) {
    return builder_t {0x55000005, 28}.u8(8, number).u8(9, event_type).u32le(12, pointer).f32le(16, x).f32le(20, y).f32le(24, pressure);
  }

  inline bytes_t controller_motion(std::uint8_t number, std::uint8_t type, float x, float y, float z) {
    return builder_t {0x55000006, 24}.u8(8, number).u8(9, type).f32le(12, x).f32le(16, y).f32le(20, z);
  }

  inline bytes_t controller_battery(std::uint8_t number, std::uint8_t state, std::uint8_t percent) {
    return builder_t {0x55000007, 12}.u8(8, number).u8(9, state).u8(10, percent);
  }

}  // namespace test_input
