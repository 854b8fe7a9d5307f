// The stream-activity test over the probes main installed.
#include "config/session_activity.h"

#include <mutex>

namespace stream {

  namespace {
    std::mutex probes_mutex;
    activity_probes_t installed;  // guarded by probes_mutex
  }  // namespace

  void set_activity_probes(const activity_probes_t &probes) {
    std::lock_guard lk {probes_mutex};
    installed = probes;
  }

  activity_probes_t installed_activity_probes() {
    std::lock_guard lk {probes_mutex};
    return installed;
  }

  bool any_session_active() {
    activity_probes_t probes;
    {
      std::lock_guard lk {probes_mutex};
      probes = installed;
    }
    if (probes.pending_launches && probes.pending_launches()) {
      return true;
    }
    if (probes.startups_in_flight && probes.startups_in_flight() > 0) {
      return true;
    }
    for (auto probe : {probes.rtsp_sessions, probes.running_sessions, probes.rtsp_teardowns, probes.preview_sessions,
                       probes.preview_capture, probes.preview_teardowns}) {
      if (probe && probe()) {
        return true;
      }
    }
    return false;
  }

}  // namespace stream
