// Where the captured display lies in the stream picture and on the desktop.
// The session's video capture raises it on the session mail ("touch_port");
// absolute mouse, touch and pen positions are mapped through the latest one.
#pragma once

#include <cstdint>

namespace input {

  struct touch_port_t {
    std::int32_t offset_x = 0;  // the display's top-left corner on the desktop
    std::int32_t offset_y = 0;
    std::int32_t width = 0;  // the encoded picture, in pixels
    std::int32_t height = 0;
    std::int32_t env_width = 0;  // the whole desktop
    std::int32_t env_height = 0;
    float margin_x = 0;  // letterbox margins of the display in the picture, stream pixels
    float margin_y = 0;
    float stream_to_display = 1;  // display pixels per stream pixel
    float display_to_logical = 1;  // display pixels per logical unit
    std::int32_t env_logical_width = 0;  // 0 when not reported
    std::int32_t env_logical_height = 0;
  };

  struct screen_area_t {
    std::int32_t offset_x = 0;
    std::int32_t offset_y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
  };

}  // namespace input
