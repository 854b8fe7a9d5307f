// The display backend's device enumeration as JSON text.
#include "platform/linux/display/device_json.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/linux/display/display_backend.h"

namespace platf::linux_display {

  namespace {

    nlohmann::json rational_json(const std::variant<double, display_device::Rational> &value) {
      if (const auto *number = std::get_if<double>(&value)) {
        return *number;
      }
      const auto &rational = std::get<display_device::Rational>(value);
      return {{"numerator", rational.numerator}, {"denominator", rational.denominator}};
    }

  }  // namespace

  std::string devices_json(const std::vector<display_device::EnumeratedDevice> &devices, bool detailed) {
    auto list = nlohmann::json::array();
    for (const auto &device : devices) {
      nlohmann::json item {
        {"device_id", device.device_id},
        {"display_name", device.display_name},
        {"friendly_name", device.friendly_name},
        {"monitor_device_path", device.monitor_device_path},
      };
      if (detailed) {
        // The backend fills the details only for an output that is on.
        nlohmann::json info {{"active", device.info.has_value()}};
        if (device.info) {
          const auto &i = *device.info;
          info["resolution"] = {{"width", i.resolution.width}, {"height", i.resolution.height}};
          info["resolution_scale"] = rational_json(i.resolution_scale);
          info["refresh_rate"] = rational_json(i.refresh_rate);
          info["primary"] = i.primary;
          info["origin_point"] = {{"x", i.origin_point.x}, {"y", i.origin_point.y}};
          if (i.hdr_state) {
            info["hdr_state"] = *i.hdr_state == display_device::HdrState::Enabled ? "enabled" : "disabled";
          } else {
            info["hdr_state"] = nullptr;
          }
        }
        item["info"] = std::move(info);
        if (device.edid) {
          item["edid"] = {{"manufacturer_id", device.edid->manufacturer_id},
                          {"product_code", device.edid->product_code},
                          {"serial_number", device.edid->serial_number}};
        }
        auto rates = nlohmann::json::array();
        for (const auto &rate : device.supported_refresh_rates) {
          rates.push_back({{"numerator", rate.numerator}, {"denominator", rate.denominator}});
        }
        item["supported_refresh_rates"] = std::move(rates);
      }
      list.push_back(std::move(item));
    }
    return list.dump();
  }

  std::string enumerate_devices_json(bool detailed) {
    const auto devices = active_backend().enumerate_devices(detailed);
    if (!devices) {
      throw std::runtime_error("the display state cannot be read");
    }
    return devices_json(*devices, detailed);
  }

}  // namespace platf::linux_display
