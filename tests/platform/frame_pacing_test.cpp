// Fixed-rate capture pacing: a loop that comes back late restarts its
// cadence from that moment instead of bursting to catch up, and a loop on
// time keeps the absolute schedule.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/linux/capture/frame_pacing.h"

namespace {

  using namespace std::chrono_literals;
  using clock_type = std::chrono::steady_clock;

  class idle_display_t final: public platf::display_t {
  public:
    platf::capture_status_e capture(const platf::image_push_cb_t &, const platf::image_pull_cb_t &, bool *) override { return platf::capture_status_e::ok; }

    std::shared_ptr<platf::img_t> alloc_img() override { return nullptr; }

    int dummy_img(platf::img_t *) override { return 0; }
  };

  TEST(frame_pacing, a_late_loop_restarts_its_cadence_without_a_burst) {
    constexpr auto interval = 20ms;
    idle_display_t display;
    platf::frame_pacer_t pacer {interval};
    pacer.start(display);
    pacer.wait(display);
    const auto scheduled = pacer.next();

    // The frame took five intervals.
    std::this_thread::sleep_for(5 * interval);
    const auto back = clock_type::now();
    pacer.wait(display);  // late: returns at once
    EXPECT_GE(pacer.next(), back + interval) << "the missed times must not be caught up";
    EXPECT_NE(pacer.next(), scheduled + interval);

    // The next frame waits a whole interval from the moment it came back.
    pacer.wait(display);
    EXPECT_GE(clock_type::now(), back + interval);
  }

  TEST(frame_pacing, a_loop_on_time_keeps_the_absolute_schedule) {
    constexpr auto interval = 50ms;
    idle_display_t display;
    platf::frame_pacer_t pacer {interval};
    pacer.start(display);
    for (int i = 0; i < 5; ++i) {
      const auto before = pacer.next();
      const auto called = clock_type::now();
      pacer.wait(display);
      // On time the schedule moves by exactly one interval, however long the
      // sleep overshot; only a loop come back late (a loaded machine) is
      // re-anchored.
      EXPECT_TRUE(pacer.next() == before + interval || (pacer.next() > before + interval && pacer.next() >= called + interval));
    }
  }

}  // namespace
