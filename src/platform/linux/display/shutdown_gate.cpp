// The private display shutdown gate.
#include "platform/linux/display/shutdown_gate.h"

namespace platf::linux_private_display {

  std::atomic<bool> shutting_down {false};
  std::shared_mutex shutdown_lock;

  void begin_shutdown() {
    shutting_down.store(true);
    // Returns only once every guarded step in flight has released the lock.
    std::unique_lock lk {shutdown_lock};
  }

  std::shared_lock<std::shared_mutex> enter_guarded_step() {
    if (shutting_down.load()) {
      return {};
    }
    std::shared_lock lk {shutdown_lock};
    if (shutting_down.load()) {
      return {};
    }
    return lk;
  }

}  // namespace platf::linux_private_display
