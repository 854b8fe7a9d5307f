// The virtual keyboard and its key-repeat thread.
#include "platform/linux/uinputkit/uinputkit.h"

#include "platform/linux/uinputkit/detail/uinput.h"
#include "platform/linux/uinputkit/key_tables.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <mutex>
#include <thread>

namespace uinputkit {

  // Kernel key values: a press of a key that is already down is a repeat;
  // the kernel drops a second "pressed" (1) for a down key.
  namespace {
    constexpr int key_released = 0;
    constexpr int key_pressed = 1;
    constexpr int key_repeated = 2;
  }  // namespace

  struct KeyboardState {
    detail::uinput_t device;
    std::chrono::milliseconds period;

    std::mutex lock;  // guards held_keys and stop, and keeps each event group whole
    std::condition_variable wake;
    bool stop = false;
    std::vector<std::int16_t> held_keys;  // in press order, duplicates allowed
    std::thread repeat_thread;

    ~KeyboardState() {
      {
        std::lock_guard lg {lock};
        stop = true;
      }
      wake.notify_all();
      if (repeat_thread.joinable()) {
        repeat_thread.join();
      }
    }

    void write_key(const platf::key_mapping_t &key, int value) {
      detail::write(device, EV_MSC, MSC_SCAN, static_cast<int>(key.scan_code));
      detail::write(device, EV_KEY, key.linux_code, value);
      detail::report(device);
    }

    // Fixed cadence: every held key is repeated at each tick, whatever the
    // moment of its press. The destructor's wake ends the wait at once, so
    // the kernel device goes with the last holder rather than a tick later.
    void repeat_loop() {
      std::unique_lock ul {lock};
      auto next = std::chrono::steady_clock::now() + period;
      while (!stop) {
        if (wake.wait_until(ul, next, [this] { return stop; })) {
          break;
        }
        next += period;
        for (auto code : held_keys) {
          auto it = platf::key_mappings.find(code);
          if (it != platf::key_mappings.end()) {
            write_key(it->second, key_repeated);
          }
        }
      }
    }
  };

  create_result_t<Keyboard> Keyboard::create(const DeviceDefinition &def, int repeat_period_ms) {
    auto made = detail::create_device(def, def.name, [](libevdev *dev) {
      libevdev_enable_event_type(dev, EV_KEY);
      libevdev_enable_event_code(dev, EV_KEY, KEY_BACKSPACE, nullptr);
      for (const auto &[code, key] : platf::key_mappings) {
        libevdev_enable_event_code(dev, EV_KEY, key.linux_code, nullptr);
      }
      libevdev_enable_event_type(dev, EV_MSC);
      libevdev_enable_event_code(dev, EV_MSC, MSC_SCAN, nullptr);
    });
    if (auto *err = std::get_if<std::string>(&made)) {
      return std::move(*err);
    }
    auto state = std::make_shared<KeyboardState>();
    state->device = std::get<detail::uinput_t>(std::move(made));
    state->period = std::chrono::milliseconds {std::max(1, repeat_period_ms)};
    state->repeat_thread = std::thread {[raw = state.get()] { raw->repeat_loop(); }};
    return Keyboard {std::move(state)};
  }

  void Keyboard::key_down(std::int16_t code) {
    if (!state_ || !state_->device) {
      return;
    }
    auto it = platf::key_mappings.find(code);
    if (it == platf::key_mappings.end()) {
      return;
    }
    std::lock_guard lg {state_->lock};
    auto &held = state_->held_keys;
    bool already_down = std::find(held.begin(), held.end(), code) != held.end();
    state_->write_key(it->second, already_down ? key_repeated : key_pressed);
    held.push_back(code);
  }

  void Keyboard::key_up(std::int16_t code) {
    if (!state_ || !state_->device) {
      return;
    }
    auto it = platf::key_mappings.find(code);
    if (it == platf::key_mappings.end()) {
      return;
    }
    std::lock_guard lg {state_->lock};
    std::erase(state_->held_keys, code);
    state_->write_key(it->second, key_released);
  }

  std::vector<std::string> Keyboard::device_nodes() const {
    std::vector<std::string> nodes;
    if (state_ && state_->device) {
      nodes.push_back(detail::devnode(state_->device));
    }
    return nodes;
  }

}  // namespace uinputkit
