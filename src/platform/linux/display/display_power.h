// The display-power lease: keeps the desktop display awake while a stream
// holds it.
#pragma once

#include <memory>

namespace platf::display_power {

  // The shared lease, or empty when the desktop could not be woken. Outside
  // machine-host mode every call returns a copy of one token that does
  // nothing.
  std::shared_ptr<void> acquire();

}  // namespace platf::display_power
