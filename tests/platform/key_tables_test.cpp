// The key and pen translation tables: sizes and the rows that matter.
#include "platform/linux/uinputkit/key_tables.h"

#include <gtest/gtest.h>

#include <linux/input-event-codes.h>

using platf::key_mappings;
using platf::reverse_key_mappings;

TEST(key_tables, sizes) {
  EXPECT_EQ(key_mappings.size(), 129u);
  EXPECT_EQ(reverse_key_mappings.size(), 114u);
  EXPECT_EQ(platf::pen_tools.size(), 6u);
  EXPECT_EQ(platf::pen_buttons.size(), 3u);
}

TEST(key_tables, both_shift_and_control_codes_and_the_reverse_choice) {
  EXPECT_EQ(key_mappings.at(0x10).linux_code, KEY_LEFTSHIFT);
  EXPECT_EQ(key_mappings.at(0xA0).linux_code, KEY_LEFTSHIFT);
  EXPECT_EQ(key_mappings.at(0x10).scan_code, 0x700E1u);
  EXPECT_EQ(key_mappings.at(0xA0).scan_code, 0x700E1u);
  EXPECT_EQ(key_mappings.at(0x11).linux_code, KEY_LEFTCTRL);
  EXPECT_EQ(key_mappings.at(0xA2).linux_code, KEY_LEFTCTRL);
  EXPECT_EQ(reverse_key_mappings.at(42), 0x10);
  EXPECT_EQ(reverse_key_mappings.at(29), 0x11);
  // Left Alt: the generic code has no HID usage and no reverse entry.
  EXPECT_EQ(key_mappings.at(0x12).scan_code, 0u);
  EXPECT_EQ(reverse_key_mappings.at(56), 0xA4);
}

TEST(key_tables, codes_without_translation) {
  for (int code : {0x18, 0x1A, 0x5E, 0x88, 0x8F}) {
    EXPECT_EQ(key_mappings.count(static_cast<std::int16_t>(code)), 0u) << code;
  }
  for (int code = 0xE3; code <= 0x7FFF; ++code) {
    ASSERT_EQ(key_mappings.count(static_cast<std::int16_t>(code)), 0u) << code;
  }
  for (std::uint32_t code : {84u, 85u, 89u, 90u, 91u, 92u, 93u, 94u, 95u, 96u}) {
    EXPECT_EQ(reverse_key_mappings.count(code), 0u) << code;
  }
}

TEST(key_tables, function_keys) {
  const std::uint32_t f1_to_f12[] {59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 87, 88};
  for (int i = 0; i < 12; ++i) {
    const auto &row = key_mappings.at(static_cast<std::int16_t>(0x70 + i));
    EXPECT_EQ(row.linux_code, f1_to_f12[i]);
    EXPECT_EQ(row.scan_code, 0x7003Au + static_cast<std::uint32_t>(i));  // F1 .. F12
  }
  for (int i = 0; i < 12; ++i) {
    const auto &row = key_mappings.at(static_cast<std::int16_t>(0x7C + i));
    EXPECT_EQ(row.linux_code, 183u + static_cast<std::uint32_t>(i));
    EXPECT_EQ(row.scan_code, 0x70068u + static_cast<std::uint32_t>(i));  // F13 .. F24
  }
}

TEST(key_tables, hid_usages) {
  struct case_t {
    std::int16_t client;
    std::uint32_t linux_code;
    std::uint32_t scan;
  } cases[] {
    {0x08, 14, 0x7002A},  // Backspace
    {0x41, 30, 0x70004},  // A
    {0x5A, 44, 0x7001D},  // Z
    {0x30, 11, 0x70027},  // 0
    {0x31, 2, 0x7001E},  // 1
    {0x61, 79, 0x70059},  // keypad 1
    {0x60, 82, 0x70062},  // keypad 0
    {0x2C, 99, 0x70046},  // Print Screen (SysRq)
    {0xA5, 100, 0x700E6},  // right Alt
    {0x5C, 126, 0x700E7},  // right Meta
    {0xE2, 86, 0x70064},  // the key left of Z on ISO keyboards
    {0xDE, 40, 0x70034},  // apostrophe
  };
  for (const auto &c : cases) {
    const auto &row = key_mappings.at(c.client);
    EXPECT_EQ(row.linux_code, c.linux_code) << c.client;
    EXPECT_EQ(row.scan_code, c.scan) << c.client;
  }

  // Thirteen rows have no HID usage; every other usage is on page 7.
  int without = 0;
  for (const auto &[client, row] : key_mappings) {
    if (row.scan_code == 0) {
      ++without;
    } else {
      EXPECT_EQ(row.scan_code >> 16, 7u) << client;
    }
  }
  EXPECT_EQ(without, 13);
  for (int client : {0x0C, 0x12, 0x13, 0x15, 0x16, 0x17, 0x19, 0x29, 0x2A, 0x2F, 0x5D, 0x5F, 0x6C}) {
    EXPECT_EQ(key_mappings.at(static_cast<std::int16_t>(client)).scan_code, 0u) << client;
  }
}

TEST(key_tables, reverse_map_round_trips_the_text_keys) {
  // Typing text looks digits and letters up by their evdev code.
  for (int i = 0; i < 10; ++i) {
    const auto linux_code = key_mappings.at(static_cast<std::int16_t>(0x30 + i)).linux_code;
    EXPECT_EQ(reverse_key_mappings.at(linux_code), 0x30 + i);
  }
  for (int i = 0; i < 26; ++i) {
    const auto linux_code = key_mappings.at(static_cast<std::int16_t>(0x41 + i)).linux_code;
    EXPECT_EQ(reverse_key_mappings.at(linux_code), 0x41 + i);
  }
}

TEST(key_tables, pen_maps) {
  EXPECT_EQ(platf::pen_tools.at(0), 320);
  EXPECT_EQ(platf::pen_tools.at(1), 321);
  EXPECT_EQ(platf::pen_tools.at(2), 322);
  EXPECT_EQ(platf::pen_tools.at(3), 323);
  EXPECT_EQ(platf::pen_tools.at(4), 324);
  EXPECT_EQ(platf::pen_tools.at(5), 330);
  EXPECT_EQ(platf::pen_tools.count(6), 0u);  // 6 keeps the current tool
  EXPECT_EQ(platf::pen_buttons.at(0), 331);
  EXPECT_EQ(platf::pen_buttons.at(1), 332);
  EXPECT_EQ(platf::pen_buttons.at(2), 329);
}
