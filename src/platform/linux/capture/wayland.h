// wlroots screen copy over Wayland: the listing of outputs.
#pragma once

#include <string>
#include <vector>

namespace wl {

  // Names of the outputs of the WAYLAND_DISPLAY compositor; empty when it
  // cannot be reached or lacks xdg-output or wlr-export-dmabuf.
  std::vector<std::string> enumerate_displays();

}  // namespace wl
