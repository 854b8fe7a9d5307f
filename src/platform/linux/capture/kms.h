// KMS (DRM framebuffer) capture: the listing of capturable displays.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "platform/linux/capture/mem_type.h"

namespace platf::kms {

  // Names of the capturable KMS displays on the cards under /dev/dri; empty
  // when /dev/dri is missing or no connected output is found.
  std::vector<std::string> enumerate_displays(mem_type_e mem_type);

  // KMS captures that run event-driven (paced by the display's page flips)
  // right now; the console reports "kms" as the observed backend while any do.
  extern std::atomic<int> event_driven_captures_in_flight;

}  // namespace platf::kms
