// Input start-up and shutdown, session contexts and their release.
#include "input/detail/handlers.h"

#include "foundation/logging.h"
#include "platform/linux/input/input_raw.h"

namespace input {

  std::unique_ptr<platf::input_raw_t> platf_input;
  std::unique_ptr<mouse_input::backend_t> mouse_backend;

  // Pads a session still holds are ended on the worker, which owns the slots.
  input_t::~input_t() {
    for (auto &slot : gamepads) {
      if (slot.global_index >= 0) {
        process_task_pool.push(release_pad_slot, static_cast<int>(slot.global_index));
      }
    }
  }

  deinit_t::~deinit_t() {
    mouse_backend.reset();
    platf_input.reset();
  }

  std::unique_ptr<deinit_t> init() {
    platf_input.reset();
    platf_input = std::make_unique<platf::input_raw_t>();
    mouse_backend = std::make_unique<platform_mouse_backend_t>(&platf_input);
    return std::make_unique<deinit_t>();
  }

  bool gamepads_unavailable() {
    for (const auto &g : platf::supported_gamepads(platf_input.get())) {
      if (g.enabled && g.name != "auto") {
        return false;
      }
    }
    return true;
  }

  std::shared_ptr<input_t> alloc(const safe::mail_t &mail) {
    auto in = std::make_shared<input_t>();
    if (mail) {
      in->touch_port_event = mail->event<touch_port_t>(mail::touch_port);
      in->feedback_queue = mail->queue<platf::gamepad_feedback_msg_t>(mail::gamepad_feedback);
    }
    in->client_devices = std::make_unique<platf::client_input_raw_t>(platf_input.get());

    // A one-pixel nudge once the session's picture is up, so the desktop
    // draws the pointer on it.
    process_task_pool.pushDelayed([] {
      if (mouse_backend) {
        mouse_backend->move_relative(1, 1);
        mouse_backend->move_relative(-1, -1);
      }
    }, std::chrono::milliseconds {100});
    return in;
  }

  void reset(std::shared_ptr<input_t> &input) {
    if (!input) {
      return;
    }
    {
      std::lock_guard lg {input->packets_lock};
      if (input->shut_down) {
        return;
      }
      input->shut_down = true;
      input->packets.clear();
    }
    process_task_pool.push(detail::release_session, input);
  }

  namespace detail {

    void release_session(const std::shared_ptr<input_t> &input) {
      auto &in = *input;
      for (auto *task : {&in.repeat_task, &in.left_release_task}) {
        if (*task) {
          process_task_pool.withdraw(**task);
          task->reset();
        }
      }
      for (int b = 1; b <= 5; ++b) {
        if (mouse_press_owner[b] == &in) {
          if (platf_input) {
            platf::mouse_button(*platf_input, b, true);
          }
          mouse_press[b] = false;
          mouse_press_owner[b] = nullptr;
        }
      }
      for (const auto &[k, key] : in.pressed_keys) {
        release_key(key.mapped_key);
      }
      in.pressed_keys.clear();
      in.modifier_flags = 0;
      for (auto &slot : in.gamepads) {
        clear_pad_slot(slot);
      }

      if (in.client_devices) {
        if (in.client_devices->pen_tablet()) {
          platf::pen_sample_t leave;
          leave.event_type = 7;
          platf::pen_update(*in.client_devices, leave);
        }
        in.client_devices.reset();
      }
      in.scroll_remainder = 0;
      in.hscroll_remainder = 0;
      QM_LOG(debug) << "Released disconnected client's keyboard, mouse, controllers, touch and pen input";
    }

  }  // namespace detail
}  // namespace input
