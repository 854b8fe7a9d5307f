// The signal state a program the host starts begins with.
#pragma once

namespace util {

  // Every signal back to its default action and none blocked, in a forked
  // child just before its exec. Async-signal-safe: only system calls.
  void reset_signals_before_exec() noexcept;

}  // namespace util
