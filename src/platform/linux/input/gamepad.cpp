// Gamepad kinds, their slots in the platform input state, and the feedback
// the pads send back to the client.
#include "platform/linux/input/gamepad.h"

#include "foundation/logging.h"
#include "platform/linux/input/ds4_joypad.h"
#include "platform/linux/input/input_raw.h"

#include <algorithm>
#include <cstring>

namespace platf {

  namespace {
    struct kind_info_t {
      pad_kind_e kind;
      const char *config_name;
      const char *controller_name;  // in the log lines
      const char *failure;  // "Unable to create virtual ...: "
    };

    constexpr kind_info_t kinds[] {
      {pad_kind_e::xone, "xone", "Xbox One controller", "Unable to create virtual Xbox One controller: "},
      {pad_kind_e::switch_pro, "switch", "Nintendo Pro controller", "Unable to create virtual Switch Pro controller: "},
      {pad_kind_e::ds4, "ds4", "DualShock 4 controller", "Unable to create virtual DualShock 4 controller: "},
      {pad_kind_e::ds5, "ds5", "DualSense 5 controller", "Unable to create virtual DualShock 5 controller: "},
    };

    const kind_info_t &info_of(pad_kind_e kind) {
      for (const auto &k : kinds) {
        if (k.kind == kind) {
          return k;
        }
      }
      return kinds[0];
    }

    uinputkit::DeviceDefinition pad_definition(const char *name, std::uint16_t vendor, std::uint16_t product, std::uint16_t version) {
      return {seat_device_name(name), vendor, product, version, {}, {}};
    }

    bool is_playstation(pad_kind_e kind) {
      return kind == pad_kind_e::ds4 || kind == pad_kind_e::ds5;
    }

    uinputkit::joypad_result_t make(const pad_makers_t &makers, pad_kind_e kind, int global_index) {
      std::function<uinputkit::joypad_result_t()> maker;
      switch (kind) {
        case pad_kind_e::xone:
          maker = makers.xone;
          break;
        case pad_kind_e::switch_pro:
          maker = makers.switch_pro;
          break;
        case pad_kind_e::ds4:
          if (makers.ds4) {
            return makers.ds4(global_index);
          }
          break;
        case pad_kind_e::ds5:
          maker = makers.ds5;
          break;
      }
      if (!maker) {
        return std::string {"no way to make this kind of pad"};
      }
      return maker();
    }

    void post(const feedback_queue_t &feedback, const gamepad_feedback_msg_t &msg) {
      if (feedback) {
        feedback->push(msg);
      }
    }
  }  // namespace

  namespace gamepad {

    choice_t choose_kind(const gamepad_options_t &options, const gamepad_arrival_t &arrival) {
      choice_t c;
      const auto &setting = options.gamepad;
      bool manual = false;
      for (const auto &k : kinds) {
        if (setting == k.config_name) {
          c.kind = k.kind;
          c.info = std::string {" will be "} + k.controller_name + " (manual selection)";
          manual = true;
        }
      }
      if (!manual) {
        const auto caps = arrival.capabilities;
        if (arrival.type == 1) {
          c = {pad_kind_e::xone, " will be Xbox One controller (auto-selected by client-reported type)", {}};
        } else if (arrival.type == 2) {
          c = {pad_kind_e::ds5, " will be DualShock 5 controller (auto-selected by client-reported type)", {}};
        } else if (arrival.type == 3) {
          c = {pad_kind_e::switch_pro, " will be Nintendo Pro controller (auto-selected by client-reported type)", {}};
        } else if (options.motion_as_ds4 && (caps & pad_caps::motion)) {
          c = {pad_kind_e::ds5, " will be DualShock 5 controller (auto-selected by motion sensor presence)", {}};
        } else if (options.touchpad_as_ds4 && (caps & pad_caps::touchpad)) {
          c = {pad_kind_e::ds5, " will be DualShock 5 controller (auto-selected by touchpad presence)", {}};
        } else {
          c = {pad_kind_e::xone, " will be Xbox One controller (default)", {}};
        }
      }

      const auto caps = arrival.capabilities;
      if (is_playstation(c.kind)) {
        if (!(caps & pad_caps::motion)) {
          c.warnings.emplace_back(" is emulating a PlayStation controller, but the client gamepad doesn't have motion sensors active");
        }
        if (!(caps & pad_caps::touchpad)) {
          c.warnings.emplace_back(" is emulating a PlayStation controller, but the client gamepad doesn't have a touchpad");
        }
      } else {
        if (caps & pad_caps::motion) {
          c.warnings.emplace_back(" has motion sensors, but they are not usable when emulating a joypad different from DS5");
        }
        if (caps & pad_caps::touchpad) {
          c.warnings.emplace_back(" has a touchpad, but it is not usable when emulating a joypad different from DS5");
        }
        if (caps & pad_caps::rgb_led) {
          c.warnings.emplace_back(" has an RGB LED, but it is not usable when emulating a joypad different from DS5");
        }
      }
      return c;
    }

    uinputkit::joypad_result_t make_xone_joypad() {
      return uinputkit::XboxOneJoypad::create(pad_definition("Veltra X-Box One (virtual) pad", 0x045E, 0x02EA, 0x0408));
    }

    uinputkit::joypad_result_t make_switch_joypad() {
      return uinputkit::SwitchJoypad::create(pad_definition("Veltra Nintendo (virtual) pad", 0x057E, 0x2009, 0x8111));
    }

    uinputkit::joypad_result_t make_ds5_joypad() {
      return uinputkit::PS5Joypad::create(pad_definition("Veltra PS5 (virtual) pad", 0x054C, 0x0CE6, 0x8111));
    }

    uinputkit::joypad_result_t make_ds4_joypad(int global_index) {
      auto def = pad_definition("Quillmere PS4 (virtual) pad", 0x054C, 0x05C4, 0x0100);
      def.uniq = ds4_uniq_for_index(global_index);
      return ds4_joypad_t::create(def);
    }

    pad_makers_t default_pad_makers() {
      return {make_xone_joypad, make_switch_joypad, make_ds4_joypad, make_ds5_joypad};
    }

    uinputkit::rumble_handler_t rumble_handler(const feedback_queue_t &feedback, std::uint16_t pad, const std::shared_ptr<last_feedback_t> &last) {
      return [feedback, pad, last](int strong, int weak) {
        auto msg = gamepad_feedback_msg_t::make_rumble(pad, static_cast<std::uint16_t>(strong), static_cast<std::uint16_t>(weak));
        {
          std::lock_guard lg {last->lock};
          const auto &prev = last->rumble;
          if (prev.type == gamepad_feedback_e::rumble && prev.rumble.lowfreq == msg.rumble.lowfreq && prev.rumble.highfreq == msg.rumble.highfreq) {
            return;
          }
          last->rumble = msg;
        }
        post(feedback, msg);
      };
    }

    uinputkit::led_handler_t led_handler(const feedback_queue_t &feedback, std::uint16_t pad, const std::shared_ptr<last_feedback_t> &last) {
      return [feedback, pad, last](int r, int g, int b) {
        gamepad_feedback_msg_t msg;
        msg.type = gamepad_feedback_e::set_rgb_led;
        msg.id = pad;
        msg.rgb_led = {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g), static_cast<std::uint8_t>(b)};
        {
          std::lock_guard lg {last->lock};
          const auto &prev = last->rgb_led;
          if (prev.type == gamepad_feedback_e::set_rgb_led && prev.rgb_led.r == msg.rgb_led.r && prev.rgb_led.g == msg.rgb_led.g && prev.rgb_led.b == msg.rgb_led.b) {
            return;
          }
          last->rgb_led = msg;
        }
        post(feedback, msg);
      };
    }

    uinputkit::trigger_effect_handler_t trigger_effect_handler(const feedback_queue_t &feedback, std::uint16_t pad) {
      return [feedback, pad](const uinputkit::TriggerEffect &effect) {
        gamepad_feedback_msg_t msg;
        msg.type = gamepad_feedback_e::set_adaptive_triggers;
        msg.id = pad;
        auto &d = msg.adaptive_triggers.data;
        d[0] = effect.event_flags;
        d[1] = effect.left_type;
        d[2] = effect.right_type;
        std::copy(effect.left.begin(), effect.left.end(), d.begin() + 3);
        std::copy(effect.right.begin(), effect.right.end(), d.begin() + 13);
        post(feedback, msg);
      };
    }

    std::vector<gamepad_feedback_msg_t> ds5_haptics_packetizer::add(const std::uint8_t *data, std::size_t size, clock_t::time_point now) {
      std::vector<gamepad_feedback_msg_t> out;
      if (!data || size == 0 || size % 8 != 0) {
        return out;
      }
      if (last_chunk_ && now - *last_chunk_ > std::chrono::milliseconds {20}) {
        if (count_ > 0) {
          ++sequence_;  // the client hears a gap rather than stale samples
        }
        count_ = 0;
      }
      last_chunk_ = now;
      for (std::size_t at = 0; at + 8 <= size; at += 8) {
        std::memcpy(samples_.data() + count_ * 4, data + at + 4, 4);
        if (++count_ == samples_.size() / 4) {
          gamepad_feedback_msg_t msg;
          msg.type = gamepad_feedback_e::haptics_block;
          msg.haptics.block_counter = sequence_++;
          msg.haptics.samples = samples_;
          out.push_back(msg);
          count_ = 0;
        }
      }
      return out;
    }

    uinputkit::haptics_handler_t haptics_handler(const feedback_queue_t &feedback, std::uint16_t pad) {
      // Called on the pad's reader thread only, so the packetizer is its own.
      auto packetizer = std::make_shared<ds5_haptics_packetizer>();
      return [feedback, pad, packetizer](const std::uint8_t *data, std::size_t size) {
        for (auto &msg : packetizer->add(data, size, ds5_haptics_packetizer::clock_t::now())) {
          msg.id = pad;
          if (feedback) {
            // A full queue drops new haptics rather than the rumble queued
            // before them.
            feedback->replace_or_push(msg, [](const gamepad_feedback_msg_t &) { return false; });
          }
        }
      };
    }

    int alloc(input_raw_t &input, const gamepad_id_t &id, const gamepad_arrival_t &arrival, const feedback_queue_t &feedback, const gamepad_options_t &options) {
      if (id.global_index < 0 || id.global_index >= max_gamepads) {
        return -1;
      }
      const auto choice = choose_kind(options, arrival);
      QM_LOG(info) << "Gamepad " << id.global_index << choice.info;
      for (const auto &w : choice.warnings) {
        QM_LOG(warning) << "Gamepad " << id.global_index << w;
      }

      auto state = std::make_shared<joypad_state>();
      state->kind = choice.kind;
      auto made = make(input.pad_makers, choice.kind, id.global_index);
      if (auto *err = std::get_if<std::string>(&made)) {
        QM_LOG(warning) << info_of(choice.kind).failure << *err;
        return -1;
      }
      state->pad = std::move(std::get<std::unique_ptr<uinputkit::Joypad>>(made));
      auto &pad = *state->pad;
      const std::uint16_t n = id.client_relative_index;

      pad.set_rumble_handler(rumble_handler(feedback, n, state->last_sent));
      if (choice.kind == pad_kind_e::ds4) {
        pad.update_motion(0, 0.0f, 9.80665f, 0.0f);  // at rest, gravity on Y
        pad.set_led_handler(led_handler(feedback, n, state->last_sent));
      } else if (choice.kind == pad_kind_e::ds5) {
        if (arrival.capabilities & pad_caps::haptics) {
          pad.set_haptics_handler(haptics_handler(feedback, n));
        }
        pad.set_led_handler(led_handler(feedback, n, state->last_sent));
        pad.set_trigger_effect_handler(trigger_effect_handler(feedback, n));
      }
      if (is_playstation(choice.kind)) {
        // The client starts sending accelerometer and gyroscope data.
        for (std::uint8_t kind : {1, 2}) {
          gamepad_feedback_msg_t msg;
          msg.type = gamepad_feedback_e::set_motion_event_state;
          msg.id = n;
          msg.motion_event_state = {100, kind};
          post(feedback, msg);
        }
      }
      input.gamepads[id.global_index] = std::move(state);
      return 0;
    }

    void update_pad(input_raw_t &input, int global_index, const pad_input_state_t &frame, const gamepad_options_t &options) {
      if (global_index < 0 || global_index >= max_gamepads) {
        return;
      }
      auto state = input.gamepads[global_index];
      if (!state || !state->pad) {
        return;
      }
      auto buttons = frame.buttons;
      if (state->kind == pad_kind_e::ds4 && options.ds4_back_as_touchpad_click && (buttons & pad_buttons::back)) {
        buttons |= pad_buttons::touchpad_click;
      }
      auto &pad = *state->pad;
      pad.update_buttons(buttons);
      pad.update_stick(1, frame.ls_x, frame.ls_y);
      pad.update_stick(0, frame.rs_x, frame.rs_y);
      pad.update_triggers(frame.left_trigger, frame.right_trigger);
    }

    void free_pad(input_raw_t &input, int global_index) {
      if (global_index < 0 || global_index >= max_gamepads) {
        return;
      }
      update_pad(input, global_index, {}, {});
      input.gamepads[global_index].reset();
    }

  }  // namespace gamepad

  std::vector<supported_gamepad_t> supported_gamepads(input_raw_t *input) {
    if (!input) {
      static const std::vector<supported_gamepad_t> names {
        {"auto", true, {}},
        {"xone", false, {}},
        {"ds4", false, {}},
        {"ds5", false, {}},
        {"switch", false, {}},
      };
      return names;
    }

    // Trial pads, made in this order and kept until the warnings are out.
    const pad_kind_e trial_order[] {pad_kind_e::ds4, pad_kind_e::ds5, pad_kind_e::switch_pro, pad_kind_e::xone};
    std::vector<std::pair<pad_kind_e, uinputkit::joypad_result_t>> trials;
    for (auto kind : trial_order) {
      trials.emplace_back(kind, make(input->pad_makers, kind, -1));
    }

    static std::mutex list_lock;
    static std::optional<std::vector<supported_gamepad_t>> list;  // guarded by list_lock
    std::lock_guard lg {list_lock};
    if (!list) {
      list.emplace();
      list->push_back({"auto", true, {}});
      for (auto kind : {pad_kind_e::xone, pad_kind_e::ds4, pad_kind_e::ds5, pad_kind_e::switch_pro}) {
        for (const auto &[k, result] : trials) {
          if (k != kind) {
            continue;
          }
          const auto *err = std::get_if<std::string>(&result);
          list->push_back({info_of(kind).config_name, err == nullptr, err ? *err : std::string {}});
        }
      }
    }
    for (const auto &g : *list) {
      if (!g.enabled) {
        QM_LOG(warning) << "Gamepad " << g.name << " is disabled due to " << g.reason;
      }
    }
    trials.clear();
    return *list;
  }

}  // namespace platf
