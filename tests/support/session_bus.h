// A private session bus for the processes a test starts on its own X
// server. Without one, GIO in the host (or any GTK program it launches)
// autolaunches a bus for the X display through dbus-launch, which stays
// behind after the test with whatever it activated.
#pragma once

#include <string>

namespace test_support {

  // Sets DBUS_SESSION_BUS_ADDRESS in this process (so every child inherits
  // it) to a bus of this test program, started on the first call; nothing
  // when the variable is set already. The bus has no activatable services
  // (a desktop without a portal) and ends with the test program, however
  // that ends. Empty on success, else why the bus could not be started.
  std::string ensure_session_bus();

}  // namespace test_support
