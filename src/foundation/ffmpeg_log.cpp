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
    // FFmpeg's and the encoder libraries' warnings and errors (why an encoder
    // would not open) reach the log at its usual levels; their chatter at
    // information level and below only when the log asks for debug lines.
    static constexpr int av_levels[] {AV_LOG_DEBUG, AV_LOG_VERBOSE, AV_LOG_WARNING, AV_LOG_WARNING, AV_LOG_ERROR, AV_LOG_FATAL, AV_LOG_QUIET};
    av_log_set_level(av_levels[level < 0 ? 0 : level > 6 ? 6 : level]);
    av_log_set_callback(&log_ffmpeg_message);
  }

}  // namespace logging
