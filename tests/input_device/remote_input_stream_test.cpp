// Runs inside the device-test guest: the built host streams "Remote Input"
// to the test's stream client, whose controller packets go over the
// encrypted control stream and come out of the kernel as a DualSense pad;
// force feedback played on the pad comes back to the client as the rumble
// message.
#include "e2e/stream_host.h"
#include "input/input_packets.h"
#include "input_device/evdev_reader.h"
#include "support/skip.h"
#include "support/xvfb.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/input.h>
#include <mutex>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

  using namespace std::chrono_literals;
  namespace fs = std::filesystem;
  using test_input::evdev_reader_t;

  constexpr std::uint16_t idx_rumble = 0x010B;
  constexpr std::uint16_t idx_motion_event = 0x5501;

  std::uint16_t le16(const std::vector<std::uint8_t> &b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
  }

  // The event nodes whose device name starts with `prefix`, by name.
  std::map<std::string, std::string> event_nodes(const std::string &prefix) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator {"/dev/input", ec}) {
      const auto path = entry.path().string();
      if (entry.path().filename().string().rfind("event", 0) != 0) {
        continue;
      }
      evdev_reader_t reader {path};
      if (reader.ok()) {
        const std::string name = libevdev_get_name(reader.dev());
        if (name.rfind(prefix, 0) == 0) {
          out[name] = path;
        }
      }
    }
    return out;
  }

  std::string first_line(const fs::path &path) {
    std::ifstream in {path};
    std::string line;
    std::getline(in, line);
    return line;
  }

  bool contains(const std::vector<std::string> &events, const std::string &event) {
    return std::find(events.begin(), events.end(), event) != events.end();
  }

  // What the client heard on its control stream.
  struct heard_t {
    std::mutex mutex;
    std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> messages;

    bool rumble(std::uint16_t low, std::uint16_t high) {
      std::lock_guard lock {mutex};
      return std::any_of(messages.begin(), messages.end(), [&](const auto &m) {
        return m.first == idx_rumble && m.second.size() >= 10 && le16(m.second, 6) == low && le16(m.second, 8) == high;
      });
    }

    std::size_t count(std::uint16_t type) {
      std::lock_guard lock {mutex};
      return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [&](const auto &m) { return m.first == type; }));
    }
  };

  template<class Done>
  bool wait_until(Done done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) {
        return false;
      }
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  TEST(remote_input_stream, a_streamed_dualsense_shows_its_packets_and_its_rumble_reaches_the_client) {
    if (!fs::exists("/dev/uinput") || !fs::exists("/dev/uhid")) {
      if (std::getenv("QUILLMERE_DEVICE_GUEST")) {
        FAIL() << "/dev/uinput or /dev/uhid is missing in the device guest";
      }
      QM_SKIP_MACHINE() << "no /dev/uinput and /dev/uhid (run through scripts/device-guest/test)";
    }
    if (!test_support::xvfb_t::available()) {
      QM_SKIP_MISSING() << "Xvfb is not installed (Debian package xvfb)";
    }
    test_support::xvfb_t xvfb;
    ASSERT_TRUE(xvfb.start("640x480x24", {})) << xvfb.error();
    static const auto identity = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    // Software emulation makes every step slow: generous bounds throughout.
    e2e::stream_host_t host {"guest-remote-input", {"stream_audio=false", "gamepad=ds5"}, {{"DISPLAY", xvfb.display()}}};
    ASSERT_TRUE(host.wait_serving(240s)) << host.out() << host.err();
    ASSERT_NO_FATAL_FAILURE(e2e::pair_with_pin(host, identity, "GUEST00000000001"));
    auto options = e2e::light_stream(host, identity, "GUEST00000000001", "Remote Input");
    test_support::stream_client_t client {options};
    heard_t heard;
    client.on_control_message([&](std::uint16_t type, const std::vector<std::uint8_t> &payload) {
      std::lock_guard lock {heard.mutex};
      heard.messages.emplace_back(type, payload);
    });
    ASSERT_TRUE(client.connect()) << client.error() << host.out();
    ASSERT_TRUE(client.wait_for([](const auto &s) { return s.control_connected; }, 60s)) << host.out();

    ASSERT_TRUE(client.send_input(test_input::controller_arrival(0, 2, 0x38)));
    std::map<std::string, std::string> nodes;
    ASSERT_TRUE(wait_until([&] { return (nodes = event_nodes("Veltra PS5 (virtual) pad")).size() >= 3; }, 60s))
      << nodes.size() << host.out();
    // The client is asked for both sensors when the pad is made.
    EXPECT_TRUE(wait_until([&] { return heard.count(idx_motion_event) >= 2; }, 30s)) << host.out();

    evdev_reader_t pad {nodes["Veltra PS5 (virtual) pad"]};
    evdev_reader_t motion {nodes["Veltra PS5 (virtual) pad Motion Sensors"]};
    ASSERT_TRUE(pad.ok() && motion.ok());
    pad.read(50ms, 500ms);
    motion.read(50ms, 500ms);

    ASSERT_TRUE(client.send_input(test_input::controller(0, 1, 0x1000)));
    EXPECT_TRUE(contains(pad.read(500ms, 20s), "BTN_SOUTH 1")) << host.out();
    ASSERT_TRUE(client.send_input(test_input::controller_motion(0, 1, 0, 9.80665f, 0)));
    EXPECT_TRUE(contains(motion.read(500ms, 20s), "ABS_Y 8192")) << host.out();

    // Battery packets reach the pad's power supply.
    ASSERT_TRUE(client.send_input(test_input::controller_battery(0, 3, 87)));
    std::string capacity;
    wait_until(
      [&] {
        std::error_code ec;
        for (const auto &entry : fs::directory_iterator {"/sys/class/power_supply", ec}) {
          if (entry.path().filename().string().rfind("ps-controller-battery-", 0) == 0) {
            capacity = first_line(entry.path() / "capacity");
          }
        }
        return capacity == "85";
      },
      20s);
    EXPECT_EQ(capacity, "85");

    // A rumble played on the pad reaches the client.
    const int fd = ::open(nodes["Veltra PS5 (virtual) pad"].c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ff_effect effect {};
    effect.type = FF_RUMBLE;
    effect.id = -1;
    effect.u.rumble.strong_magnitude = 0x8000;
    effect.u.rumble.weak_magnitude = 0x4000;
    effect.replay.length = 500;
    EXPECT_EQ(::ioctl(fd, EVIOCSFF, &effect), 0) << std::strerror(errno);
    input_event play {};
    play.type = EV_FF;
    play.code = static_cast<std::uint16_t>(effect.id);
    play.value = 1;
    EXPECT_EQ(::write(fd, &play, sizeof(play)), static_cast<ssize_t>(sizeof(play)));
    EXPECT_TRUE(wait_until([&] { return heard.rumble(32896, 16448); }, 30s)) << host.out();
    ::close(fd);

    client.stop();
    EXPECT_TRUE(host.wait_output("Session ended", 60s)) << host.out();
    EXPECT_EQ(host.stop(), 0) << host.err();
  }

}  // namespace
