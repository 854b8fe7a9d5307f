// Restoring the desktop's own output topology after streaming, at once or
// after a delay that a later launch can cancel.
#pragma once

#include <chrono>
#include <string>

namespace platf::linux_private_display {

  struct state_t;

  // Brings the saved topology back behind a capture-ready guard and retires
  // the reserved private connectors; the caller holds s.mutex. True when it
  // is restored (or nothing was saved, or shutdown has begun); false when it
  // stopped part-way, with every reservation kept.
  bool revert_now(state_t &s);

  // Bumps the revert generation, then revert_now under the manager's mutex.
  bool revert_now_locked();

  // Restores after `delay` unless the generation moves first (a launch, a
  // cancel, another schedule or a restore); `reason` names it in the log.
  void schedule_revert(std::chrono::milliseconds delay, const std::string &reason);

  // Bumps the generation, so a pending delayed restore does nothing.
  void cancel_scheduled_revert();

  // Stops the delayed-restore worker and joins it, so a restore that is
  // running has ended (and called its last hook) when this returns; a
  // pending restore is dropped. Later schedules run nothing until
  // restart_scheduled_revert().
  void stop_scheduled_revert();

  // Lets schedules start the worker again after a stop.
  void restart_scheduled_revert();

  // seconds x 1000, saturating instead of overflowing.
  std::chrono::milliseconds seconds_to_ms(std::int64_t seconds);

}  // namespace platf::linux_private_display
