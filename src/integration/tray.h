// System tray: icon, menu and notifications in the desktop session.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

namespace system_tray {

  // Where the tray code's messages go (the level of the program's loggers);
  // null drops them. main installs it before it starts the tray.
  using log_hook_t = void (*)(int level, const std::string &text);
  void set_log_hook(log_hook_t hook);

  // Thread body of the tray; returns when the tray ends.
  int run();

  // Starts run() on a thread that the tray code keeps, unless that thread
  // exists already.
  void start_thread();

  // Ends the tray's main loop and joins the tray thread; harmless when no
  // tray runs.
  void stop();

  // What the tray shows; callers fill it under tray_state_mutex and then
  // call post_update.
  struct tray_state_t {
    std::string icon;
    std::string tooltip;
    std::string notification_icon;
    std::string notification_text;
    std::string notification_title;
    std::function<void()> notification_click;  // empty: clicking does nothing
  };

  extern std::mutex tray_state_mutex;
  extern tray_state_t tray_state;  // guarded by tray_state_mutex

  // True while the tray thread runs; notifications are posted only then.
  extern std::atomic<bool> tray_running;

  // Applies the pending tray state on the tray's loop and waits until it is
  // applied; nothing happens while no tray runs.
  void post_update();

  // While the tray runs: lets `fill` change the tray state under its lock,
  // then posts it. Nothing happens while no tray runs.
  void post_notification(const std::function<void(tray_state_t &)> &fill);

  // The streaming state and its notification for an application.
  void show_streaming_started(const std::string &app_name);
  void show_streaming_paused(const std::string &app_name);

  // The state the tray applied last (what its user sees).
  tray_state_t shown_state();

}  // namespace system_tray
