// Fixed-rate capture pacing, and the request lead of a compositor's copies.
#include "platform/linux/capture/frame_pacing.h"

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace platf {

  void frame_pacer_t::start(display_t &) {
    next_ = std::chrono::steady_clock::now();
  }

  void frame_pacer_t::wait(display_t &display, std::chrono::nanoseconds lead) {
    const auto now = std::chrono::steady_clock::now();
    const auto wake = next_ - lead;
    if (now < wake) {
      display.sleep_target = wake;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wake.time_since_epoch()).count();
      timespec target {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
      // steady_clock is CLOCK_MONOTONIC here; an absolute sleep resumes
      // correctly after a signal.
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr) == EINTR) {
      }
      const auto overshoot = std::chrono::steady_clock::now() - wake;
      display.sleep_overshoot_stats.collect_and_log(std::chrono::duration<double, std::milli>(overshoot).count());
    }
    next_ += interval_;
    if (now > next_) {
      next_ = now + interval_;
    }
  }

  std::chrono::nanoseconds copy_lead_t::lead() const {
    const auto longest = *std::max_element(recent_.begin(), recent_.end());
    if (longest.count() == 0) {
      return {};  // nothing measured yet: the first copy is asked for at its slot
    }
    // An eighth of a frame covers the compositor's and the wake's jitter.
    return std::min(interval_, longest + interval_ / 8);
  }

  void copy_lead_t::note(std::chrono::nanoseconds took) {
    recent_[next_slot_] = std::max(took, std::chrono::nanoseconds {1});
    next_slot_ = (next_slot_ + 1) % window;
  }

}  // namespace platf
