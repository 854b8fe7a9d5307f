// Stream lifecycle gate state.
#include "session/stream_lifecycle.h"

namespace nvhttp {

  std::mutex stream_lifecycle_mutex;
  std::atomic<std::int32_t> rtsp_teardowns_in_progress {0};
  std::atomic<std::int32_t> stream_lifecycle_users {0};

}  // namespace nvhttp
