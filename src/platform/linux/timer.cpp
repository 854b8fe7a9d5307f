// The Linux pacing timer: nanosleep, resumed with the remaining time after a
// signal so that a signal never shortens the sleep.
#include "platform/linux/services.h"

#include <cerrno>
#include <ctime>

namespace platf {

  void linux_high_precision_timer::sleep_for(const std::chrono::nanoseconds &duration) {
    const auto ns = duration.count();
    if (ns <= 0) {
      return;
    }
    timespec request {};
    request.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    request.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    timespec remaining {};
    while (nanosleep(&request, &remaining) != 0) {
      if (errno != EINTR) {
        return;
      }
      request = remaining;
    }
  }

}  // namespace platf
