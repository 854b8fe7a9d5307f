// xdg-desktop-portal ScreenCast capture: the listing of screen-cast streams.
#pragma once

#include <string>
#include <vector>

namespace portal {

  // One name per screen-cast stream; empty when D-Bus or the portal cannot
  // be reached.
  std::vector<std::string> enumerate_displays();

}  // namespace portal
