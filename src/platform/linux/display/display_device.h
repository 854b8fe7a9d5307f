// One display as the display backends enumerate it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace display_device {

  struct Rational {
    std::uint32_t numerator = 0;
    std::uint32_t denominator = 0;
  };

  enum class HdrState {
    Disabled = 0,
    Enabled = 1,
  };

  struct EnumeratedDevice {
    struct Edid {
      std::string manufacturer_id;
      std::string product_code;
      std::uint32_t serial_number = 0;
    };

    struct Info {
      struct {
        std::uint32_t width = 0;
        std::uint32_t height = 0;
      } resolution;
      std::variant<double, Rational> resolution_scale = 1.0;
      std::variant<double, Rational> refresh_rate = 0.0;
      bool primary = false;
      struct {
        std::int32_t x = 0;
        std::int32_t y = 0;
      } origin_point;
      std::optional<HdrState> hdr_state;
    };

    std::string device_id;
    std::string monitor_device_path;
    std::string display_name;
    std::string friendly_name;
    std::optional<Edid> edid;
    std::optional<Info> info;
    std::vector<Rational> supported_refresh_rates;
  };

}  // namespace display_device
