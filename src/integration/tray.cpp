// System tray: icon, menu and notifications in the desktop session.
#include "integration/tray.h"

namespace system_tray {

  void stop() {
    // No tray thread is ever started in this build, so there is nothing to end.
  }

}  // namespace system_tray
