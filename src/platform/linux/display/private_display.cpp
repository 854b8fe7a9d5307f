// Private virtual displays: the manager's shutdown gate.
#include "platform/linux/display/private_display.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace platf::linux_private_display {

  namespace {
    struct manager_t {
      std::atomic<bool> shutting_down {false};
      // Users of private displays hold it shared; shutdown takes it once
      // exclusively so that they finish first.
      std::shared_mutex lifecycle_mutex;
    };

    manager_t &manager() {
      static manager_t instance;
      return instance;
    }
  }  // namespace

  void begin_shutdown() {
    auto &m = manager();
    m.shutting_down.store(true, std::memory_order_release);
    std::unique_lock lk {m.lifecycle_mutex};
  }

}  // namespace platf::linux_private_display
