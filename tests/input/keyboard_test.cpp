// Key bookkeeping shared by sessions, added modifiers, shortcuts and key
// repeat tasks (the host has no virtual keyboard: the bookkeeping is what
// decides what would be written; the guest tests read the writes back).
#include "input/input_fixture.h"

using namespace test_input;

namespace {

  class keyboard_test: public ::testing::Test {
  protected:
    void SetUp() override {
      options.set([](config::input_t &in) {
        in.key_repeat_delay = 0;
      });
    }

    void TearDown() override {
      for (auto *s : {&a, &b}) {
        input::reset(*s);
        drain(*s);
      }
      on_worker([] {
        EXPECT_TRUE(input::key_press_counts.empty());
      });
    }

    // Sends one packet and waits until it was handled.
    void send(const std::shared_ptr<input::input_t> &in, bytes_t bytes) {
      submit(in, std::move(bytes));
      drain(in);
    }

    std::uint32_t count_of(std::uint16_t key) {
      std::uint32_t count = 0;
      on_worker([&] {
        auto it = input::key_press_counts.find(key);
        count = it == input::key_press_counts.end() ? 0 : it->second.count;
      });
      return count;
    }

    input_options_t options;
    std::shared_ptr<input::input_t> a = make_session();
    std::shared_ptr<input::input_t> b = make_session();
  };

}  // namespace

TEST_F(keyboard_test, a_key_two_sessions_hold_is_released_by_the_last_holder) {
  send(a, key(true, 0x41));
  send(b, key(true, 0x41));
  EXPECT_EQ(count_of(0x41), 2u);
  send(a, key(true, 0x41));  // the client's own repeat: no second press
  EXPECT_EQ(count_of(0x41), 2u);
  send(a, key(false, 0x41));
  EXPECT_EQ(count_of(0x41), 1u);
  send(a, key(false, 0x41));  // not held any more: ignored
  EXPECT_EQ(count_of(0x41), 1u);
  send(b, key(false, 0x41));
  EXPECT_EQ(count_of(0x41), 0u);
}

TEST_F(keyboard_test, the_release_of_a_session_keeps_keys_others_hold) {
  send(a, key(true, 0x41));
  send(a, key(true, 0xA0));
  send(b, key(true, 0x41));
  input::reset(a);
  drain(a);
  EXPECT_EQ(count_of(0x41), 1u);
  EXPECT_EQ(count_of(0xA0), 0u);
  on_worker([&] {
    EXPECT_TRUE(a->pressed_keys.empty());
    EXPECT_EQ(a->modifier_flags, 0u);
  });
}

TEST_F(keyboard_test, generic_modifiers_count_as_their_left_keys) {
  send(a, key(true, 0x10));  // bound to 0xA0 by default
  send(b, key(true, 0xA0));
  EXPECT_EQ(count_of(0xA0), 2u);
  on_worker([&] {
    EXPECT_EQ(a->pressed_keys.at(0x10).mapped_key, 0xA0);
    EXPECT_EQ(a->modifier_flags, input::held_shift);
  });
}

TEST_F(keyboard_test, added_modifiers_are_those_the_session_does_not_hold) {
  struct case_t {
    const char *name;
    std::vector<std::uint16_t> held_first;
    std::uint8_t packet_modifiers;
    std::uint8_t added;
  };
  const case_t cases[] {
    {"shift bit, nothing held", {}, 0x01, 0x01},
    {"shift bit, left shift held", {0xA0}, 0x01, 0x00},
    {"shift bit, right shift held", {0xA1}, 0x01, 0x00},
    {"all three, control held", {0xA3}, 0x07, 0x05},
    {"alt bit, alt held", {0xA5}, 0x04, 0x00},
    {"other bits ignored", {}, 0xF8, 0x00},
  };
  for (const auto &c : cases) {
    for (auto k : c.held_first) {
      send(a, key(true, k));
    }
    send(a, key(true, 0x41, c.packet_modifiers));
    on_worker([&] {
      EXPECT_EQ(a->pressed_keys.at(0x41).added_modifiers, c.added) << c.name;
    });
    send(a, key(false, 0x41));
    for (auto k : c.held_first) {
      send(a, key(false, k));
    }
  }
  // A modifier key itself never adds modifiers.
  send(a, key(true, 0xA2, 0x01));
  on_worker([&] {
    EXPECT_EQ(a->pressed_keys.at(0xA2).added_modifiers, 0);
  });
}

TEST_F(keyboard_test, control_alt_shift_f3_switches_display_and_types_nothing) {
  auto event = mail::process_mail->event<int>(mail::switch_display);
  event->reset();
  send(a, key(true, 0xA2));
  send(a, key(true, 0xA4));
  send(a, key(true, 0xA0));
  send(a, key(true, 0x72));
  EXPECT_EQ(event->pop(std::chrono::seconds {1}), std::optional<int> {2});
  EXPECT_EQ(count_of(0x72), 0u);
  on_worker([&] {
    EXPECT_FALSE(a->pressed_keys.contains(0x72));
  });

  // N flips the cursor flag; A is typed as usual.
  bool before = input::cursor_visible.load();
  send(a, key(true, 0x4E));
  EXPECT_NE(input::cursor_visible.load(), before);
  send(a, key(true, 0x41));
  EXPECT_EQ(count_of(0x41), 1u);
  input::cursor_visible.store(before);
}

TEST_F(keyboard_test, repeat_tasks_follow_the_held_key) {
  options.set([](config::input_t &in) {
    in.key_repeat_delay = 40;
    in.key_repeat_period = 0.02;
  });
  send(a, key(true, 0x41));
  on_worker([&] {
    EXPECT_TRUE(a->repeat_task.has_value());
    EXPECT_EQ(a->repeat_key, 0x41);
  });
  // Past the delay the task re-arms itself every period while A is held.
  std::this_thread::sleep_for(std::chrono::milliseconds {120});
  on_worker([&] {
    EXPECT_TRUE(a->repeat_task.has_value());
  });
  send(a, key(false, 0x41));
  on_worker([&] {
    EXPECT_FALSE(a->repeat_task.has_value());
  });
  EXPECT_EQ(count_of(0x41), 0u);

  options.set([](config::input_t &in) {
    in.key_repeat_delay = 0;
  });
  send(a, key(true, 0x42));
  on_worker([&] {
    EXPECT_FALSE(a->repeat_task.has_value());
  });
}
