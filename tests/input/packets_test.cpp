// The acceptance check of client input packets, merging and the description.
#include "input/packets.h"

#include "input/input_packets.h"

#include <gtest/gtest.h>

#include <cstring>

using input::check_e;
using input::merge_e;
using namespace test_input;

namespace {

  struct check_case_t {
    const char *name;
    bytes_t bytes;
    std::uint32_t permissions;
    check_e verdict;
    std::string warning;
  };

  bytes_t with_length(bytes_t bytes, std::uint32_t length) {
    bytes[0] = static_cast<std::uint8_t>(length >> 24);
    bytes[1] = static_cast<std::uint8_t>(length >> 16);
    bytes[2] = static_cast<std::uint8_t>(length >> 8);
    bytes[3] = static_cast<std::uint8_t>(length);
    return bytes;
  }

}  // namespace

TEST(input_packets, acceptance_table) {
  const std::uint32_t all = input::perm_all_inputs;
  const check_case_t cases[] {
    {"no input bit, even when short", bytes_t(3, 0), 0x0000000F, check_e::dropped_silently, ""},
    {"no input bit, valid key", key(true, 0x41), 0x000000FF, check_e::dropped_silently, ""},
    {"short", bytes_t(7, 0), all, check_e::rejected, "Ignoring short input packet (7 bytes)"},
    {"length says 10, 12 bytes", with_length(mouse_rel(1, 1), 10), all, check_e::rejected, "Ignoring malformed input packet for magic 0x00000007 (declared=14, actual=12)"},
    {"length near 2^32 does not wrap", with_length(mouse_rel(1, 1), 0xFFFFFFFF), all, check_e::rejected, "Ignoring malformed input packet for magic 0x00000007 (declared=4294967299, actual=12)"},
    {"unknown magic 6", builder_t {6, 12}, all, check_e::rejected, "Ignoring unknown input packet magic 0x00000006"},
    {"unknown magic 0x55000008", builder_t {0x55000008, 12}, all, check_e::rejected, "Ignoring unknown input packet magic 0x55000008"},
    {"key of 15 bytes", builder_t {3, 15}, all, check_e::rejected, "Ignoring malformed input packet for magic 0x00000003 (size=15, expected 14)"},
    {"unicode of 41 bytes", text(std::string(33, 'a')), all, check_e::rejected, "Ignoring malformed input packet for magic 0x00000017 (size=41, expected 8-40)"},
    {"unicode of 8 bytes (empty)", text(""), all, check_e::accepted, ""},
    {"unicode of 40 bytes", text(std::string(32, 'a')), all, check_e::accepted, ""},
    {"key with only the mouse bit", key(true, 0x41), input::perm_input_mouse, check_e::dropped_silently, ""},
    {"key with the keyboard bit", key(true, 0x41), input::perm_input_kbd, check_e::accepted, ""},
    {"key with all five bits", key(true, 0x41), all, check_e::accepted, ""},
    {"touch needs the touch bit", touch(1, 0, 0.5f, 0.5f), input::perm_input_pen, check_e::dropped_silently, ""},
    {"pen with the pen bit", pen(1, 1, 0, 0.5f, 0.5f, 0.5f), input::perm_input_pen, check_e::accepted, ""},
    {"controller with the controller bit", controller(0, 1, 0), input::perm_input_controller, check_e::accepted, ""},
    {"size checked before permission", builder_t {3, 15}, input::perm_input_mouse, check_e::rejected, "Ignoring malformed input packet for magic 0x00000003 (size=15, expected 14)"},
  };
  for (const auto &c : cases) {
    auto result = input::check_packet(c.bytes.data(), c.bytes.size(), c.permissions);
    EXPECT_EQ(result.verdict, c.verdict) << c.name;
    EXPECT_EQ(result.warning, c.warning) << c.name;
  }
}

TEST(input_packets, every_kind_has_its_size) {
  const std::pair<std::uint32_t, std::size_t> sizes[] {
    {3, 14}, {4, 14}, {5, 18}, {7, 12}, {8, 9}, {9, 9}, {10, 14}, {12, 34}, {0x55000001, 10}, {0x55000002, 36}, {0x55000003, 36}, {0x55000004, 16}, {0x55000005, 28}, {0x55000006, 24}, {0x55000007, 12},
  };
  for (auto [magic, size] : sizes) {
    bytes_t ok = builder_t {magic, size};
    EXPECT_EQ(input::check_packet(ok.data(), ok.size(), input::perm_all_inputs).verdict, check_e::accepted) << magic;
    bytes_t longer = builder_t {magic, size + 1};
    EXPECT_EQ(input::check_packet(longer.data(), longer.size(), input::perm_all_inputs).verdict, check_e::rejected) << magic;
  }
}

TEST(input_packets, merging_rules) {
  struct merge_case_t {
    const char *name;
    bytes_t current;
    bytes_t examined;
    merge_e step;
    bytes_t after;  // the current packet after the step
  };
  const merge_case_t cases[] {
    {"relative sums", mouse_rel(100, -5), mouse_rel(100, -5), merge_e::merge, mouse_rel(200, -10)},
    {"relative overflow stops", mouse_rel(200, 0), mouse_rel(32700, 0), merge_e::stop, mouse_rel(200, 0)},
    {"relative negative overflow stops", mouse_rel(0, -32000), mouse_rel(0, -1000), merge_e::stop, mouse_rel(0, -32000)},
    {"scroll sums into both copies", scroll(-50), scroll(-50), merge_e::merge, scroll(-100)},
    {"scroll overflow stops", scroll(32000), scroll(1000), merge_e::stop, scroll(32000)},
    {"hscroll sums", hscroll(60), hscroll(60), merge_e::merge, hscroll(120)},
    {"absolute same reference: newer wins", mouse_abs(1, 2, 100, 100), mouse_abs(3, 4, 100, 100), merge_e::merge, mouse_abs(3, 4, 100, 100)},
    {"absolute other reference stops", mouse_abs(1, 2, 100, 100), mouse_abs(3, 4, 200, 100), merge_e::stop, mouse_abs(1, 2, 100, 100)},
    {"other magic stops", mouse_rel(1, 1), scroll(1), merge_e::stop, mouse_rel(1, 1)},
    {"keys never merge", key(true, 0x41), key(true, 0x41), merge_e::stop, key(true, 0x41)},
    {"touch moves of one pointer", touch(3, 1, 0.1f, 0.1f), touch(3, 1, 0.2f, 0.2f), merge_e::merge, touch(3, 1, 0.2f, 0.2f)},
    {"touch of another pointer is skipped", touch(3, 1, 0.1f, 0.1f), touch(3, 2, 0.2f, 0.2f), merge_e::skip, touch(3, 1, 0.1f, 0.1f)},
    {"touch down stops", touch(1, 1, 0.1f, 0.1f), touch(1, 1, 0.2f, 0.2f), merge_e::stop, touch(1, 1, 0.1f, 0.1f)},
    {"touch move then up stops", touch(3, 1, 0.1f, 0.1f), touch(2, 1, 0.2f, 0.2f), merge_e::stop, touch(3, 1, 0.1f, 0.1f)},
    {"touch hover then move stops", touch(0, 1, 0.1f, 0.1f), touch(3, 1, 0.2f, 0.2f), merge_e::stop, touch(0, 1, 0.1f, 0.1f)},
    {"pen moves with the same tool and buttons", pen(3, 1, 0, 0.1f, 0.1f, 0.5f), pen(3, 1, 0, 0.2f, 0.2f, 0.6f), merge_e::merge, pen(3, 1, 0, 0.2f, 0.2f, 0.6f)},
    {"pen button change stops", pen(3, 1, 0, 0.1f, 0.1f, 0.5f), pen(3, 1, 1, 0.2f, 0.2f, 0.6f), merge_e::stop, pen(3, 1, 0, 0.1f, 0.1f, 0.5f)},
    {"controllers: other number skipped", controller(0, 3, 0), controller(1, 3, 0), merge_e::skip, controller(0, 3, 0)},
    {"controllers: other mask stops", controller(0, 3, 0), controller(0, 1, 0), merge_e::stop, controller(0, 3, 0)},
    {"controllers: button change stops", controller(0, 1, 0x1000), controller(0, 1, 0x10000), merge_e::stop, controller(0, 1, 0x1000)},
  };
  for (const auto &c : cases) {
    auto current = c.current;
    EXPECT_EQ(input::merge_step(current, c.examined), c.step) << c.name;
    EXPECT_EQ(current, c.after) << c.name;
  }
}

TEST(input_packets, droppable_are_superseded_positions_only) {
  EXPECT_TRUE(input::droppable(mouse_abs(1, 1, 10, 10)));
  EXPECT_TRUE(input::droppable(touch(3, 1, 0, 0)));
  EXPECT_TRUE(input::droppable(pen(0, 1, 0, 0, 0, 0)));
  EXPECT_FALSE(input::droppable(touch(1, 1, 0, 0)));
  EXPECT_FALSE(input::droppable(touch(2, 1, 0, 0)));
  EXPECT_FALSE(input::droppable(mouse_rel(1, 1)));  // motion would be lost
  EXPECT_FALSE(input::droppable(scroll(120)));
  EXPECT_FALSE(input::droppable(key(false, 0x41)));
  EXPECT_FALSE(input::droppable(mouse_button(false, 1)));
  EXPECT_FALSE(input::droppable(controller(0, 1, 0)));
}

TEST(input_packets, description) {
  EXPECT_EQ(input::describe_packet(key(true, 0x41, 1)),
            "--begin keyboard packet--\nkeyAction [00000003]\nkeyCode [0041]\nmodifiers [01]\nflags [00]\n--end keyboard packet--");
  EXPECT_EQ(input::describe_packet(mouse_abs(-3, 4, 1920, 1080)),
            "--begin absolute mouse move packet--\nx      [-3]\ny      [4]\nwidth  [1920]\nheight [1080]\n--end absolute mouse move packet--");
  EXPECT_EQ(input::describe_packet(text("h\xC3\xA9")), "--begin unicode packet--\ntext [h\xC3\xA9]\n--end unicode packet--");
  EXPECT_EQ(input::describe_packet(mouse_button(false, 3)),
            "--begin mouse button packet--\naction [00000009]\nbutton [03]\n--end mouse button packet--");
}
