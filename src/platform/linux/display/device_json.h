// The display backend's device enumeration as JSON text, as the web console
// lists it and reads the physical monitors from it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/linux/display/display_device.h"

namespace platf::linux_display {

  // One object per device: "device_id", "display_name", "friendly_name",
  // "monitor_device_path", and with `detailed` an "info" object ("active"
  // plus, for an active output, its mode, scale, position, primary flag and
  // HDR state), "edid" and "supported_refresh_rates" where known.
  std::string devices_json(const std::vector<display_device::EnumeratedDevice> &devices, bool detailed);

  // devices_json of the active backend's enumeration; throws
  // std::runtime_error when the display state cannot be read.
  std::string enumerate_devices_json(bool detailed);

}  // namespace platf::linux_display
