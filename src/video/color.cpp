// Colour description, conversion coefficients, frame-rate fractions and the
// touch port.
#include "video/color.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>

namespace video {

  std::atomic<bool> nvenc_quarantined {false};

  colorspace_t colorspace_for(const config_t &config, bool display_is_hdr) {
    colorspace_t colorspace;
    const bool hdr_effective = (config.sdr_10bit && config.dynamic_range > 0) ? false : (display_is_hdr && !config.ignore_display_hdr);
    QM_LOG(info) << "Client dynamicRange: " << config.dynamic_range << ", Display is HDR: " << std::boolalpha << display_is_hdr;
    colorspace.full_range = (config.encoder_csc_mode & 0x1) != 0;

    if (config.dynamic_range > 0 && hdr_effective) {
      colorspace.colorspace = colorspace_e::bt2020_pq;
    } else {
      switch (config.encoder_csc_mode >> 1) {
        case 0:
          colorspace.colorspace = colorspace_e::bt601;
          break;
        case 1:
          colorspace.colorspace = colorspace_e::bt709;
          break;
        case 2:
          if (config.dynamic_range == 0) {
            QM_LOG(error) << "BT.2020 SDR colorspace expects 10-bit color depth, falling back to Rec. 709";
            colorspace.colorspace = colorspace_e::bt709;
            colorspace.bit_depth = 8;
            return colorspace;
          }
          colorspace.colorspace = colorspace_e::bt2020_sdr;
          break;
        default:
          QM_LOG(error) << "Unknown video colorspace in csc, falling back to Rec. 709";
          colorspace.colorspace = colorspace_e::bt709;
          break;
      }
    }

    if (config.dynamic_range == 0) {
      colorspace.bit_depth = 8;
    } else if (config.dynamic_range == 1) {
      colorspace.bit_depth = 10;
    } else {
      QM_LOG(error) << "Unknown dynamicRange value, falling back to 10-bit color depth";
      colorspace.bit_depth = 10;
    }
    return colorspace;
  }

  input::touch_port_t make_touch_port(const platf::display_t &display, int width, int height) {
    const float dw = float(display.width);
    const float dh = float(display.height);
    const float w = float(width);
    const float h = float(height);
    const float s = std::min(h / dh, w / dw);

    input::touch_port_t port;
    if (display.logical_width > 0 && display.logical_height > 0 && display.env_logical_width > 0 && display.env_logical_height > 0) {
      port.display_to_logical = std::min(dh / float(display.logical_height), dw / float(display.logical_width));
      port.env_logical_width = display.env_logical_width;
      port.env_logical_height = display.env_logical_height;
    }
    port.offset_x = display.offset_x;
    port.offset_y = display.offset_y;
    port.env_width = display.env_width;
    port.env_height = display.env_height;
    port.width = width;
    port.height = height;
    port.margin_x = (w - dw * s) * 0.5f;
    port.margin_y = (h - dh * s) * 0.5f;
    port.stream_to_display = 1 / s;
    return port;
  }

  bool valid_framerate(const config_t &config) {
    return config.framerate >= 1;
  }

  int clamp_client_bitrate(std::int64_t kbps, int host_max_kbps) {
    std::int64_t limit = 800000;
    if (host_max_kbps > 0) {
      limit = std::min<std::int64_t>(limit, host_max_kbps);
    }
    return int(std::clamp<std::int64_t>(kbps, 1, limit));
  }

}  // namespace video
