// Forwarding of FFmpeg's own log messages into the program log.
#include "foundation/logging.h"

#include <mutex>

extern "C" {
#include <libavutil/log.h>
}

namespace logging {

  namespace {
    // FFmpeg's line-start flag, shared by all its callers; the mutex keeps
    // concurrent callbacks from tearing it.
    std::mutex line_start_mutex;
    int line_start = 1;  // guarded by line_start_mutex
  }  // namespace

  int ffmpeg_level_to_severity(int av_level) noexcept {
    if (av_level <= AV_LOG_ERROR) {
      return error.level;
    }
    if (av_level <= AV_LOG_WARNING) {
      return warning.level;
    }
    if (av_level <= AV_LOG_INFO) {
      return info.level;
    }
    if (av_level <= AV_LOG_VERBOSE) {
      return debug.level;
    }
    return verbose.level;
  }

  void log_ffmpeg_message(void *ctx, int level, const char *fmt, std::va_list args) {
    // FFmpeg hands every message to a custom callback whatever its own level;
    // honouring that level is what keeps FFmpeg quiet (and trace out).
    if (level > av_log_get_level()) {
      return;
    }
    char buffer[1024];
    {
      std::lock_guard lock {line_start_mutex};
      if (av_log_format_line2(ctx, level, fmt, args, buffer, sizeof(buffer), &line_start) < 0) {
        return;
      }
    }
    buffer[sizeof(buffer) - 1] = '\0';
    // Formatted even when dropped, so the line-start flag stays in step.
    const int severity = ffmpeg_level_to_severity(level);
    if (enabled(severity)) {
      submit(severity, std::string {buffer});
    }
  }

  void setup_ffmpeg_logging(int level) {
    // Quiet means FFmpeg emits nothing at all, not even its errors.
    av_log_set_level(level < 1 ? AV_LOG_DEBUG : AV_LOG_QUIET);
    av_log_set_callback(&log_ffmpeg_message);
  }

}  // namespace logging
