// The display decision once a stream stops.
#include "platform/linux/display/stream_stop.h"

#include <mutex>
#include <shared_mutex>

#include "config/hot_reload.h"
#include "config/records/config.h"
#include "config/runtime_overrides.h"
#include "config/session_activity.h"
#include "foundation/logging.h"
#include "platform/linux/display/display_backend.h"
#include "platform/linux/display/topology_coordinator.h"
#include "platform/linux/display/topology_restore.h"

namespace platf::linux_private_display {

  namespace {
    std::mutex hooks_mutex;
    stream_hooks_t installed;  // guarded by hooks_mutex
  }  // namespace

  void set_stream_hooks(stream_hooks_t hooks) {
    std::lock_guard lk {hooks_mutex};
    std::swap(installed, hooks);
  }

  stream_hooks_t stream_hooks() {
    std::lock_guard lk {hooks_mutex};
    return installed;
  }

  bool on_stream_stopped(const stop_record_t &record) {
    remote_display_topology::coordinator_t::instance().complete_deferred_releases();
    const auto hooks = stream_hooks();
    if (!hooks.launch_happened || !hooks.launch_happened()) {
      return false;
    }
    if (hooks.note_launch_id) {
      hooks.note_launch_id(record.display_id);
    }
    if (hooks.has_stream_activity && hooks.has_stream_activity(record)) {
      return false;
    }
    if (remote_display_topology::coordinator_t::instance().has_managed_clients()) {
      return false;
    }
    config::set_output_name_override(std::nullopt);

    bool revert_on_disconnect;
    std::int64_t revert_delay;
    std::int64_t paused_timeout;
    {
      std::shared_lock lk {config::config_lock};
      revert_on_disconnect = config::video.dd.dd_config_revert_on_disconnect;
      revert_delay = config::video.dd.dd_config_revert_delay;
      paused_timeout = std::max(0, config::video.dd.dd_paused_virtual_display_timeout_secs);
    }
    const bool app_running = hooks.running_app_id && hooks.running_app_id() > 0;
    auto &backend = linux_display::active_backend();
    if (revert_on_disconnect || !app_running) {
      if (revert_delay < 1) {
        backend.revert_now();
      } else {
        backend.schedule_revert(std::chrono::milliseconds {revert_delay}, "stream-end delay");
      }
    } else if (paused_timeout > 0) {
      QM_LOG(info) << "Linux private display: stream paused; scheduling output restore in " << paused_timeout << "s.";
      backend.schedule_revert(seconds_to_ms(paused_timeout), "paused-session timeout");
    } else {
      QM_LOG(debug) << "Linux private display: keeping the private output active for resume.";
    }

    if (hooks.clear_stream_start) {
      hooks.clear_stream_start();
    }
    if (!app_running) {
      config::clear_runtime_overrides();
      config::apply_config_now();
    }
    if (record.pending_launches_changed && !stream::any_session_active() && config::hot_apply_pending.exchange(false)) {
      config::apply_config_now();
    }
    if (hooks.forget_launch) {
      hooks.forget_launch();
    }
    return true;
  }

}  // namespace platf::linux_private_display
