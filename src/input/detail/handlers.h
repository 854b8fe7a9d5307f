// The packet handlers of the input core and what they share; used only
// inside src/input.
#pragma once

#include "input/input.h"

#include <chrono>
#include <cstdint>

namespace input::detail {

  // The options the handlers read, copied under the configuration lock.
  struct options_t {
    bool keyboard = true;
    bool mouse = true;
    bool high_resolution_scrolling = true;
    std::int64_t key_repeat_delay_ms = 500;
    double key_repeat_period_s = 1.0 / 24.9;
    bool controller = true;
    std::int64_t back_button_timeout_ms = -1;
  };

  options_t options();

  // The key binding of a client key code, or the code itself.
  std::uint16_t bound_key(std::uint16_t key);

  void key_packet(const std::shared_ptr<input_t> &input, const packet_t &p, bool release);
  void unicode_packet(const packet_t &p);
  void mouse_move_rel_packet(input_t &input, const packet_t &p);
  void mouse_move_abs_packet(input_t &input, const packet_t &p);
  void mouse_button_packet(const std::shared_ptr<input_t> &input, const packet_t &p, bool release);
  void scroll_packet(input_t &input, const packet_t &p, bool horizontal);
  void touch_packet(input_t &input, const packet_t &p);
  void pen_packet(input_t &input, const packet_t &p);

  // Controller state, arrival, touch, motion and battery packets.
  void controller_packet(const std::shared_ptr<input_t> &input, const packet_t &p);
  void controller_arrival_packet(input_t &input, const packet_t &p);
  void controller_touch_packet(input_t &input, const packet_t &p);
  void controller_motion_packet(input_t &input, const packet_t &p);
  void controller_battery_packet(input_t &input, const packet_t &p);

  // The gamepad options of the configuration.
  platf::gamepad_options_t gamepad_options();

  // Empties a session's pad slot (withdraws its guide step, ends its pad).
  void clear_pad_slot(gamepad_t &slot);

  // The release of everything a session holds, run on the worker.
  void release_session(const std::shared_ptr<input_t> &input);

}  // namespace input::detail
