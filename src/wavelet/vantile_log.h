// The device layer's own log: "[ERROR]: ", "[WARN]: " or "[INFO]: " and the
// message on standard error, flushed; an error line stops in a debugger when
// one traces the process, so a developer lands where it went wrong.
#pragma once

#include <cstdint>

namespace Util {

  void log_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
  void log_warn(const char *format, ...) __attribute__((format(printf, 1, 2)));
  void log_info(const char *format, ...) __attribute__((format(printf, 1, 2)));

  // The hook that could take a message instead of standard error; this
  // program lets every line through to standard error.
  bool log_intercept(const char *prefix, const char *text);

  // True when a tracer is attached ("TracerPid:" in /proc/self/status is not
  // zero); read once and remembered.
  bool debugger_attached();

  // Stops in the debugger (SIGTRAP) when one is attached; nothing otherwise.
  void debug_trap();

  // CLOCK_MONOTONIC in nanoseconds, 0 when the clock cannot be read.
  std::int64_t monotonic_time_ns();

}  // namespace Util
