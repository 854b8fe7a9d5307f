// Client input packets: acceptance, fields, merging and description.
#include "input/packets.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace input {

  namespace {
    constexpr packet_kind_t kinds[] {
      {magic::key_down, 14, 14, perm_input_kbd},
      {magic::key_up, 14, 14, perm_input_kbd},
      {magic::utf8_text, 8, 40, perm_input_kbd},
      {magic::mouse_move_abs, 18, 18, perm_input_mouse},
      {magic::mouse_move_rel, 12, 12, perm_input_mouse},
      {magic::mouse_button_down, 9, 9, perm_input_mouse},
      {magic::mouse_button_up, 9, 9, perm_input_mouse},
      {magic::scroll, 14, 14, perm_input_mouse},
      {magic::hscroll, 10, 10, perm_input_mouse},
      {magic::multi_controller, 34, 34, perm_input_controller},
      {magic::touch, 36, 36, perm_input_touch},
      {magic::pen, 36, 36, perm_input_pen},
      {magic::controller_arrival, 16, 16, perm_input_controller},
      {magic::controller_touch, 28, 28, perm_input_controller},
      {magic::controller_motion, 24, 24, perm_input_controller},
      {magic::controller_battery, 12, 12, perm_input_controller},
    };

    std::string hex8(std::uint32_t v) {
      char text[9];
      std::snprintf(text, sizeof(text), "%08X", v);
      return text;
    }

    template<class T>
    std::string hex(T v) {
      char text[9];
      std::snprintf(text, sizeof(text), "%0*X", static_cast<int>(sizeof(T) * 2), static_cast<unsigned>(v));
      return text;
    }

    bool fits_s16(int v) {
      return v >= SHRT_MIN && v <= SHRT_MAX;
    }

    bool is_move_or_hover(std::uint8_t event_type) {
      return event_type == 0 || event_type == 3;
    }

    void item(std::ostringstream &out, const char *name, const auto &value) {
      out << '\n' << name << value << ']';
    }
  }  // namespace

  const packet_kind_t *find_kind(std::uint32_t m) {
    for (const auto &kind : kinds) {
      if (kind.magic == m) {
        return &kind;
      }
    }
    return nullptr;
  }

  check_result_t check_packet(const std::uint8_t *data, std::size_t size, std::uint32_t permissions) {
    if (!(permissions & perm_all_inputs)) {
      return {check_e::dropped_silently, {}};
    }
    if (size < 8) {
      return {check_e::rejected, "Ignoring short input packet (" + std::to_string(size) + " bytes)"};
    }
    std::uint32_t length = (std::uint32_t {data[0]} << 24) | (std::uint32_t {data[1]} << 16) | (std::uint32_t {data[2]} << 8) | data[3];
    std::uint32_t m = data[4] | (std::uint32_t {data[5]} << 8) | (std::uint32_t {data[6]} << 16) | (std::uint32_t {data[7]} << 24);
    std::uint64_t declared = std::uint64_t {length} + 4;
    if (declared != size) {
      return {check_e::rejected, "Ignoring malformed input packet for magic 0x" + hex8(m) + " (declared=" + std::to_string(declared) + ", actual=" + std::to_string(size) + ")"};
    }
    const auto *kind = find_kind(m);
    if (!kind) {
      return {check_e::rejected, "Ignoring unknown input packet magic 0x" + hex8(m)};
    }
    if (size < kind->min_size || size > kind->max_size) {
      std::string expected = kind->min_size == kind->max_size ?
                               std::to_string(kind->min_size) :
                               std::to_string(kind->min_size) + "-" + std::to_string(kind->max_size);
      return {check_e::rejected, "Ignoring malformed input packet for magic 0x" + hex8(m) + " (size=" + std::to_string(size) + ", expected " + expected + ")"};
    }
    if ((permissions & perm_all_inputs) != perm_all_inputs && !(permissions & kind->permission)) {
      return {check_e::dropped_silently, {}};
    }
    return {check_e::accepted, {}};
  }

  std::uint8_t u8_at(const packet_t &p, std::size_t offset) {
    return p[offset];
  }

  std::uint16_t u16le_at(const packet_t &p, std::size_t offset) {
    return static_cast<std::uint16_t>(p[offset] | (p[offset + 1] << 8));
  }

  std::uint32_t u32le_at(const packet_t &p, std::size_t offset) {
    return p[offset] | (std::uint32_t {p[offset + 1]} << 8) | (std::uint32_t {p[offset + 2]} << 16) | (std::uint32_t {p[offset + 3]} << 24);
  }

  std::int16_t s16be_at(const packet_t &p, std::size_t offset) {
    return static_cast<std::int16_t>((p[offset] << 8) | p[offset + 1]);
  }

  float f32le_at(const packet_t &p, std::size_t offset) {
    std::uint32_t bits = u32le_at(p, offset);
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
  }

  void put_s16be(packet_t &p, std::size_t offset, std::int16_t value) {
    auto bits = static_cast<std::uint16_t>(value);
    p[offset] = static_cast<std::uint8_t>(bits >> 8);
    p[offset + 1] = static_cast<std::uint8_t>(bits);
  }

  std::uint32_t packet_magic(const packet_t &p) {
    return u32le_at(p, 4);
  }

  merge_e merge_step(packet_t &current, const packet_t &examined) {
    const auto m = packet_magic(current);
    if (packet_magic(examined) != m) {
      return merge_e::stop;
    }
    switch (m) {
      case magic::mouse_move_rel: {
        int dx = s16be_at(current, 8) + s16be_at(examined, 8);
        int dy = s16be_at(current, 10) + s16be_at(examined, 10);
        if (!fits_s16(dx) || !fits_s16(dy)) {
          return merge_e::stop;
        }
        put_s16be(current, 8, static_cast<std::int16_t>(dx));
        put_s16be(current, 10, static_cast<std::int16_t>(dy));
        return merge_e::merge;
      }
      case magic::scroll: {
        int amount = s16be_at(current, 8) + s16be_at(examined, 8);
        if (!fits_s16(amount)) {
          return merge_e::stop;
        }
        put_s16be(current, 8, static_cast<std::int16_t>(amount));
        put_s16be(current, 10, static_cast<std::int16_t>(amount));
        return merge_e::merge;
      }
      case magic::hscroll: {
        int amount = s16be_at(current, 8) + s16be_at(examined, 8);
        if (!fits_s16(amount)) {
          return merge_e::stop;
        }
        put_s16be(current, 8, static_cast<std::int16_t>(amount));
        return merge_e::merge;
      }
      case magic::mouse_move_abs:
        if (s16be_at(current, 14) != s16be_at(examined, 14) || s16be_at(current, 16) != s16be_at(examined, 16)) {
          return merge_e::stop;
        }
        current = examined;
        return merge_e::merge;
      case magic::multi_controller:
        if (u16le_at(current, 12) != u16le_at(examined, 12)) {
          return merge_e::stop;
        }
        if (u16le_at(current, 10) != u16le_at(examined, 10)) {
          return merge_e::skip;
        }
        if (u16le_at(current, 16) != u16le_at(examined, 16) || u16le_at(current, 30) != u16le_at(examined, 30)) {
          return merge_e::stop;
        }
        current = examined;
        return merge_e::merge;
      case magic::touch:
        if (!is_move_or_hover(current[8]) || !is_move_or_hover(examined[8])) {
          return merge_e::stop;
        }
        if (u32le_at(current, 12) != u32le_at(examined, 12)) {
          return merge_e::skip;
        }
        if (current[8] != examined[8]) {
          return merge_e::stop;
        }
        current = examined;
        return merge_e::merge;
      case magic::pen:
        if (is_move_or_hover(current[8]) && examined[8] == current[8] && examined[9] == current[9] && examined[10] == current[10]) {
          current = examined;
          return merge_e::merge;
        }
        return merge_e::stop;
      case magic::controller_touch:
        if (!is_move_or_hover(current[9])) {
          return merge_e::stop;
        }
        if (current[8] != examined[8]) {
          return merge_e::skip;
        }
        if (!is_move_or_hover(examined[9])) {
          return merge_e::stop;
        }
        if (u32le_at(current, 12) != u32le_at(examined, 12)) {
          return merge_e::skip;
        }
        if (current[9] != examined[9]) {
          return merge_e::stop;
        }
        current = examined;
        return merge_e::merge;
      case magic::controller_motion:
        if (current[8] != examined[8] || current[9] != examined[9]) {
          return merge_e::skip;
        }
        current = examined;
        return merge_e::merge;
      default:
        return merge_e::stop;
    }
  }

  bool droppable(const packet_t &p) {
    switch (packet_magic(p)) {
      case magic::mouse_move_abs:
      case magic::controller_motion:
        return true;
      case magic::touch:
      case magic::pen:
        return is_move_or_hover(p[8]);
      case magic::controller_touch:
        return is_move_or_hover(p[9]);
      default:
        return false;
    }
  }

  std::string describe_packet(const packet_t &p) {
    std::ostringstream out;
    const auto m = packet_magic(p);
    switch (m) {
      case magic::key_down:
      case magic::key_up:
        out << "--begin keyboard packet--";
        item(out, "keyAction [", hex8(m));
        item(out, "keyCode [", hex(u16le_at(p, 9)));
        item(out, "modifiers [", hex(u8_at(p, 11)));
        item(out, "flags [", hex(u8_at(p, 8)));
        out << "\n--end keyboard packet--";
        break;
      case magic::mouse_move_abs:
        out << "--begin absolute mouse move packet--";
        item(out, "x      [", s16be_at(p, 8));
        item(out, "y      [", s16be_at(p, 10));
        item(out, "width  [", s16be_at(p, 14));
        item(out, "height [", s16be_at(p, 16));
        out << "\n--end absolute mouse move packet--";
        break;
      case magic::mouse_move_rel:
        out << "--begin relative mouse move packet--";
        item(out, "deltaX [", s16be_at(p, 8));
        item(out, "deltaY [", s16be_at(p, 10));
        out << "\n--end relative mouse move packet--";
        break;
      case magic::mouse_button_down:
      case magic::mouse_button_up:
        out << "--begin mouse button packet--";
        item(out, "action [", hex8(m));
        item(out, "button [", hex(u8_at(p, 8)));
        out << "\n--end mouse button packet--";
        break;
      case magic::scroll:
        out << "--begin mouse scroll packet--";
        item(out, "scrollAmt1 [", s16be_at(p, 8));
        out << "\n--end mouse scroll packet--";
        break;
      case magic::hscroll:
        out << "--begin mouse hscroll packet--";
        item(out, "scrollAmount [", s16be_at(p, 8));
        out << "\n--end mouse hscroll packet--";
        break;
      case magic::multi_controller:
        out << "--begin controller packet--";
        item(out, "controllerNumber [", static_cast<std::int16_t>(u16le_at(p, 10)));
        item(out, "activeGamepadMask [", hex(u16le_at(p, 12)));
        item(out, "buttonFlags [", hex8(u16le_at(p, 16) | (std::uint32_t {u16le_at(p, 30)} << 16)));
        item(out, "leftTrigger [", hex(u8_at(p, 18)));
        item(out, "rightTrigger [", hex(u8_at(p, 19)));
        item(out, "leftStickX [", static_cast<std::int16_t>(u16le_at(p, 20)));
        item(out, "leftStickY [", static_cast<std::int16_t>(u16le_at(p, 22)));
        item(out, "rightStickX [", static_cast<std::int16_t>(u16le_at(p, 24)));
        item(out, "rightStickY [", static_cast<std::int16_t>(u16le_at(p, 26)));
        out << "\n--end controller packet--";
        break;
      case magic::utf8_text:
        out << "--begin unicode packet--";
        item(out, "text [", std::string(p.begin() + 8, p.end()));
        out << "\n--end unicode packet--";
        break;
      case magic::touch:
        out << "--begin touch packet--";
        item(out, "eventType [", hex(u8_at(p, 8)));
        item(out, "pointerId [", hex8(u32le_at(p, 12)));
        item(out, "x [", f32le_at(p, 16));
        item(out, "y [", f32le_at(p, 20));
        item(out, "pressureOrDistance [", f32le_at(p, 24));
        item(out, "contactAreaMajor [", f32le_at(p, 28));
        item(out, "contactAreaMinor [", f32le_at(p, 32));
        item(out, "rotation [", u16le_at(p, 10));
        out << "\n--end touch packet--";
        break;
      case magic::pen:
        out << "--begin pen packet--";
        item(out, "eventType [", hex(u8_at(p, 8)));
        item(out, "toolType [", hex(u8_at(p, 9)));
        item(out, "penButtons [", hex(u8_at(p, 10)));
        item(out, "x [", f32le_at(p, 12));
        item(out, "y [", f32le_at(p, 16));
        item(out, "pressureOrDistance [", f32le_at(p, 20));
        item(out, "contactAreaMajor [", f32le_at(p, 28));
        item(out, "contactAreaMinor [", f32le_at(p, 32));
        item(out, "rotation [", u16le_at(p, 24));
        item(out, "tilt [", static_cast<unsigned>(u8_at(p, 26)));
        out << "\n--end pen packet--";
        break;
      case magic::controller_arrival:
        out << "--begin controller arrival packet--";
        item(out, "controllerNumber [", static_cast<unsigned>(u8_at(p, 8)));
        item(out, "type [", hex(u8_at(p, 9)));
        item(out, "capabilities [", hex(u16le_at(p, 10)));
        item(out, "supportedButtonFlags [", hex8(u32le_at(p, 12)));
        out << "\n--end controller arrival packet--";
        break;
      case magic::controller_touch:
        out << "--begin controller touch packet--";
        item(out, "controllerNumber [", static_cast<unsigned>(u8_at(p, 8)));
        item(out, "eventType [", hex(u8_at(p, 9)));
        item(out, "pointerId [", hex8(u32le_at(p, 12)));
        item(out, "x [", f32le_at(p, 16));
        item(out, "y [", f32le_at(p, 20));
        item(out, "pressure [", f32le_at(p, 24));
        out << "\n--end controller touch packet--";
        break;
      case magic::controller_motion:
        out << "--begin controller motion packet--";
        item(out, "controllerNumber [", static_cast<unsigned>(u8_at(p, 8)));
        item(out, "motionType [", hex(u8_at(p, 9)));
        item(out, "x [", f32le_at(p, 12));
        item(out, "y [", f32le_at(p, 16));
        item(out, "z [", f32le_at(p, 20));
        out << "\n--end controller motion packet--";
        break;
      case magic::controller_battery:
        out << "--begin controller battery packet--";
        item(out, "controllerNumber [", static_cast<unsigned>(u8_at(p, 8)));
        item(out, "batteryState [", hex(u8_at(p, 9)));
        item(out, "batteryPercentage [", hex(u8_at(p, 10)));
        out << "\n--end controller battery packet--";
        break;
      default:
        break;
    }
    return out.str();
  }

}  // namespace input
