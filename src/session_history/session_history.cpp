// Session history lifecycle: settings, open/close and thread state.
#include "session_history/session_history.h"

#include <atomic>
#include <system_error>

namespace session_history {

  std::mutex settings_mutex;
  settings_t settings;
  std::mutex lifecycle_mutex;
  std::string database_path;

  namespace {
    std::atomic<log_hook_t> log_hook {nullptr};

    // Guarded by lifecycle_mutex; read atomically by is_enabled.
    std::atomic<bool> writer_running {false};
    std::atomic<bool> sampler_running {false};

    void emit(int level, const std::string &text) {
      if (auto hook = log_hook.load()) {
        hook(level, text);
      }
    }
  }  // namespace

  void set_log_hook(log_hook_t hook) {
    log_hook.store(hook);
  }

  bool move_legacy_file(const std::filesystem::path &legacy, const std::filesystem::path &target) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::exists(legacy, ec) || fs::exists(target, ec)) {
      return false;
    }
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
      emit(3, "session_history: failed to create isolated history directory " + target.parent_path().string() + ": " + ec.message());
      return false;
    }
    fs::rename(legacy, target, ec);
    if (ec) {
      emit(3, "session_history: failed to move legacy database file " + legacy.string() + " to " + target.string() + ": " + ec.message());
      return false;
    }
    return true;
  }

  void init() {
    bool enabled;
    {
      std::lock_guard lk {settings_mutex};
      enabled = settings.enabled;
    }
    if (!enabled) {
      emit(1, "session_history: disabled by configuration");
      return;
    }
    writer_running.store(true);
  }

  bool is_enabled() {
    std::lock_guard lk {settings_mutex};
    return settings.enabled && writer_running.load();
  }

  void start_sampler() {
    if (writer_running.load()) {
      sampler_running.store(true);
    }
  }

  void schedule_prune() {
    // Nothing is stored yet, so there is nothing to prune.
  }

  void stop_sampler() {
    sampler_running.store(false);
  }

  void stop_writer() {
    writer_running.store(false);
  }

  void apply_settings(const settings_t &next) {
    std::lock_guard lifecycle {lifecycle_mutex};
    {
      std::lock_guard lk {settings_mutex};
      settings = next;
    }
    if (next.enabled) {
      if (!database_path.empty()) {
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
    emit(1, "session_history: shutting down");
    {
      std::lock_guard lk {lifecycle_mutex};
      stop_sampler();
      stop_writer();
      database_path.clear();
    }
    emit(1, "session_history: shut down");
  }

}  // namespace session_history
