// Display-power lease.
#include "platform/linux/display/display_power.h"

#include <cstdlib>

#include "foundation/logging.h"

namespace platf::display_power {

  std::shared_ptr<void> acquire() {
    if (std::getenv("QUILLMERE_MACHINE_HOST") == nullptr) {
      // Inside the desktop session the desktop is awake while it is used.
      static const std::shared_ptr<void> token = std::make_shared<int>(0);
      return token;
    }
    // In machine-host mode the lease is a helper the session broker runs as
    // the desktop user; that helper is not started from here yet, so the
    // display cannot be guaranteed awake.
    QM_LOG(error) << "Linux display power: could not start session helper";
    return nullptr;
  }

}  // namespace platf::display_power
