// Stream sessions: one per connected client stream.
#pragma once

#include <atomic>

namespace stream {

  // Sessions counted by their start and not yet uncounted by their join.
  extern std::atomic<int> running_sessions;

}  // namespace stream
