// Switching the history on and off: the configuration reload and shutdown.
#include "session_history/session_history.h"

namespace session_history {

  void apply_settings(bool enabled, std::int32_t ttl_days, std::uint64_t db_size_limit_bytes) {
    std::lock_guard lifecycle {lifecycle_mutex};
    bool has_path;
    {
      std::lock_guard lk {settings_mutex};
      settings.enabled = enabled;
      settings.ttl_days = ttl_days < 0 ? 0 : ttl_days;
      settings.db_size_limit_bytes = db_size_limit_bytes;
      has_path = !settings.db_path.empty();
    }
    if (enabled) {
      if (has_path) {
        init();
      }
      if (is_enabled()) {
        start_sampler();
        schedule_prune();
      }
    } else {
      stop_sampler();
      stop_writer();
    }
  }

  void shutdown() {
    std::lock_guard lifecycle {lifecycle_mutex};
    log_line_t {1} << "session_history: shutting down";
    stop_sampler();
    stop_writer();
    {
      std::lock_guard lk {settings_mutex};
      settings.db_path.clear();
    }
    log_line_t {1} << "session_history: shut down";
  }

}  // namespace session_history
