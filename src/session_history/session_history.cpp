// Session history lifecycle: settings, open/close and thread state.
#include "session_history/session_history.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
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

    std::mutex active_sessions_mutex;
    std::unordered_map<std::string, active_session_t> active_sessions;  // guarded by active_sessions_mutex

    void emit(int level, const std::string &text) {
      if (auto hook = log_hook.load()) {
        hook(level, text);
      }
    }

    bool recording() {
      {
        std::lock_guard lk {settings_mutex};
        if (!settings.enabled) {
          return false;
        }
      }
      return is_enabled();
    }

    // Hands one write to the writer. No database is written yet: a running
    // writer accepts the write and nothing stores it.
    bool enqueue_write() {
      return writer_running.load();
    }

    double now_unix() {
      return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    }
  }  // namespace

  std::string codec_display_name(const std::string &name) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "h264" || lower == "h.264") {
      return "H.264";
    }
    if (lower == "h265" || lower == "hevc") {
      return "HEVC";
    }
    if (lower == "av1") {
      return "AV1";
    }
    return name;
  }

  void begin_session(const active_session_t &session) {
    if (!recording()) {
      return;
    }
    emit(1, "session_history: begin_session uuid=" + session.uuid + " protocol=" + session.protocol);
    auto copy = session;
    copy.codec = codec_display_name(copy.codec);
    {
      std::lock_guard lk {active_sessions_mutex};
      active_sessions[copy.uuid] = copy;
    }
    if (!enqueue_write()) {
      emit(3, "session_history: failed to queue begin_session for uuid=" + copy.uuid);
    }
    if (!record_event({copy.uuid, now_unix(), "stream_started", {}})) {
      emit(3, "session_history: failed to queue stream_started event for uuid=" + copy.uuid);
    }
  }

  void end_session(const std::string &uuid) {
    {
      std::lock_guard lk {active_sessions_mutex};
      active_sessions.erase(uuid);
    }
    if (!recording()) {
      return;
    }
    emit(1, "session_history: end_session uuid=" + uuid);
    if (!record_event({uuid, now_unix(), "stream_ended", {}})) {
      emit(3, "session_history: failed to queue stream_ended event for uuid=" + uuid);
    }
    if (!enqueue_write()) {
      emit(3, "session_history: failed to queue end_session for uuid=" + uuid);
    }
    schedule_prune();
  }

  bool record_event(const session_event_t &) {
    return enqueue_write();
  }

  std::unordered_map<std::string, active_session_t> snapshot_active_sessions() {
    std::lock_guard lk {active_sessions_mutex};
    return active_sessions;
  }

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
    std::lock_guard lk {active_sessions_mutex};
    active_sessions.clear();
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
