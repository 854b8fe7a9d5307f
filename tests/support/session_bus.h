// A private session bus for the processes a test starts on its own X
// server. Without one, GIO in the host (or any GTK program it launches)
// autolaunches a bus for the X display through dbus-launch, which stays
// behind after the test with whatever it activated.
#pragma once

#include <string>

#include "support/environment.h"

namespace test_support {

  // Sets DBUS_SESSION_BUS_ADDRESS in this process (so every child inherits
  // it) to a bus of this test program, started on the first use, for the
  // life of the object; nothing when the variable is set already. The bus
  // has no activatable services (a desktop without a portal) and ends with
  // the test program, however that ends.
  class session_bus_variable_t {
  public:
    session_bus_variable_t() = default;
    session_bus_variable_t(const session_bus_variable_t &) = delete;
    session_bus_variable_t &operator=(const session_bus_variable_t &) = delete;

    // Empty on success (or when the variable was set), else why the bus
    // could not be started.
    std::string set();

  private:
    environment_restore_t environment_;
  };

}  // namespace test_support
