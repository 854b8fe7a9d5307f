// The device layer's log lines and the debugger trap after an error.
#include "wavelet/vantile_log.h"

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <algorithm>

namespace Util {

  namespace {

    void vlog(const char *prefix, const char *format, va_list ap) {
      char text[4096];
      std::vsnprintf(text, sizeof(text), format, ap);
      if (log_intercept(prefix, text)) {
        return;
      }
      // One write per line keeps lines of several threads whole.
      char line[4200];
      const int n = std::snprintf(line, sizeof(line), "%s%s\n", prefix, text);
      if (n > 0) {
        std::fwrite(line, 1, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof(line) - 1), stderr);
      }
      std::fflush(stderr);
    }

    bool read_tracer_pid() {
      std::FILE *f = std::fopen("/proc/self/status", "re");
      if (!f) {
        return false;
      }
      char line[256];
      int pid = 0;
      while (std::fgets(line, sizeof(line), f)) {
        if (std::sscanf(line, "TracerPid: %d", &pid) == 1) {
          break;
        }
      }
      std::fclose(f);
      return pid != 0;
    }

  }  // namespace

  bool log_intercept(const char *, const char *) {
    return false;
  }

  bool debugger_attached() {
    static const bool attached = read_tracer_pid();
    return attached;
  }

  void debug_trap() {
    if (debugger_attached()) {
      std::raise(SIGTRAP);
    }
  }

  void log_error(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vlog("[ERROR]: ", format, ap);
    va_end(ap);
    debug_trap();
  }

  void log_warn(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vlog("[WARN]: ", format, ap);
    va_end(ap);
  }

  void log_info(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vlog("[INFO]: ", format, ap);
    va_end(ap);
  }

  std::int64_t monotonic_time_ns() {
    timespec ts {};
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) {
      return 0;
    }
    return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  }

}  // namespace Util
