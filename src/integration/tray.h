// System tray: icon, menu and notifications in the desktop session. One
// tray thread owns GTK; every other thread posts complete tray states.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

namespace system_tray {

  // Where the tray code's messages go: level 0 debug, 1 info, 2 warning,
  // 3 error. Null drops them. main installs it before it starts the tray.
  using log_hook_t = void (*)(int level, const std::string &text);
  void set_log_hook(log_hook_t hook);

  // printf-style message (at most 1023 characters) to the log hook.
  void log(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

  // One menu entry; a null text ends an entry list, "-" is a separator.
  struct menu_item_t {
    const char *text;
    int disabled;
    int checked;
    int checkbox;
    void (*callback)(menu_item_t *);
    void *context;
    menu_item_t *submenu;
  };

  struct tray_state_t {
    std::string icon;
    std::string tooltip;  // carried with every state, not displayed
    std::string notification_icon;  // empty: the status icon
    std::string notification_text;  // empty: no notification
    std::string notification_title;
    std::function<void()> notification_callback;  // on a click, or empty
    menu_item_t *menu = nullptr;
  };

  // What the menu entries do, installed by main; an empty one does nothing.
  // They run on the process task pool, never on the tray thread, so an
  // action that posts a tray state cannot wait on the thread that applies it.
  struct actions_t {
    std::function<void()> open_ui;  // "Open Quillmere"
    std::function<void()> force_stop;  // end the application, reload the list
    std::function<void()> check_update;
    std::function<void()> restart;  // after force_stop
    std::function<void()> quit;  // after force_stop
    std::function<void()> open_clients_page;  // pairing request clicked
  };
  void set_actions(actions_t actions);

  // Thread body of the tray: 0 after a normal end, 1 when the tray could not
  // be created after its attempts.
  int run();

  // Starts run() on the tray thread unless that thread exists already.
  void start_thread();

  // Ends the tray's main loop and joins the tray thread; harmless when no
  // tray runs or from the tray thread itself.
  void stop();

  // Time between two creation attempts (2 s); tests shorten it.
  void set_retry_pause(std::chrono::milliseconds pause);

  // True while the tray thread runs its loop; posts are skipped otherwise.
  // Tests without a desktop set it to apply posted states directly.
  extern std::atomic<bool> tray_running;
  inline bool is_running() {
    return tray_running.load();
  }

  // The current tray state (a copy, taken under the update mutex).
  tray_state_t current_state();

  // Hands a complete state to the tray thread and returns once it was
  // applied (at most a few seconds: a tray thread that stopped answering
  // does not hold the poster for ever). Nothing happens while no tray runs.
  void post_update(tray_state_t state);

  // While the tray runs: `fill` changes a copy of the current state, which
  // is then posted.
  void post_notification(const std::function<void(tray_state_t &)> &fill);

  // The states other subsystems post.
  void show_streaming_started(const std::string &app_name);
  void show_streaming_paused(const std::string &app_name);
  void show_application_stopped(const std::string &app_name);
  void show_launch_error(const std::string &app_name, int exit_code);

  // The state the tray applied last (what its user sees).
  tray_state_t shown_state();

}  // namespace system_tray
