// Logger of the display-device layer.
#include "foundation/display_device_logger.h"

#include <algorithm>
#include <utility>

namespace display_device {

  Logger &Logger::get() {
    static Logger logger;
    return logger;
  }

  void Logger::set_level(int level) noexcept {
    level_ = std::clamp(level, 0, 5);
  }

  void Logger::set_callback(Callback callback) {
    callback_ = std::move(callback);
  }

  void Logger::write(LogLevel level, const std::string &message) const {
    if (callback_ && static_cast<int>(level) >= level_) {
      callback_(level, message);
    }
  }

}  // namespace display_device
