// RTSP server thread, its registries and the session stop.
#include "rtsp/rtsp.h"

#include <atomic>
#include <cstddef>
#include <mutex>

#include "foundation/mail.h"
#include "nvhttp/stream_lifecycle.h"

namespace rtsp_stream {

  namespace {
    // No client connects yet: the registries exist and stay empty.
    std::mutex sessions_mutex;
    std::size_t sessions = 0;  // guarded by sessions_mutex
    std::mutex pending_mutex;
    std::size_t pending_launches = 0;  // guarded by pending_mutex
    std::atomic<int> startups {0};
  }  // namespace

  void start() {
    auto shutdown_event = mail::process_mail->event<bool>(mail::shutdown);
    shutdown_event->view();
  }

  void stop_sessions(bool all, bool keep_pending) {
    if (all && !keep_pending) {
      std::lock_guard lk {pending_mutex};
      pending_launches = 0;
    }
  }

  int session_count() {
    std::lock_guard lk {sessions_mutex};
    return static_cast<int>(sessions);
  }

  bool has_pending_launches() {
    std::lock_guard lk {pending_mutex};
    return pending_launches != 0;
  }

  int startups_in_flight() {
    return startups.load();
  }

  void lifecycle_gate_leave() {
    nvhttp::stream_lifecycle_users.fetch_sub(1);
  }

}  // namespace rtsp_stream
