// The DualShock 4's reports: creation values, buttons and hat, sticks,
// triggers, motion, touch, battery, frames, MACs, feature replies and
// output reports.
#include "platform/linux/input/ds4_joypad.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace platf::gamepad;

TEST(ds4_reports, descriptor_and_creation_values) {
  const auto d = ds4_report_descriptor();
  ASSERT_EQ(d.size(), 507u);
  EXPECT_EQ((std::vector<std::uint8_t> {d.begin(), d.begin() + 6}), (std::vector<std::uint8_t> {0x05, 0x01, 0x09, 0x05, 0xA1, 0x01}));
  EXPECT_EQ(d.back(), 0xC0);

  ds4_report_t r;
  const auto &b = r.bytes();
  EXPECT_EQ(b[0], 0x01);
  for (int i : {1, 2, 3, 4}) {
    EXPECT_EQ(b[i], 0x80) << i;
  }
  EXPECT_EQ(b[5], 0x08);
  EXPECT_EQ(b[12], 0x19);
  EXPECT_EQ(b[30], 0x1B);
  EXPECT_EQ(b[33], 1);
  for (int i : {35, 39, 44, 48, 53, 57}) {
    EXPECT_EQ(b[i], 0x80) << i;
  }
}

TEST(ds4_reports, buttons_and_hat) {
  struct case_t {
    std::uint32_t flags;
    std::uint8_t byte5, byte6, byte7;
  };
  const case_t cases[] {
    {0x0000, 0x08, 0, 0},
    {0x0001, 0x00, 0, 0},
    {0x0001 | 0x0004 | 0x0008, 0x07, 0, 0},  // up, left and right
    {0x0004 | 0x0008, 0x06, 0, 0},  // left wins over right
    {0x0002 | 0x0008, 0x03, 0, 0},
    {0x0002, 0x04, 0, 0},
    {0x0001 | 0x0008, 0x01, 0, 0},
    {0x0002 | 0x0004, 0x05, 0, 0},
    {0x4000 | 0x1000 | 0x2000 | 0x8000, 0xF8, 0, 0},
    {0x0100 | 0x0200 | 0x0020 | 0x0010 | 0x0040 | 0x0080, 0x08, 0xF3, 0},
    {0x0400 | 0x100000, 0x08, 0, 0x03},
  };
  for (const auto &c : cases) {
    ds4_report_t r;
    r.update_buttons(c.flags);
    EXPECT_EQ(r.bytes()[5], c.byte5) << std::hex << c.flags;
    EXPECT_EQ(r.bytes()[6], c.byte6) << std::hex << c.flags;
    EXPECT_EQ(r.bytes()[7], c.byte7) << std::hex << c.flags;
  }
}

TEST(ds4_reports, sticks_triggers_and_motion) {
  ds4_report_t r;
  r.update_stick(1, -32768, 32767);
  EXPECT_EQ(r.bytes()[1], 0);
  EXPECT_EQ(r.bytes()[2], 0);
  r.update_stick(0, 32767, -32768);
  EXPECT_EQ(r.bytes()[3], 255);
  EXPECT_EQ(r.bytes()[4], 255);

  r.update_triggers(200, 0);
  EXPECT_EQ(r.bytes()[8], 200);
  EXPECT_EQ(r.bytes()[6] & 0x0C, 0x04);
  r.update_triggers(0, 300);  // clamped
  EXPECT_EQ(r.bytes()[9], 255);
  EXPECT_EQ(r.bytes()[6] & 0x0C, 0x08);
  r.update_buttons(0);  // keeps the trigger bits
  EXPECT_EQ(r.bytes()[6] & 0x0C, 0x08);

  r.update_motion(0, 0, 9.80665f, 0);
  EXPECT_EQ(r.bytes()[21] | (r.bytes()[22] << 8), 8192);
  EXPECT_EQ(r.bytes()[19] | (r.bytes()[20] << 8), 0);
  r.update_motion(1, 3000, -3000, NAN);
  EXPECT_EQ(r.bytes()[13] | (r.bytes()[14] << 8), 32767);
  EXPECT_EQ(r.bytes()[15] | (r.bytes()[16] << 8), 0x8000);
  EXPECT_EQ(r.bytes()[17] | (r.bytes()[18] << 8), 0);
}

TEST(ds4_reports, touch_contacts_and_lifts) {
  ds4_report_t r;
  r.touchpad_contact(0, 0.5f, 0.5f);
  EXPECT_EQ((std::array {r.bytes()[35], r.bytes()[36], r.bytes()[37], r.bytes()[38]}), (std::array<std::uint8_t, 4> {1, 0xC0, 0x73, 0x1D}));
  r.touchpad_contact(0, 0.25f, 0.5f);  // a move keeps the number
  EXPECT_EQ(r.bytes()[35], 1);
  r.touchpad_lift(0);
  EXPECT_EQ(r.bytes()[35], 0x81);
  r.touchpad_contact(0, 0.5f, 0.5f);
  EXPECT_EQ(r.bytes()[35], 2);
  r.touchpad_contact(1, 1.0f, 1.0f);
  EXPECT_EQ(r.bytes()[39], 3);
  const auto before = r.bytes();
  r.touchpad_contact(2, 0.5f, 0.5f);
  r.touchpad_lift(2);
  EXPECT_EQ(r.bytes(), before);
}

TEST(ds4_reports, battery) {
  struct case_t {
    std::uint8_t state, percent, status;
  };
  const case_t cases[] {{3, 87, 0x18}, {2, 100, 0x0A}, {5, 40, 0x1B}, {3, 255, 0x1B}, {4, 50, 0x1B}, {2, 200, 0x0A}};
  for (const auto &c : cases) {
    ds4_report_t r;
    r.update_battery(c.state, c.percent);
    EXPECT_EQ(r.bytes()[30], c.status) << int(c.state) << " " << int(c.percent);
  }
}

TEST(ds4_reports, frames_count_round_in_64) {
  ds4_report_t r;
  r.update_buttons(0x0400);
  for (int i = 0; i < 64; ++i) {
    r.next_frame();
  }
  EXPECT_EQ(r.bytes()[7], 0x01);  // counter back at 0, PS kept
  EXPECT_EQ(r.bytes()[10] | (r.bytes()[11] << 8), (64 * 750) & 0xFFFF);
  EXPECT_EQ(r.bytes()[34], 64);
  r.next_frame();
  EXPECT_EQ(r.bytes()[7], 0x05);
}

TEST(ds4_reports, macs_from_uniq) {
  EXPECT_EQ(ds4_uniq_for_index(3), "02:00:00:04:00:03");
  EXPECT_EQ(ds4_uniq_for_index(256), "");
  EXPECT_EQ(ds4_uniq_for_index(-1), "");
  auto mac = uinputkit::parse_mac("02:00:00:04:00:03");
  ASSERT_TRUE(mac);
  EXPECT_EQ(uinputkit::mac_to_text(*mac), "02:00:00:04:00:03");
  for (const char *bad : {"02:00:00:04:00:1ff", "02-00-00-04-00-03", "02:00:00:04:00", "", "zz:00:00:04:00:03"}) {
    EXPECT_FALSE(uinputkit::parse_mac(bad)) << bad;
  }
  for (int i = 0; i < 20; ++i) {
    auto m = random_local_mac();
    EXPECT_EQ(m[0] & 0x03, 0x02);
  }
}

TEST(ds4_reports, feature_replies) {
  const mac_t mac {0x02, 0x00, 0x00, 0x04, 0x00, 0x03};
  auto f12 = ds4_feature_report(0x12, mac);
  ASSERT_TRUE(f12);
  EXPECT_EQ(*f12, (std::vector<std::uint8_t> {0x12, 0x03, 0x00, 0x04, 0x00, 0x00, 0x02, 0x08, 0x25, 0x00, 0, 0, 0, 0, 0, 0}));
  auto f81 = ds4_feature_report(0x81, mac);
  ASSERT_TRUE(f81);
  EXPECT_EQ(*f81, (std::vector<std::uint8_t> {0x81, 0x03, 0x00, 0x04, 0x00, 0x00, 0x02}));
  auto f02 = ds4_feature_report(0x02, mac);
  ASSERT_TRUE(f02);
  ASSERT_EQ(f02->size(), 37u);
  EXPECT_EQ((*f02)[7], 0x00);
  EXPECT_EQ((*f02)[8], 0x20);
  EXPECT_EQ((*f02)[9], 0x00);
  EXPECT_EQ((*f02)[10], 0xE0);
  EXPECT_EQ((*f02)[19], 0x00);  // speed 512
  EXPECT_EQ((*f02)[20], 0x02);
  auto fa3 = ds4_feature_report(0xA3, mac);
  ASSERT_TRUE(fa3);
  ASSERT_EQ(fa3->size(), 49u);
  EXPECT_EQ((*fa3)[34], 0x01);
  EXPECT_EQ((*fa3)[36], 0x43);
  EXPECT_EQ((*fa3)[46], 0x80);
  EXPECT_EQ(ds4_feature_report(0x14, mac)->size(), 17u);
  EXPECT_FALSE(ds4_feature_report(0x13, mac));

  std::vector<std::uint8_t> set(17, 0);
  set[0] = 0x14;
  set[1] = 0x02;
  EXPECT_TRUE(ds4_feature_accepted(0x14, set.data(), set.size()));
  EXPECT_FALSE(ds4_feature_accepted(0x14, set.data(), 16));
  set[2] = 1;
  EXPECT_FALSE(ds4_feature_accepted(0x14, set.data(), set.size()));
  EXPECT_FALSE(ds4_feature_accepted(0x15, set.data(), set.size()));
}

TEST(ds4_reports, output_reports) {
  std::vector<std::uint8_t> out(32, 0);
  out[0] = 0x05;
  out[1] = 0x07;
  out[4] = 0x40;
  out[5] = 0x80;
  out[6] = 1;
  out[7] = 2;
  out[8] = 3;
  auto parsed = parse_ds4_output(out.data(), out.size());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->rumble, (std::pair {32896, 16448}));
  EXPECT_EQ(parsed->led, (std::array<std::uint8_t, 3> {1, 2, 3}));
  out[1] = 0x02;
  const auto light_only = parse_ds4_output(out.data(), out.size()).value_or(ds4_output_t {});
  EXPECT_FALSE(light_only.rumble.has_value());
  EXPECT_TRUE(light_only.led.has_value());
  EXPECT_FALSE(parse_ds4_output(out.data(), 31));
  out[0] = 0x11;
  EXPECT_FALSE(parse_ds4_output(out.data(), out.size()));
}
