// X11 capture: the listing of the X display's XRandR outputs.
#pragma once

#include <string>
#include <vector>

namespace platf {

  // "0", "1", ... for the XRandR outputs that return output information;
  // empty when the X11 libraries cannot be loaded ("Couldn't init x11
  // libraries") or the display cannot be opened.
  std::vector<std::string> x11_enumerate_displays();

}  // namespace platf
