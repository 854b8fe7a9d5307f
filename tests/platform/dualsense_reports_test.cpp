// The DualSense's reports: body operations, sequence numbers, feature
// replies, output reports (USB and Bluetooth forms), gadget records and the
// haptics rumble.
#include "platform/linux/uinputkit/dualsense_reports.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

using namespace uinputkit;

TEST(dualsense_reports, descriptor_and_creation_values) {
  const auto d = ds5_report_descriptor();
  ASSERT_EQ(d.size(), 272u);
  EXPECT_EQ(d[0], 0x05);
  EXPECT_EQ(d.back(), 0xC0);
  DualSenseReport r;
  const auto &b = r.body();
  EXPECT_EQ((std::array {b[0], b[1], b[2], b[3], b[7], b[32], b[36], b[52], b[53]}), (std::array<std::uint8_t, 9> {0x80, 0x80, 0x80, 0x80, 0x08, 0x80, 0x80, 0x2A, 0x0C}));
}

TEST(dualsense_reports, hat_table) {
  const std::pair<std::uint32_t, std::uint8_t> cases[] {
    {0, 8}, {1, 0}, {1 | 8, 1}, {8, 2}, {2 | 8, 3}, {2, 4}, {2 | 4, 5}, {4, 6}, {1 | 4, 7},
    {1 | 2, 4}, {4 | 8, 6}, {1 | 2 | 8, 3}, {2 | 4 | 8, 5}, {1 | 4 | 8, 7}, {1 | 2 | 4, 7}, {15, 7},
  };
  for (auto [flags, hat] : cases) {
    DualSenseReport r;
    r.update_buttons(flags);
    EXPECT_EQ(r.body()[7], hat) << flags;
  }
}

TEST(dualsense_reports, buttons) {
  DualSenseReport r;
  r.update_triggers(1, 0);
  r.update_buttons(0x4000 | 0x8000 | 0x1000 | 0x2000 | 0x0100 | 0x0200 | 0x0040 | 0x0080 | 0x0010 | 0x0020 | 0x100000 | 0x0400 | 0x200000);
  EXPECT_EQ(r.body()[7], 0xF8);
  EXPECT_EQ(r.body()[8], 0xF3 | 0x04);  // L2 pressed stays
  EXPECT_EQ(r.body()[9], 0x07);
  r.update_buttons(0);
  EXPECT_EQ(r.body()[8], 0x04);
  EXPECT_EQ(r.body()[9], 0);
}

TEST(dualsense_reports, sticks_and_triggers) {
  struct case_t {
    std::int16_t v;
    std::uint8_t x, y;
  };
  const case_t cases[] {{-32768, 0, 255}, {0, 128, 128}, {32767, 255, 0}};
  for (const auto &c : cases) {
    DualSenseReport r;
    EXPECT_TRUE(r.update_stick(1, c.v, c.v));
    EXPECT_EQ(r.body()[0], c.x) << c.v;
    EXPECT_EQ(r.body()[1], c.y) << c.v;
    EXPECT_TRUE(r.update_stick(0, c.v, c.v));
    EXPECT_EQ(r.body()[2], c.x) << c.v;
    EXPECT_EQ(r.body()[3], c.y) << c.v;
  }
  DualSenseReport r;
  EXPECT_FALSE(r.update_stick(2, 0, 0));
  r.update_triggers(0x1FF, 0);
  EXPECT_EQ(r.body()[4], 0xFF);
  EXPECT_EQ(r.body()[8] & 0x0C, 0x04);
}

TEST(dualsense_reports, touch_ids) {
  DualSenseReport r;
  r.touchpad_contact(0, 0.5f, 0.5f);
  EXPECT_EQ(r.body()[32], 1);
  EXPECT_EQ(r.body()[33], 0xC0);
  EXPECT_EQ(r.body()[34], 0xC3);  // X 960, Y 540
  EXPECT_EQ(r.body()[35], 0x21);
  r.touchpad_contact(0, 0.6f, 0.5f);
  EXPECT_EQ(r.body()[32], 1);
  r.touchpad_lift(0);
  EXPECT_EQ(r.body()[32], 0x81);
  r.touchpad_contact(0, 0.5f, 0.5f);
  EXPECT_EQ(r.body()[32], 2);
  for (int i = 0; i < 124; ++i) {
    r.touchpad_lift(0);
    r.touchpad_contact(0, 0.5f, 0.5f);
  }
  EXPECT_EQ(r.body()[32], 126);
  r.touchpad_lift(0);  // past 125 the counter starts again
  r.touchpad_contact(0, 0.5f, 0.5f);
  EXPECT_EQ(r.body()[32], 1);
  const auto before = r.body();
  r.touchpad_contact(3, 0.5f, 0.5f);
  EXPECT_EQ(r.body(), before);
}

TEST(dualsense_reports, motion_battery_and_sequence) {
  DualSenseReport r;
  r.update_motion(1, 0, 9.80665f, 0);
  EXPECT_EQ(r.body()[23] | (r.body()[24] << 8), 8192);
  r.update_motion(2, 1.0f, INFINITY, -100.0f);
  EXPECT_EQ(r.body()[15] | (r.body()[16] << 8), 917);
  EXPECT_EQ(r.body()[17] | (r.body()[18] << 8), 0);
  EXPECT_EQ(r.body()[19] | (r.body()[20] << 8), 0x8000);

  EXPECT_TRUE(r.update_battery(3, 85));
  EXPECT_EQ(r.body()[52], 0x18);
  EXPECT_TRUE(r.update_battery(5, 100));
  EXPECT_EQ(r.body()[52], 0x2A);
  EXPECT_FALSE(r.update_battery(4, 50));
  EXPECT_FALSE(r.update_battery(2, 255));
  EXPECT_EQ(r.body()[52], 0x2A);

  bool saw_zero_again = false;
  for (int i = 0; i < 600; ++i) {
    auto report = r.next_report(333ull * 0x01020304);
    ASSERT_NE(report[7], 255);
    EXPECT_EQ(report[0], 0x01);
    saw_zero_again |= i > 0 && report[7] == 0;
    EXPECT_EQ(report[28], 0x04);
    EXPECT_EQ(report[31], 0x01);
  }
  EXPECT_TRUE(saw_zero_again);
}

TEST(dualsense_reports, feature_replies) {
  const ds5_mac_t mac {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f};
  auto f09 = ds5_feature_report(0x09, mac);
  ASSERT_TRUE(f09);
  EXPECT_EQ(*f09, (std::vector<std::uint8_t> {0x09, 0x5f, 0x4e, 0x3d, 0x2c, 0x1b, 0x0a, 0x08, 0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  auto f20 = ds5_feature_report(0x20, mac);
  ASSERT_TRUE(f20);
  ASSERT_EQ(f20->size(), 64u);
  EXPECT_EQ(std::string(f20->begin() + 1, f20->begin() + 20), "Jun 19 202314:47:34");
  EXPECT_EQ((*f20)[20], 0x03);
  EXPECT_EQ((*f20)[44], 0x90);
  auto f05 = ds5_feature_report(0x05, mac);
  ASSERT_TRUE(f05);
  ASSERT_EQ(f05->size(), 41u);
  EXPECT_EQ((*f05)[8], 0x20);
  EXPECT_EQ((*f05)[10], 0xE0);
  EXPECT_EQ((*f05)[20], 0x02);
  EXPECT_FALSE(ds5_feature_report(0x08, mac));

  std::vector<std::uint8_t> set(48, 0);
  set[0] = 0x08;
  set[1] = 0x02;
  EXPECT_TRUE(ds5_feature_accepted(0x08, set.data(), set.size()));
  EXPECT_FALSE(ds5_feature_accepted(0x08, set.data(), 47));
  set[47] = 1;
  EXPECT_FALSE(ds5_feature_accepted(0x08, set.data(), set.size()));
}

namespace {
  // An output report 2 with its common part from `common`.
  std::vector<std::uint8_t> report2(const std::array<std::uint8_t, 47> &common) {
    std::vector<std::uint8_t> r(48, 0x02);
    std::copy(common.begin(), common.end(), r.begin() + 1);
    return r;
  }

  ds5_output_t apply_report(const std::vector<std::uint8_t> &report, ds5_trigger_sums_t &sums) {
    auto common = ds5_common_part(report.data(), report.size());
    EXPECT_TRUE(common);
    return common ? ds5_apply_output(*common, sums) : ds5_output_t {};
  }
}  // namespace

TEST(dualsense_reports, output_reports) {
  ds5_trigger_sums_t sums;
  std::array<std::uint8_t, 47> c {};
  c[38] = 0x04;  // the kernel's second vibration mode
  c[2] = 0x40;
  c[3] = 0x80;
  auto out = apply_report(report2(c), sums);
  EXPECT_EQ(out.rumble, (std::pair {32896, 16448}));
  EXPECT_FALSE(out.trigger);
  EXPECT_FALSE(out.led);

  std::array<std::uint8_t, 47> off {};
  out = apply_report(report2(off), sums);
  EXPECT_EQ(out.rumble, (std::pair {0, 0}));
  EXPECT_FALSE(out.led);

  std::array<std::uint8_t, 47> light {};
  light[1] = 0x04;
  light[44] = 10;
  light[45] = 20;
  light[46] = 30;
  out = apply_report(report2(light), sums);
  EXPECT_FALSE(out.rumble);
  EXPECT_EQ(out.led, (std::array<std::uint8_t, 3> {10, 20, 30}));

  std::array<std::uint8_t, 47> trig {};
  trig[0] = 0x0C;
  trig[10] = 0x21;
  trig[11] = 5;
  trig[21] = 0x26;
  trig[22] = 7;
  out = apply_report(report2(trig), sums);
  ASSERT_TRUE(out.trigger);
  EXPECT_EQ(out.trigger->event_flags, 0x0C);
  EXPECT_EQ(out.trigger->right_type, 0x21);
  EXPECT_EQ(out.trigger->left_type, 0x26);
  EXPECT_EQ(out.trigger->right[0], 5);
  EXPECT_EQ(out.trigger->left[0], 7);
  EXPECT_FALSE(apply_report(report2(trig), sums).trigger);  // the same effect again
  trig[10] = 0x22;  // only a type changed
  EXPECT_FALSE(apply_report(report2(trig), sums).trigger);
  trig[12] = 1;
  EXPECT_TRUE(apply_report(report2(trig), sums).trigger);

  // Bluetooth forms 0x31: the common part follows a tag byte.
  std::vector<std::uint8_t> bt(78, 0);
  bt[0] = 0x31;
  bt[1] = 0x02;
  bt[2] = 0x10;
  std::copy(c.begin(), c.end(), bt.begin() + 3);
  EXPECT_EQ(apply_report(bt, sums).rumble, (std::pair {32896, 16448}));
  std::vector<std::uint8_t> bt49(49, 0);
  bt49[0] = 0x31;
  bt49[1] = 0x02;
  std::copy(c.begin(), c.end(), bt49.begin() + 2);
  EXPECT_EQ(apply_report(bt49, sums).rumble, (std::pair {32896, 16448}));

  for (auto bad : {std::vector<std::uint8_t> {}, std::vector<std::uint8_t>(47, 0x02), std::vector<std::uint8_t>(49, 0x31), std::vector<std::uint8_t>(60, 0x05)}) {
    if (!bad.empty() && bad[0] == 0x31) {
      bad[1] = 0;
    }
    EXPECT_FALSE(ds5_common_part(bad.data(), bad.size())) << bad.size();
  }
}

TEST(dualsense_reports, gadget_records_and_haptics_rumble) {
  std::vector<std::uint8_t> rec(gadget_record_size, 0);
  const std::uint32_t type = 2, length = 16;
  std::memcpy(rec.data(), &type, 4);
  std::memcpy(rec.data() + 4, &length, 4);
  auto parsed = parse_gadget_record(rec.data(), rec.size());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->type, 2u);
  EXPECT_EQ(parsed->payload.size(), 16u);
  EXPECT_FALSE(parse_gadget_record(rec.data(), rec.size() - 1));
  const std::uint32_t too_long = 513;
  std::memcpy(rec.data() + 4, &too_long, 4);
  EXPECT_FALSE(parse_gadget_record(rec.data(), rec.size()));

  // Third channel at a quarter of full scale, fourth silent.
  std::vector<std::uint8_t> audio(16, 0);
  for (int f = 0; f < 2; ++f) {
    const std::int16_t v = f ? -8192 : 8192;
    std::memcpy(audio.data() + f * 8 + 4, &v, 2);
  }
  EXPECT_EQ(haptics_rumble(audio), (std::pair {65535, 0}));
  std::int16_t small = 1024;
  std::memcpy(audio.data() + 4, &small, 2);
  std::memcpy(audio.data() + 12, &small, 2);
  EXPECT_EQ(haptics_rumble(audio), (std::pair {static_cast<int>(1024.0 / 32768 * 4 * 65535), 0}));
  EXPECT_FALSE(haptics_rumble(std::span<const std::uint8_t> {audio.data(), 7}));
}
