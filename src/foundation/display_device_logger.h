// Logger of the display-device layer: a level and a callback. The program
// keeps both set (logging::setup_libdisplaydevice_logging) so that
// display-device code logs into the program log.
#pragma once

#include <functional>
#include <string>

namespace display_device {

  class Logger {
  public:
    enum class LogLevel : int {
      verbose = 0,
      debug,
      info,
      warning,
      error,
      fatal,
    };

    using Callback = std::function<void(LogLevel, const std::string &)>;

    // The process-wide logger, created on first use.
    static Logger &get();

    // Kept in 0..5. Written only during start-up and reload (no lock).
    void set_level(int level) noexcept;
    int level() const noexcept { return level_; }

    // Replaces the callback; the previous one is destroyed.
    void set_callback(Callback callback);

    // Passes the message on when its level is at least the logger's level.
    void write(LogLevel level, const std::string &message) const;

  private:
    Logger() = default;

    int level_ = 2;
    Callback callback_;
  };

}  // namespace display_device
