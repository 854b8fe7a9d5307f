// The virtual multitouch screen: one slot per finger, tracking id = slot.
#include "platform/linux/uinputkit/uinputkit.h"

#include "platform/linux/uinputkit/detail/uinput.h"

#include <cmath>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <map>

namespace uinputkit {

  namespace {
    constexpr int touch_max_x = 19200;
    constexpr int touch_max_y = 10800;
    constexpr int touch_max_pressure = 253;
    constexpr int touch_last_slot = 15;
  }  // namespace

  struct TouchScreenState {
    detail::uinput_t device;
    std::int32_t current_slot = -1;  // the slot last selected with ABS_MT_SLOT
    std::map<std::int32_t, std::int32_t> touches;  // client touch id -> slot
  };

  create_result_t<TouchScreen> TouchScreen::create(const DeviceDefinition &def) {
    auto made = detail::create_device(def, def.name, [](libevdev *dev) {
      libevdev_enable_property(dev, INPUT_PROP_DIRECT);
      libevdev_enable_event_type(dev, EV_KEY);
      libevdev_enable_event_code(dev, EV_KEY, BTN_TOUCH, nullptr);
      libevdev_enable_event_type(dev, EV_ABS);
      detail::enable_abs(dev, ABS_X, 0, touch_max_x);
      detail::enable_abs(dev, ABS_Y, 0, touch_max_y);
      detail::enable_abs(dev, ABS_PRESSURE, 0, touch_max_pressure);
      detail::enable_abs(dev, ABS_MT_SLOT, 0, touch_last_slot);
      detail::enable_abs(dev, ABS_MT_POSITION_X, 0, touch_max_x);
      detail::enable_abs(dev, ABS_MT_POSITION_Y, 0, touch_max_y);
      detail::enable_abs(dev, ABS_MT_TRACKING_ID, 0, 65535);
      detail::enable_abs(dev, ABS_MT_PRESSURE, 0, touch_max_pressure);
      detail::enable_abs(dev, ABS_MT_ORIENTATION, -90, 90);
    });
    if (auto *err = std::get_if<std::string>(&made)) {
      return std::move(*err);
    }
    auto state = std::make_shared<TouchScreenState>();
    state->device = std::get<detail::uinput_t>(std::move(made));
    return TouchScreen {std::move(state)};
  }

  void TouchScreen::touch_contact(std::int32_t id, float x, float y, float pressure, int orientation) {
    if (!state_ || !state_->device) {
      return;
    }
    auto &s = *state_;
    const auto &dev = s.device;
    int scaled_x = static_cast<int>(std::lround(x * static_cast<float>(touch_max_x)));
    int scaled_y = static_cast<int>(std::lround(y * static_cast<float>(touch_max_y)));

    if (auto it = s.touches.find(id); it != s.touches.end()) {
      if (it->second != s.current_slot) {
        detail::write(dev, EV_ABS, ABS_MT_SLOT, it->second);
        s.current_slot = it->second;
      }
    } else {
      // Lowest free slot from 1 on. Fingers beyond the last slot are not
      // tracked: the kernel would refuse a slot past the declared range.
      std::int32_t slot = 1;
      for (bool taken = true; taken && slot <= touch_last_slot;) {
        taken = false;
        for (const auto &[other, other_slot] : s.touches) {
          if (other_slot == slot) {
            taken = true;
            ++slot;
            break;
          }
        }
      }
      if (slot > touch_last_slot) {
        return;
      }
      s.touches.emplace(id, slot);
      detail::write(dev, EV_ABS, ABS_MT_SLOT, slot);
      detail::write(dev, EV_ABS, ABS_MT_TRACKING_ID, slot);
    }

    int scaled_pressure = static_cast<int>(std::lround(pressure * static_cast<float>(touch_max_pressure)));
    detail::write(dev, EV_ABS, ABS_X, scaled_x);
    detail::write(dev, EV_ABS, ABS_MT_POSITION_X, scaled_x);
    detail::write(dev, EV_ABS, ABS_Y, scaled_y);
    detail::write(dev, EV_ABS, ABS_MT_POSITION_Y, scaled_y);
    detail::write(dev, EV_ABS, ABS_PRESSURE, scaled_pressure);
    detail::write(dev, EV_ABS, ABS_MT_PRESSURE, scaled_pressure);
    detail::write(dev, EV_ABS, ABS_MT_ORIENTATION, orientation);
    detail::report(dev);
  }

  void TouchScreen::touch_lift(std::int32_t id) {
    if (!state_ || !state_->device) {
      return;
    }
    auto &s = *state_;
    const auto &dev = s.device;
    auto slot = s.touches.try_emplace(id, 0).first->second;
    if (slot != s.current_slot) {
      detail::write(dev, EV_ABS, ABS_MT_SLOT, slot);
      s.current_slot = -1;
    }
    s.touches.erase(id);
    detail::write(dev, EV_ABS, ABS_MT_TRACKING_ID, -1);
    detail::report(dev);
  }

  std::vector<std::string> TouchScreen::device_nodes() const {
    std::vector<std::string> nodes;
    if (state_ && state_->device) {
      nodes.push_back(detail::devnode(state_->device));
    }
    return nodes;
  }

}  // namespace uinputkit
