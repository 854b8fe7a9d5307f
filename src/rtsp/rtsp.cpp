// RTSP server thread, its session registry and the session stop.
#include "rtsp/rtsp.h"

#include <atomic>
#include <cstddef>
#include <mutex>

#include "rtsp/detail/pending_launches.h"
#include "session/stream_lifecycle.h"

namespace rtsp_stream {

  namespace {
    // Sessions are registered by the session start-up; until it exists the
    // registry stays empty.
    std::mutex sessions_mutex;
    std::size_t sessions = 0;  // guarded by sessions_mutex
  }  // namespace

  void stop_sessions(bool all, bool keep_pending) {
    if (all && !keep_pending) {
      detail::clear_launch_sessions();
    }
  }

  int session_count() {
    std::lock_guard lk {sessions_mutex};
    return static_cast<int>(sessions);
  }

  void lifecycle_gate_leave() {
    nvhttp::stream_lifecycle_users.fetch_sub(1);
  }

  std::vector<std::string> connected_client_ids() {
    std::lock_guard lk {sessions_mutex};
    return {};
  }

}  // namespace rtsp_stream
