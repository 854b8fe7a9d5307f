// System tray: icon, menu and notifications in the desktop session.
#pragma once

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

}  // namespace system_tray
