// Input start-up on a host without /dev/uinput: the devices are reported
// missing and input goes on without them.
#include "input/input_fixture.h"

#include "foundation/log_capture.h"
#include "platform/linux/input/input_raw.h"

#include <filesystem>
#include "support/skip.h"

using namespace test_input;

TEST(input_startup, missing_uinput_is_logged_and_input_goes_on) {
  if (std::filesystem::exists("/dev/uinput")) {
    QM_SKIP_MACHINE() << "this machine has /dev/uinput; the guest tests cover creation";
  }
  test_support::log_capture_t log {2};
  auto deinit = input::init();
  ASSERT_TRUE(input::platf_input);
  EXPECT_EQ(input::platf_input->mouse(), nullptr);
  EXPECT_EQ(input::platf_input->keyboard(), nullptr);

  auto session = input::alloc(mail::process_mail);
  submit(session, key(true, 0x41));
  submit(session, text("\xC3\xA9"));
  submit(session, mouse_rel(5, 5));
  submit(session, touch(1, 1, 0.5f, 0.5f));
  input::reset(session);
  drain(session);
  std::this_thread::sleep_for(std::chrono::milliseconds {150});  // past the start-up nudge
  on_worker([] {});
  deinit.reset();
  EXPECT_FALSE(input::platf_input);

  auto out = log.out();
  for (const char *line : {
         "Warning: Unable to create virtual mouse: No such file or directory",
         "Warning: Unable to create virtual keyboard: No such file or directory",
         "Warning: Unable to create virtual touch screen: No such file or directory",
         "Warning: Unable to create virtual pen tablet: No such file or directory",
       }) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n"
                                                 << out;
  }
}

TEST(input_startup, seat_names) {
  struct case_t {
    const char *seat;
    const char *name;
  };
  const case_t cases[] {
    {nullptr, "Mouse passthrough"},
    {"", "Mouse passthrough"},
    {"seat0", "Mouse passthrough"},
    {"seat1", "Mouse passthrough (seat1)"},
  };
  const char *saved = std::getenv("XDG_SEAT");
  std::string saved_value = saved ? saved : "";
  for (const auto &c : cases) {
    if (c.seat) {
      setenv("XDG_SEAT", c.seat, 1);
    } else {
      unsetenv("XDG_SEAT");
    }
    EXPECT_EQ(platf::seat_device_name("Mouse passthrough"), c.name);
  }
  if (saved) {
    setenv("XDG_SEAT", saved_value.c_str(), 1);
  } else {
    unsetenv("XDG_SEAT");
  }
}

TEST(input_startup, without_uinput_and_uhid_no_gamepad_kind_is_available) {
  if (std::filesystem::exists("/dev/uinput") || std::filesystem::exists("/dev/uhid")) {
    QM_SKIP_MACHINE() << "this machine has /dev/uinput or /dev/uhid; the guest tests cover the pads";
  }
  test_support::log_capture_t log {2};
  auto deinit = input::init();
  EXPECT_TRUE(input::gamepads_unavailable());
  deinit.reset();
  log.stop();
  const auto out = log.out();
  std::size_t at = 0;
  for (const char *line : {
         "Warning: Gamepad xone is disabled due to No such file or directory",
         "Warning: Gamepad ds4 is disabled due to No such file or directory",
         "Warning: Gamepad ds5 is disabled due to No such file or directory",
         "Warning: Gamepad switch is disabled due to No such file or directory",
       }) {
    auto found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\n" << out;
    at = found;
  }
}
