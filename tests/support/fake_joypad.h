// A stand-in pad for the gamepad tests: records every operation as a text
// line and keeps the handlers the gamepad layer installs, so a test can
// play the pad's side of feedback.
#pragma once

#include "platform/linux/input/gamepad.h"
#include "platform/linux/uinputkit/joypads.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace test_support {

  struct fake_pad_record_t {
    std::mutex lock;  // guards everything below
    std::string kind;
    int made = 0;  // pads made
    int alive = 0;  // pads not yet destroyed
    std::vector<std::string> calls;  // of the newest pad
    std::vector<std::chrono::steady_clock::time_point> times;  // of each call
    uinputkit::rumble_handler_t rumble;
    uinputkit::led_handler_t led;
    uinputkit::trigger_effect_handler_t trigger;
    uinputkit::haptics_handler_t haptics;

    std::vector<std::string> take_calls() {
      std::lock_guard lg {lock};
      auto out = std::move(calls);
      calls.clear();
      times.clear();
      return out;
    }
  };

  class fake_pad_t: public uinputkit::Joypad {
  public:
    explicit fake_pad_t(std::shared_ptr<fake_pad_record_t> record): record_ {std::move(record)} {
      std::lock_guard lg {record_->lock};
      ++record_->made;
      ++record_->alive;
      record_->calls.clear();
      record_->times.clear();
    }

    ~fake_pad_t() override {
      std::lock_guard lg {record_->lock};
      --record_->alive;
      record_->rumble = nullptr;
      record_->led = nullptr;
      record_->trigger = nullptr;
      record_->haptics = nullptr;
    }

    void update_buttons(std::uint32_t flags) override { add("buttons " + hex(flags)); }

    void update_triggers(std::int16_t l, std::int16_t r) override { add("triggers " + std::to_string(l) + " " + std::to_string(r)); }

    void update_stick(int stick, std::int16_t x, std::int16_t y) override { add("stick " + std::to_string(stick) + " " + std::to_string(x) + " " + std::to_string(y)); }

    void touchpad_contact(int f, float x, float y) override { add("contact " + std::to_string(f) + " " + num(x) + " " + num(y)); }

    void touchpad_lift(int f) override { add("lift " + std::to_string(f)); }

    void update_motion(int k, float x, float y, float z) override { add("motion " + std::to_string(k) + " " + num(x) + " " + num(y) + " " + num(z)); }

    void update_battery(std::uint8_t s, std::uint8_t p) override { add("battery " + std::to_string(s) + " " + std::to_string(p)); }

    void set_rumble_handler(uinputkit::rumble_handler_t h) override {
      std::lock_guard lg {record_->lock};
      record_->rumble = std::move(h);
    }

    void set_led_handler(uinputkit::led_handler_t h) override {
      std::lock_guard lg {record_->lock};
      record_->led = std::move(h);
    }

    void set_trigger_effect_handler(uinputkit::trigger_effect_handler_t h) override {
      std::lock_guard lg {record_->lock};
      record_->trigger = std::move(h);
    }

    void set_haptics_handler(uinputkit::haptics_handler_t h) override {
      std::lock_guard lg {record_->lock};
      record_->haptics = std::move(h);
    }

    std::vector<std::string> device_nodes() const override { return {}; }

  private:
    static std::string hex(std::uint32_t v) {
      char text[16];
      std::snprintf(text, sizeof(text), "0x%X", v);
      return text;
    }

    static std::string num(float v) {
      char text[32];
      std::snprintf(text, sizeof(text), "%g", static_cast<double>(v));
      return text;
    }

    void add(std::string line) {
      std::lock_guard lg {record_->lock};
      record_->calls.push_back(std::move(line));
      record_->times.push_back(std::chrono::steady_clock::now());
    }

    std::shared_ptr<fake_pad_record_t> record_;
  };

  // Makers of fake pads of every kind, one record per kind; a kind whose
  // `failure` text is set cannot be made.
  struct fake_pads_t {
    std::shared_ptr<fake_pad_record_t> xone = std::make_shared<fake_pad_record_t>();
    std::shared_ptr<fake_pad_record_t> switch_pro = std::make_shared<fake_pad_record_t>();
    std::shared_ptr<fake_pad_record_t> ds4 = std::make_shared<fake_pad_record_t>();
    std::shared_ptr<fake_pad_record_t> ds5 = std::make_shared<fake_pad_record_t>();
    std::shared_ptr<std::string> failure = std::make_shared<std::string>();  // for every kind
    std::shared_ptr<std::vector<int>> ds4_indexes = std::make_shared<std::vector<int>>();

    platf::pad_makers_t makers() const {
      auto make = [failure = failure](const std::shared_ptr<fake_pad_record_t> &record) -> uinputkit::joypad_result_t {
        if (!failure->empty()) {
          return *failure;
        }
        return std::unique_ptr<uinputkit::Joypad> {std::make_unique<fake_pad_t>(record)};
      };
      return {
        [make, r = xone] { return make(r); },
        [make, r = switch_pro] { return make(r); },
        [make, r = ds4, idx = ds4_indexes](int g) {
          idx->push_back(g);
          return make(r);
        },
        [make, r = ds5] { return make(r); },
      };
    }
  };

}  // namespace test_support
