// KWin ScreenCast capture: connection to KWin and the listing of its outputs.
#pragma once

#include <string>
#include <vector>

namespace kwin {

  struct wayland_connection_t {
    // Connects to WAYLAND_DISPLAY and reads the registry; 0 or -1 (logged).
    // With write_permission_file KWin's screencast permission file is
    // written first.
    int connect(bool write_permission_file);
    void disconnect();

    // True when the compositor advertised kde_output_order_v1.
    bool output_order_bound = false;
  };

  // KWin's output names in KWin's order, without the program's private
  // connectors; empty when KWin cannot be reached.
  std::vector<std::string> enumerate_displays();

}  // namespace kwin
