// Fixed-rate capture pacing: a loop that comes back late restarts its
// cadence from that moment instead of bursting to catch up, and a loop on
// time keeps the absolute schedule. A capture that asks the compositor for
// each copy asks that long ahead of its slot: a still screen's short answer
// keeps the request near the slot, a moving one's answer at the next render
// has the next copy asked for as soon as the last is in.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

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

  TEST(frame_pacing, a_lead_wakes_that_long_before_the_slot_and_keeps_the_schedule) {
    constexpr auto interval = 50ms;
    constexpr auto lead = 20ms;
    idle_display_t display;
    platf::frame_pacer_t pacer {interval};
    pacer.start(display);
    pacer.wait(display, lead);  // the first slot is now: at once
    for (int i = 0; i < 3; ++i) {
      const auto slot = pacer.next();
      pacer.wait(display, lead);
      const auto woke = clock_type::now();
      EXPECT_GE(woke, slot - lead);
      EXPECT_EQ(pacer.next(), slot + interval) << "a wake ahead of its slot is on time";
    }
  }

  TEST(frame_pacing, a_copy_is_asked_for_as_far_ahead_as_the_compositor_answers) {
    constexpr auto interval = std::chrono::nanoseconds {16'666'667};
    constexpr auto margin = interval / 8;
    struct case_t {
      const char *name;
      std::vector<std::chrono::nanoseconds> copies;  // request to ready, in order
      std::chrono::nanoseconds lead;
    };
    const std::vector<std::chrono::nanoseconds> moving(platf::copy_lead_t::window, interval - 1ms);
    std::vector<std::chrono::nanoseconds> moving_then_still = moving;
    moving_then_still.insert(moving_then_still.end(), platf::copy_lead_t::window, 1ms);
    std::vector<std::chrono::nanoseconds> moving_then_almost_still = moving;
    moving_then_almost_still.insert(moving_then_almost_still.end(), platf::copy_lead_t::window - 1, 1ms);
    const case_t cases[] = {
      {"nothing measured: at the slot", {}, 0ns},
      {"a still screen answers at once: just ahead", {1ms, 2ms, 1ms}, 2ms + margin},
      {"a moving one at its next render: as soon as the last is in", moving, interval},
      {"one slow answer among quick ones counts", {1ms, 9ms, 1ms}, 9ms + margin},
      {"a desktop that stops moving gets its short lead back", moving_then_still, 1ms + margin},
      {"not before a whole window of quick answers", moving_then_almost_still, interval},
      {"never more than an interval", {40ms}, interval},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      platf::copy_lead_t lead {interval};
      for (const auto took : c.copies) {
        lead.note(took);
      }
      EXPECT_EQ(lead.lead(), c.lead);
    }
  }

}  // namespace
