// The virtual mouse: a relative device and its absolute companion.
#include "platform/linux/uinputkit/uinputkit.h"

#include "platform/linux/uinputkit/detail/uinput.h"

#include <cmath>
#include <libevdev/libevdev.h>
#include <linux/input.h>

namespace uinputkit {

  namespace {
    constexpr int abs_max_x = 19200;
    constexpr int abs_max_y = 12000;

    constexpr unsigned mouse_buttons[] {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE, BTN_EXTRA, BTN_FORWARD, BTN_BACK, BTN_TASK};

    struct button_code_t {
      unsigned key;
      int scan;  // decimal, as the HID button usages read
    };

    button_code_t button_code(int button) {
      switch (button) {
        case 1:
          return {BTN_LEFT, 90001};
        case 2:
          return {BTN_MIDDLE, 90003};
        case 3:
          return {BTN_RIGHT, 90002};
        case 4:
          return {BTN_SIDE, 90004};
        default:
          return {BTN_EXTRA, 90005};
      }
    }

    void describe_common(libevdev *dev) {
      libevdev_enable_event_type(dev, EV_KEY);
      for (auto code : mouse_buttons) {
        libevdev_enable_event_code(dev, EV_KEY, code, nullptr);
      }
      libevdev_enable_event_type(dev, EV_REL);
      libevdev_enable_event_code(dev, EV_REL, REL_WHEEL, nullptr);
      libevdev_enable_event_code(dev, EV_REL, REL_WHEEL_HI_RES, nullptr);
      libevdev_enable_event_code(dev, EV_REL, REL_HWHEEL, nullptr);
      libevdev_enable_event_code(dev, EV_REL, REL_HWHEEL_HI_RES, nullptr);
      libevdev_enable_event_type(dev, EV_MSC);
      libevdev_enable_event_code(dev, EV_MSC, MSC_SCAN, nullptr);
    }
  }  // namespace

  struct MouseState {
    detail::uinput_t relative;
    detail::uinput_t absolute;
    bool last_move_absolute = false;

    // Buttons and wheels go where the pointer was last moved.
    const detail::uinput_t &target() const {
      return last_move_absolute && absolute ? absolute : relative;
    }
  };

  create_result_t<Mouse> Mouse::create(const DeviceDefinition &def) {
    auto relative = detail::create_device(def, def.name, [](libevdev *dev) {
      describe_common(dev);
      libevdev_enable_event_code(dev, EV_REL, REL_X, nullptr);
      libevdev_enable_event_code(dev, EV_REL, REL_Y, nullptr);
    });
    if (auto *err = std::get_if<std::string>(&relative)) {
      return std::move(*err);
    }
    auto absolute = detail::create_device(def, def.name + " (absolute)", [](libevdev *dev) {
      libevdev_enable_property(dev, INPUT_PROP_POINTER);
      describe_common(dev);
      libevdev_enable_event_type(dev, EV_ABS);
      detail::enable_abs(dev, ABS_X, 0, abs_max_x, 1, 28);
      detail::enable_abs(dev, ABS_Y, 0, abs_max_y, 1, 28);
    });
    if (auto *err = std::get_if<std::string>(&absolute)) {
      return std::move(*err);  // the relative device goes with its handle
    }
    auto state = std::make_shared<MouseState>();
    state->relative = std::get<detail::uinput_t>(std::move(relative));
    state->absolute = std::get<detail::uinput_t>(std::move(absolute));
    return Mouse {std::move(state)};
  }

  void Mouse::move_relative(int dx, int dy) {
    if (!state_) {
      return;
    }
    state_->last_move_absolute = false;
    if (!state_->relative) {
      return;
    }
    detail::write(state_->relative, EV_REL, REL_X, dx);
    detail::write(state_->relative, EV_REL, REL_Y, dy);
    detail::report(state_->relative);
  }

  void Mouse::move_absolute(float x, float y, int width, int height) {
    if (!state_ || !state_->absolute) {
      return;
    }
    state_->last_move_absolute = true;
    auto scaled_x = std::lround(static_cast<double>(abs_max_x) / width * std::trunc(x));
    auto scaled_y = std::lround(static_cast<double>(abs_max_y) / height * std::trunc(y));
    detail::write(state_->absolute, EV_ABS, ABS_X, static_cast<int>(scaled_x));
    detail::write(state_->absolute, EV_ABS, ABS_Y, static_cast<int>(scaled_y));
    detail::report(state_->absolute);
  }

  void Mouse::button_down(int button) {
    if (!state_ || !state_->target()) {
      return;
    }
    auto code = button_code(button);
    const auto &dev = state_->target();
    detail::write(dev, EV_MSC, MSC_SCAN, code.scan);
    detail::write(dev, EV_KEY, code.key, 1);
    detail::report(dev);
  }

  void Mouse::button_up(int button) {
    if (!state_ || !state_->target()) {
      return;
    }
    auto code = button_code(button);
    const auto &dev = state_->target();
    detail::write(dev, EV_MSC, MSC_SCAN, code.scan);
    detail::write(dev, EV_KEY, code.key, 0);
    detail::report(dev);
  }

  void Mouse::scroll_vertical(int amount) {
    if (!state_ || !state_->target()) {
      return;
    }
    const auto &dev = state_->target();
    detail::write(dev, EV_REL, REL_WHEEL, amount / 120);
    detail::write(dev, EV_REL, REL_WHEEL_HI_RES, amount);
    detail::report(dev);
  }

  void Mouse::scroll_horizontal(int amount) {
    if (!state_ || !state_->target()) {
      return;
    }
    const auto &dev = state_->target();
    detail::write(dev, EV_REL, REL_HWHEEL, amount / 120);
    detail::write(dev, EV_REL, REL_HWHEEL_HI_RES, amount);
    detail::report(dev);
  }

  std::vector<std::string> Mouse::device_nodes() const {
    std::vector<std::string> nodes;
    if (state_ && state_->relative) {
      nodes.push_back(detail::devnode(state_->relative));
    }
    if (state_ && state_->absolute) {
      nodes.push_back(detail::devnode(state_->absolute));
    }
    return nodes;
  }

}  // namespace uinputkit
