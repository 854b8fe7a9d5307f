// Stream session counters.
#include "stream/session.h"

namespace stream {

  std::atomic<int> running_sessions {0};

}  // namespace stream
