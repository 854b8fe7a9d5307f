// Browser preview activity.
#include "confighttp/webrtc_stream.h"

namespace webrtc_stream {

  std::atomic<bool> capture_active {false};
  std::atomic<int> capture_teardowns {0};

  bool has_active_sessions() {
    // No preview session can be opened yet.
    return false;
  }

}  // namespace webrtc_stream
