// System tray: thread ownership and the log hook.
#include "integration/tray.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace system_tray {

  namespace {
    std::atomic<log_hook_t> log_hook {nullptr};

    std::mutex thread_mutex;
    std::thread tray_thread;  // guarded by thread_mutex
  }  // namespace

  std::mutex tray_state_mutex;
  tray_state_t tray_state;
  std::atomic<bool> tray_running {false};

  namespace {
    std::mutex shown_mutex;
    tray_state_t shown;  // guarded by shown_mutex
  }  // namespace

  void post_update() {
    if (!tray_running.load()) {
      return;
    }
    // No desktop tray exists yet: applying is taking the state as shown.
    tray_state_t pending;
    {
      std::lock_guard lock {tray_state_mutex};
      pending = tray_state;
    }
    std::lock_guard lock {shown_mutex};
    shown = std::move(pending);
  }

  void post_notification(const std::function<void(tray_state_t &)> &fill) {
    if (!tray_running.load()) {
      return;
    }
    {
      std::lock_guard lock {tray_state_mutex};
      fill(tray_state);
    }
    post_update();
  }

  void show_streaming_started(const std::string &app_name) {
    post_notification([&](tray_state_t &state) {
      state.icon = "veltra-playing";
      state.tooltip = "Streaming started for " + app_name;
      state.notification_icon = "veltra-playing";
      state.notification_title = "App launched";
      state.notification_text = app_name + " launched.";
      state.notification_click = {};
    });
  }

  void show_streaming_paused(const std::string &app_name) {
    post_notification([&](tray_state_t &state) {
      const auto text = ("Streaming paused for " + app_name).substr(0, 255);
      state.icon = "veltra-pausing";
      state.tooltip = text;
      state.notification_icon = "veltra-pausing";
      state.notification_title = "Stream Paused";
      state.notification_text = text;
      state.notification_click = {};
    });
  }

  tray_state_t shown_state() {
    std::lock_guard lock {shown_mutex};
    return shown;
  }

  void set_log_hook(log_hook_t hook) {
    log_hook.store(hook);
  }

  int run() {
    // No desktop tray is shown yet: the body ends at once.
    return 0;
  }

  void start_thread() {
    std::lock_guard lk {thread_mutex};
    if (!tray_thread.joinable()) {
      tray_thread = std::thread {run};
    }
  }

  void stop() {
    std::thread ending;
    {
      std::lock_guard lk {thread_mutex};
      ending = std::move(tray_thread);
    }
    if (ending.joinable()) {
      ending.join();
    }
  }

}  // namespace system_tray
