// Runs inside the device-test guest: the virtual pads are made on the
// kernel's uinput and uhid, the kernel's HID drivers bind the PlayStation
// pads, controller packets go in through the input core and come back out
// of /dev/input with libevdev and out of sysfs; force feedback played on
// the pads' nodes comes back as the session's feedback messages.
#include "input/input_fixture.h"
#include "input_device/evdev_reader.h"
#include "platform/linux/input/input_raw.h"
#include "support/process.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <iostream>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/input.h>
#include <map>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <spawn.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <variant>
#include "support/skip.h"

using namespace test_input;
using pad_events_t = std::vector<std::string>;
namespace fs = std::filesystem;

namespace {

  class pad_device_test: public ::testing::Test {
  protected:
    void SetUp() override {
      if (!fs::exists("/dev/uinput") || !fs::exists("/dev/uhid")) {
        if (std::getenv("QUILLMERE_DEVICE_GUEST")) {
          FAIL() << "/dev/uinput or /dev/uhid is missing in the device guest";
        }
        QM_SKIP_MACHINE() << "no /dev/uinput and /dev/uhid (run through scripts/device-guest/test)";
      }
      deinit = input::init();
      session = input::alloc(session_mail);
    }

    void TearDown() override {
      if (session) {
        input::reset(session);
        drain(session);
      }
      session.reset();
      on_worker([] {});
      deinit.reset();
    }

    void use_kind(const char *kind) {
      options.set([kind](config::input_t &in) { in.gamepad = kind; });
    }

    void send(bytes_t bytes) {
      submit(session, std::move(bytes));
      drain(session);
    }

    // The pad of the session's controller n (after its first packet).
    uinputkit::Joypad *pad_of(int n) {
      uinputkit::Joypad *pad = nullptr;
      on_worker([&] {
        const auto g = session->gamepads[n].global_index;
        if (g >= 0 && input::platf_input->gamepads[g]) {
          pad = input::platf_input->gamepads[g]->pad.get();
        }
      });
      return pad;
    }

    // The pad's nodes once the kernel has made them all (bounded).
    std::vector<std::string> nodes_of(uinputkit::Joypad *pad, std::size_t at_least) {
      for (int i = 0; i < 500; ++i) {
        auto nodes = pad->device_nodes();
        if (nodes.size() >= at_least) {
          return nodes;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds {10});
      }
      return pad->device_nodes();
    }

    // Event nodes among `nodes`, by device name.
    std::map<std::string, std::string> event_nodes_by_name(const std::vector<std::string> &nodes) {
      std::map<std::string, std::string> out;
      for (const auto &n : nodes) {
        if (n.find("/event") == std::string::npos) {
          continue;
        }
        evdev_reader_t r {n};
        if (r.ok()) {
          out[libevdev_get_name(r.dev())] = n;
        }
      }
      return out;
    }

    // Feedback messages of the session until `done` holds (bounded).
    template<class Done>
    std::vector<platf::gamepad_feedback_msg_t> feedback_until(Done done, std::chrono::seconds limit = std::chrono::seconds {10}) {
      std::vector<platf::gamepad_feedback_msg_t> got;
      const auto end = std::chrono::steady_clock::now() + limit;
      auto queue = session_mail->queue<platf::gamepad_feedback_msg_t>(mail::gamepad_feedback);
      while (std::chrono::steady_clock::now() < end && !done(got)) {
        if (auto m = queue->pop(std::chrono::milliseconds {50})) {
          got.push_back(*m);
        }
      }
      return got;
    }

    input_options_t options;
    safe::mail_t session_mail = std::make_shared<safe::mail_raw_t>();
    std::unique_ptr<input::deinit_t> deinit;
    std::shared_ptr<input::input_t> session;
  };

  void expect_pad_abs(libevdev *dev, unsigned code, int minimum, int maximum, int fuzz, int flat) {
    const auto *info = libevdev_get_abs_info(dev, code);
    ASSERT_NE(info, nullptr) << libevdev_event_code_get_name(EV_ABS, code);
    EXPECT_EQ(info->minimum, minimum) << libevdev_event_code_get_name(EV_ABS, code);
    EXPECT_EQ(info->maximum, maximum) << libevdev_event_code_get_name(EV_ABS, code);
    EXPECT_EQ(info->fuzz, fuzz) << libevdev_event_code_get_name(EV_ABS, code);
    EXPECT_EQ(info->flat, flat) << libevdev_event_code_get_name(EV_ABS, code);
  }

  // Uploads and plays a rumble effect on an event node; returns its fd.
  int play_rumble(const std::string &node, std::uint16_t strong, std::uint16_t weak, std::uint16_t length_ms, int gain = -1) {
    int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      ADD_FAILURE() << "open " << node;
      return -1;
    }
    if (gain >= 0) {
      input_event g {};
      g.type = EV_FF;
      g.code = FF_GAIN;
      g.value = gain;
      EXPECT_EQ(::write(fd, &g, sizeof(g)), static_cast<ssize_t>(sizeof(g)));
    }
    ff_effect effect {};
    effect.type = FF_RUMBLE;
    effect.id = -1;
    effect.u.rumble.strong_magnitude = strong;
    effect.u.rumble.weak_magnitude = weak;
    effect.replay.length = length_ms;
    EXPECT_EQ(::ioctl(fd, EVIOCSFF, &effect), 0) << std::strerror(errno);
    input_event play {};
    play.type = EV_FF;
    play.code = static_cast<std::uint16_t>(effect.id);
    play.value = 1;
    EXPECT_EQ(::write(fd, &play, sizeof(play)), static_cast<ssize_t>(sizeof(play)));
    return fd;
  }

  bool has_rumble(const std::vector<platf::gamepad_feedback_msg_t> &msgs, int strong, int weak) {
    for (const auto &m : msgs) {
      if (m.type == platf::gamepad_feedback_e::rumble && m.rumble.lowfreq == strong && m.rumble.highfreq == weak) {
        return true;
      }
    }
    return false;
  }

  // The HID device folder behind an event node.
  fs::path hid_dir_of(const std::string &event_node) {
    std::error_code ec;
    return fs::canonical(fs::path {"/sys/class/input"} / fs::path {event_node}.filename() / "device" / "device", ec);
  }

  void write_text(const fs::path &file, const std::string &text) {
    std::ofstream out {file};
    out << text;
    out.flush();
    EXPECT_TRUE(out.good()) << file;
  }

  bool has_rgb(const std::vector<platf::gamepad_feedback_msg_t> &msgs, int r, int g, int b) {
    for (const auto &m : msgs) {
      if (m.type == platf::gamepad_feedback_e::set_rgb_led && m.rgb_led.r == r && m.rgb_led.g == g && m.rgb_led.b == b) {
        return true;
      }
    }
    return false;
  }

  bool contains(const pad_events_t &events, const std::string &prefix) {
    return std::any_of(events.begin(), events.end(), [&](const std::string &e) { return e.starts_with(prefix); });
  }

  std::string first_line(const fs::path &file) {
    std::ifstream in {file};
    std::string line;
    std::getline(in, line);
    return line;
  }


  // The stand-in of the USB-gadget driver (tests/support/ds5_gadget) as
  // /dev/kestrabel-ds5, its event log and the FIFO that feeds it records.
  class gadget_stand_in_t {
  public:
    gadget_stand_in_t() {
      dir_ = test_support::make_temp_dir("ds5-gadget");
      log_ = dir_ + "/log";
      fifo_ = dir_ + "/records";
      if (::mkfifo(fifo_.c_str(), 0600) != 0) {
        return;
      }
      const std::string program = QUILLMERE_TEST_DS5_GADGET;
      std::vector<char *> argv {const_cast<char *>(program.c_str()), log_.data(), fifo_.data(), nullptr};
      if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        pid_ = -1;
        return;
      }
      writer_ = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);
    }

    ~gadget_stand_in_t() {
      if (writer_ >= 0) {
        ::close(writer_);
      }
      if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
      }
      fs::remove_all(dir_);
    }

    gadget_stand_in_t(const gadget_stand_in_t &) = delete;
    gadget_stand_in_t &operator=(const gadget_stand_in_t &) = delete;

    // True once the device node is there (bounded).
    bool ready() const {
      for (int i = 0; i < 1000 && pid_ > 0; ++i) {
        if (fs::exists("/dev/kestrabel-ds5") && log().find("READY") != std::string::npos) {
          return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds {10});
      }
      return false;
    }

    std::string log() const {
      return test_support::slurp(log_);
    }

    // True once the log holds `text` (bounded).
    bool logged(const std::string &text) const {
      for (int i = 0; i < 1000; ++i) {
        if (log().find(text) != std::string::npos) {
          return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds {10});
      }
      return false;
    }

    // One 520-byte record: type, payload length, payload.
    void put(std::uint32_t type, const std::vector<std::uint8_t> &payload) {
      std::array<std::uint8_t, 520> record {};
      const auto length = static_cast<std::uint32_t>(payload.size());
      std::memcpy(record.data(), &type, 4);
      std::memcpy(record.data() + 4, &length, 4);
      std::copy(payload.begin(), payload.end(), record.begin() + 8);
      EXPECT_EQ(::write(writer_, record.data(), record.size()), static_cast<ssize_t>(record.size()));
    }

  private:
    std::string dir_, log_, fifo_;
    pid_t pid_ = -1;
    int writer_ = -1;
  };

  // Haptic audio: `frames` frames of 8 bytes, the two actuator channels
  // (the last 4 bytes of a frame) at constant levels.
  std::vector<std::uint8_t> haptic_frames(std::size_t frames, std::int16_t left, std::int16_t right) {
    std::vector<std::uint8_t> out(frames * 8);
    for (std::size_t f = 0; f < frames; ++f) {
      std::memcpy(out.data() + f * 8 + 4, &left, 2);
      std::memcpy(out.data() + f * 8 + 6, &right, 2);
    }
    return out;
  }

}  // namespace

TEST_F(pad_device_test, every_kind_can_be_made_here) {
  EXPECT_FALSE(input::gamepads_unavailable());
}

TEST_F(pad_device_test, xbox_one_pad) {
  use_kind("xone");
  send(controller(0, 1, 0));
  auto *pad = pad_of(0);
  ASSERT_NE(pad, nullptr);
  auto nodes = nodes_of(pad, 2);
  ASSERT_GE(nodes.size(), 1u);
  evdev_reader_t reader {nodes[0]};
  ASSERT_TRUE(reader.ok());
  auto *dev = reader.dev();
  EXPECT_STREQ(libevdev_get_name(dev), "Veltra X-Box One (virtual) pad");
  EXPECT_EQ(libevdev_get_id_vendor(dev), 0x045E);
  EXPECT_EQ(libevdev_get_id_product(dev), 0x02EA);
  EXPECT_EQ(libevdev_get_id_version(dev), 0x0408);
  for (unsigned code : {ABS_X, ABS_Y, ABS_RX, ABS_RY}) {
    expect_pad_abs(dev, code, -32768, 32767, 16, 128);
  }
  expect_pad_abs(dev, ABS_Z, 0, 255, 0, 0);
  expect_pad_abs(dev, ABS_RZ, 0, 255, 0, 0);
  expect_pad_abs(dev, ABS_HAT0X, -1, 1, 0, 0);
  for (unsigned code : {BTN_WEST, BTN_EAST, BTN_NORTH, BTN_SOUTH, BTN_THUMBL, BTN_THUMBR, BTN_TR, BTN_TL, BTN_SELECT, BTN_MODE, BTN_START}) {
    EXPECT_TRUE(libevdev_has_event_code(dev, EV_KEY, code)) << code;
  }
  EXPECT_FALSE(libevdev_has_event_code(dev, EV_KEY, BTN_TL2));
  for (unsigned code : {FF_RUMBLE, FF_CONSTANT, FF_PERIODIC, FF_SINE, FF_RAMP, FF_GAIN}) {
    EXPECT_TRUE(libevdev_has_event_code(dev, EV_FF, code)) << code;
  }

  struct frame_case_t {
    std::uint32_t buttons;
    pad_events_t events;
  };
  const frame_case_t cases[] {
    {0x1000, {"BTN_SOUTH 1", "SYN_REPORT 0"}},
    {0x2000, {"BTN_SOUTH 0", "BTN_EAST 1", "SYN_REPORT 0"}},
    {0x0001 | 0x0002, {"ABS_HAT0Y -1", "BTN_EAST 0", "SYN_REPORT 0"}},
    {0x0004 | 0x0008, {"ABS_HAT0Y 0", "ABS_HAT0X -1", "SYN_REPORT 0"}},
    {0x0400 | 0x0010, {"ABS_HAT0X 0", "BTN_START 1", "BTN_MODE 1", "SYN_REPORT 0"}},
    {0, {"BTN_START 0", "BTN_MODE 0", "SYN_REPORT 0"}},
  };
  for (const auto &c : cases) {
    send(controller(0, 1, c.buttons));
    EXPECT_EQ(reader.read(), c.events) << std::hex << c.buttons;
  }
  // y is negated in 32 bits, so -32768 goes out as 32768.
  send(controller(0, 1, 0, 100, 200, 1000, -32768, 0, 0));
  EXPECT_EQ(reader.read(), (pad_events_t {"ABS_X 1000", "ABS_Y 32768", "SYN_REPORT 0", "ABS_Z 100", "ABS_RZ 200", "SYN_REPORT 0"}));

  // Packet to evdev event, as the desktop sees it (reported, not checked).
  std::vector<double> delays_us;
  for (int i = 0; i < 200; ++i) {
    const auto start = std::chrono::steady_clock::now();
    submit(session, controller(0, 1, (i & 1) ? 0 : 0x1000));
    input_event ev;
    bool seen = false;
    while (!seen && std::chrono::steady_clock::now() - start < std::chrono::seconds {5}) {
      int rc = libevdev_next_event(dev, LIBEVDEV_READ_FLAG_NORMAL | LIBEVDEV_READ_FLAG_BLOCKING, &ev);
      seen = rc == LIBEVDEV_READ_STATUS_SUCCESS && ev.type == EV_KEY && ev.code == BTN_SOUTH;
    }
    ASSERT_TRUE(seen);
    delays_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  drain(session);
  reader.read(std::chrono::milliseconds {50});
  std::sort(delays_us.begin(), delays_us.end());
  std::cout << "packet to evdev event: p50 " << delays_us[delays_us.size() / 2] << " us, p99 " << delays_us[delays_us.size() * 99 / 100] << " us" << std::endl;

  // Force feedback: the rumble, then rest after its end; gain halves it.
  int fd = play_rumble(nodes[0], 32768, 16384, 1000);
  auto msgs = feedback_until([](const auto &got) { return has_rumble(got, 0, 0); });
  EXPECT_TRUE(has_rumble(msgs, 32768, 16384));
  EXPECT_TRUE(has_rumble(msgs, 0, 0));
  ::close(fd);
  fd = play_rumble(nodes[0], 32768, 16384, 1000, 32767);
  msgs = feedback_until([](const auto &got) { return has_rumble(got, 16383, 8191); });
  EXPECT_TRUE(has_rumble(msgs, 16383, 8191));
  ::close(fd);
}

TEST_F(pad_device_test, switch_pro_pad) {
  use_kind("switch");
  send(controller(0, 1, 0));
  auto *pad = pad_of(0);
  ASSERT_NE(pad, nullptr);
  auto nodes = nodes_of(pad, 1);
  evdev_reader_t reader {nodes.at(0)};
  ASSERT_TRUE(reader.ok());
  auto *dev = reader.dev();
  EXPECT_STREQ(libevdev_get_name(dev), "Veltra Nintendo (virtual) pad");
  EXPECT_EQ(libevdev_get_id_vendor(dev), 0x057E);
  EXPECT_EQ(libevdev_get_id_product(dev), 0x2009);
  expect_pad_abs(dev, ABS_X, -32768, 32767, 250, 500);
  EXPECT_FALSE(libevdev_has_event_code(dev, EV_ABS, ABS_Z));
  for (unsigned code : {BTN_TL2, BTN_TR2, BTN_Z}) {
    EXPECT_TRUE(libevdev_has_event_code(dev, EV_KEY, code)) << code;
  }
  send(controller(0, 1, 0x1000));  // A is the east button here
  EXPECT_EQ(reader.read(), (pad_events_t {"BTN_EAST 1", "SYN_REPORT 0"}));
  send(controller(0, 1, 0x2000 | 0x200000));
  EXPECT_EQ(reader.read(), (pad_events_t {"BTN_Z 1", "BTN_EAST 0", "BTN_SOUTH 1", "SYN_REPORT 0"}));
  send(controller(0, 1, 0x2000 | 0x200000, 0, 200));
  EXPECT_EQ(reader.read(), (pad_events_t {"BTN_TR2 1", "SYN_REPORT 0"}));
}

TEST_F(pad_device_test, dualsense_over_uhid) {
  use_kind("ds5");
  send(controller_arrival(0, 2, 0x38));
  auto *pad = pad_of(0);
  ASSERT_NE(pad, nullptr);
  auto *ds5 = dynamic_cast<uinputkit::PS5Joypad *>(pad);
  ASSERT_NE(ds5, nullptr);
  EXPECT_FALSE(ds5->on_gadget());

  // The client is asked for both sensors at creation.
  auto first = feedback_until([](const auto &got) { return got.size() >= 2; });
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(first[0].type, platf::gamepad_feedback_e::set_motion_event_state);
  EXPECT_EQ(first[1].motion_event_state.motion_type, 2);

  auto by_name = event_nodes_by_name(nodes_of(pad, 6));
  ASSERT_TRUE(by_name.contains("Veltra PS5 (virtual) pad")) << by_name.size();
  EXPECT_TRUE(by_name.contains("Veltra PS5 (virtual) pad Motion Sensors"));
  EXPECT_TRUE(by_name.contains("Veltra PS5 (virtual) pad Touchpad"));
  evdev_reader_t reader {by_name["Veltra PS5 (virtual) pad"]};
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(libevdev_get_id_vendor(reader.dev()), 0x054C);
  EXPECT_EQ(libevdev_get_id_product(reader.dev()), 0x0CE6);
  EXPECT_EQ(libevdev_get_uniq(reader.dev()), ds5->mac_text());
  reader.read(std::chrono::milliseconds {50}, std::chrono::milliseconds {300});

  send(controller(0, 1, 0x1000));
  auto events = reader.read();
  EXPECT_NE(std::find(events.begin(), events.end(), "BTN_SOUTH 1"), events.end());

  // Battery packets reach the power supply.
  send(controller_battery(0, 3, 87));
  const auto supply = fs::path {"/sys/class/power_supply"} / ("ps-controller-battery-" + ds5->mac_text());
  std::string capacity;
  for (int i = 0; i < 300 && capacity != "85"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds {10});
    capacity = first_line(supply / "capacity");
  }
  EXPECT_EQ(capacity, "85");
  EXPECT_EQ(first_line(supply / "status"), "Charging");

  int fd = play_rumble(by_name["Veltra PS5 (virtual) pad"], 0x8000, 0x4000, 500);
  auto msgs = feedback_until([](const auto &got) { return has_rumble(got, 32896, 16448); });
  EXPECT_TRUE(has_rumble(msgs, 32896, 16448));
  ::close(fd);

  // Touch and motion packets reach the Touchpad and Motion Sensors nodes.
  evdev_reader_t touchpad {by_name["Veltra PS5 (virtual) pad Touchpad"]};
  evdev_reader_t motion {by_name["Veltra PS5 (virtual) pad Motion Sensors"]};
  ASSERT_TRUE(touchpad.ok() && motion.ok());
  touchpad.read(std::chrono::milliseconds {50}, std::chrono::milliseconds {200});
  motion.read(std::chrono::milliseconds {50}, std::chrono::milliseconds {200});
  send(controller_touch(0, 1, 0, 0.5f, 0.5f, 1.0f));
  EXPECT_TRUE(contains(touchpad.read(), "ABS_MT_POSITION_X 960"));
  send(controller_motion(0, 1, 0, 9.80665f, 0));
  EXPECT_TRUE(contains(motion.read(std::chrono::milliseconds {150}, std::chrono::milliseconds {500}), "ABS_Y 8192"));

  // A colour written to the LED class comes back once.
  const auto hid = hid_dir_of(by_name["Veltra PS5 (virtual) pad"]);
  fs::path led;
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator {hid / "leds", ec}) {
    if (entry.path().filename().string().ends_with(":rgb:indicator")) {
      led = entry.path();
    }
  }
  ASSERT_FALSE(led.empty()) << hid;
  write_text(led / "multi_intensity", "10 20 30");
  write_text(led / "brightness", "255");
  msgs = feedback_until([](const auto &got) { return has_rgb(got, 10, 20, 30); });
  EXPECT_TRUE(has_rgb(msgs, 10, 20, 30));
  write_text(led / "brightness", "255");  // unchanged: nothing
  write_text(led / "multi_intensity", "40 50 60");
  msgs = feedback_until([](const auto &got) { return has_rgb(got, 40, 50, 60); });
  EXPECT_TRUE(has_rgb(msgs, 40, 50, 60));
  EXPECT_FALSE(has_rgb(msgs, 10, 20, 30));

  // A trigger effect written to hidraw reaches the client once.
  fs::path hidraw;
  for (const auto &entry : fs::directory_iterator {hid / "hidraw", ec}) {
    hidraw = fs::path {"/dev"} / entry.path().filename();
  }
  ASSERT_FALSE(hidraw.empty());
  int raw = ::open(hidraw.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(raw, 0) << hidraw;
  std::array<std::uint8_t, 48> report {};
  report[0] = 0x02;
  report[1] = 0x0C;  // both trigger effects
  report[1 + 10] = 0x21;
  report[1 + 11] = 5;
  report[1 + 21] = 0x26;
  report[1 + 22] = 7;
  EXPECT_EQ(::write(raw, report.data(), report.size()), static_cast<ssize_t>(report.size()));
  EXPECT_EQ(::write(raw, report.data(), report.size()), static_cast<ssize_t>(report.size()));
  report[1 + 12] = 1;  // a changed effect marks the end of the first two
  EXPECT_EQ(::write(raw, report.data(), report.size()), static_cast<ssize_t>(report.size()));
  ::close(raw);
  msgs = feedback_until([](const auto &got) {
    return std::count_if(got.begin(), got.end(), [](const auto &m) { return m.type == platf::gamepad_feedback_e::set_adaptive_triggers; }) >= 2;
  });
  std::vector<platf::gamepad_feedback_msg_t> triggers;
  for (const auto &m : msgs) {
    if (m.type == platf::gamepad_feedback_e::set_adaptive_triggers) {
      triggers.push_back(m);
    }
  }
  ASSERT_EQ(triggers.size(), 2u);
  EXPECT_EQ(triggers[0].adaptive_triggers.data[0], 0x0C);
  EXPECT_EQ(triggers[0].adaptive_triggers.data[1], 0x26);
  EXPECT_EQ(triggers[0].adaptive_triggers.data[2], 0x21);
  EXPECT_EQ(triggers[1].adaptive_triggers.data[14], 1);
}

TEST_F(pad_device_test, dualshock4_binds_and_rumbles) {
  use_kind("ds4");
  send(controller(0, 1, 0));
  auto *pad = pad_of(0);
  ASSERT_NE(pad, nullptr);
  auto by_name = event_nodes_by_name(nodes_of(pad, 4));
  ASSERT_TRUE(by_name.contains("Quillmere PS4 (virtual) pad")) << by_name.size();
  EXPECT_TRUE(by_name.contains("Quillmere PS4 (virtual) pad Touchpad"));
  EXPECT_TRUE(by_name.contains("Quillmere PS4 (virtual) pad Motion Sensors"));
  evdev_reader_t reader {by_name["Quillmere PS4 (virtual) pad"]};
  ASSERT_TRUE(reader.ok());
  EXPECT_EQ(libevdev_get_uniq(reader.dev()), std::string {"02:00:00:04:00:00"});
  reader.read(std::chrono::milliseconds {50}, std::chrono::milliseconds {300});
  send(controller(0, 1, 0x1000));
  auto events = reader.read();
  EXPECT_NE(std::find(events.begin(), events.end(), "BTN_SOUTH 1"), events.end());

  int fd = play_rumble(by_name["Quillmere PS4 (virtual) pad"], 0x8000, 0x4000, 500);
  auto msgs = feedback_until([](const auto &got) { return has_rumble(got, 32896, 16448); });
  EXPECT_TRUE(has_rumble(msgs, 32896, 16448));
  ::close(fd);

  // The light bar: the kernel's red, green and blue LEDs go out in one
  // output report each; the client hears each new colour once.
  const auto hid = hid_dir_of(by_name["Quillmere PS4 (virtual) pad"]);
  std::map<std::string, fs::path> leds;
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator {hid / "leds", ec}) {
    const auto name = entry.path().filename().string();
    for (const char *colour : {"red", "green", "blue"}) {
      if (name.ends_with(std::string {":"} + colour)) {
        leds[colour] = entry.path();
      }
    }
  }
  ASSERT_EQ(leds.size(), 3u) << hid;
  write_text(leds["red"] / "brightness", "10");
  write_text(leds["green"] / "brightness", "20");
  write_text(leds["blue"] / "brightness", "30");
  msgs = feedback_until([](const auto &got) { return has_rgb(got, 10, 20, 30); });
  EXPECT_TRUE(has_rgb(msgs, 10, 20, 30));
  write_text(leds["blue"] / "brightness", "30");  // unchanged: nothing
  write_text(leds["red"] / "brightness", "40");
  msgs = feedback_until([](const auto &got) { return has_rgb(got, 40, 20, 30); });
  EXPECT_TRUE(has_rgb(msgs, 40, 20, 30));
  EXPECT_FALSE(has_rgb(msgs, 10, 20, 30)) << "an unchanged colour was sent again";
}

TEST_F(pad_device_test, dualsense_falls_back_to_uhid_when_the_gadget_refuses) {
  // A FIFO in the gadget driver's place opens but refuses CREATE.
  ASSERT_EQ(::mkfifo("/dev/kestrabel-ds5", 0600), 0) << std::strerror(errno);
  testing::internal::CaptureStderr();
  auto made = platf::gamepad::make_ds5_joypad();
  const auto err = testing::internal::GetCapturedStderr();
  ::unlink("/dev/kestrabel-ds5");
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<uinputkit::Joypad>>(made));
  EXPECT_NE(err.find("DualSense USB gadget CREATE failed: "), std::string::npos) << err;
  testing::internal::CaptureStderr();
  auto again = platf::gamepad::make_ds5_joypad();
  const auto err2 = testing::internal::GetCapturedStderr();
  EXPECT_NE(err2.find("DualSense USB gadget open(/dev/kestrabel-ds5) failed: No such file or directory"), std::string::npos) << err2;
}

TEST_F(pad_device_test, dualsense_over_the_usb_gadget) {
  gadget_stand_in_t gadget;
  ASSERT_TRUE(gadget.ready()) << "the CUSE stand-in did not come up: " << gadget.log();
  use_kind("ds5");
  send(controller_arrival(0, 2, 0x38 | 0x8000));  // with haptics
  auto *pad = pad_of(0);
  ASSERT_NE(pad, nullptr);
  auto *ds5 = dynamic_cast<uinputkit::PS5Joypad *>(pad);
  ASSERT_NE(ds5, nullptr);
  EXPECT_TRUE(ds5->on_gadget());
  const auto mac = ds5->mac_text();
  const int slot = std::stoi(mac.substr(15), nullptr, 16) & 3;
  EXPECT_TRUE(gadget.logged("CREATE slot=" + std::to_string(slot) + " mac=" + mac)) << gadget.log();

  // Input reports go to the driver, 64 bytes each, report 1.
  send(controller(0, 1, 0x1000));
  EXPECT_TRUE(gadget.logged("REPORT size=64 id=1")) << gadget.log();

  // An output report from the USB host: rumble.
  std::vector<std::uint8_t> output(48);
  output[0] = 0x02;
  output[1] = 0x01;  // compatible vibration
  output[3] = 0x40;  // right (weak) motor
  output[4] = 0x80;  // left (strong) motor
  gadget.put(1, output);
  auto msgs = feedback_until([](const auto &got) { return has_rumble(got, 32896, 16448); });
  EXPECT_TRUE(has_rumble(msgs, 32896, 16448));

  // Haptic audio in 60-frame records: four make one 240-sample block.
  auto blocks = [&](std::size_t count) {
    auto got = feedback_until([count](const auto &all) {
      return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const auto &m) { return m.type == platf::gamepad_feedback_e::haptics_block; })) >= count;
    });
    std::vector<platf::gamepad_feedback_msg_t> out;
    std::copy_if(got.begin(), got.end(), std::back_inserter(out), [](const auto &m) { return m.type == platf::gamepad_feedback_e::haptics_block; });
    return out;
  };
  // A loaded guest can pause more than 20 ms between two records and drop
  // the part gathered so far, so records follow until two blocks came
  // (bounded).
  std::vector<platf::gamepad_feedback_msg_t> first;
  for (int round = 0; round < 10 && first.size() < 2; ++round) {
    for (int i = 0; i < 4; ++i) {
      gadget.put(2, haptic_frames(60, 0x0102, 0x0304));
    }
    const auto more = blocks(1);
    first.insert(first.end(), more.begin(), more.end());
  }
  ASSERT_GE(first.size(), 2u);
  EXPECT_LT(first[0].haptics.block_counter, first[1].haptics.block_counter);
  EXPECT_EQ(first[0].haptics.samples[0], 0x02);
  EXPECT_EQ(first[0].haptics.samples[1], 0x01);
  EXPECT_EQ(first[0].haptics.samples[2], 0x04);
  EXPECT_EQ(first[0].haptics.samples[3], 0x03);
  // Part of a block, then a pause of more than 20 ms: the part is dropped
  // and the client hears a gap in the sequence.
  gadget.put(2, haptic_frames(60, 1, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds {60});  // the pause under test, not a wait for a result
  // Four records make a block; a loaded machine may pause between reads
  // and drop a part again, so more follow until a block comes (bounded).
  std::vector<platf::gamepad_feedback_msg_t> after_gap;
  for (int round = 0; round < 10 && after_gap.empty(); ++round) {
    for (int i = 0; i < 4; ++i) {
      gadget.put(2, haptic_frames(60, 0x0102, 0x0304));
    }
    const auto got = feedback_until(
      [](const auto &all) {
        return std::any_of(all.begin(), all.end(), [](const auto &m) { return m.type == platf::gamepad_feedback_e::haptics_block; });
      },
      std::chrono::seconds {3});
    std::copy_if(got.begin(), got.end(), std::back_inserter(after_gap), [](const auto &m) { return m.type == platf::gamepad_feedback_e::haptics_block; });
  }
  ASSERT_FALSE(after_gap.empty());
  EXPECT_GE(after_gap[0].haptics.block_counter, first[1].haptics.block_counter + 2);

  input::reset(session);
  drain(session);
  session.reset();
  EXPECT_TRUE(gadget.logged("DESTROY")) << gadget.log();
  EXPECT_TRUE(gadget.logged("RELEASE")) << gadget.log();
}

TEST_F(pad_device_test, dualsense_gadget_haptics_become_rumble_without_client_haptics) {
  gadget_stand_in_t gadget;
  ASSERT_TRUE(gadget.ready()) << "the CUSE stand-in did not come up: " << gadget.log();
  use_kind("ds5");
  send(controller_arrival(0, 2, 0x38));  // no haptics
  auto *pad = pad_of(0);
  ASSERT_NE(pad, nullptr);
  ASSERT_TRUE(dynamic_cast<uinputkit::PS5Joypad *>(pad)->on_gadget());
  // RMS of each actuator channel, four times, as a share of full scale.
  gadget.put(2, haptic_frames(64, 4096, 2048));
  auto msgs = feedback_until([](const auto &got) { return has_rumble(got, 32767, 16383); });
  EXPECT_TRUE(has_rumble(msgs, 32767, 16383));
  for (const auto &m : msgs) {
    EXPECT_NE(m.type, platf::gamepad_feedback_e::haptics_block);
  }
}
