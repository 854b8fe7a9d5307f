// Fixed-rate pacing of a capture loop against an absolute next-frame time:
// sleep until it, re-anchor after a stall, and feed each oversleep to the
// display's statistics. Shared by the X11 and wlroots capture loops; the
// wlroots loop wakes a lead ahead of each slot, the time the compositor
// takes to answer a copy request.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>

#include "platform/linux/capture/display.h"

namespace platf {

  class frame_pacer_t {
  public:
    explicit frame_pacer_t(std::chrono::nanoseconds interval): interval_ {interval} {}

    // Starts pacing now.
    void start(display_t &display);

    // Sleeps until `lead` before the next frame time (when that lies ahead)
    // and advances it; a wake more than one interval late re-anchors.
    void wait(display_t &display, std::chrono::nanoseconds lead = {});

    std::chrono::steady_clock::time_point next() const { return next_; }

  private:
    std::chrono::nanoseconds interval_;
    std::chrono::steady_clock::time_point next_;
  };

  // How far ahead of its slot a capture that asks the compositor for each
  // frame sends the request, so that the copy is ready at the slot: the
  // longest of the recent request-to-ready times, with a margin, at most one
  // interval (then the next copy is asked for as soon as the last is in).
  // A still screen answers at once and keeps its lead small, so its picture
  // is not a frame old at its slot; a moving one is answered at the
  // compositor's next render, up to a frame later.
  class copy_lead_t {
  public:
    explicit copy_lead_t(std::chrono::nanoseconds interval): interval_ {interval} {}

    std::chrono::nanoseconds lead() const;

    // One copy's time from its request to ready.
    void note(std::chrono::nanoseconds took);

    // The request-to-ready times kept: a desktop that stops moving gets its
    // small lead back after this many copies.
    static constexpr std::size_t window = 8;

  private:
    std::chrono::nanoseconds interval_;
    std::array<std::chrono::nanoseconds, window> recent_ {};
    std::size_t next_slot_ = 0;
  };

}  // namespace platf
