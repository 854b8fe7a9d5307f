// Key and pen translation tables of remote input, built before main and
// never changed (readers on any thread need no lock). A key that is not in a
// table has no translation; each reader decides what that means.
#pragma once

#include <cstdint>
#include <map>

namespace platf {

  struct key_mapping_t {
    std::uint32_t linux_code;  // evdev key code
    std::uint32_t scan_code;  // 0x70000 | USB HID keyboard usage, or 0 for none
  };

  // Client key code (Windows virtual-key code) -> evdev code and HID usage.
  extern const std::map<std::int16_t, key_mapping_t> key_mappings;

  // evdev code -> client key code (the first pair of the source list wins).
  extern const std::map<std::uint32_t, std::int16_t> reverse_key_mappings;

  // Client pen tool index -> Linux tool code (BTN_TOOL_PEN ... BTN_TOUCH).
  extern const std::map<std::uint8_t, int> pen_tools;

  // Client pen button index -> Linux button code (BTN_STYLUS ... BTN_STYLUS3).
  extern const std::map<std::uint8_t, int> pen_buttons;

}  // namespace platf
