// The virtual pen tablet.
#include "platform/linux/uinputkit/uinputkit.h"

#include "platform/linux/uinputkit/detail/uinput.h"
#include "platform/linux/uinputkit/key_tables.h"

#include <algorithm>
#include <cmath>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <numbers>

namespace uinputkit {

  namespace {
    constexpr int max_x = 19200;
    constexpr int max_y = 10800;
    constexpr int max_pressure = 4096;
    constexpr int max_distance = 1024;
    constexpr int tilt_resolution = 28;  // units per radian

    int scaled_tilt(float degrees) {
      double clamped = std::clamp(static_cast<double>(degrees), -90.0, 90.0);
      return static_cast<int>(std::lround(clamped * std::numbers::pi / 180.0 * tilt_resolution));
    }
  }  // namespace

  struct PenTabletState {
    detail::uinput_t device;
    std::uint8_t current_tool = PenTablet::tool_keep;
  };

  create_result_t<PenTablet> PenTablet::create(const DeviceDefinition &def) {
    auto made = detail::create_device(def, def.name, [](libevdev *dev) {
      libevdev_enable_property(dev, INPUT_PROP_POINTER);
      libevdev_enable_property(dev, INPUT_PROP_DIRECT);
      libevdev_enable_event_type(dev, EV_KEY);
      for (auto code : {BTN_TOUCH, BTN_STYLUS, BTN_STYLUS2, BTN_STYLUS3, BTN_TOOL_PEN, BTN_TOOL_RUBBER, BTN_TOOL_BRUSH, BTN_TOOL_PENCIL, BTN_TOOL_AIRBRUSH}) {
        libevdev_enable_event_code(dev, EV_KEY, code, nullptr);
      }
      libevdev_enable_event_type(dev, EV_ABS);
      detail::enable_abs(dev, ABS_X, 0, max_x, 1, tilt_resolution);
      detail::enable_abs(dev, ABS_Y, 0, max_y, 1, tilt_resolution);
      detail::enable_abs(dev, ABS_PRESSURE, 0, max_pressure);
      detail::enable_abs(dev, ABS_DISTANCE, 0, max_distance);
      detail::enable_abs(dev, ABS_TILT_X, -90, 90, 0, tilt_resolution);
      detail::enable_abs(dev, ABS_TILT_Y, -90, 90, 0, tilt_resolution);
    });
    if (auto *err = std::get_if<std::string>(&made)) {
      return std::move(*err);
    }
    auto state = std::make_shared<PenTabletState>();
    state->device = std::get<detail::uinput_t>(std::move(made));
    return PenTablet {std::move(state)};
  }

  void PenTablet::pen_tool(std::uint8_t tool, float x, float y, float pressure, float distance, float tilt_x, float tilt_y) {
    if (!state_ || !state_->device) {
      return;
    }
    auto &s = *state_;
    const auto &dev = s.device;
    if (tool != tool_keep && tool != s.current_tool) {
      detail::write(dev, EV_KEY, platf::pen_tools.at(tool), 1);
      if (s.current_tool != tool_keep) {
        detail::write(dev, EV_KEY, platf::pen_tools.at(s.current_tool), 0);
      }
      s.current_tool = tool;
    }

    detail::write(dev, EV_ABS, ABS_X, static_cast<int>(std::lround(x * static_cast<float>(max_x))));
    detail::write(dev, EV_ABS, ABS_Y, static_cast<int>(std::lround(y * static_cast<float>(max_y))));
    if (pressure >= 0) {
      detail::write(dev, EV_ABS, ABS_PRESSURE, static_cast<int>(std::lround(pressure * static_cast<float>(max_pressure))));
      detail::write(dev, EV_ABS, ABS_DISTANCE, 0);
    }
    if (distance >= 0) {
      detail::write(dev, EV_ABS, ABS_DISTANCE, static_cast<int>(std::lround(static_cast<float>(max_distance) * distance)));
      detail::write(dev, EV_ABS, ABS_PRESSURE, 0);
    }
    detail::write(dev, EV_ABS, ABS_TILT_X, scaled_tilt(tilt_x));
    detail::write(dev, EV_ABS, ABS_TILT_Y, scaled_tilt(tilt_y));
    detail::report(dev);
  }

  void PenTablet::pen_button(std::uint8_t button, bool pressed) {
    if (!state_ || !state_->device) {
      return;
    }
    detail::write(state_->device, EV_KEY, platf::pen_buttons.at(button), pressed ? 1 : 0);
    detail::report(state_->device);
  }

  std::vector<std::string> PenTablet::device_nodes() const {
    std::vector<std::string> nodes;
    if (state_ && state_->device) {
      nodes.push_back(detail::devnode(state_->device));
    }
    return nodes;
  }

}  // namespace uinputkit
