// Storage of the capture-backend set and the desktop protocol.
#include "platform/linux/capture_backends.h"

#include <condition_variable>
#include <mutex>

namespace platf {

  namespace {
    std::mutex late_mutex;
    std::condition_variable late_known;
    bool late_pending = false;  // guarded by late_mutex
  }  // namespace

  std::uint64_t capture_backends = 0;
  std::atomic<std::uint64_t> late_capture_backends {0};
  desktop_protocol_e desktop_protocol = desktop_protocol_e::none;

  void set_late_capture_backends_pending(bool pending) {
    {
      std::lock_guard lock {late_mutex};
      late_pending = pending;
    }
    late_known.notify_all();
  }

  bool wait_for_late_capture_backends(std::chrono::milliseconds limit, const std::function<bool()> &give_up) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock {late_mutex};
    while (late_pending && !give_up()) {
      // Looks at give_up at least every tenth of a second.
      const auto next = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds {100});
      if (late_known.wait_until(lock, next) == std::cv_status::timeout && std::chrono::steady_clock::now() >= deadline) {
        break;
      }
    }
    return !late_pending;
  }

}  // namespace platf
