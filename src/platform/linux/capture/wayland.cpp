// wlroots output listing. The Wayland client of wlroots capture is not part
// of this build yet, so no wlroots output is offered.
#include "platform/linux/capture/wayland.h"

namespace wl {

  std::vector<std::string> enumerate_displays() {
    return {};
  }

}  // namespace wl
