// Fixed-rate capture pacing.
#include "platform/linux/capture/frame_pacing.h"

#include <cerrno>
#include <ctime>

namespace platf {

  void frame_pacer_t::start(display_t &) {
    next_ = std::chrono::steady_clock::now();
  }

  void frame_pacer_t::wait(display_t &display) {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) {
      display.sleep_target = next_;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(next_.time_since_epoch()).count();
      timespec target {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      // steady_clock is CLOCK_MONOTONIC here; an absolute sleep resumes
      // correctly after a signal.
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr) == EINTR) {
      }
      const auto overshoot = std::chrono::steady_clock::now() - next_;
      display.sleep_overshoot_stats.collect_and_log(std::chrono::duration<double, std::milli>(overshoot).count());
    }
    next_ += interval_;
    if (now > next_) {
      next_ = now + interval_;
    }
  }

}  // namespace platf
