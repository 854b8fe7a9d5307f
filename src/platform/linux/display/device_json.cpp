// The display API's JSON text of a backend's device list.
#include "platform/linux/display/device_json.h"

#include <exception>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/linux/display/display_backend.h"

namespace platf::linux_display {

  namespace {
    using nlohmann::json;

    json rational_json(const display_device::Rational &rational) {
      return {{"numerator", rational.numerator}, {"denominator", rational.denominator}};
    }

    json number_json(const std::variant<double, display_device::Rational> &value) {
      if (const auto *number = std::get_if<double>(&value)) {
        return {{"type", "double"}, {"value", *number}};
      }
      return {{"type", "rational"}, {"value", rational_json(std::get<display_device::Rational>(value))}};
    }

    json hdr_json(const std::optional<display_device::HdrState> &state) {
      if (!state) {
        return nullptr;
      }
      switch (*state) {
        case display_device::HdrState::Disabled:
          return "Disabled";
        case display_device::HdrState::Enabled:
          return "Enabled";
      }
      throw std::runtime_error("HdrState is missing enum mapping!");
    }

    json device_json(const display_device::EnumeratedDevice &device) {
      json item = json::object();
      item["device_id"] = device.device_id;
      item["display_name"] = device.display_name;
      item["friendly_name"] = device.friendly_name;
      item["monitor_device_path"] = device.monitor_device_path;
      item["edid"] = nullptr;
      if (device.edid) {
        item["edid"] = {{"manufacturer_id", device.edid->manufacturer_id},
                        {"product_code", device.edid->product_code},
                        {"serial_number", device.edid->serial_number}};
      }
      item["info"] = nullptr;
      if (device.info) {
        const auto &i = *device.info;
        item["info"] = {
          {"hdr_state", hdr_json(i.hdr_state)},
          {"origin_point", {{"x", i.origin_point.x}, {"y", i.origin_point.y}}},
          {"primary", i.primary},
          {"refresh_rate", number_json(i.refresh_rate)},
          {"resolution", {{"width", i.resolution.width}, {"height", i.resolution.height}}},
          {"resolution_scale", number_json(i.resolution_scale)},
        };
      }
      auto rates = json::array();
      for (const auto &rate : device.supported_refresh_rates) {
        rates.push_back(rational_json(rate));
      }
      item["supported_refresh_rates"] = std::move(rates);
      return item;
    }
  }  // namespace

  std::string devices_json(const std::vector<display_device::EnumeratedDevice> &devices) {
    try {
      auto list = json::array();
      for (const auto &device : devices) {
        list.push_back(device_json(device));
      }
      return list.dump();
    } catch (const std::exception &e) {
      return e.what();
    }
  }

  std::string enumerate_devices_json(backend_t &backend, bool detailed) {
    const auto devices = backend.enumerate_devices(detailed);
    return devices ? devices_json(*devices) : "[]";
  }

  std::string enumerate_devices_json(bool detailed) {
    return enumerate_devices_json(active_backend(), detailed);
  }

}  // namespace platf::linux_display
