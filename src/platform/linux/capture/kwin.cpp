// KWin connection and output listing. The KWin Wayland client is not part
// of this build yet: only a missing WAYLAND_DISPLAY is told apart, and KWin
// is otherwise never reached.
#include "platform/linux/capture/kwin.h"

#include "foundation/logging.h"
#include "platform/linux/services.h"

namespace kwin {

  int wayland_connection_t::connect(bool) {
    output_order_bound = false;
    if (!platf::services::process_environment()->get("WAYLAND_DISPLAY")) {
      QM_LOG(error) << "[kwingrab] WAYLAND_DISPLAY not set";
    }
    return -1;
  }

  void wayland_connection_t::disconnect() {
    output_order_bound = false;
  }

  std::vector<std::string> enumerate_displays() {
    return {};
  }

}  // namespace kwin
