// Platform input state and its operations on the virtual devices.
#include "platform/linux/input/input_raw.h"

#include "foundation/logging.h"
#include "platform/linux/uinputkit/key_tables.h"

#include <boost/locale/encoding_utf.hpp>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <libevdev/libevdev.h>
#include <numbers>
#include <string_view>

namespace platf {

  namespace {
    uinputkit::DeviceDefinition definition(const std::string &base) {
      return {seat_device_name(base), device_vendor, device_product, device_version, {}, {}};
    }

    template<class Device>
    Device *device_of(std::variant<Device, std::string> &slot) {
      return std::get_if<Device>(&slot);
    }

    template<class Device>
    const std::string *error_of(const std::variant<Device, std::string> &slot) {
      return std::get_if<std::string>(&slot);
    }
  }  // namespace

  std::string seat_device_name(const std::string &base) {
    const char *seat = std::getenv("XDG_SEAT");
    if (seat && *seat && std::string_view {seat} != "seat0") {
      return base + " (" + seat + ")";
    }
    return base;
  }

  input_raw_t::input_raw_t():
      mouse_device {uinputkit::Mouse::create(definition("Mouse passthrough"))},
      keyboard_device {uinputkit::Keyboard::create(definition("Keyboard passthrough"), keyboard_repeat_period_ms)} {
    if (auto *err = error_of(mouse_device)) {
      QM_LOG(warning) << "Unable to create virtual mouse: " << *err;
    }
    if (auto *err = error_of(keyboard_device)) {
      QM_LOG(warning) << "Unable to create virtual keyboard: " << *err;
    }
  }

  // The pads go first, then the keyboard (its repeat thread stops), then the mouse.
  input_raw_t::~input_raw_t() {
    for (auto &pad : gamepads) {
      pad.reset();
    }
    keyboard_device = std::string {};
    mouse_device = std::string {};
  }

  uinputkit::Mouse *input_raw_t::mouse() {
    return device_of(mouse_device);
  }

  uinputkit::Keyboard *input_raw_t::keyboard() {
    return device_of(keyboard_device);
  }

  client_input_raw_t::client_input_raw_t(input_raw_t *global_input):
      global {global_input},
      touch_device {uinputkit::TouchScreen::create(definition("Touch passthrough"))},
      pen_device {uinputkit::PenTablet::create(definition("Pen passthrough"))} {
    if (auto *err = error_of(touch_device)) {
      QM_LOG(warning) << "Unable to create virtual touch screen: " << *err;
    }
    if (auto *err = error_of(pen_device)) {
      QM_LOG(warning) << "Unable to create virtual pen tablet: " << *err;
    }
  }

  // The pen tablet goes first, then the touch screen.
  client_input_raw_t::~client_input_raw_t() {
    pen_device = std::string {};
    touch_device = std::string {};
  }

  uinputkit::TouchScreen *client_input_raw_t::touch_screen() {
    return device_of(touch_device);
  }

  uinputkit::PenTablet *client_input_raw_t::pen_tablet() {
    return device_of(pen_device);
  }

  void mouse_button(input_raw_t &input, int button, bool release) {
    if (auto *mouse = input.mouse()) {
      if (release) {
        mouse->button_up(button);
      } else {
        mouse->button_down(button);
      }
    }
  }

  void mouse_move_relative(input_raw_t &input, int dx, int dy) {
    if (auto *mouse = input.mouse()) {
      mouse->move_relative(dx, dy);
    }
  }

  std::pair<float, float> pen_tilt(std::uint16_t rotation, std::uint8_t tilt) {
    if (rotation == 0xFFFF || tilt == 255) {
      return {0.0f, 0.0f};
    }
    constexpr double to_radians = std::numbers::pi / 180.0;
    double r = (rotation % 360) * to_radians;
    double t = tilt * to_radians;
    double tilt_x = std::atan2(std::sin(-r) * std::sin(t), std::cos(t));
    double tilt_y = std::atan2(std::cos(r) * std::sin(t), std::cos(t));
    return {static_cast<float>(tilt_x / to_radians), static_cast<float>(tilt_y / to_radians)};
  }

  void pen_update(client_input_raw_t &input, const pen_sample_t &sample) {
    auto *pen = input.pen_tablet();
    if (!pen) {
      return;
    }
    for (std::uint8_t i = 0; i < 3; ++i) {
      pen->pen_button(i, (sample.pen_buttons >> i) & 1);
    }
    std::uint8_t tool = sample.tool == 1 ? 0 : sample.tool == 2 ? 1 : uinputkit::PenTablet::tool_keep;
    auto [tilt_x, tilt_y] = pen_tilt(sample.rotation, sample.tilt);
    bool carries_pressure = sample.event_type == 1 || sample.event_type == 3;
    float pressure = carries_pressure ? sample.pressure_or_distance : -1.0f;
    float distance = carries_pressure ? -1.0f : sample.pressure_or_distance;
    pen->pen_tool(tool, sample.x, sample.y, pressure, distance, tilt_x, tilt_y);
  }

  void type_unicode(input_raw_t &input, const char *utf8, std::size_t size) {
    auto *keyboard = input.keyboard();
    if (!keyboard) {
      return;
    }
    constexpr std::int16_t left_control = 0xA2;
    constexpr std::int16_t left_shift = 0xA0;
    constexpr std::int16_t key_u = 0x55;

    auto code_points = boost::locale::conv::utf_to_utf<char32_t>(utf8, utf8 + size, boost::locale::conv::skip);
    for (char32_t c : code_points) {
      if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        continue;
      }
      // One entry per character: releasing Control and Shift ends each
      // number, so consecutive characters are never read as one number.
      char hex[9];
      std::snprintf(hex, sizeof(hex), "%X", static_cast<unsigned>(c));
      QM_LOG(verbose) << "Unicode, typing U+" << hex;

      keyboard->key_down(left_control);
      keyboard->key_down(left_shift);
      keyboard->key_down(key_u);
      keyboard->key_up(key_u);
      for (const char *digit = hex; *digit; ++digit) {
        std::string name = std::string {"KEY_"} + *digit;
        int linux_code = libevdev_event_code_from_name(EV_KEY, name.c_str());
        auto it = linux_code >= 0 ? reverse_key_mappings.find(static_cast<std::uint32_t>(linux_code)) : reverse_key_mappings.end();
        if (it == reverse_key_mappings.end()) {
          QM_LOG(warning) << "Unicode, unable to find keycode for: " << *digit;
          continue;
        }
        keyboard->key_down(it->second);
        keyboard->key_up(it->second);
      }
      keyboard->key_up(left_shift);
      keyboard->key_up(left_control);
    }
  }

}  // namespace platf
