// Mouse packets: relative and absolute motion, buttons shared between
// sessions by owner, the delayed left release, and scrolling.
#include "input/detail/handlers.h"

#include "foundation/logging.h"
#include "platform/linux/input/input_raw.h"

namespace input {

  std::array<bool, 6> mouse_press {};
  std::array<const input_t *, 6> mouse_press_owner {};

  void platform_mouse_backend_t::move_relative(std::int32_t dx, std::int32_t dy) {
    if (*input_) {
      platf::mouse_move_relative(**input_, dx, dy);
    }
  }

  void platform_mouse_backend_t::move_absolute(const screen_area_t &area, float x, float y) {
    if (*input_) {
      if (auto *mouse = (*input_)->mouse()) {
        // x and y are desktop coordinates already: no offset to take away.
        mouse->move_absolute(x, y, area.width, area.height);
      }
    }
  }

  namespace {
    void delayed_left_release(std::shared_ptr<input_t> in) {
      in->left_release_task.reset();
      if (!mouse_press[1] && mouse_press_owner[1] == in.get()) {
        if (platf_input) {
          if (auto *mouse = platf_input->mouse()) {
            mouse->button_up(1);
          }
        }
        mouse_press_owner[1] = nullptr;
      }
    }
  }  // namespace

  namespace detail {

    void mouse_move_rel_packet(input_t &in, const packet_t &p) {
      if (!options().mouse) {
        return;
      }
      in.pointer_absolute = false;
      if (mouse_backend) {
        mouse_backend->move_relative(s16be_at(p, 8), s16be_at(p, 10));
      }
    }

    void mouse_move_abs_packet(input_t &in, const packet_t &p) {
      if (!options().mouse) {
        return;
      }
      in.pointer_absolute = true;
      float width = s16be_at(p, 14);
      float height = s16be_at(p, 16);
      // Negative sizes are as invalid as zero ones (they would turn the
      // clamping ranges around).
      if (width <= 0 || height <= 0) {
        QM_LOG(warning) << "Client passed invalid dimensions";
        return;
      }
      auto position = map_to_touch_port(in, {s16be_at(p, 8), s16be_at(p, 10)}, {width, height});
      if (!position) {
        return;
      }
      const auto &port = in.touch_port;
      screen_area_t area {port.offset_x, port.offset_y, port.env_width, port.env_height};
      if (port.env_logical_width && port.env_logical_height) {
        area.width = port.env_logical_width;
        area.height = port.env_logical_height;
      }
      if (mouse_backend) {
        mouse_backend->move_absolute(area, position->first, position->second);
      }
    }

    void mouse_button_packet(const std::shared_ptr<input_t> &input, const packet_t &p, bool release) {
      auto &in = *input;
      const int b = u8_at(p, 8);
      if (b < 1 || b > 5) {
        return;
      }
      if (!release) {
        if (!options().mouse || mouse_press[b]) {
          return;
        }
        mouse_press[b] = true;
        // A right press while the left release is still pending (a
        // long-press menu on a touch client) clicks right at once.
        if (b == 3 && in.pointer_absolute && in.left_release_task) {
          if (platf_input) {
            platf::mouse_button(*platf_input, 3, false);
            platf::mouse_button(*platf_input, 3, true);
          }
          mouse_press[b] = false;
          return;
        }
        if (platf_input) {
          platf::mouse_button(*platf_input, b, false);
        }
        mouse_press_owner[b] = &in;
        return;
      }

      if (mouse_press_owner[b] != &in || !mouse_press[b]) {
        return;
      }
      mouse_press[b] = false;
      // In absolute mode the left button stays down for 10 ms, so a tap
      // reaches applications that sample the button state.
      if (b == 1 && in.pointer_absolute && !in.left_release_task) {
        in.left_release_task = process_task_pool.pushDelayed(delayed_left_release, std::chrono::milliseconds {10}, input).task_id;
        return;
      }
      if (platf_input) {
        platf::mouse_button(*platf_input, b, true);
      }
      mouse_press_owner[b] = nullptr;
    }

    void scroll_packet(input_t &in, const packet_t &p, bool horizontal) {
      auto opts = options();
      if (!opts.mouse) {
        return;
      }
      int amount = s16be_at(p, 8);
      auto *mouse = platf_input ? platf_input->mouse() : nullptr;
      auto emit = [&](int value) {
        if (mouse) {
          if (horizontal) {
            mouse->scroll_horizontal(value);
          } else {
            mouse->scroll_vertical(value);
          }
        }
      };
      if (opts.high_resolution_scrolling) {
        emit(amount);
        return;
      }
      auto &remainder = horizontal ? in.hscroll_remainder : in.scroll_remainder;
      remainder += amount;
      int notches = remainder / 120;
      if (notches != 0) {
        emit(notches * 120);
        remainder -= notches * 120;
      }
    }

  }  // namespace detail
}  // namespace input
