// The desktop's displays as KScreen lists them: every connected output, with
// its current mode, scale, position, HDR state and refresh rates when asked
// for detail.
#include "platform/linux/display/private_display.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "platform/linux/display/kscreen_outputs.h"

namespace platf::linux_private_display {

  namespace {
    std::uint32_t as_u32(std::int64_t value) {
      return static_cast<std::uint32_t>(std::clamp<std::int64_t>(value, 0, std::numeric_limits<std::uint32_t>::max()));
    }

    std::int32_t as_i32(std::int64_t value) {
      return static_cast<std::int32_t>(
        std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
    }

    // Thousandths of the rate, kept within 32 bits.
    std::uint32_t millihertz(double hz) {
      const double scaled = std::round(hz * 1000.0);
      if (!(scaled > 0.0)) {
        return 0;
      }
      return scaled >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()) ? std::numeric_limits<std::uint32_t>::max()
                                                                                       : static_cast<std::uint32_t>(scaled);
    }

    display_device::EnumeratedDevice::Info info_of(const std::string &name, const nlohmann::json &output) {
      display_device::EnumeratedDevice::Info info;
      const auto [width, height] = kjson::size(output, "size");
      info.resolution.width = as_u32(width);
      info.resolution.height = as_u32(height);
      info.resolution_scale = kjson::scale(output, 1.0);
      info.refresh_rate = current_refresh_rate(output);
      info.primary = kjson::integer(output, "priority", 0) == 1;
      const auto &pos = kjson::member(output, "pos");
      info.origin_point.x = as_i32(kjson::integer(pos, "x", 0));
      info.origin_point.y = as_i32(kjson::integer(pos, "y", 0));
      // KScreen cannot switch HDR on an output without an "hdr" member, so
      // such an output is not shown as HDR-capable either.
      if (output_supports_hdr(name, &output)) {
        info.hdr_state = kjson::flag(output, "hdr") ? display_device::HdrState::Enabled : display_device::HdrState::Disabled;
      }
      return info;
    }
  }  // namespace

  std::optional<std::vector<display_device::EnumeratedDevice>> enumerate_devices(bool detailed) {
    const auto document = query_kscreen();
    if (!document) {
      return std::nullopt;
    }
    std::vector<display_device::EnumeratedDevice> devices;
    for (const auto *output : kjson::elements(kjson::member(*document, "outputs"))) {
      if (!kjson::flag(*output, "connected")) {
        continue;
      }
      display_device::EnumeratedDevice device;
      const auto name = kjson::text(*output, "name");
      device.device_id = name;
      device.display_name = name;
      device.friendly_name = is_private_connector(name) ? "Quillmere Private Display (" + name + ")" : name;
      device.monitor_device_path = connector_sysfs_path(name);
      if (detailed && kjson::flag(*output, "enabled")) {
        device.info = info_of(name, *output);
        std::set<std::uint32_t> rates;
        for (const auto *mode : kjson::elements(kjson::member(*output, "modes"))) {
          rates.insert(millihertz(kjson::number(*mode, "refreshRate", 0.0)));
        }
        for (const auto rate : rates) {
          device.supported_refresh_rates.push_back({rate, 1000});
        }
      }
      devices.push_back(std::move(device));
    }
    return devices;
  }

}  // namespace platf::linux_private_display
