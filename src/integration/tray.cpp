// System tray: thread ownership and the log hook.
#include "integration/tray.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace system_tray {

  namespace {
    std::atomic<log_hook_t> log_hook {nullptr};

    std::mutex thread_mutex;
    std::thread tray_thread;  // guarded by thread_mutex
  }  // namespace

  void set_log_hook(log_hook_t hook) {
    log_hook.store(hook);
  }

  int run() {
    // No desktop tray is shown yet: the body ends at once.
    return 0;
  }

  void start_thread() {
    std::lock_guard lk {thread_mutex};
    if (!tray_thread.joinable()) {
      tray_thread = std::thread {run};
    }
  }

  void stop() {
    std::thread ending;
    {
      std::lock_guard lk {thread_mutex};
      ending = std::move(tray_thread);
    }
    if (ending.joinable()) {
      ending.join();
    }
  }

}  // namespace system_tray
