// Controller packets: a session's pad slots, the host-wide pad indexes, the
// guide-button emulation on a long Back, and touch, motion and battery of
// the PlayStation pads.
#include "input/detail/handlers.h"

#include "config/records/config.h"
#include "foundation/logging.h"
#include "platform/linux/input/input_raw.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <shared_mutex>

namespace input {

  std::uint64_t allocated_pad_mask = 0;

  namespace {
    constexpr std::chrono::milliseconds guide_press_time {100};

    void withdraw_timer(std::optional<task_pool_util::task_id_t> &task) {
      if (task) {
        process_task_pool.withdraw(*task);
        task.reset();
      }
    }

    // The lowest free global index, taken; empty when all 16 are in use.
    std::optional<int> take_global_index() {
      for (int g = 0; g < platf::max_gamepads; ++g) {
        if (!(allocated_pad_mask & (std::uint64_t {1} << g))) {
          allocated_pad_mask |= std::uint64_t {1} << g;
          return g;
        }
      }
      return std::nullopt;
    }

    void free_global_index(int g) {
      allocated_pad_mask &= ~(std::uint64_t {1} << g);
    }

    void send_frame(int global_index, const platf::pad_input_state_t &frame) {
      if (platf_input) {
        platf::gamepad::update_pad(*platf_input, global_index, frame, detail::gamepad_options());
      }
    }

    // The frame the pad gets: the emulated guide press stays on for its
    // whole time whatever the client sends meanwhile.
    platf::pad_input_state_t pad_frame(const gamepad_t &slot) {
      auto frame = slot.last_state;
      if (slot.guide_held) {
        frame.buttons |= platf::pad_buttons::home;
      }
      return frame;
    }

    // Makes the pad of slot n with a fresh global index; false when none is
    // free or the pad cannot be made (the index is freed again).
    bool make_pad(input_t &in, int n, std::uint8_t client_index, const platf::gamepad_arrival_t &arrival) {
      auto g = take_global_index();
      if (!g) {
        return false;  // all 16 in use: the packet goes unlogged
      }
      const platf::gamepad_id_t id {*g, client_index};
      if (!platf_input || platf::gamepad::alloc(*platf_input, id, arrival, in.feedback_queue, detail::gamepad_options()) != 0) {
        free_global_index(*g);
        return false;
      }
      in.gamepads[n].global_index = *g;
      return true;
    }

    void end_guide_press(std::weak_ptr<input_t> weak, int n) {
      auto input = weak.lock();
      if (!input) {
        return;
      }
      auto &slot = input->gamepads[n];
      slot.guide_release.reset();
      slot.guide_held = false;
      if (slot.global_index >= 0) {
        send_frame(slot.global_index, pad_frame(slot));
      }
    }

    // Back held for back_button_timeout: Back goes up and the guide button
    // is pressed; a second delayed task lets it go, so the worker all
    // sessions share never sleeps.
    void guide_press(std::weak_ptr<input_t> weak, int n) {
      auto input = weak.lock();
      if (!input) {
        return;
      }
      auto &slot = input->gamepads[n];
      slot.back_timer.reset();
      if (slot.global_index < 0) {
        return;
      }
      slot.last_state.buttons &= ~platf::pad_buttons::back;
      slot.back_state = 2;
      send_frame(slot.global_index, pad_frame(slot));
      slot.guide_held = true;
      send_frame(slot.global_index, pad_frame(slot));
      withdraw_timer(slot.guide_release);
      slot.guide_release = process_task_pool.pushDelayed(end_guide_press, guide_press_time, weak, n).task_id;
    }

    // The common start of touch, motion and battery packets: the pad of
    // controller n, or null after the warning.
    std::shared_ptr<platf::joypad_state> pad_of(input_t &in, const packet_t &p) {
      const int n = u8_at(p, 8);
      if (n >= max_session_gamepads) {
        QM_LOG(warning) << "ControllerNumber out of range [" << n << "]";
        return nullptr;
      }
      const auto g = in.gamepads[n].global_index;
      if (g < 0) {
        QM_LOG(warning) << "ControllerNumber [" << n << "] not allocated";
        return nullptr;
      }
      if (!platf_input || g >= platf::max_gamepads) {
        return nullptr;
      }
      auto state = platf_input->gamepads[g];
      return state && state->pad ? state : nullptr;
    }

    bool takes_extras(const platf::joypad_state &state) {
      return state.kind == platf::pad_kind_e::ds4 || state.kind == platf::pad_kind_e::ds5;
    }
  }  // namespace

  void release_pad_slot(int global_index) {
    if (global_index < 0 || global_index >= platf::max_gamepads) {
      return;
    }
    if (platf_input) {
      platf::gamepad::free_pad(*platf_input, global_index);
    }
    free_global_index(global_index);
  }

  namespace detail {

    platf::gamepad_options_t gamepad_options() {
      std::shared_lock lk {config::config_lock};
      std::shared_lock fields {config::session_fields_mutex};
      const auto &in = config::input;
      return {in.gamepad, in.ds4_back_as_touchpad_click, in.motion_as_ds4, in.touchpad_as_ds4};
    }

    void clear_pad_slot(gamepad_t &slot) {
      withdraw_timer(slot.back_timer);
      withdraw_timer(slot.guide_release);
      if (slot.global_index >= 0) {
        release_pad_slot(slot.global_index);
        slot.global_index = -1;
      }
      slot.back_state = 0;
      slot.guide_held = false;
      slot.last_state = {};
    }

    void controller_packet(const std::shared_ptr<input_t> &input, const packet_t &p) {
      auto &in = *input;
      const int n = static_cast<std::int16_t>(u16le_at(p, 10));
      if (n < 0 || n >= max_session_gamepads) {
        QM_LOG(warning) << "ControllerNumber out of range [" << n << "]";
        return;
      }
      const std::uint16_t active = u16le_at(p, 12);
      for (int i = 0; i < max_session_gamepads; ++i) {
        auto &slot = in.gamepads[i];
        if (!(active & (1u << i)) && (slot.back_timer || slot.guide_release || slot.global_index >= 0)) {
          clear_pad_slot(slot);
        }
      }
      if (!(active & (1u << n))) {
        QM_LOG(warning) << "ControllerNumber [" << n << "] not allocated";
        return;
      }
      auto &slot = in.gamepads[n];
      if (slot.global_index < 0 && !make_pad(in, n, static_cast<std::uint8_t>(n), {})) {
        return;  // the next packet tries again
      }

      platf::pad_input_state_t frame;
      frame.buttons = u16le_at(p, 16) | (std::uint32_t {u16le_at(p, 30)} << 16);
      frame.left_trigger = u8_at(p, 18);
      frame.right_trigger = u8_at(p, 19);
      frame.ls_x = static_cast<std::int16_t>(u16le_at(p, 20));
      frame.ls_y = static_cast<std::int16_t>(u16le_at(p, 22));
      frame.rs_x = static_cast<std::int16_t>(u16le_at(p, 24));
      frame.rs_y = static_cast<std::int16_t>(u16le_at(p, 26));

      constexpr auto back = platf::pad_buttons::back;
      if (slot.back_state == 2) {
        if (!(frame.buttons & back)) {
          slot.back_state = 0;
        }
        frame.buttons &= ~back;
        if (slot.last_state.buttons & back) {
          withdraw_timer(slot.back_timer);
        }
      } else if ((frame.buttons ^ slot.last_state.buttons) & back) {
        const auto timeout = options().back_button_timeout_ms;
        if (frame.buttons & back) {
          if (timeout >= 0) {
            withdraw_timer(slot.back_timer);
            slot.back_timer = process_task_pool.pushDelayed(guide_press, std::chrono::milliseconds {timeout}, std::weak_ptr<input_t> {input}, n).task_id;
          }
        } else {
          withdraw_timer(slot.back_timer);
        }
      }
      slot.last_state = frame;
      send_frame(slot.global_index, pad_frame(slot));
    }

    void controller_arrival_packet(input_t &in, const packet_t &p) {
      const int n = u8_at(p, 8);
      if (n >= max_session_gamepads) {
        QM_LOG(warning) << "ControllerNumber out of range [" << n << "]";
        return;
      }
      if (in.gamepads[n].global_index >= 0) {
        QM_LOG(warning) << "ControllerNumber already allocated [" << n << "]";
        return;
      }
      const platf::gamepad_arrival_t arrival {u8_at(p, 9), u16le_at(p, 10), u32le_at(p, 12)};
      make_pad(in, n, static_cast<std::uint8_t>(n), arrival);
    }

    void controller_touch_packet(input_t &in, const packet_t &p) {
      auto state = pad_of(in, p);
      if (!state || !takes_extras(*state)) {
        return;
      }
      const auto pointer = u32le_at(p, 12);
      if (pointer > 1) {
        return;  // the pads have two fingers
      }
      const int finger = static_cast<int>(pointer);
      const auto unit = [](float v) { return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f); };
      const float x = unit(f32le_at(p, 16));
      const float y = unit(f32le_at(p, 20));
      const float pressure = unit(f32le_at(p, 24));
      if (pressure > 0.5f) {
        state->pad->touchpad_contact(finger, x, y);
      } else {
        state->pad->touchpad_lift(finger);
      }
    }

    void controller_motion_packet(input_t &in, const packet_t &p) {
      auto state = pad_of(in, p);
      if (!state || !takes_extras(*state)) {
        return;
      }
      const int type = u8_at(p, 9);
      if (type != 1 && type != 2) {
        return;
      }
      float x = f32le_at(p, 12);
      float y = f32le_at(p, 16);
      float z = f32le_at(p, 20);
      if (state->kind == platf::pad_kind_e::ds4) {
        state->pad->update_motion(type == 1 ? 0 : 1, x, y, z);
        return;
      }
      if (type == 2) {
        constexpr float to_radians = 0.017453292519943295f;
        x *= to_radians;
        y *= to_radians;
        z *= to_radians;
      }
      state->pad->update_motion(type, x, y, z);
    }

    void controller_battery_packet(input_t &in, const packet_t &p) {
      auto state = pad_of(in, p);
      if (!state || !takes_extras(*state)) {
        return;
      }
      state->pad->update_battery(u8_at(p, 9), u8_at(p, 10));
    }

  }  // namespace detail
}  // namespace input
