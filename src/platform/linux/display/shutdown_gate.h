// The private display shutdown gate: once shutdown begins no broker exchange
// or KScreen apply starts, and those already started finish first.
#pragma once

#include <atomic>
#include <shared_mutex>

namespace platf::linux_private_display {

  // Set once by begin_shutdown, never cleared.
  extern std::atomic<bool> shutting_down;
  // Guarded steps run holding it shared; begin_shutdown takes it exclusively
  // once so that they finish first.
  extern std::shared_mutex shutdown_lock;

  // Marks the private-display manager as shutting down and waits until every
  // user holding its shared lock has finished. Safe to call more than once.
  void begin_shutdown();

  // The gate held shared for one guarded step; empty (not owning) when
  // shutdown has begun, before or after the lock was taken.
  std::shared_lock<std::shared_mutex> enter_guarded_step();

}  // namespace platf::linux_private_display
