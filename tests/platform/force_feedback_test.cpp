// The force-feedback mixer: effect conversion, envelopes, ramps, gain,
// play/stop, re-upload, erase and the clamped totals.
#include "platform/linux/uinputkit/force_feedback.h"

#include <gtest/gtest.h>

#include <linux/input.h>

using uinputkit::ForceFeedbackMixer;

namespace {

  constexpr std::int64_t ms = 1'000'000;

  ff_effect rumble(int id, std::uint16_t strong, std::uint16_t weak, std::uint16_t length, std::uint16_t delay = 0) {
    ff_effect e {};
    e.type = FF_RUMBLE;
    e.id = static_cast<std::int16_t>(id);
    e.u.rumble.strong_magnitude = strong;
    e.u.rumble.weak_magnitude = weak;
    e.replay.length = length;
    e.replay.delay = delay;
    return e;
  }

  void upload(ForceFeedbackMixer &m, const ff_effect &e) {
    m.upload(e.id, uinputkit::ff_record_of(e));
  }

}  // namespace

TEST(force_feedback, rumble_plays_for_its_length_then_stops) {
  ForceFeedbackMixer m;
  upload(m, rumble(0, 32768, 16384, 1000));
  EXPECT_EQ(m.report(0), std::nullopt);  // nothing plays yet
  m.play(0, 1, 0);
  EXPECT_EQ(m.report(1 * ms), (std::pair {32768, 16384}));
  EXPECT_EQ(m.report(500 * ms), std::nullopt);  // unchanged
  EXPECT_EQ(m.report(1001 * ms), (std::pair {0, 0}));
}

TEST(force_feedback, gain_scales_the_report) {
  ForceFeedbackMixer m;
  m.set_gain(32767);
  upload(m, rumble(0, 32768, 16384, 1000));
  m.play(0, 1, 0);
  EXPECT_EQ(m.report(1 * ms), (std::pair {16383, 8191}));
  ForceFeedbackMixer low;
  low.set_gain(-5);
  upload(low, rumble(0, 32768, 16384, 1000));
  low.play(0, 1, 0);
  EXPECT_EQ(low.report(1 * ms), (std::pair {0, 0}));
}

TEST(force_feedback, two_strong_effects_stay_strong) {
  // Summed past 16 bits they would wrap round to a weak rumble.
  ForceFeedbackMixer m;
  upload(m, rumble(0, 60000, 60000, 1000));
  upload(m, rumble(1, 60000, 60000, 1000));
  m.play(0, 1, 0);
  m.play(1, 1, 0);
  EXPECT_EQ(m.report(1 * ms), (std::pair {65535, 65535}));
}

TEST(force_feedback, levels_of_one_effect) {
  struct case_t {
    const char *what;
    ff_effect effect;
    std::int64_t at_ms;  // after play at 0
    std::int64_t strong;
  };
  auto ramp = [] {
    ff_effect e {};
    e.type = FF_RAMP;
    e.u.ramp.start_level = 0;
    e.u.ramp.end_level = 10000;
    e.replay.length = 1000;
    return e;
  }();
  auto attack = [] {
    ff_effect e {};
    e.type = FF_CONSTANT;
    e.u.constant.level = 10000;
    e.u.constant.envelope.attack_length = 200;
    e.u.constant.envelope.attack_level = 0;
    e.u.constant.envelope.fade_length = 200;
    e.u.constant.envelope.fade_level = 2000;
    e.replay.length = 1000;
    return e;
  }();
  auto periodic = [] {
    ff_effect e {};
    e.type = FF_PERIODIC;
    e.u.periodic.waveform = FF_SINE;
    e.u.periodic.magnitude = -8000;  // either way is as strong
    e.replay.length = 1000;
    return e;
  }();
  auto delayed = rumble(0, 5000, 0, 100, 300);
  auto empty = rumble(0, 5000, 0, 0);
  ff_effect spring {};
  spring.type = FF_SPRING;
  spring.replay.length = 1000;

  const case_t cases[] {
    {"ramp at its start", ramp, 0, 0},
    {"ramp half way", ramp, 500, 5000},
    {"ramp near its end", ramp, 999, 9990},
    {"attack begins at the attack level", attack, 0, 0},
    {"attack half way", attack, 100, 5000},
    {"between attack and fade", attack, 500, 10000},
    {"fade half way", attack, 900, 6000},
    {"periodic magnitude", periodic, 10, 8000},
    {"before its delay", delayed, 299, 0},
    {"after its delay", delayed, 301, 5000},
    {"after its end", delayed, 401, 0},
    {"length 0 never plays", empty, 0, 0},
    {"unsupported type", spring, 10, 0},
  };
  for (const auto &c : cases) {
    auto record = uinputkit::ff_record_of(c.effect);
    record.start = record.delay_ms * ms;
    record.end = record.start + record.length_ms * ms;
    EXPECT_EQ(uinputkit::ff_level(record, true, c.at_ms * ms), c.strong) << c.what;
  }
}

TEST(force_feedback, reupload_stops_and_erase_and_unknown_ids) {
  ForceFeedbackMixer m;
  upload(m, rumble(3, 20000, 0, 1000));
  m.play(3, 1, 0);
  EXPECT_EQ(m.report(1 * ms), (std::pair {20000, 0}));
  upload(m, rumble(3, 30000, 0, 1000));  // a new upload stops it
  EXPECT_EQ(m.report(2 * ms), (std::pair {0, 0}));
  m.play(3, 1, 3 * ms);
  EXPECT_EQ(m.report(4 * ms), (std::pair {30000, 0}));
  m.play(3, 0, 5 * ms);  // value 0 stops
  EXPECT_EQ(m.report(6 * ms), (std::pair {0, 0}));
  m.erase(9);  // never uploaded
  m.play(9, 1, 7 * ms);
  EXPECT_EQ(m.report(8 * ms), std::nullopt);
  m.play(3, 1, 9 * ms);
  m.erase(3);
  EXPECT_EQ(m.report(10 * ms), std::nullopt);  // gone before it counted
}
