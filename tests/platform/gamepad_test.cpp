// The gamepad layer: the kind chosen for a client's pad and what is logged
// about it, slots and their pads, feedback deduplication, trigger effects,
// the haptics packetizer and the list of kinds this host can make.
#include "foundation/log_capture.h"
#include "platform/linux/input/gamepad.h"
#include "platform/linux/input/input_raw.h"
#include "support/fake_joypad.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace platf;
using test_support::fake_pads_t;

namespace {

  struct choice_case_t {
    const char *setting;
    std::uint8_t type;
    std::uint16_t caps;
    bool motion_as_ds4;
    bool touchpad_as_ds4;
    pad_kind_e kind;
    const char *info;
    std::vector<std::string> warnings;
  };

  const std::string no_motion = " is emulating a PlayStation controller, but the client gamepad doesn't have motion sensors active";
  const std::string no_touchpad = " is emulating a PlayStation controller, but the client gamepad doesn't have a touchpad";

  std::shared_ptr<safe::mail_raw_t> mail = std::make_shared<safe::mail_raw_t>();

  feedback_queue_t new_queue() {
    return std::make_shared<safe::mail_raw_t>()->queue<gamepad_feedback_msg_t>("gamepad_feedback");
  }

  std::vector<gamepad_feedback_msg_t> drain(const feedback_queue_t &q) {
    std::vector<gamepad_feedback_msg_t> out;
    while (auto m = q->try_pop()) {
      out.push_back(*m);
    }
    return out;
  }

}  // namespace

TEST(gamepad_selection, kinds_and_messages) {
  const choice_case_t cases[] {
    {"xone", 2, 0x38, true, true, pad_kind_e::xone, " will be Xbox One controller (manual selection)", {" has motion sensors, but they are not usable when emulating a joypad different from DS5", " has a touchpad, but it is not usable when emulating a joypad different from DS5"}},
    {"ds4", 0, 0x38, true, true, pad_kind_e::ds4, " will be DualShock 4 controller (manual selection)", {}},
    {"ds5", 0, 0, true, true, pad_kind_e::ds5, " will be DualSense 5 controller (manual selection)", {no_motion, no_touchpad}},
    {"switch", 0, 0, true, true, pad_kind_e::switch_pro, " will be Nintendo Pro controller (manual selection)", {}},
    {"DS4", 0, 0, true, true, pad_kind_e::xone, " will be Xbox One controller (default)", {}},
    {"auto", 1, 0, true, true, pad_kind_e::xone, " will be Xbox One controller (auto-selected by client-reported type)", {}},
    {"auto", 2, 0x38, false, false, pad_kind_e::ds5, " will be DualShock 5 controller (auto-selected by client-reported type)", {}},
    {"auto", 3, 0, true, true, pad_kind_e::switch_pro, " will be Nintendo Pro controller (auto-selected by client-reported type)", {}},
    {"auto", 0, 0x10, true, true, pad_kind_e::ds5, " will be DualShock 5 controller (auto-selected by motion sensor presence)", {no_touchpad}},
    {"auto", 0, 0x08, true, true, pad_kind_e::ds5, " will be DualShock 5 controller (auto-selected by touchpad presence)", {no_motion}},
    {"auto", 0, 0x10, false, true, pad_kind_e::xone, " will be Xbox One controller (default)", {" has motion sensors, but they are not usable when emulating a joypad different from DS5"}},
    {"auto", 0, 0x80, true, true, pad_kind_e::xone, " will be Xbox One controller (default)", {" has an RGB LED, but it is not usable when emulating a joypad different from DS5"}},
  };
  for (const auto &c : cases) {
    gamepad_options_t options;
    options.gamepad = c.setting;
    options.motion_as_ds4 = c.motion_as_ds4;
    options.touchpad_as_ds4 = c.touchpad_as_ds4;
    auto choice = gamepad::choose_kind(options, {c.type, c.caps, 0});
    EXPECT_EQ(choice.kind, c.kind) << c.setting << " type " << int(c.type) << " caps " << c.caps;
    EXPECT_EQ(choice.info, c.info) << c.setting << " type " << int(c.type) << " caps " << c.caps;
    EXPECT_EQ(choice.warnings, c.warnings) << c.setting << " type " << int(c.type) << " caps " << c.caps;
  }
}

TEST(gamepad_slots, alloc_logs_wires_and_replaces) {
  test_support::log_capture_t log {1};
  input_raw_t input;
  fake_pads_t pads;
  input.pad_makers = pads.makers();
  auto queue = new_queue();

  gamepad_options_t options;
  ASSERT_EQ(gamepad::alloc(input, {5, 2}, {2, 0x8038, 0}, queue, options), 0);
  ASSERT_TRUE(input.gamepads[5]);
  EXPECT_EQ(input.gamepads[5]->kind, pad_kind_e::ds5);
  // The client is asked for both sensors at 100 Hz.
  auto msgs = drain(queue);
  ASSERT_EQ(msgs.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(msgs[i].type, gamepad_feedback_e::set_motion_event_state);
    EXPECT_EQ(msgs[i].id, 2);
    EXPECT_EQ(msgs[i].motion_event_state.report_rate, 100);
    EXPECT_EQ(msgs[i].motion_event_state.motion_type, i + 1);
  }
  {
    std::lock_guard lg {pads.ds5->lock};
    EXPECT_TRUE(pads.ds5->rumble && pads.ds5->led && pads.ds5->trigger && pads.ds5->haptics);
  }

  // A failed pad leaves the slot's earlier pad in place.
  *pads.failure = "No such device";
  options.gamepad = "ds5";
  EXPECT_EQ(gamepad::alloc(input, {5, 2}, {}, queue, options), -1);
  ASSERT_TRUE(input.gamepads[5]);
  EXPECT_EQ(pads.ds5->alive, 1);

  // The DualShock 4 gets its index and rests with gravity on Y.
  pads.failure->clear();
  options.gamepad = "ds4";
  ASSERT_EQ(gamepad::alloc(input, {7, 0}, {}, queue, options), 0);
  EXPECT_EQ(*pads.ds4_indexes, std::vector<int> {7});
  EXPECT_EQ(pads.ds4->take_calls(), std::vector<std::string> {"motion 0 0 9.80665 0"});

  // Back on a DualShock 4 also clicks the touchpad; on others it is alone.
  gamepad::update_pad(input, 7, {pad_buttons::back, 10, 20, 1, 2, 3, 4}, options);
  EXPECT_EQ(pads.ds4->take_calls(), (std::vector<std::string> {"buttons 0x100020", "stick 1 1 2", "stick 0 3 4", "triggers 10 20"}));
  options.gamepad = "xone";
  ASSERT_EQ(gamepad::alloc(input, {8, 1}, {}, queue, options), 0);
  gamepad::update_pad(input, 8, {pad_buttons::back, 0, 0, 0, 0, 0, 0}, options);
  EXPECT_EQ(pads.xone->take_calls().at(0), "buttons 0x20");

  // Freeing sends a rest frame, then the pad goes.
  gamepad::free_pad(input, 8);
  EXPECT_FALSE(input.gamepads[8]);
  EXPECT_EQ(pads.xone->alive, 0);
  gamepad::update_pad(input, 8, {}, options);  // an empty slot: nothing
  gamepad::update_pad(input, 99, {}, options);

  log.stop();
  const auto out = log.out();
  for (const char *line : {
         "Info: Gamepad 5 will be DualShock 5 controller (auto-selected by client-reported type)",
         "Info: Gamepad 5 will be DualSense 5 controller (manual selection)",
         "Warning: Gamepad 5 is emulating a PlayStation controller, but the client gamepad doesn't have motion sensors active",
         "Warning: Unable to create virtual DualShock 5 controller: No such device",
         "Info: Gamepad 7 will be DualShock 4 controller (manual selection)",
       }) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
}

TEST(gamepad_feedback, rumble_and_light_bar_post_changes_only) {
  auto queue = new_queue();
  auto last = std::make_shared<last_feedback_t>();
  auto rumble = gamepad::rumble_handler(queue, 3, last);
  auto led = gamepad::led_handler(queue, 3, last);
  rumble(0, 0);  // equal to the zeroed record: nothing
  rumble(32768, 16384);
  rumble(32768, 16384);
  rumble(0, 0);
  led(1, 2, 3);
  led(1, 2, 3);
  led(1, 2, 4);
  auto msgs = drain(queue);
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0].type, gamepad_feedback_e::rumble);
  EXPECT_EQ(msgs[0].id, 3);
  EXPECT_EQ(msgs[0].rumble.lowfreq, 32768);  // strong: the low-frequency motor
  EXPECT_EQ(msgs[0].rumble.highfreq, 16384);
  EXPECT_EQ(msgs[1].rumble.lowfreq, 0);
  EXPECT_EQ(msgs[2].type, gamepad_feedback_e::set_rgb_led);
  EXPECT_EQ(msgs[2].rgb_led.b, 3);
  EXPECT_EQ(msgs[3].rgb_led.b, 4);
}

TEST(gamepad_feedback, trigger_effects_are_passed_whole) {
  auto queue = new_queue();
  auto handler = gamepad::trigger_effect_handler(queue, 1);
  uinputkit::TriggerEffect e;
  e.event_flags = 0x0C;
  e.left_type = 0x26;
  e.right_type = 0x21;
  e.left[0] = 7;
  e.right[9] = 9;
  handler(e);
  handler(e);  // not deduplicated
  auto msgs = drain(queue);
  ASSERT_EQ(msgs.size(), 2u);
  const auto &d = msgs[0].adaptive_triggers.data;
  EXPECT_EQ(msgs[0].type, gamepad_feedback_e::set_adaptive_triggers);
  EXPECT_EQ(d[0], 0x0C);
  EXPECT_EQ(d[1], 0x26);
  EXPECT_EQ(d[2], 0x21);
  EXPECT_EQ(d[3], 7);
  EXPECT_EQ(d[22], 9);
}

TEST(gamepad_feedback, haptics_packetizer) {
  using clock = gamepad::ds5_haptics_packetizer::clock_t;
  gamepad::ds5_haptics_packetizer p;
  auto t = clock::now();
  std::vector<std::uint8_t> frames(1920);
  for (std::size_t f = 0; f < 240; ++f) {
    frames[f * 8 + 4] = static_cast<std::uint8_t>(f);
    frames[f * 8 + 7] = 0xAB;
  }
  EXPECT_TRUE(p.add(frames.data(), 12, t).empty());  // not whole frames
  auto first = p.add(frames.data(), frames.size(), t);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].type, gamepad_feedback_e::haptics_block);
  EXPECT_EQ(first[0].haptics.block_counter, 0u);
  EXPECT_EQ(first[0].haptics.samples[4 * 5], 5);
  EXPECT_EQ(first[0].haptics.samples[4 * 5 + 3], 0xAB);
  auto second = p.add(frames.data(), frames.size(), t + std::chrono::milliseconds {10});
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].haptics.block_counter, 1u);

  // 100 samples, then a pause of more than 20 ms: they are dropped and the
  // sequence skips one.
  EXPECT_TRUE(p.add(frames.data(), 800, t + std::chrono::milliseconds {15}).empty());
  auto after_gap = p.add(frames.data(), frames.size(), t + std::chrono::milliseconds {40});
  ASSERT_EQ(after_gap.size(), 1u);
  EXPECT_EQ(after_gap[0].haptics.block_counter, 3u);
  EXPECT_EQ(after_gap[0].haptics.samples[0], 0);  // a fresh buffer
}

TEST(gamepad_feedback, haptics_never_push_out_queued_feedback) {
  auto queue = new_queue();
  auto last = std::make_shared<last_feedback_t>();
  gamepad::rumble_handler(queue, 0, last)(100, 100);
  auto haptics = gamepad::haptics_handler(queue, 0);
  std::vector<std::uint8_t> frames(1920 * 40);
  haptics(frames.data(), frames.size());
  auto msgs = drain(queue);
  ASSERT_EQ(msgs.size(), queue->max_elements());
  EXPECT_EQ(msgs[0].type, gamepad_feedback_e::rumble);
}

TEST(gamepad_kinds, supported_list_and_warnings) {
  test_support::log_capture_t log {1};
  auto names = supported_gamepads(nullptr);
  ASSERT_EQ(names.size(), 5u);
  EXPECT_EQ(names[0].name, "auto");
  EXPECT_TRUE(names[0].enabled);
  EXPECT_FALSE(names[1].enabled);

  input_raw_t input;
  fake_pads_t pads;
  *pads.failure = "No such file or directory";
  input.pad_makers = pads.makers();
  auto list = supported_gamepads(&input);
  ASSERT_EQ(list.size(), 5u);
  const char *order[] {"auto", "xone", "ds4", "ds5", "switch"};
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].name, order[i]);
    EXPECT_EQ(list[i].enabled, i == 0);
  }
  // The first list stays, though the pads can be made now.
  pads.failure->clear();
  EXPECT_FALSE(supported_gamepads(&input)[1].enabled);
  EXPECT_EQ(*pads.ds4_indexes, (std::vector<int> {-1, -1}));
  EXPECT_EQ(pads.xone->alive, 0);  // trial pads are gone
  log.stop();
  EXPECT_NE(log.out().find("Warning: Gamepad xone is disabled due to No such file or directory"), std::string::npos) << log.out();
}
