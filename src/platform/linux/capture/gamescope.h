// Connection to a gamescope compositor's Wayland socket.
#pragma once

#include <string>

namespace gamescope {

  struct compositor_connection_t {
    // 0 when the display connected, its registry was read, gamescope_pipewire
    // was bound and advertised a PipeWire node; -1 otherwise (logged only
    // when log_failures is set).
    int connect(const std::string &display_name, bool log_failures);

    // Releases whatever connect made; safe after a failed connect.
    void disconnect();
  };

}  // namespace gamescope
