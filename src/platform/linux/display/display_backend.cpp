// Desktop display backend.
#include "platform/linux/display/display_backend.h"

#include "platform/linux/display/private_display.h"

namespace platf::linux_display {

  // No display layout is changed for a stream yet, so there is neither a
  // left-over output nor a cached state to restore.
  void backend_t::cleanup_private_outputs() {}

  bool backend_t::revert_now() {
    return true;
  }

  backend_t &active_backend() {
    static backend_t desktop;
    return desktop;
  }

  void restore_at_shutdown(bool machine_host) {
    if (machine_host) {
      linux_private_display::begin_shutdown();
    } else {
      active_backend().revert_now();
    }
  }

}  // namespace platf::linux_display
