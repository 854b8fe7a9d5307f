// Bit-level reading and writing of H.264/HEVC parameter sets: exp-Golomb
// codes, emulation prevention and Annex B start codes. Every read is bounded:
// running past the end sets the error flag and yields zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace video::bitstream {

  class bit_reader_t {
  public:
    explicit bit_reader_t(std::span<const std::uint8_t> bytes): bytes_ {bytes} {}

    // Up to 32 bits, most significant first.
    std::uint32_t u(int n);

    bool flag() { return u(1) != 0; }

    // Unsigned exp-Golomb; codes longer than 32 bits are an error.
    std::uint32_t ue();
    std::int32_t se();

    void skip(std::size_t n);

    std::size_t position() const { return pos_; }

    std::size_t size_bits() const { return bytes_.size() * 8; }

    bool error() const { return error_; }

    void fail() { error_ = true; }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
    bool error_ = false;
  };

  class bit_writer_t {
  public:
    void u(int n, std::uint32_t value);

    void flag(bool value) { u(1, value ? 1 : 0); }

    void ue(std::uint32_t value);
    void se(std::int32_t value);

    // Copies bits [from, to) of `bytes`.
    void copy_bits(std::span<const std::uint8_t> bytes, std::size_t from, std::size_t to);

    // Stop bit and zero bits up to the next byte.
    void trailing_bits();

    std::size_t position() const { return bits_; }

    const std::vector<std::uint8_t> &bytes() const { return out_; }

  private:
    std::vector<std::uint8_t> out_;
    std::size_t bits_ = 0;
  };

  // Raw payload of a NAL unit: emulation prevention bytes (00 00 03) removed.
  std::vector<std::uint8_t> unescape(std::span<const std::uint8_t> nal);

  // A NAL unit's bytes from its payload: 03 inserted wherever two zero bytes
  // are followed by a byte of 3 or less.
  std::vector<std::uint8_t> escape(std::span<const std::uint8_t> rbsp);

  // Position of the RBSP stop bit (the last 1 bit); 0 when there is none.
  std::size_t stop_bit_position(std::span<const std::uint8_t> rbsp);

  struct nal_unit_t {
    std::size_t start;  // first byte of the start code (with a leading zero byte when present)
    std::size_t payload;  // first byte after the start code (the NAL header)
    std::size_t end;  // one past the last byte, trailing zero bytes excluded
  };

  // The NAL units of an Annex B byte stream, in order.
  std::vector<nal_unit_t> split_annexb(std::span<const std::uint8_t> stream);

  // Start code (4 bytes) followed by the escaped unit.
  std::string with_start_code(std::span<const std::uint8_t> rbsp);

}  // namespace video::bitstream
