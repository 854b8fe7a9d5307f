// The display API's JSON text of a backend's device list, as the web console
// lists it and reads the physical monitors from it.
#pragma once

#include <string>
#include <vector>

#include "platform/linux/display/display_device.h"

namespace platf::linux_display {

  class backend_t;

  // A compact array with sorted keys, one object per device: "device_id",
  // "display_name", "edid" (null or an object), "friendly_name", "info"
  // (null, or the current mode, scale, position, primary flag and HDR
  // state), "monitor_device_path", "supported_refresh_rates". A device that
  // cannot be written gives the error's message instead of JSON.
  std::string devices_json(const std::vector<display_device::EnumeratedDevice> &devices);

  // devices_json of the backend's enumeration; "[]" when it has none.
  std::string enumerate_devices_json(backend_t &backend, bool detailed);
  // The same for the active backend.
  std::string enumerate_devices_json(bool detailed);

}  // namespace platf::linux_display
