// System tray: icon, menu and notifications in the desktop session.
#pragma once

namespace system_tray {

  // Ends the tray's main loop and joins the tray thread; harmless when no
  // tray runs.
  void stop();

}  // namespace system_tray
