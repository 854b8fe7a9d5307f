// The writer's queues: where each kind goes, what is refused, the limits and
// the status.
#include "history_fixture.h"

namespace {

  using namespace history_test;
  namespace sh = session_history;
  namespace w = session_history::writer;

  using writer_queue = history_fixture;

  struct queue_lengths_t {
    std::size_t control = 0;
    std::size_t priority = 0;
    std::size_t samples = 0;

    bool operator==(const queue_lengths_t &) const = default;
  };

  queue_lengths_t lengths() {
    std::lock_guard lk {w::queue_mutex};
    return {w::control_queue.size(), w::priority_queue.size(), w::sample_queue.size()};
  }

  w::write_cmd_t command_of(int kind) {
    w::write_cmd_t c;
    c.kind = static_cast<w::cmd_kind_e>(kind);
    c.uuid = "X";
    return c;
  }

  struct kind_case_t {
    int kind;
    queue_lengths_t queued;
  };

  const kind_case_t kind_cases[] = {
    {0, {1, 0, 0}},  // begin_session
    {1, {1, 0, 0}},  // end_session
    {2, {1, 0, 0}},  // delete_session
    {3, {0, 0, 1}},  // sample
    {4, {0, 1, 0}},  // event
    {5, {1, 0, 0}},  // prune
    {9, {0, 1, 0}},  // no such kind: the priority queue
  };

  TEST_F(writer_queue, each_kind_goes_to_its_queue) {
    open_history();
    ASSERT_TRUE(drained());
    writer_hold_t hold;
    for (const auto &c : kind_cases) {
      SCOPED_TRACE(c.kind);
      const auto before = lengths();
      EXPECT_TRUE(w::enqueue(command_of(c.kind)));
      const auto after = lengths();
      EXPECT_EQ((queue_lengths_t {after.control - before.control, after.priority - before.priority, after.samples - before.samples}),
                c.queued);
    }
    hold.release();
  }

  TEST_F(writer_queue, nothing_is_filed_while_history_is_off_and_nothing_is_logged) {
    const std::function<void()> off[] = {
      [] {},  // never initialised
      [this] {
        open_history();
        ASSERT_TRUE(drained());
        configure(false, 0, 0);  // switched off while the writer runs
      },
      [this] {
        open_history();
        stop_writer();
      },
    };
    for (const auto &make_off : off) {
      make_off();
      clear_lines();
      for (int kind = 0; kind <= 5; ++kind) {
        EXPECT_FALSE(w::enqueue(command_of(kind))) << kind;
      }
      sh::schedule_prune();
      EXPECT_EQ(lengths(), (queue_lengths_t {}));
      EXPECT_EQ(logged_count(), 0u) << all_lines();
      EXPECT_FALSE(sh::is_enabled());
      stop_writer();
      configure(true, 0, 0);
    }
  }

  TEST_F(writer_queue, full_queues_refuse_control_commands_and_drop_samples) {
    open_history();
    ASSERT_TRUE(drained());
    const auto fresh = sh::writer_status();
    EXPECT_TRUE(fresh.available);
    EXPECT_FALSE(fresh.degraded);
    EXPECT_EQ(fresh.dropped_samples + fresh.failed_writes + fresh.pending_control_commands + fresh.pending_priority_commands +
                fresh.pending_regular_commands + fresh.pending_samples,
              0u);

    writer_hold_t hold;
    for (std::size_t i = 0; i < w::control_capacity; ++i) {
      ASSERT_TRUE(w::enqueue(end_command("unknown")));
    }
    EXPECT_FALSE(w::enqueue(end_command("unknown"))) << "the 513th";
    EXPECT_EQ(logged("session_history: control writer queue is full; rejecting command", 3), 1u);
    for (std::size_t i = 0; i < w::priority_capacity; ++i) {
      ASSERT_TRUE(w::enqueue(event_command("unknown", 1, "stall")));
    }
    EXPECT_FALSE(w::enqueue(event_command("unknown", 1, "stall")));
    EXPECT_EQ(logged("session_history: priority writer queue is full; rejecting command", 3), 1u);
    for (std::size_t i = 0; i < w::sample_capacity; ++i) {
      ASSERT_TRUE(w::enqueue(sample_command("unknown", 1, 1)));
    }
    EXPECT_FALSE(w::enqueue(sample_command("unknown", 1, 1))) << "the 4097th";
    EXPECT_EQ(logged("session_history: dropping sample because writer sample queue is full", 2), 1u);
    EXPECT_EQ(w::next_sequence.load(), 3u + 513u + 1025u + 4097u) << "init's prune, the drain, the plug and every command that passed";
    hold.release();

    const auto status = sh::writer_status();
    EXPECT_TRUE(status.available);
    EXPECT_TRUE(status.degraded);
    EXPECT_EQ(status.dropped_samples, 1u);
    EXPECT_EQ(status.failed_writes, 0u);
    // The writer drains it all: stale samples and events of a missing session.
    EXPECT_TRUE(eventually([] {
      const auto s = sh::writer_status();
      return s.pending_control_commands + s.pending_priority_commands + s.pending_samples == 0;
    }, 20s));
  }

  TEST_F(writer_queue, sequence_order_is_the_order_of_entry_across_queues) {
    open_history();
    ASSERT_TRUE(drained());
    writer_hold_t hold;
    ASSERT_TRUE(w::enqueue(sample_command("S", 1, 1)));
    ASSERT_TRUE(w::enqueue(event_command("S", 1, "stall")));
    ASSERT_TRUE(w::enqueue(end_command("S")));
    std::lock_guard lk {w::queue_mutex};
    EXPECT_LT(w::sample_queue.back().sequence, w::priority_queue.back().sequence);
    EXPECT_LT(w::priority_queue.back().sequence, w::control_queue.back().sequence);
  }

}  // namespace
