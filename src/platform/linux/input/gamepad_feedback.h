// Pad feedback for the client (rumble, trigger rumble, motion-sensor
// reporting, RGB LED, adaptive-trigger effects, haptics blocks): the items of
// a session's "gamepad_feedback" queue, posted by the virtual pads and sent
// by the control stream.
#pragma once

#include <array>
#include <cstdint>

namespace platf {

  enum class gamepad_feedback_e : std::uint8_t {
    rumble = 0,
    rumble_triggers = 1,
    set_motion_event_state = 2,
    set_rgb_led = 3,
    set_adaptive_triggers = 4,
    haptics_block = 5,
  };

  struct gamepad_feedback_msg_t {
    gamepad_feedback_e type = gamepad_feedback_e::rumble;
    std::uint16_t id = 0;  // the pad number

    struct rumble_t {
      std::uint16_t lowfreq = 0;  // first motor
      std::uint16_t highfreq = 0;  // second motor
    };

    struct rumble_triggers_t {
      std::uint16_t left_trigger = 0;
      std::uint16_t right_trigger = 0;
    };

    struct motion_event_state_t {
      std::uint16_t report_rate = 0;
      std::uint8_t motion_type = 0;  // sensor kind, 1 or 2
    };

    struct rgb_led_t {
      std::uint8_t r = 0;
      std::uint8_t g = 0;
      std::uint8_t b = 0;
    };

    struct adaptive_triggers_t {
      std::array<std::uint8_t, 23> data {};
    };

    struct haptics_block_t {
      std::uint32_t block_counter = 0;
      std::array<std::uint8_t, 960> samples {};  // 240 samples of 4 bytes
    };

    rumble_t rumble;
    rumble_triggers_t rumble_triggers;
    motion_event_state_t motion_event_state;
    rgb_led_t rgb_led;
    adaptive_triggers_t adaptive_triggers;
    haptics_block_t haptics;

    static gamepad_feedback_msg_t make_rumble(std::uint16_t id, std::uint16_t lowfreq, std::uint16_t highfreq) {
      gamepad_feedback_msg_t msg;
      msg.type = gamepad_feedback_e::rumble;
      msg.id = id;
      msg.rumble = {lowfreq, highfreq};
      return msg;
    }
  };

}  // namespace platf
