// Portal stream listing. The ScreenCast portal client is not part of this
// build yet, so no portal stream is offered.
#include "platform/linux/capture/portal.h"

namespace portal {

  std::vector<std::string> enumerate_displays() {
    return {};
  }

}  // namespace portal
