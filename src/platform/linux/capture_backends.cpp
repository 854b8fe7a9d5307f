// Storage of the capture-backend set and the desktop protocol.
#include "platform/linux/capture_backends.h"

namespace platf {

  std::uint64_t capture_backends = 0;
  std::atomic<std::uint64_t> late_capture_backends {0};
  desktop_protocol_e desktop_protocol = desktop_protocol_e::none;

}  // namespace platf
