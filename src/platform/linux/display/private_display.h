// Private virtual displays: the manager's shutdown gate.
#pragma once

namespace platf::linux_private_display {

  // Marks the private-display manager as shutting down and waits until every
  // user holding its shared lock has finished. Safe to call more than once.
  void begin_shutdown();

}  // namespace platf::linux_private_display
