// The platform input state: the virtual mouse and keyboard that all sessions
// share, each session's touch screen and pen tablet, and the operations the
// input core calls on them (always from the process task pool's one worker,
// so none of this is locked).
#pragma once

#include "platform/linux/input/gamepad.h"
#include "platform/linux/uinputkit/uinputkit.h"

#include <array>
#include <memory>

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

namespace platf {

  struct input_raw_t {
    // Creates the mouse, then the keyboard; a device that cannot be made is
    // logged ("Unable to create virtual mouse: ..." and the like) and its
    // operations do nothing for the life of the state.
    input_raw_t();
    ~input_raw_t();
    input_raw_t(const input_raw_t &) = delete;
    input_raw_t &operator=(const input_raw_t &) = delete;

    // Null when the device could not be made.
    uinputkit::Mouse *mouse();
    uinputkit::Keyboard *keyboard();

    std::variant<uinputkit::Mouse, std::string> mouse_device;
    std::variant<uinputkit::Keyboard, std::string> keyboard_device;
    // By global pad index; a slot holds its pad until freed or replaced.
    std::array<std::shared_ptr<joypad_state>, max_gamepads> gamepads;
    pad_makers_t pad_makers = gamepad::default_pad_makers();
  };

  // One session's touch screen and pen tablet.
  struct client_input_raw_t {
    // Makes both; failures are logged ("Unable to create virtual touch
    // screen: ...", "Unable to create virtual pen tablet: ...").
    explicit client_input_raw_t(input_raw_t *global);
    ~client_input_raw_t();
    client_input_raw_t(const client_input_raw_t &) = delete;
    client_input_raw_t &operator=(const client_input_raw_t &) = delete;

    uinputkit::TouchScreen *touch_screen();
    uinputkit::PenTablet *pen_tablet();

    input_raw_t *global;  // not owned
    std::variant<uinputkit::TouchScreen, std::string> touch_device;
    std::variant<uinputkit::PenTablet, std::string> pen_device;
  };

  // One pen event of a client.
  struct pen_sample_t {
    std::uint8_t event_type = 0;  // 1 and 3 carry a pressure, the others a distance
    std::uint8_t tool = 0;  // 1 pen, 2 eraser, anything else keeps the tool
    std::uint8_t pen_buttons = 0;  // bit 0 primary, 1 secondary, 2 tertiary
    std::uint8_t tilt = 0;  // degrees, 255 unknown
    std::uint16_t rotation = 0;  // degrees, 0xFFFF unknown
    float x = 0;  // fractions of the tablet area
    float y = 0;
    float pressure_or_distance = 0;
  };

  // The base name, or "base (seat)" when XDG_SEAT names a seat other than seat0.
  std::string seat_device_name(const std::string &base);

  inline constexpr std::uint16_t device_vendor = 0xBEEF;
  inline constexpr std::uint16_t device_product = 0xDEAD;
  inline constexpr std::uint16_t device_version = 0x0111;
  inline constexpr int keyboard_repeat_period_ms = 50;

  // Button 1 left, 2 middle, 3 right, 4 side, 5 extra.
  void mouse_button(input_raw_t &input, int button, bool release);
  void mouse_move_relative(input_raw_t &input, int dx, int dy);
  void pen_update(client_input_raw_t &input, const pen_sample_t &sample);

  // Types UTF-8 text through the Ctrl+Shift+U hexadecimal entry, one
  // complete sequence per code point.
  void type_unicode(input_raw_t &input, const char *utf8, std::size_t size);

  // Tilt angles in degrees from the pen's rotation and tilt (both 0 when either
  // is unknown).
  std::pair<float, float> pen_tilt(std::uint16_t rotation, std::uint8_t tilt);

}  // namespace platf
