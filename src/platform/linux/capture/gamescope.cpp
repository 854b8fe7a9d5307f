// gamescope compositor connection. The Wayland client of the gamescope
// capture is not part of this build yet, so no compositor is ever reached
// and the gamescope backend is never chosen.
#include "platform/linux/capture/gamescope.h"

#include "foundation/logging.h"

namespace gamescope {

  int compositor_connection_t::connect(const std::string &display_name, bool log_failures) {
    if (log_failures) {
      QM_LOG(error) << "[gamescope] Could not connect to Wayland display '" << display_name << "'";
    }
    return -1;
  }

  void compositor_connection_t::disconnect() {}

}  // namespace gamescope
