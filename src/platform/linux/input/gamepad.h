// Gamepads of the platform input state: which kind a client's pad becomes,
// making it in its slot, applying frames, feedback back to the client
// (rumble, light bar, trigger effects, haptics, motion-sensor requests) and
// the list of kinds this host can make.
//
//   platf::gamepad::alloc(state, {g, n}, arrival, queue, options);   // 0 or -1
//   platf::gamepad::update_pad(state, g, frame, options);
//
// All of these run on the process task pool's worker; the feedback handlers
// run on the pads' own threads.
#pragma once

#include "foundation/mail.h"
#include "platform/linux/input/gamepad_feedback.h"
#include "platform/linux/uinputkit/joypads.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platf {

  struct input_raw_t;

  inline constexpr int max_gamepads = 16;

  struct gamepad_id_t {
    int global_index = 0;  // slot of input_raw_t, 0..15
    std::uint8_t client_relative_index = 0;  // the client's pad number
  };

  struct gamepad_arrival_t {
    std::uint8_t type = 0;  // 1 Xbox, 2 PlayStation, 3 Nintendo
    std::uint16_t capabilities = 0;
    std::uint32_t supported_buttons = 0;
  };

  namespace pad_caps {
    inline constexpr std::uint16_t touchpad = 0x08;
    inline constexpr std::uint16_t accelerometer = 0x10;
    inline constexpr std::uint16_t gyroscope = 0x20;
    inline constexpr std::uint16_t motion = 0x30;
    inline constexpr std::uint16_t rgb_led = 0x80;
    inline constexpr std::uint16_t haptics = 0x8000;
  }  // namespace pad_caps

  // One frame of a pad.
  struct pad_input_state_t {
    std::uint32_t buttons = 0;
    std::uint8_t left_trigger = 0;
    std::uint8_t right_trigger = 0;
    std::int16_t ls_x = 0;
    std::int16_t ls_y = 0;
    std::int16_t rs_x = 0;
    std::int16_t rs_y = 0;

    bool operator==(const pad_input_state_t &) const = default;
  };

  namespace pad_buttons {
    inline constexpr std::uint32_t back = 0x0020;
    inline constexpr std::uint32_t home = 0x0400;
    inline constexpr std::uint32_t touchpad_click = 0x100000;
  }  // namespace pad_buttons

  enum class pad_kind_e {
    xone,
    switch_pro,
    ds4,
    ds5,
  };

  // The options the gamepad layer reads, handed in by the input core.
  struct gamepad_options_t {
    std::string gamepad = "auto";
    bool ds4_back_as_touchpad_click = true;
    bool motion_as_ds4 = true;
    bool touchpad_as_ds4 = true;
  };

  // What a pad's handlers last posted, to post only changes. Shared by the
  // slot and the handlers (which run on the pad's threads).
  struct last_feedback_t {
    std::mutex lock;  // guards both records
    gamepad_feedback_msg_t rumble;
    gamepad_feedback_msg_t rgb_led;
  };

  // One occupied slot.
  struct joypad_state {
    pad_kind_e kind = pad_kind_e::xone;
    std::unique_ptr<uinputkit::Joypad> pad;
    std::shared_ptr<last_feedback_t> last_sent = std::make_shared<last_feedback_t>();
  };

  using feedback_queue_t = safe::mail_raw_t::queue_t<gamepad_feedback_msg_t>;

  // How the pads of each kind are made: the real devices, or a stand-in a
  // test puts in their place.
  struct pad_makers_t {
    std::function<uinputkit::joypad_result_t()> xone;
    std::function<uinputkit::joypad_result_t()> switch_pro;
    std::function<uinputkit::joypad_result_t(int global_index)> ds4;
    std::function<uinputkit::joypad_result_t()> ds5;
  };

  struct supported_gamepad_t {
    std::string name;
    bool enabled = false;
    std::string reason;  // why not, when disabled
  };

  namespace gamepad {

    // The kind chosen for a pad and what alloc logs about it (each text
    // follows "Gamepad <global index>").
    struct choice_t {
      pad_kind_e kind = pad_kind_e::xone;
      std::string info;
      std::vector<std::string> warnings;
    };

    choice_t choose_kind(const gamepad_options_t &options, const gamepad_arrival_t &arrival);

    // The real devices.
    pad_makers_t default_pad_makers();

    uinputkit::joypad_result_t make_xone_joypad();
    uinputkit::joypad_result_t make_switch_joypad();
    uinputkit::joypad_result_t make_ds4_joypad(int global_index);
    uinputkit::joypad_result_t make_ds5_joypad();

    // Makes the pad of the chosen kind in slot id.global_index (0..15),
    // replacing what the slot held. -1 when the pad cannot be made (the slot
    // keeps what it held).
    int alloc(input_raw_t &input, const gamepad_id_t &id, const gamepad_arrival_t &arrival, const feedback_queue_t &feedback, const gamepad_options_t &options);

    // Applies one frame; an empty slot or index out of range is ignored.
    void update_pad(input_raw_t &input, int global_index, const pad_input_state_t &state, const gamepad_options_t &options);

    // An all-zero frame, then the slot is emptied.
    void free_pad(input_raw_t &input, int global_index);

    // Groups haptic audio into 240-sample messages for the client.
    class ds5_haptics_packetizer {
    public:
      using clock_t = std::chrono::steady_clock;

      // Frames of 8 bytes; the last 4 bytes of each are one sample. A pause
      // of more than 20 ms drops a partly filled buffer. Returns the full
      // messages (without the pad number).
      std::vector<gamepad_feedback_msg_t> add(const std::uint8_t *data, std::size_t size, clock_t::time_point now);

    private:
      std::array<std::uint8_t, 960> samples_ {};
      std::size_t count_ = 0;
      std::uint32_t sequence_ = 0;
      std::optional<clock_t::time_point> last_chunk_;
    };

    // Feedback handlers as alloc installs them (exposed for tests).
    uinputkit::rumble_handler_t rumble_handler(const feedback_queue_t &feedback, std::uint16_t pad, const std::shared_ptr<last_feedback_t> &last);
    uinputkit::led_handler_t led_handler(const feedback_queue_t &feedback, std::uint16_t pad, const std::shared_ptr<last_feedback_t> &last);
    uinputkit::trigger_effect_handler_t trigger_effect_handler(const feedback_queue_t &feedback, std::uint16_t pad);
    uinputkit::haptics_handler_t haptics_handler(const feedback_queue_t &feedback, std::uint16_t pad);

  }  // namespace gamepad

  // The kinds "gamepad" can name. With null: the configuration's list
  // ("auto" enabled, the others disabled). With the state: one trial pad of
  // each kind is made; the first call builds the list from the trials and
  // every call warns "Gamepad <name> is disabled due to <reason>".
  std::vector<supported_gamepad_t> supported_gamepads(input_raw_t *input);

}  // namespace platf
