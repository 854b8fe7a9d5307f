// The console's client display layout endpoints: the stored layout with the
// topology status, saving a checked layout (applied at the next activation)
// and the display devices the backend enumerates.
#pragma once

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "confighttp/responses.h"

namespace confighttp {

  void GetDisplayLayout(response_ptr response, request_ptr request);
  void SaveDisplayLayout(response_ptr response, request_ptr request);
  // Runs on the console's task pool: enumeration asks the desktop.
  void GetDisplayDevices(response_ptr response, request_ptr request);

  // Replaces the coordinator's physical monitors by what the backend
  // enumerates now; keeps them when the enumeration cannot be read.
  void refresh_physical_monitor_baseline();

  // The checks of a layout against the paired clients and the known
  // monitors: empty when it may be stored, else the refusal's text.
  std::string check_display_layout(const nlohmann::json &layout, const std::set<std::string> &paired,
                                   const std::set<std::string> &monitors);

}  // namespace confighttp
