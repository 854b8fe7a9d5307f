// Fixed-rate pacing of a capture loop against an absolute next-frame time:
// sleep until it, re-anchor after a stall, and feed each oversleep to the
// display's statistics. Shared by the X11 and wlroots capture loops.
#pragma once

#include <chrono>

#include "platform/linux/capture/display.h"

namespace platf {

  class frame_pacer_t {
  public:
    explicit frame_pacer_t(std::chrono::nanoseconds interval): interval_ {interval} {}

    // Starts pacing now.
    void start(display_t &display);

    // Sleeps until the next frame time (when it lies ahead) and advances it.
    void wait(display_t &display);

    std::chrono::steady_clock::time_point next() const { return next_; }

  private:
    std::chrono::nanoseconds interval_;
    std::chrono::steady_clock::time_point next_;
  };

}  // namespace platf
