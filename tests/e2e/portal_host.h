// The options of a host on portal capture as a GNOME desktop's user.
#pragma once

#include "gnome_desktop.h"
#include "stream_host.h"

namespace e2e {

  inline stream_host_options_t portal_host_options(const gnome_desktop_t &desktop) {
    stream_host_options_t options;
    options.env = desktop.host_env();
    options.unset_env = {"DISPLAY", "GAMESCOPE_WAYLAND_DISPLAY"};
    options.settings = {"capture=portal"};
    options.as_session_user = true;
    return options;
  }

}  // namespace e2e
