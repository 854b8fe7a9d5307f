// The wire format of client input packets: kinds, sizes, permissions, the
// acceptance check, field access, merging of consecutive packets and the
// verbose description. Pure functions of the bytes, so they can be fuzzed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace input {

  using packet_t = std::vector<std::uint8_t>;  // the whole packet, length field included

  // Magic numbers (little-endian at offset 4).
  namespace magic {
    inline constexpr std::uint32_t key_down = 3;
    inline constexpr std::uint32_t key_up = 4;
    inline constexpr std::uint32_t mouse_move_abs = 5;
    inline constexpr std::uint32_t mouse_move_rel = 7;
    inline constexpr std::uint32_t mouse_button_down = 8;
    inline constexpr std::uint32_t mouse_button_up = 9;
    inline constexpr std::uint32_t scroll = 10;
    inline constexpr std::uint32_t multi_controller = 12;
    inline constexpr std::uint32_t utf8_text = 23;
    inline constexpr std::uint32_t hscroll = 0x55000001;
    inline constexpr std::uint32_t touch = 0x55000002;
    inline constexpr std::uint32_t pen = 0x55000003;
    inline constexpr std::uint32_t controller_arrival = 0x55000004;
    inline constexpr std::uint32_t controller_touch = 0x55000005;
    inline constexpr std::uint32_t controller_motion = 0x55000006;
    inline constexpr std::uint32_t controller_battery = 0x55000007;
  }  // namespace magic

  // Permission bits of a paired client's mask.
  inline constexpr std::uint32_t perm_input_controller = 0x00000100;
  inline constexpr std::uint32_t perm_input_touch = 0x00000200;
  inline constexpr std::uint32_t perm_input_pen = 0x00000400;
  inline constexpr std::uint32_t perm_input_mouse = 0x00000800;
  inline constexpr std::uint32_t perm_input_kbd = 0x00001000;
  inline constexpr std::uint32_t perm_all_inputs = 0x00001F00;

  struct packet_kind_t {
    std::uint32_t magic;
    std::size_t min_size;  // whole packet
    std::size_t max_size;
    std::uint32_t permission;
  };

  // The kind of a magic number; empty for unknown ones.
  const packet_kind_t *find_kind(std::uint32_t magic);

  enum class check_e {
    accepted,
    dropped_silently,  // no input permission at all, or not this kind's
    rejected,  // short, malformed or unknown: `warning` says why
  };

  struct check_result_t {
    check_e verdict;
    std::string warning;
  };

  // The acceptance check of one packet from a client with permission mask
  // `permissions`, in the order the checks are made.
  check_result_t check_packet(const std::uint8_t *data, std::size_t size, std::uint32_t permissions);

  // Field access. Callers pass accepted packets, which are long enough.
  std::uint32_t packet_magic(const packet_t &p);
  std::uint8_t u8_at(const packet_t &p, std::size_t offset);
  std::uint16_t u16le_at(const packet_t &p, std::size_t offset);
  std::uint32_t u32le_at(const packet_t &p, std::size_t offset);
  std::int16_t s16be_at(const packet_t &p, std::size_t offset);
  float f32le_at(const packet_t &p, std::size_t offset);
  void put_s16be(packet_t &p, std::size_t offset, std::int16_t value);

  enum class merge_e {
    merge,  // `current` now holds both; the examined packet goes
    skip,  // the examined packet stays queued; look at the next one
    stop,  // merging ends here
  };

  // One step of merging a later queued packet into the current one.
  merge_e merge_step(packet_t &current, const packet_t &examined);

  // True for packets that only update a position a later packet supersedes
  // (moves and hovers): the ones a full queue may drop.
  bool droppable(const packet_t &p);

  // The verbose description of an accepted packet, one item per line.
  std::string describe_packet(const packet_t &p);

}  // namespace input
