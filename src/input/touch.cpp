// Touch port mapping, touch and pen packets.
#include "input/detail/handlers.h"

#include "foundation/logging.h"
#include "platform/linux/input/input_raw.h"

#include <algorithm>
#include <cmath>

namespace input {

  std::optional<std::pair<float, float>> map_to_touch_port(input_t &in, std::pair<float, float> position, std::pair<float, float> size) {
    if (in.touch_port_event) {
      // The value stays in the event for the next reader.
      if (auto port = in.touch_port_event->peek_new(in.touch_port_seen)) {
        in.touch_port = *port;
      }
    }
    const auto &port = in.touch_port;
    if (port.width == 0 || port.height == 0 || port.env_width == 0 || port.env_height == 0) {
      QM_LOG(verbose) << "Ignoring early absolute input without a touch port";
      return std::nullopt;
    }
    auto [x, y] = position;
    auto [w, h] = size;
    float sx = static_cast<float>(port.width) / w;
    float sy = static_cast<float>(port.height) / h;
    float px = std::clamp(x, 0.0f, w) * sx;
    float py = std::clamp(y, 0.0f, h) * sy;
    // Positions in the letterbox margins move onto the picture's edge.
    px = std::clamp(px, port.margin_x, std::max(port.margin_x, w * sx - port.margin_x));
    py = std::clamp(py, port.margin_y, std::max(port.margin_y, h * sy - port.margin_y));
    return std::pair {
      port.offset_x + (px - port.margin_x) * port.stream_to_display / port.display_to_logical,
      port.offset_y + (py - port.margin_y) * port.stream_to_display / port.display_to_logical,
    };
  }

  std::optional<screen_area_t> to_logical_area(const touch_port_t &port, std::pair<float, float> &position) {
    // The display's own part of the picture: the margins are not the display.
    float lw = (port.width - 2 * port.margin_x) * port.stream_to_display / port.display_to_logical;
    float lh = (port.height - 2 * port.margin_y) * port.stream_to_display / port.display_to_logical;
    if (!(lw > 0) || !(lh > 0)) {
      QM_LOG(warning) << "Ignoring touch/pen input due to invalid logical touch dimensions";
      return std::nullopt;
    }
    position.first = (position.first - port.offset_x) / lw;
    position.second = (position.second - port.offset_y) / lh;
    return screen_area_t {port.offset_x, port.offset_y, static_cast<std::int32_t>(lw), static_cast<std::int32_t>(lh)};
  }

  int touch_orientation(std::uint16_t rotation) {
    int r = rotation == 0xFFFF ? rotation : rotation % 360;
    int o = r;
    if (r >= 91 && r <= 269) {
      o = 180 - r;
    } else if (r > 90) {
      o = r - 360;
    }
    return std::clamp(o, -90, 90);
  }

  namespace {
    // A fraction 0..1 from the wire; NaN counts as 0.
    float unit(float v) {
      return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f);
    }

    // The packet's position as fractions of the captured display.
    std::optional<std::pair<float, float>> touch_position(input_t &in, float x, float y) {
      constexpr float area = 65535.0f;
      auto mapped = map_to_touch_port(in, {unit(x) * area, unit(y) * area}, {area, area});
      if (!mapped || !to_logical_area(in.touch_port, *mapped)) {
        return std::nullopt;
      }
      return mapped;
    }
  }  // namespace

  namespace detail {

    void touch_packet(input_t &in, const packet_t &p) {
      if (!options().mouse) {
        return;
      }
      auto position = touch_position(in, f32le_at(p, 16), f32le_at(p, 20));
      if (!position) {
        return;
      }
      auto *screen = in.client_devices ? in.client_devices->touch_screen() : nullptr;
      const std::uint8_t event_type = u8_at(p, 8);
      if (!screen || event_type > 6) {
        return;
      }
      const auto pointer = static_cast<std::int32_t>(u32le_at(p, 12));
      switch (event_type) {
        case 0:
        case 1:
        case 3:
          screen->touch_contact(pointer, position->first, position->second, unit(f32le_at(p, 24)), touch_orientation(u16le_at(p, 10)));
          break;
        case 2:
        case 4:
        case 6:
          screen->touch_lift(pointer);
          break;
        default:
          break;
      }
    }

    void pen_packet(input_t &in, const packet_t &p) {
      if (!options().mouse) {
        return;
      }
      auto position = touch_position(in, f32le_at(p, 12), f32le_at(p, 16));
      if (!position) {
        return;
      }
      std::uint16_t rotation = u16le_at(p, 24);
      platf::pen_sample_t sample;
      sample.event_type = u8_at(p, 8);
      sample.tool = u8_at(p, 9);
      sample.pen_buttons = u8_at(p, 10);
      sample.tilt = u8_at(p, 26);
      sample.rotation = rotation == 0xFFFF ? rotation : static_cast<std::uint16_t>(rotation % 360);
      sample.x = position->first;
      sample.y = position->second;
      sample.pressure_or_distance = unit(f32le_at(p, 20));
      if (in.client_devices && in.client_devices->pen_tablet()) {
        platf::pen_update(*in.client_devices, sample);
      }
    }

  }  // namespace detail
}  // namespace input
