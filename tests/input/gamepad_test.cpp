// Controller packets through the input core onto stand-in pads: slots,
// global indexes, frames, the guide emulation on a long Back, touch, motion
// and battery routing, release, and pad threads racing input and release.
#include "foundation/log_capture.h"
#include "input/input_fixture.h"
#include "support/fake_joypad.h"

#include <atomic>
#include <thread>

using namespace test_input;
using test_support::fake_pads_t;
using calls_t = std::vector<std::string>;

namespace {

  class gamepad_test: public ::testing::Test {
  protected:
    void SetUp() override {
      deinit = input::init();
      input::platf_input->pad_makers = pads.makers();
      on_worker([] { input::allocated_pad_mask = 0; });
    }

    void TearDown() override {
      for (auto *s : {&session, &other}) {
        input::reset(*s);
        if (*s) {
          drain(*s);
        }
        s->reset();
      }
      on_worker([] {});
      deinit.reset();
    }

    void send(const std::shared_ptr<input::input_t> &in, bytes_t bytes) {
      submit(in, std::move(bytes));
      drain(in);
    }

    input::gamepad_t slot(const std::shared_ptr<input::input_t> &in, int n) {
      input::gamepad_t copy;
      on_worker([&] { copy = in->gamepads[n]; });
      return copy;
    }

    std::uint64_t mask() {
      std::uint64_t m = 0;
      on_worker([&] { m = input::allocated_pad_mask; });
      return m;
    }

    // Waits until the pad's calls satisfy `done` (bounded).
    template<class Done>
    calls_t wait_calls(const std::shared_ptr<test_support::fake_pad_record_t> &record, Done done) {
      for (int i = 0; i < 1000; ++i) {
        {
          std::lock_guard lg {record->lock};
          if (done(record->calls)) {
            return record->calls;
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds {10});
      }
      ADD_FAILURE() << "the pad never got the expected calls";
      std::lock_guard lg {record->lock};
      return record->calls;
    }

    input_options_t options;
    fake_pads_t pads;
    std::unique_ptr<input::deinit_t> deinit;
    std::shared_ptr<input::input_t> session = make_session();
    std::shared_ptr<input::input_t> other = make_session();
  };

}  // namespace

TEST_F(gamepad_test, numbers_out_of_range_and_slots_without_pads) {
  test_support::log_capture_t log {2};
  send(session, controller(16, 1, 0));
  send(session, controller(-1, 1, 0));
  send(session, controller(2, 0x0001, 0));
  send(session, controller_arrival(16, 0, 0));
  send(session, controller_touch(3, 0, 0, 0.5f, 0.5f, 1.0f));
  send(session, controller_motion(20, 1, 0, 0, 0));
  send(session, controller_battery(4, 3, 50));
  send(session, controller_arrival(1, 1, 0));
  send(session, controller_arrival(1, 1, 0));
  log.stop();
  const auto out = log.out();
  for (const char *line : {
         "Warning: ControllerNumber out of range [16]",
         "Warning: ControllerNumber out of range [-1]",
         "Warning: ControllerNumber [2] not allocated",
         "Warning: ControllerNumber out of range [20]",
         "Warning: ControllerNumber [3] not allocated",
         "Warning: ControllerNumber [4] not allocated",
         "Warning: ControllerNumber already allocated [1]",
       }) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  EXPECT_EQ(pads.xone->made, 1);
  EXPECT_EQ(slot(session, 1).global_index, 0);
  EXPECT_EQ(slot(session, 2).global_index, -1);
}

TEST_F(gamepad_test, frames_reach_the_pad) {
  send(session, controller(0, 1, 0x1000 | 0x200000, 10, 200, -32768, 32767, 5, -5));
  EXPECT_EQ(pads.xone->take_calls(), (calls_t {"buttons 0x201000", "stick 1 -32768 32767", "stick 0 5 -5", "triggers 10 200"}));
}

TEST_F(gamepad_test, global_indexes_across_sessions_and_release) {
  send(session, controller(0, 1, 0));
  send(other, controller(0, 1, 0));
  EXPECT_EQ(slot(session, 0).global_index, 0);
  EXPECT_EQ(slot(other, 0).global_index, 1);
  EXPECT_EQ(mask(), 0x3u);

  // A mask without pad 0 ends it: a rest frame, then the pad goes.
  send(session, controller(1, 0x2, 0x1000));
  EXPECT_EQ(slot(session, 0).global_index, -1);
  EXPECT_EQ(slot(session, 1).global_index, 0);
  EXPECT_EQ(pads.xone->made, 3);
  EXPECT_EQ(pads.xone->alive, 2);

  // All 16 taken: a new pad is dropped without a word until one is free.
  on_worker([] { input::allocated_pad_mask = 0xFFFF; });
  test_support::log_capture_t log {2};
  send(other, controller(5, 0x21, 0));
  EXPECT_EQ(slot(other, 5).global_index, -1);
  on_worker([] { input::allocated_pad_mask = 0xFFFF & ~(1u << 9); });
  send(other, controller(5, 0x21, 0));
  EXPECT_EQ(slot(other, 5).global_index, 9);
  log.stop();
  EXPECT_EQ(log.out().find("ControllerNumber"), std::string::npos) << log.out();

  // A reset frees the session's pads and their indexes.
  input::reset(other);
  drain(other);
  on_worker([] {});
  EXPECT_EQ(mask() & ((1u << 1) | (1u << 9)), 0u);
  EXPECT_EQ(slot(other, 0).global_index, -1);
  EXPECT_EQ(pads.xone->alive, 1);

  // A context that goes without a reset hands its pads to the worker.
  session.reset();
  on_worker([] {});
  on_worker([] {});
  EXPECT_EQ(pads.xone->alive, 0);
  EXPECT_EQ(mask() & 1u, 0u);
}

TEST_F(gamepad_test, a_pad_that_cannot_be_made_frees_its_index) {
  *pads.failure = "No such file or directory";
  send(session, controller(0, 1, 0));
  EXPECT_EQ(slot(session, 0).global_index, -1);
  EXPECT_EQ(mask(), 0u);
  pads.failure->clear();
  send(session, controller(0, 1, 0));  // the next packet tries again
  EXPECT_EQ(slot(session, 0).global_index, 0);
}

TEST_F(gamepad_test, arrival_chooses_the_kind) {
  options.set([](config::input_t &in) { in.gamepad = "auto"; });
  send(session, controller_arrival(0, 2, 0x38));
  send(session, controller_arrival(1, 3, 0));
  EXPECT_EQ(pads.ds5->made, 1);
  EXPECT_EQ(pads.switch_pro->made, 1);
  auto msgs = session->feedback_queue->take_all();
  ASSERT_EQ(msgs.size(), 2u);  // the DualSense's two sensor requests
  EXPECT_EQ(msgs[0].id, 0);
}

TEST_F(gamepad_test, touch_motion_and_battery_reach_playstation_pads) {
  options.set([](config::input_t &in) { in.gamepad = "ds4"; });
  send(session, controller(0, 1, 0));
  options.set([](config::input_t &in) { in.gamepad = "ds5"; });
  send(session, controller(1, 3, 0));
  options.set([](config::input_t &in) { in.gamepad = "xone"; });
  send(session, controller(2, 7, 0));
  pads.ds4->take_calls();
  pads.ds5->take_calls();
  pads.xone->take_calls();

  for (std::uint8_t n : {0, 1, 2}) {
    send(session, controller_touch(n, 1, 0, 0.25f, 1.5f, 0.9f));
    send(session, controller_touch(n, 1, 2, 0.25f, 0.5f, 0.9f));  // a third finger
    send(session, controller_touch(n, 2, 1, 0.25f, 0.5f, 0.5f));
    send(session, controller_motion(n, 1, 1, 2, 3));
    send(session, controller_motion(n, 2, 180, 0, 0));
    send(session, controller_motion(n, 3, 1, 1, 1));
    send(session, controller_battery(n, 3, 87));
  }
  EXPECT_EQ(pads.ds4->take_calls(), (calls_t {"contact 0 0.25 1", "lift 1", "motion 0 1 2 3", "motion 1 180 0 0", "battery 3 87"}));
  EXPECT_EQ(pads.ds5->take_calls(), (calls_t {"contact 0 0.25 1", "lift 1", "motion 1 1 2 3", "motion 2 3.14159 0 0", "battery 3 87"}));
  EXPECT_TRUE(pads.xone->take_calls().empty());
}

TEST_F(gamepad_test, long_back_becomes_a_guide_press) {
  options.set([](config::input_t &in) { in.back_button_timeout = 1000; });
  send(session, controller(0, 1, 0));
  pads.xone->take_calls();

  const auto pressed = std::chrono::steady_clock::now();
  send(session, controller(0, 1, 0x0020));
  auto calls = wait_calls(pads.xone, [](const calls_t &c) {
    return std::count_if(c.begin(), c.end(), [](const std::string &l) { return l.starts_with("buttons"); }) >= 4;
  });
  // Later client frames with Back still held carry no Back.
  send(session, controller(0, 1, 0x0020, 1));
  std::vector<std::string> buttons;
  std::vector<std::chrono::steady_clock::time_point> times;
  {
    std::lock_guard lg {pads.xone->lock};
    for (std::size_t i = 0; i < pads.xone->calls.size(); ++i) {
      if (pads.xone->calls[i].starts_with("buttons")) {
        buttons.push_back(pads.xone->calls[i]);
        times.push_back(pads.xone->times[i]);
      }
    }
  }
  ASSERT_GE(buttons.size(), 5u);
  EXPECT_EQ((calls_t {buttons.begin(), buttons.begin() + 4}), (calls_t {"buttons 0x20", "buttons 0x0", "buttons 0x400", "buttons 0x0"}));
  EXPECT_GE(times[1] - pressed, std::chrono::milliseconds {1000});
  EXPECT_GE(times[3] - times[2], std::chrono::milliseconds {100});
  EXPECT_EQ(buttons[4], "buttons 0x0");
  EXPECT_EQ(slot(session, 0).back_state, 2u);

  // Released and pressed again: Back passes once more.
  send(session, controller(0, 1, 0));
  EXPECT_EQ(slot(session, 0).back_state, 0u);
  send(session, controller(0, 1, 0x0020));
  EXPECT_TRUE(slot(session, 0).back_timer);
}

TEST_F(gamepad_test, short_back_passes_and_withdraws_the_emulation) {
  options.set([](config::input_t &in) { in.back_button_timeout = 1000; });
  send(session, controller(0, 1, 0));
  send(session, controller(0, 1, 0x0020));
  EXPECT_TRUE(slot(session, 0).back_timer);
  send(session, controller(0, 1, 0));
  EXPECT_FALSE(slot(session, 0).back_timer);
  calls_t buttons;
  for (const auto &l : pads.xone->take_calls()) {
    if (l.starts_with("buttons")) {
      buttons.push_back(l);
    }
  }
  EXPECT_EQ(buttons, (calls_t {"buttons 0x0", "buttons 0x20", "buttons 0x0"}));

  // A negative timeout never arms it.
  options.set([](config::input_t &in) { in.back_button_timeout = -1; });
  send(session, controller(0, 1, 0x0020));
  EXPECT_FALSE(slot(session, 0).back_timer);
}

TEST_F(gamepad_test, controllers_switched_off_are_ignored) {
  options.set([](config::input_t &in) { in.controller = false; });
  send(session, controller(0, 1, 0));
  send(session, controller_arrival(1, 1, 0));
  EXPECT_EQ(pads.xone->made, 0);
}

// Pads' own threads post feedback while input flows and sessions end.
TEST_F(gamepad_test, pad_threads_against_input_and_release) {
  for (int round = 0; round < 5; ++round) {
    auto in = make_session();
    send(in, controller(0, 1, 0));
    std::atomic<bool> stop {false};
    std::thread pad_thread {[&] {
      for (int i = 0; !stop.load() && i < 100000; ++i) {
        uinputkit::rumble_handler_t rumble;
        {
          std::lock_guard lg {pads.xone->lock};
          rumble = pads.xone->rumble;
        }
        if (rumble) {
          rumble(i & 0xFFFF, 1);
        }
        std::this_thread::yield();
      }
    }};
    for (int i = 0; i < 200; ++i) {
      submit(in, controller(0, 1, static_cast<std::uint32_t>(i & 1 ? 0x1000 : 0), 0, 0, static_cast<std::int16_t>(i)));
    }
    input::reset(in);
    drain(in);
    on_worker([] {});
    stop.store(true);
    pad_thread.join();
    EXPECT_EQ(pads.xone->alive, 0);
  }
}
