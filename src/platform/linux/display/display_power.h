// The display-power lease: keeps the desktop display awake while a stream
// holds it.
#pragma once

#include <memory>
#include <string>

namespace platf::display_power {

  // The shared lease, or empty when the desktop could not be woken. Outside
  // machine-host mode every call returns a copy of one token that does
  // nothing; in machine-host mode every holder shares one lease that owns a
  // running "display-power" helper, killed when the last holder lets go.
  std::shared_ptr<void> acquire();

  // A lease owning a helper started with `role` ("display-power" or
  // "display-wake") once it reported ready; empty otherwise.
  std::shared_ptr<void> start_helper(const std::string &role);

}  // namespace platf::display_power
