// The program's private virtual connectors, as the kernel lists them.
#pragma once

#include <string>
#include <vector>

namespace platf::linux_private_display {

  // Connector names (for example "Virtual-1") of every /sys/class/drm entry
  // "card<N>-<connector>" whose canonical path lies under the private
  // display device; empty when there are none.
  std::vector<std::string> list_private_connectors();

}  // namespace platf::linux_private_display
