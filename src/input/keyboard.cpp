// Key and text packets: keys shared between sessions by count, modifiers
// the client reports added around a press, key repeat and the shortcuts.
#include "input/detail/handlers.h"

#include "config/records/config.h"
#include "foundation/logging.h"
#include "platform/linux/input/input_raw.h"

#include <cstdio>
#include <mutex>
#include <shared_mutex>

namespace input {

  std::unordered_map<std::uint16_t, key_press_t> key_press_counts;
  std::atomic<bool> cursor_visible {true};

  namespace {
    // The generic modifiers count as their left-hand keys.
    std::uint16_t normalised(std::uint16_t key) {
      return key >= 0x10 && key <= 0x12 ? static_cast<std::uint16_t>(key * 2 + 128) : key;
    }

    bool is_modifier_key(std::uint16_t k) {
      return (k >= 0x10 && k <= 0x12) || (k >= 0xA0 && k <= 0xA5);
    }

    bool counted(std::uint16_t a, std::uint16_t b) {
      return key_press_counts.contains(a) || key_press_counts.contains(b);
    }

    uinputkit::Keyboard *keyboard() {
      return platf_input ? platf_input->keyboard() : nullptr;
    }

    void key_down(std::uint16_t key) {
      if (auto *kb = keyboard()) {
        kb->key_down(static_cast<std::int16_t>(key));
      }
    }

    void key_up(std::uint16_t key) {
      if (auto *kb = keyboard()) {
        kb->key_up(static_cast<std::int16_t>(key));
      }
    }

    // Modifier bits (held_*) a set of keys holds, by their codes.
    template<class Codes>
    std::uint32_t held_modifiers(const Codes &codes) {
      std::uint32_t held = 0;
      for (std::uint16_t code : codes) {
        switch (code) {
          case 0x10:
          case 0xA0:
          case 0xA1:
            held |= held_shift;
            break;
          case 0x11:
          case 0xA2:
          case 0xA3:
            held |= held_ctrl;
            break;
          case 0x12:
          case 0xA4:
          case 0xA5:
            held |= held_alt;
            break;
          default:
            break;
        }
      }
      return held;
    }

    void recompute_modifiers(input_t &in) {
      std::vector<std::uint16_t> mapped;
      for (const auto &[k, key] : in.pressed_keys) {
        mapped.push_back(key.mapped_key);
      }
      in.modifier_flags = held_modifiers(mapped);
    }

    // Presses the key with the modifiers the client holds and the host does
    // not see, and releases those modifiers again at once.
    void press_with_modifiers(std::uint16_t key, std::uint8_t added, std::uint32_t held) {
      bool shift = (added & modifier_shift) && !(held & held_shift) && !counted(0xA0, 0xA1);
      bool ctrl = (added & modifier_ctrl) && !(held & held_ctrl) && !counted(0xA2, 0xA3);
      bool alt = (added & modifier_alt) && !(held & held_alt) && !counted(0xA4, 0xA5);
      if (shift) {
        key_down(0x10);
      }
      if (ctrl) {
        key_down(0x11);
      }
      if (alt) {
        key_down(0x12);
      }
      key_down(key);
      if (shift) {
        key_up(0x10);
      }
      if (ctrl) {
        key_up(0x11);
      }
      if (alt) {
        key_up(0x12);
      }
    }

    void withdraw(std::optional<task_pool_util::task_id_t> &task) {
      if (task) {
        process_task_pool.withdraw(*task);
        task.reset();
      }
    }

    void repeat_key_task(std::shared_ptr<input_t> in, std::uint16_t k) {
      auto it = in->pressed_keys.find(k);
      auto press = it == in->pressed_keys.end() ? key_press_counts.end() : key_press_counts.find(normalised(it->second.mapped_key));
      if (press == key_press_counts.end()) {
        in->repeat_task.reset();
        return;
      }
      press_with_modifiers(press->second.key, it->second.added_modifiers, in->modifier_flags);
      auto period = std::chrono::duration<double> {detail::options().key_repeat_period_s};
      in->repeat_task = process_task_pool.pushDelayed(repeat_key_task, period, in, k).task_id;
    }
  }  // namespace

  void release_key(std::uint16_t mapped_key) {
    auto it = key_press_counts.find(normalised(mapped_key));
    if (it == key_press_counts.end()) {
      return;
    }
    if (--it->second.count == 0) {
      key_up(it->second.key);
      key_press_counts.erase(it);
    }
  }

  namespace detail {

    options_t options() {
      std::shared_lock lk {config::config_lock};
      std::shared_lock fields {config::session_fields_mutex};
      const auto &in = config::input;
      return {in.keyboard, in.mouse, in.high_resolution_scrolling, in.key_repeat_delay, in.key_repeat_period, in.controller, in.back_button_timeout};
    }

    std::uint16_t bound_key(std::uint16_t key) {
      std::shared_lock lk {config::config_lock};
      auto it = config::input.keybindings.find(key);
      return it == config::input.keybindings.end() ? key : static_cast<std::uint16_t>(it->second);
    }

    void key_packet(const std::shared_ptr<input_t> &input, const packet_t &p, bool release) {
      auto &in = *input;
      const std::uint16_t k = u16le_at(p, 9) & 0xFF;
      auto held = in.pressed_keys.find(k);

      if (release) {
        if (held == in.pressed_keys.end()) {
          return;
        }
        if (k == in.repeat_key) {
          withdraw(in.repeat_task);
        }
        release_key(held->second.mapped_key);
        in.pressed_keys.erase(held);
        recompute_modifiers(in);
        return;
      }

      auto opts = options();
      // A client's own auto-repeat does not press again.
      if (!opts.keyboard || held != in.pressed_keys.end()) {
        return;
      }

      if (in.modifier_flags == (held_ctrl | held_alt | held_shift)) {
        // Room for any 16-bit value, though k holds one byte: GCC checks the
        // type's range, not the mask.
        char code[5];
        std::snprintf(code, sizeof(code), "%02X", static_cast<unsigned>(k));
        QM_LOG(verbose) << "Apply Shortcut: 0x" << code;
        if (k >= 0x70 && k <= 0x7C) {
          if (mail::process_mail) {
            mail::process_mail->event<int>(mail::switch_display)->raise(k - 0x70);
          }
          return;
        }
        if (k == 0x4E) {
          cursor_visible.store(!cursor_visible.load());
          return;
        }
      }

      std::uint8_t added = 0;
      if (!is_modifier_key(k)) {
        std::vector<std::uint16_t> codes;
        for (const auto &[code, key] : in.pressed_keys) {
          codes.push_back(code);
        }
        auto held_now = held_modifiers(codes);
        std::uint8_t modifiers = u8_at(p, 11);
        if ((modifiers & modifier_shift) && !(held_now & held_shift)) {
          added |= modifier_shift;
        }
        if ((modifiers & modifier_ctrl) && !(held_now & held_ctrl)) {
          added |= modifier_ctrl;
        }
        if ((modifiers & modifier_alt) && !(held_now & held_alt)) {
          added |= modifier_alt;
        }
      }

      const std::uint16_t mapped = bound_key(k);
      const std::uint8_t flags = u8_at(p, 8);
      in.pressed_keys[k] = {mapped, flags, added};

      auto &press = key_press_counts[normalised(mapped)];
      if (press.count++ == 0) {
        press.key = mapped;
        press.flags = flags;
        press_with_modifiers(mapped, added, in.modifier_flags);
      }
      recompute_modifiers(in);

      withdraw(in.repeat_task);
      in.repeat_key = k;
      if (opts.key_repeat_delay_ms > 0) {
        in.repeat_task = process_task_pool.pushDelayed(repeat_key_task, std::chrono::milliseconds {opts.key_repeat_delay_ms}, input, k).task_id;
      }
    }

    void unicode_packet(const packet_t &p) {
      if (!options().keyboard || !platf_input) {
        return;
      }
      platf::type_unicode(*platf_input, reinterpret_cast<const char *>(p.data() + 8), p.size() - 8);
    }

  }  // namespace detail
}  // namespace input
