// The session input queue: what is queued, merged, dropped and handled, in
// which order, and its life across reset; with the real task pool.
#include "foundation/log_capture.h"
#include "input/input_fixture.h"

#include <future>
#include <regex>

using namespace test_input;

namespace {

  // Holds the pool's worker until released, so packets pile up as they do
  // behind a busy worker.
  class worker_gate_t {
  public:
    worker_gate_t() {
      process_task_pool.push([f = open_.get_future().share()] { f.wait(); });
    }

    ~worker_gate_t() { release(); }

    void release() {
      if (!released_) {
        released_ = true;
        open_.set_value();
      }
    }

  private:
    std::promise<void> open_;
    bool released_ = false;
  };

  // The values of one item of the verbose packet descriptions, in order.
  std::vector<std::string> items(const std::string &log, const std::string &name) {
    std::vector<std::string> values;
    std::regex item {name + R"( \[([^\]]*)\])"};
    for (std::sregex_iterator it {log.begin(), log.end(), item}, end; it != end; ++it) {
      values.push_back((*it)[1]);
    }
    return values;
  }

  std::size_t queued(const std::shared_ptr<input::input_t> &in) {
    std::lock_guard lg {in->packets_lock};
    return in->packets.size();
  }

}  // namespace

TEST(input_queue, rejected_packets_log_and_change_nothing) {
  test_support::log_capture_t log {2};
  auto in = make_session();
  submit(in, bytes_t(7, 0));
  submit(in, key(true, 0x41), input::perm_input_mouse);  // silent
  submit(in, key(true, 0x41), 0);  // silent
  bytes_t long_text = text(std::string(33, 'x'));
  submit(in, long_text);
  EXPECT_EQ(queued(in), 0u);
  EXPECT_FALSE(in->processing_queued.load());
  auto out = log.out();
  EXPECT_NE(out.find("Warning: Ignoring short input packet (7 bytes)"), std::string::npos) << out;
  EXPECT_NE(out.find("Ignoring malformed input packet for magic 0x00000017 (size=41, expected 8-40)"), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
}

TEST(input_queue, relative_motion_merges_until_it_would_overflow) {
  test_support::log_capture_t log {0};
  auto in = make_session();
  {
    worker_gate_t gate;
    submit(in, mouse_rel(100, 0));
    submit(in, mouse_rel(100, 0));
    submit(in, mouse_rel(32700, 0));
    submit(in, mouse_rel(10, 0));
    EXPECT_EQ(queued(in), 4u);
  }
  drain(in);
  EXPECT_EQ(items(log.out(), "deltaX"), (std::vector<std::string> {"200", "32710"}));
}

TEST(input_queue, touch_pointers_merge_into_their_newest_and_keep_their_order) {
  test_support::log_capture_t log {0};
  auto in = make_session();
  {
    worker_gate_t gate;
    submit(in, touch(3, 1, 0.1f, 0.1f));
    submit(in, touch(3, 2, 0.2f, 0.2f));
    submit(in, touch(3, 1, 0.3f, 0.3f));
    submit(in, touch(3, 2, 0.4f, 0.4f));
    submit(in, touch(2, 1, 0.5f, 0.5f));  // lift: ends every merge
  }
  drain(in);
  EXPECT_EQ(items(log.out(), "pointerId"), (std::vector<std::string> {"00000001", "00000002", "00000001"}));
  EXPECT_EQ(items(log.out(), "x"), (std::vector<std::string> {"0.3", "0.4", "0.5"}));
}

TEST(input_queue, controller_packets_with_other_buttons_are_never_merged) {
  test_support::log_capture_t log {0};
  auto in = make_session();
  {
    worker_gate_t gate;
    submit(in, controller(0, 1, 0x1000));
    submit(in, controller(0, 1, 0x0000));
    submit(in, controller(0, 1, 0x0000));
  }
  drain(in);
  EXPECT_EQ(items(log.out(), "buttonFlags"), (std::vector<std::string> {"00001000", "00000000"}));
}

TEST(input_queue, a_full_queue_merges_then_drops_superseded_positions_then_refuses) {
  test_support::log_capture_t log {3};
  auto in = make_session();
  worker_gate_t gate;
  // A button press first, then positions: the press must survive.
  submit(in, mouse_button(true, 1));
  for (std::size_t i = 1; i < input::max_queued_packets; ++i) {
    submit(in, i % 2 ? mouse_abs(static_cast<std::int16_t>(i), 0, 100, 100) : mouse_abs(static_cast<std::int16_t>(i), 0, 200, 100));
  }
  ASSERT_EQ(queued(in), input::max_queued_packets);

  // Mergeable into the newest packet: folded in, nothing dropped.
  submit(in, mouse_abs(5000, 0, 100, 100));
  EXPECT_EQ(queued(in), input::max_queued_packets);
  EXPECT_EQ(in->dropped_packets, 0u);

  // Not mergeable: the oldest position update goes, the press stays.
  submit(in, mouse_button(false, 1));
  EXPECT_EQ(queued(in), input::max_queued_packets);
  EXPECT_EQ(in->dropped_packets, 1u);
  {
    std::lock_guard lg {in->packets_lock};
    EXPECT_EQ(in->packets.front(), mouse_button(true, 1));
    EXPECT_EQ(in->packets.back(), mouse_button(false, 1));
  }
  gate.release();
  drain(in);

  // A queue of keys only has nothing to drop: new packets are refused.
  worker_gate_t gate2;
  for (std::size_t i = 0; i < input::max_queued_packets + 3; ++i) {
    submit(in, key(i % 2 == 0, 0x41));
  }
  EXPECT_EQ(queued(in), input::max_queued_packets);
  EXPECT_EQ(in->dropped_packets, 4u);
  {
    std::lock_guard lg {in->packets_lock};
    EXPECT_EQ(in->packets.front(), key(true, 0x41));  // the oldest are kept
  }
  gate2.release();
  input::reset(in);
  drain(in);
  auto out = log.out();
  // One counted line per doubling: after 1, 2 and 4 drops.
  EXPECT_NE(out.find("input packets dropped so far: 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("input packets dropped so far: 4\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("input packets dropped so far: 3\n"), std::string::npos) << out;
}

TEST(input_queue, reset_empties_the_queue_and_closes_the_intake_once) {
  test_support::log_capture_t log {1};
  auto in = make_session();
  {
    worker_gate_t gate;
    submit(in, mouse_rel(1, 1));
    input::reset(in);
    input::reset(in);
    EXPECT_EQ(queued(in), 0u);
    submit(in, mouse_rel(1, 1));
    EXPECT_EQ(queued(in), 0u);
  }
  drain(in);
  auto out = log.out();
  std::size_t releases = 0;
  for (auto at = out.find("Released disconnected client's"); at != std::string::npos; at = out.find("Released disconnected client's", at + 1)) {
    ++releases;
  }
  EXPECT_EQ(releases, 1u) << out;
  EXPECT_FALSE(in->processing_queued.load());
  std::shared_ptr<input::input_t> none;
  input::reset(none);  // nothing happens
}

// Run under TSan too: submitters race a reset; afterwards nothing is queued,
// no job is left and every packet accepted before the reset was handled or
// discarded.
TEST(input_queue, submit_races_reset) {
  for (int round = 0; round < 20; ++round) {
    auto in = make_session();
    std::atomic<bool> go {false};
    std::vector<std::thread> submitters;
    for (int t = 0; t < 4; ++t) {
      submitters.emplace_back([&, t] {
        while (!go.load()) {
          std::this_thread::yield();
        }
        for (int i = 0; i < 300; ++i) {
          submit(in, i % 3 ? mouse_rel(1, static_cast<std::int16_t>(t)) : scroll(1));
        }
      });
    }
    go.store(true);
    std::this_thread::sleep_for(std::chrono::microseconds {200 * (round % 5)});
    auto copy = in;
    input::reset(copy);
    for (auto &t : submitters) {
      t.join();
    }
    drain(in);
    EXPECT_EQ(queued(in), 0u);
    EXPECT_FALSE(in->processing_queued.load());
    std::lock_guard lg {in->packets_lock};
    EXPECT_TRUE(in->shut_down);
  }
}
