// RTSP server thread, its session registry and the session stop.
#include "rtsp/rtsp.h"

#include <atomic>
#include <cstddef>
#include <mutex>

#include "foundation/mail.h"
#include "rtsp/detail/pending_launches.h"
#include "session/stream_lifecycle.h"

namespace rtsp_stream {

  namespace {
    // No client connects yet: the session registry exists and stays empty.
    std::mutex sessions_mutex;
    std::size_t sessions = 0;  // guarded by sessions_mutex
    std::atomic<int> startups {0};
  }  // namespace

  void start() {
    auto shutdown_event = mail::process_mail->event<bool>(mail::shutdown);
    shutdown_event->view();
  }

  void stop_sessions(bool all, bool keep_pending) {
    if (all && !keep_pending) {
      detail::clear_launch_sessions();
    }
  }

  int session_count() {
    std::lock_guard lk {sessions_mutex};
    return static_cast<int>(sessions);
  }

  int startups_in_flight() {
    return startups.load();
  }

  void lifecycle_gate_leave() {
    nvhttp::stream_lifecycle_users.fetch_sub(1);
  }

  std::vector<std::string> connected_client_ids() {
    std::lock_guard lk {sessions_mutex};
    return {};
  }

}  // namespace rtsp_stream
