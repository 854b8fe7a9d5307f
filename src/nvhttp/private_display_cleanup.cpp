// Releasing the private display once no stream and no managed client needs
// it; runs under the stream lifecycle gate.
#include "nvhttp/admission.h"

#include <exception>

#include "config/session_activity.h"
#include "foundation/logging.h"
#include "nvhttp/launch.h"
#include "platform/linux/display/private_display.h"
#include "platform/linux/display/topology_coordinator.h"
#include "session/stream_lifecycle.h"

namespace nvhttp {

  void cleanup_private_display_if_idle() {
    try {
      if (stream::any_session_active()) {
        QM_LOG(info) << "Skipping Linux private-display cleanup because a streaming session is active or stopping.";
        return;
      }
      // A client that still wants a display or holds a lease keeps the
      // composed topology alive.
      if (!remote_display_topology::coordinator_t::instance().active_client_ids().empty()) {
        QM_LOG(info) << "Deferring Linux private-display cleanup until the remaining managed client identities release ownership.";
        return;
      }
      platf::linux_private_display::stop_record_t record;
      record.pending_launches_changed = true;
      if (platf::linux_private_display::on_stream_stopped(record)) {
        return;
      }
      launch_display_backend().revert_now();
    } catch (const std::exception &e) {
      QM_LOG(warning) << "Linux private-display cleanup failed: " << e.what();
    } catch (...) {
      QM_LOG(warning) << "Linux private-display cleanup failed with an unknown exception.";
    }
  }

  void cleanup_private_display() {
    std::lock_guard gate {stream_lifecycle_mutex};
    cleanup_private_display_if_idle();
  }

}  // namespace nvhttp
