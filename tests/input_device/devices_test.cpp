// Runs inside the device-test guest (scripts/device-guest): the virtual
// devices are made on the kernel's uinput and every event is read back from
// /dev/input/event* with libevdev.
#include "input/input_fixture.h"
#include "input_device/evdev_reader.h"
#include "platform/linux/input/input_raw.h"

#include <cstdlib>
#include <filesystem>
#include <future>
#include <linux/input.h>
#include "support/skip.h"

using namespace test_input;
using events_t = std::vector<std::string>;

namespace {

  [[maybe_unused]] auto *const environment = ::testing::AddGlobalTestEnvironment(new pool_environment_t);

  class device_test: public ::testing::Test {
  protected:
    void SetUp() override {
      if (!std::filesystem::exists("/dev/uinput")) {
        // In the guest a missing node is a broken harness, never a skip.
        if (std::getenv("QUILLMERE_DEVICE_GUEST")) {
          FAIL() << "/dev/uinput is missing in the device guest";
        }
        QM_SKIP_MACHINE() << "no /dev/uinput (run through scripts/device-guest/test)";
      }
      options.set([](config::input_t &in) {
        in.key_repeat_delay = 0;
        in.high_resolution_scrolling = true;
      });
      deinit = input::init();
      ASSERT_NE(input::platf_input->mouse(), nullptr);
      ASSERT_NE(input::platf_input->keyboard(), nullptr);
      session = input::alloc(session_mail);
      ASSERT_NE(session->client_devices->touch_screen(), nullptr);
      ASSERT_NE(session->client_devices->pen_tablet(), nullptr);

      auto mouse_nodes = input::platf_input->mouse()->device_nodes();
      ASSERT_EQ(mouse_nodes.size(), 2u);
      keyboard = std::make_unique<evdev_reader_t>(input::platf_input->keyboard()->device_nodes().at(0));
      mouse = std::make_unique<evdev_reader_t>(mouse_nodes[0]);
      mouse_abs = std::make_unique<evdev_reader_t>(mouse_nodes[1]);
      touch_screen = std::make_unique<evdev_reader_t>(session->client_devices->touch_screen()->device_nodes().at(0));
      pen_tablet = std::make_unique<evdev_reader_t>(session->client_devices->pen_tablet()->device_nodes().at(0));
      for (auto *r : {keyboard.get(), mouse.get(), mouse_abs.get(), touch_screen.get(), pen_tablet.get()}) {
        ASSERT_TRUE(r->ok());
      }
      // The start-up nudge (1, 1) and back.
      EXPECT_EQ(mouse->read(), (events_t {"REL_X 1", "REL_Y 1", "SYN_REPORT 0", "REL_X -1", "REL_Y -1", "SYN_REPORT 0"}));
    }

    void TearDown() override {
      if (session) {
        input::reset(session);
        drain(session);
      }
      session.reset();
      keyboard.reset();
      mouse.reset();
      mouse_abs.reset();
      touch_screen.reset();
      pen_tablet.reset();
      deinit.reset();
    }

    void send(const std::shared_ptr<input::input_t> &in, bytes_t bytes) {
      submit(in, std::move(bytes));
      drain(in);
    }

    void raise_touch_port(const input::touch_port_t &port) {
      session_mail->event<input::touch_port_t>(mail::touch_port)->raise(port);
    }

    input_options_t options;
    safe::mail_t session_mail = std::make_shared<safe::mail_raw_t>();
    std::unique_ptr<input::deinit_t> deinit;
    std::shared_ptr<input::input_t> session;
    std::unique_ptr<evdev_reader_t> keyboard, mouse, mouse_abs, touch_screen, pen_tablet;
  };

  // Reads while a key is held end by time: its repeats never go quiet.
  constexpr std::chrono::milliseconds held_quiet {150};
  constexpr std::chrono::milliseconds held_limit {400};

  void expect_identity(libevdev *dev, const char *name) {
    EXPECT_STREQ(libevdev_get_name(dev), name);
    EXPECT_EQ(libevdev_get_id_bustype(dev), BUS_USB);
    EXPECT_EQ(libevdev_get_id_vendor(dev), 0xBEEF);
    EXPECT_EQ(libevdev_get_id_product(dev), 0xDEAD);
    EXPECT_EQ(libevdev_get_id_version(dev), 0x0111);
  }

  void expect_abs(libevdev *dev, unsigned code, int minimum, int maximum, int fuzz = 0, int resolution = 0) {
    const auto *info = libevdev_get_abs_info(dev, code);
    ASSERT_NE(info, nullptr) << libevdev_event_code_get_name(EV_ABS, code);
    EXPECT_EQ(info->minimum, minimum) << libevdev_event_code_get_name(EV_ABS, code);
    EXPECT_EQ(info->maximum, maximum) << libevdev_event_code_get_name(EV_ABS, code);
    EXPECT_EQ(info->fuzz, fuzz) << libevdev_event_code_get_name(EV_ABS, code);
    EXPECT_EQ(info->resolution, resolution) << libevdev_event_code_get_name(EV_ABS, code);
  }

}  // namespace

TEST_F(device_test, names_ids_and_capabilities) {
  auto *kb = keyboard->dev();
  expect_identity(kb, "Keyboard passthrough");
  for (unsigned code : {KEY_BACKSPACE, KEY_A, KEY_LEFTSHIFT, KEY_RIGHTALT, KEY_F24, KEY_102ND, KEY_KPCOMMA}) {
    EXPECT_TRUE(libevdev_has_event_code(kb, EV_KEY, code)) << code;
  }
  EXPECT_TRUE(libevdev_has_event_code(kb, EV_MSC, MSC_SCAN));
  EXPECT_FALSE(libevdev_has_event_type(kb, EV_REL));
  EXPECT_FALSE(libevdev_has_event_type(kb, EV_REP));

  auto *rel = mouse->dev();
  expect_identity(rel, "Mouse passthrough");
  for (unsigned code : {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE, BTN_EXTRA, BTN_FORWARD, BTN_BACK, BTN_TASK}) {
    EXPECT_TRUE(libevdev_has_event_code(rel, EV_KEY, code)) << code;
    EXPECT_TRUE(libevdev_has_event_code(mouse_abs->dev(), EV_KEY, code)) << code;
  }
  for (unsigned code : {REL_X, REL_Y, REL_WHEEL, REL_WHEEL_HI_RES, REL_HWHEEL, REL_HWHEEL_HI_RES}) {
    EXPECT_TRUE(libevdev_has_event_code(rel, EV_REL, code)) << code;
  }
  EXPECT_FALSE(libevdev_has_event_type(rel, EV_ABS));

  auto *abs = mouse_abs->dev();
  expect_identity(abs, "Mouse passthrough (absolute)");
  EXPECT_TRUE(libevdev_has_property(abs, INPUT_PROP_POINTER));
  EXPECT_FALSE(libevdev_has_event_code(abs, EV_REL, REL_X));
  EXPECT_TRUE(libevdev_has_event_code(abs, EV_REL, REL_WHEEL_HI_RES));
  expect_abs(abs, ABS_X, 0, 19200, 1, 28);
  expect_abs(abs, ABS_Y, 0, 12000, 1, 28);

  auto *ts = touch_screen->dev();
  expect_identity(ts, "Touch passthrough");
  EXPECT_TRUE(libevdev_has_property(ts, INPUT_PROP_DIRECT));
  EXPECT_TRUE(libevdev_has_event_code(ts, EV_KEY, BTN_TOUCH));
  expect_abs(ts, ABS_MT_SLOT, 0, 15);
  expect_abs(ts, ABS_X, 0, 19200);
  expect_abs(ts, ABS_MT_POSITION_X, 0, 19200);
  expect_abs(ts, ABS_Y, 0, 10800);
  expect_abs(ts, ABS_MT_POSITION_Y, 0, 10800);
  expect_abs(ts, ABS_MT_TRACKING_ID, 0, 65535);
  expect_abs(ts, ABS_PRESSURE, 0, 253);
  expect_abs(ts, ABS_MT_PRESSURE, 0, 253);
  expect_abs(ts, ABS_MT_ORIENTATION, -90, 90);

  auto *pen = pen_tablet->dev();
  expect_identity(pen, "Pen passthrough");
  EXPECT_TRUE(libevdev_has_property(pen, INPUT_PROP_POINTER));
  EXPECT_TRUE(libevdev_has_property(pen, INPUT_PROP_DIRECT));
  for (unsigned code : {BTN_TOUCH, BTN_STYLUS, BTN_STYLUS2, BTN_STYLUS3, BTN_TOOL_PEN, BTN_TOOL_RUBBER, BTN_TOOL_BRUSH, BTN_TOOL_PENCIL, BTN_TOOL_AIRBRUSH}) {
    EXPECT_TRUE(libevdev_has_event_code(pen, EV_KEY, code)) << code;
  }
  expect_abs(pen, ABS_X, 0, 19200, 1, 28);
  expect_abs(pen, ABS_Y, 0, 10800, 1, 28);
  expect_abs(pen, ABS_PRESSURE, 0, 4096);
  expect_abs(pen, ABS_DISTANCE, 0, 1024);
  expect_abs(pen, ABS_TILT_X, -90, 90, 0, 28);
  expect_abs(pen, ABS_TILT_Y, -90, 90, 0, 28);
}

TEST_F(device_test, a_key_with_the_shift_bit_gets_shift_around_it) {
  send(session, key(true, 0x41, 0x01));
  EXPECT_EQ(without_repeats(keyboard->read(held_quiet, held_limit)), (events_t {
                                                 "MSC_SCAN 458977", "KEY_LEFTSHIFT 1", "SYN_REPORT 0",
                                                 "MSC_SCAN 458756", "KEY_A 1", "SYN_REPORT 0",
                                                 "MSC_SCAN 458977", "KEY_LEFTSHIFT 0", "SYN_REPORT 0",
                                               }));
  send(session, key(false, 0x41));
  EXPECT_EQ(without_repeats(keyboard->read()), (events_t {"MSC_SCAN 458756", "KEY_A 0", "SYN_REPORT 0"}));

  // With the session's own left Shift down nothing is added.
  send(session, key(true, 0xA0));
  send(session, key(true, 0x42, 0x01));
  send(session, key(false, 0x42));
  send(session, key(false, 0xA0));
  EXPECT_EQ(keys_only(without_repeats(keyboard->read())), (events_t {"KEY_LEFTSHIFT 1", "KEY_B 1", "KEY_B 0", "KEY_LEFTSHIFT 0"}));
}

TEST_F(device_test, a_held_key_repeats_as_kernel_repeats) {
  send(session, key(true, 0x41));
  std::this_thread::sleep_for(std::chrono::milliseconds {260});
  send(session, key(false, 0x41));
  auto keys = keys_only(keyboard->read());
  ASSERT_GE(keys.size(), 4u);
  EXPECT_EQ(keys.front(), "KEY_A 1");
  EXPECT_EQ(keys.back(), "KEY_A 0");
  // Every 50 ms: about five repeats in 260 ms, all of them with value 2
  // (a second value 1 would be dropped by the kernel as no change).
  std::size_t repeats = std::count(keys.begin(), keys.end(), "KEY_A 2");
  EXPECT_EQ(repeats, keys.size() - 2);
  EXPECT_GE(repeats, 3u);
  EXPECT_LE(repeats, 6u);
}

TEST_F(device_test, a_key_two_sessions_hold_goes_up_with_the_last) {
  auto other = input::alloc(session_mail);
  send(session, key(true, 0x43));
  send(other, key(true, 0x43));
  send(session, key(false, 0x43));
  EXPECT_EQ(keys_only(without_repeats(keyboard->read(held_quiet, held_limit))), (events_t {"KEY_C 1"}));
  send(other, key(false, 0x43));
  EXPECT_EQ(keys_only(without_repeats(keyboard->read())), (events_t {"KEY_C 0"}));
  input::reset(other);
  drain(other);
}

TEST_F(device_test, text_is_typed_one_code_point_at_a_time) {
  // Each key writes three events (scan code, key, report) and the kernel
  // keeps only 64 for a reader, so every message here stays below that and a
  // reader runs meanwhile: an emulated guest may not schedule it in time.
  const auto entry = [](std::initializer_list<const char *> digits) {
    events_t keys {"KEY_LEFTCTRL 1", "KEY_LEFTSHIFT 1", "KEY_U 1", "KEY_U 0"};
    for (const char *d : digits) {
      keys.push_back(std::string {"KEY_"} + d + " 1");
      keys.push_back(std::string {"KEY_"} + d + " 0");
    }
    keys.insert(keys.end(), {"KEY_LEFTSHIFT 0", "KEY_LEFTCTRL 0"});
    return keys;
  };
  auto joined = [](events_t a, const events_t &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const struct {
    const char *utf8;
    events_t want;
  } cases[] {
    {"ab", joined(entry({"6", "1"}), entry({"6", "2"}))},  // two numbers, each ended
    {"\xC3\xA9", entry({"E", "9"})},  // U+00E9
    {"\xE2\x82\xAC", entry({"2", "0", "A", "C"})},  // U+20AC
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.utf8);
    auto reading = std::async(std::launch::async, [&] { return keyboard->read(std::chrono::milliseconds {1000}); });
    send(session, text(c.utf8));
    EXPECT_EQ(keys_only(without_repeats(reading.get())), c.want);
  }
}

TEST_F(device_test, absolute_positions_map_through_the_letterbox) {
  // A 1280x1024 display in a 1920x1080 stream: margin 285 on both sides.
  raise_touch_port(touch_port_for(1920, 1080, 1280, 1024));
  send(session, test_input::mouse_abs(960, 540, 1920, 1080));
  EXPECT_EQ(mouse_abs->read(), (events_t {"ABS_X 9600", "ABS_Y 6000", "SYN_REPORT 0"}));
  send(session, test_input::mouse_abs(100, 540, 1920, 1080));  // in the left margin
  EXPECT_EQ(mouse_abs->read(), (events_t {"ABS_X 0", "SYN_REPORT 0"}));
  send(session, test_input::mouse_abs(1919, 1080, 1920, 1080));
  EXPECT_EQ(mouse_abs->read(), (events_t {"ABS_X 19200", "ABS_Y 12000", "SYN_REPORT 0"}));

  // After an absolute move the buttons go to the absolute device; the left
  // release follows 10 ms later.
  send(session, mouse_button(true, 1));
  send(session, mouse_button(false, 1));
  EXPECT_EQ(mouse_abs->read(), (events_t {"MSC_SCAN 90001", "BTN_LEFT 1", "SYN_REPORT 0", "MSC_SCAN 90001", "BTN_LEFT 0", "SYN_REPORT 0"}));
  EXPECT_EQ(mouse->read(std::chrono::milliseconds {50}), events_t {});
}

TEST_F(device_test, scroll_remainders_carry_to_whole_notches) {
  options.set([](config::input_t &in) {
    in.high_resolution_scrolling = false;
  });
  for (int i = 0; i < 3; ++i) {
    send(session, scroll(-50));
  }
  EXPECT_EQ(mouse->read(), (events_t {"REL_WHEEL -1", "REL_WHEEL_HI_RES -120", "SYN_REPORT 0"}));

  options.set([](config::input_t &in) {
    in.high_resolution_scrolling = true;
  });
  send(session, scroll(-60));  // REL_WHEEL 0 is no change: the kernel drops it
  send(session, hscroll(240));
  EXPECT_EQ(mouse->read(), (events_t {"REL_WHEEL_HI_RES -60", "SYN_REPORT 0", "REL_HWHEEL 2", "REL_HWHEEL_HI_RES 240", "SYN_REPORT 0"}));
}

TEST_F(device_test, touch_contacts_with_the_rotation_table) {
  raise_touch_port(touch_port_for(1920, 1080, 1920, 1080));
  send(session, touch(1, 7, 0.5f, 0.5f, 0.5f, 45));
  EXPECT_EQ(touch_screen->read(), (events_t {
                                    "ABS_MT_SLOT 1", "ABS_MT_TRACKING_ID 1", "ABS_X 9600", "ABS_MT_POSITION_X 9600",
                                    "ABS_Y 5400", "ABS_MT_POSITION_Y 5400", "ABS_PRESSURE 127", "ABS_MT_PRESSURE 127",
                                    "ABS_MT_ORIENTATION 45", "SYN_REPORT 0",
                                  }));
  for (auto [rotation, orientation] : {std::pair {180, 0}, {300, -60}, {0xFFFF, 90}}) {
    send(session, touch(3, 7, 0.5f, 0.5f, 0.5f, static_cast<std::uint16_t>(rotation)));
    EXPECT_EQ(touch_screen->read(), (events_t {"ABS_MT_ORIENTATION " + std::to_string(orientation), "SYN_REPORT 0"})) << rotation;
  }
  send(session, touch(5, 7, 0.5f, 0.5f));  // button only: nothing
  send(session, touch(2, 7, 0.5f, 0.5f));
  EXPECT_EQ(touch_screen->read(), (events_t {"ABS_MT_TRACKING_ID -1", "SYN_REPORT 0"}));
}

TEST_F(device_test, touches_beyond_the_last_slot_are_not_written) {
  auto *screen = session->client_devices->touch_screen();
  on_worker([&] {
    for (int id = 0; id < 17; ++id) {
      screen->touch_contact(100 + id, 0.01f * (id + 1), 0.5f, 0.5f, 0);
    }
  });
  auto events = touch_screen->read();
  std::vector<std::string> slots;
  for (const auto &e : events) {
    if (e.starts_with("ABS_MT_TRACKING_ID")) {
      slots.push_back(e.substr(19));
    }
  }
  // Slots 1 to 15 (tracking id = slot); the 16th and 17th finger are dropped.
  ASSERT_EQ(slots.size(), 15u);
  EXPECT_EQ(slots.front(), "1");
  EXPECT_EQ(slots.back(), "15");
  EXPECT_EQ(std::count(events.begin(), events.end(), "SYN_REPORT 0"), 15);

  // A freed slot is taken by the next finger.
  on_worker([&] {
    screen->touch_lift(102);
    screen->touch_contact(200, 0.9f, 0.9f, 0.5f, 0);
  });
  events = touch_screen->read();
  EXPECT_NE(std::find(events.begin(), events.end(), "ABS_MT_TRACKING_ID 3"), events.end());
}

TEST_F(device_test, pen_down_with_pressure) {
  raise_touch_port(touch_port_for(1920, 1080, 1920, 1080));
  send(session, pen(1, 1, 0x01, 0.25f, 0.75f, 0.5f));
  EXPECT_EQ(pen_tablet->read(), (events_t {
                                  "BTN_STYLUS 1", "SYN_REPORT 0",
                                  "BTN_TOOL_PEN 1", "ABS_X 4800", "ABS_Y 8100", "ABS_PRESSURE 2048", "SYN_REPORT 0",
                                }));
  // Hovering: a distance and no pressure; the eraser replaces the pen.
  send(session, pen(0, 2, 0, 0.25f, 0.75f, 0.25f));
  EXPECT_EQ(pen_tablet->read(), (events_t {
                                  "BTN_STYLUS 0", "SYN_REPORT 0",
                                  "BTN_TOOL_RUBBER 1", "BTN_TOOL_PEN 0", "ABS_DISTANCE 256", "ABS_PRESSURE 0", "SYN_REPORT 0",
                                }));
}

TEST_F(device_test, the_release_lets_go_of_buttons_and_keys) {
  send(session, mouse_rel(3, 0));
  send(session, mouse_button(true, 3));
  send(session, key(true, 0x44));
  mouse->read();
  keyboard->read(held_quiet, held_limit);
  input::reset(session);
  drain(session);
  EXPECT_EQ(mouse->read(), (events_t {"MSC_SCAN 90002", "BTN_RIGHT 0", "SYN_REPORT 0"}));
  EXPECT_EQ(keys_only(without_repeats(keyboard->read())), (events_t {"KEY_D 0"}));
}
