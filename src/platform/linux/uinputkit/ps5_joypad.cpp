// The DualSense device: the USB-gadget driver or uhid, the report thread,
// the readers and the answers to the kernel's requests.
#include "platform/linux/uinputkit/dualsense_reports.h"
#include "platform/linux/uinputkit/joypads.h"
#include "platform/linux/uinputkit/uhid.h"

#include <cerrno>
#include <chrono>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <linux/uhid.h>
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace uinputkit {

  namespace {
    constexpr const char *gadget_path = "/dev/kestrabel-ds5";
    constexpr unsigned long gadget_create = 0x400CB501;  // _IOW(0xB5, 1, 12 bytes)
    constexpr unsigned long gadget_destroy = 0xB502;  // _IO(0xB5, 2)

    struct gadget_create_t {
      std::uint32_t slot;
      std::uint8_t mac[6];
      std::uint8_t reserved[2];
    };
    static_assert(sizeof(gadget_create_t) == 12);

    void nodes_in(const std::filesystem::path &dir, std::vector<std::string> &out) {
      std::error_code ec;
      for (const auto &entry : std::filesystem::directory_iterator {dir, ec}) {
        const auto name = entry.path().filename().string();
        if ((name.starts_with("event") || name.starts_with("js")) && entry.is_directory(ec)) {
          out.push_back("/dev/input/" + name);
        }
      }
    }
  }  // namespace

  struct PS5JoypadState {
    std::unique_ptr<uhid::Device> device;  // uhid path; set at creation
    int gadget_fd = -1;  // gadget path
    int gadget_slot = -1;
    ds5_mac_t mac {};
    std::uint16_t vendor = 0;

    std::mutex report_lock;  // guards report and each report write
    DualSenseReport report;

    std::mutex handler_lock;  // guards the four handlers
    rumble_handler_t rumble_handler;
    led_handler_t led_handler;
    trigger_effect_handler_t trigger_effect_handler;
    haptics_handler_t haptics_handler;

    ds5_trigger_sums_t trigger_sums;  // the one reader thread only

    std::atomic<bool> stop {false};  // ends the gadget reader
    std::thread gadget_reader;

    bool stopping() const { return stop.load(); }

    void send_report() {
      const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
      std::lock_guard lg {report_lock};
      const auto bytes = report.next_report(static_cast<std::uint64_t>(now));
      if (gadget_fd >= 0) {
        [[maybe_unused]] auto n = ::write(gadget_fd, bytes.data(), bytes.size());
      } else if (device) {
        device->send_input(bytes.data(), bytes.size());
      }
    }

    void apply_output(const std::uint8_t *data, std::size_t size) {
      auto common = ds5_common_part(data, size);
      if (!common) {
        return;
      }
      const auto out = ds5_apply_output(*common, trigger_sums);
      rumble_handler_t rumble;
      led_handler_t led;
      trigger_effect_handler_t trigger;
      {
        std::lock_guard lg {handler_lock};
        rumble = rumble_handler;
        led = led_handler;
        trigger = trigger_effect_handler;
      }
      if (out.rumble && rumble) {
        rumble(out.rumble->first, out.rumble->second);
      }
      if (out.trigger && trigger) {
        trigger(*out.trigger);
      }
      if (out.led && led) {
        led((*out.led)[0], (*out.led)[1], (*out.led)[2]);
      }
    }

    void handle_event(const uhid_event &ev, int fd) {
      switch (ev.type) {
        case UHID_GET_REPORT: {
          const auto &r = ev.u.get_report;
          uhid::answer_get_report(fd, r.id, r.rtype == UHID_FEATURE_REPORT ? ds5_feature_report(r.rnum, mac) : std::nullopt);
          break;
        }
        case UHID_SET_REPORT: {
          const auto &r = ev.u.set_report;
          const auto size = std::min<std::size_t>(r.size, sizeof(r.data));
          bool ok = false;
          if (r.rtype == UHID_OUTPUT_REPORT && r.rnum == 2 && size >= 48 && r.data[0] == 2) {
            apply_output(r.data, size);
            ok = true;
          } else if (r.rtype == UHID_FEATURE_REPORT) {
            ok = ds5_feature_accepted(r.rnum, r.data, size);
          }
          uhid::reply_set_report(fd, r.id, ok ? 0 : EINVAL);
          break;
        }
        case UHID_OUTPUT:
          apply_output(ev.u.output.data, std::min<std::size_t>(ev.u.output.size, sizeof(ev.u.output.data)));
          break;
        default:
          break;
      }
    }

    void handle_record(const gadget_record_t &record) {
      if (record.type == 1) {
        if (record.payload.size() >= 48 && record.payload[0] == 2) {
          apply_output(record.payload.data(), record.payload.size());
        }
        return;
      }
      if (record.type != 2) {
        return;
      }
      haptics_handler_t haptics;
      rumble_handler_t rumble;
      {
        std::lock_guard lg {handler_lock};
        haptics = haptics_handler;
        rumble = rumble_handler;
      }
      if (haptics) {
        if (!record.payload.empty() && record.payload.size() % 8 == 0) {
          haptics(record.payload.data(), record.payload.size());
        }
      } else if (rumble) {
        // A client without haptics still feels the actuators as rumble.
        if (auto levels = haptics_rumble(record.payload)) {
          rumble(levels->first, levels->second);
        }
      }
    }

    void gadget_loop() {
      std::vector<std::uint8_t> buffer(gadget_record_size);
      while (!stopping()) {
        pollfd pfd {gadget_fd, POLLIN, 0};
        int rc = ::poll(&pfd, 1, 50);
        if (stopping()) {
          return;
        }
        if (rc < 0) {
          if (errno == EINTR) {
            continue;
          }
          return;
        }
        if (rc == 0) {
          continue;
        }
        if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) {
          return;
        }
        if (!(pfd.revents & POLLIN)) {
          continue;
        }
        auto n = ::read(gadget_fd, buffer.data(), buffer.size());
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
          continue;
        }
        if (n <= 0) {
          return;
        }
        if (auto record = parse_gadget_record(buffer.data(), static_cast<std::size_t>(n))) {
          handle_record(*record);
        }
      }
    }
  };

  PS5Joypad::PS5Joypad(std::shared_ptr<PS5JoypadState> state): state_ {std::move(state)} {}

  joypad_result_t PS5Joypad::create(const DeviceDefinition &def) {
    auto state = std::make_shared<PS5JoypadState>();
    std::string uniq = def.uniq;
    const std::string phys = def.phys.empty() ? "UINPUTKIT_USB_LINK" : def.phys;
    auto parsed = uniq.empty() ? std::nullopt : parse_mac(uniq);
    state->mac = parsed ? *parsed : random_mac();
    state->vendor = def.vendor;
    if (uniq.empty()) {
      uniq = mac_to_text(state->mac);
    }

    int fd = ::open(gadget_path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      std::cerr << "DualSense USB gadget open(" << gadget_path << ") failed: " << std::strerror(errno) << std::endl;
    } else {
      gadget_create_t request {};
      request.slot = state->mac[5] & 3;
      std::memcpy(request.mac, state->mac.data(), 6);
      if (::ioctl(fd, gadget_create, &request) != 0) {
        std::cerr << "DualSense USB gadget CREATE failed: " << std::strerror(errno) << std::endl;
        ::close(fd);
      } else {
        state->gadget_fd = fd;
        state->gadget_slot = static_cast<int>(request.slot);
        state->gadget_reader = std::thread {[s = state.get()] { s->gadget_loop(); }};
        std::unique_ptr<PS5Joypad> pad {new PS5Joypad {std::move(state)}};
        pad->start_threads();
        return std::unique_ptr<Joypad> {std::move(pad)};
      }
    }

    uhid::DeviceDefinition udef;
    udef.name = def.name;
    udef.phys = phys;
    udef.uniq = uniq;
    udef.vendor = def.vendor;
    udef.product = def.product;
    udef.version = def.version;
    const auto descriptor = ds5_report_descriptor();
    udef.report_descriptor.assign(descriptor.begin(), descriptor.end());
    // The handler's share of the state ends with the device, which the
    // destructor releases explicitly.
    auto made = uhid::Device::create(udef, [state](const uhid_event &ev, int ufd) { state->handle_event(ev, ufd); });
    if (auto *err = std::get_if<std::string>(&made)) {
      return *err;
    }
    {
      std::lock_guard lg {state->report_lock};
      state->device = std::get<0>(std::move(made));
    }
    std::unique_ptr<PS5Joypad> pad {new PS5Joypad {std::move(state)}};
    pad->start_threads();
    return std::unique_ptr<Joypad> {std::move(pad)};
  }

  void PS5Joypad::start_threads() {
    ticker_ = std::make_unique<ReportTicker>(std::chrono::milliseconds {10}, [s = state_.get()] { s->send_report(); });
  }

  PS5Joypad::~PS5Joypad() {
    state_->stop.store(true);
    if (state_->gadget_reader.joinable()) {
      state_->gadget_reader.join();
    }
    ticker_.reset();
    if (state_->gadget_fd >= 0) {
      ::ioctl(state_->gadget_fd, gadget_destroy);
      ::close(state_->gadget_fd);
      state_->gadget_fd = -1;
    }
    std::unique_ptr<uhid::Device> device;
    {
      std::lock_guard lg {state_->report_lock};
      device = std::move(state_->device);
    }
    device.reset();  // joins the reader, then the kernel device goes
  }

  void PS5Joypad::update_buttons(std::uint32_t flags) {
    {
      std::lock_guard lg {state_->report_lock};
      state_->report.update_buttons(flags);
    }
    state_->send_report();
  }

  void PS5Joypad::update_triggers(std::int16_t left, std::int16_t right) {
    {
      std::lock_guard lg {state_->report_lock};
      state_->report.update_triggers(left, right);
    }
    state_->send_report();
  }

  void PS5Joypad::update_stick(int stick, std::int16_t x, std::int16_t y) {
    bool changed;
    {
      std::lock_guard lg {state_->report_lock};
      changed = state_->report.update_stick(stick, x, y);
    }
    if (changed) {
      state_->send_report();
    }
  }

  void PS5Joypad::touchpad_contact(int finger, float x, float y) {
    {
      std::lock_guard lg {state_->report_lock};
      state_->report.touchpad_contact(finger, x, y);
    }
    state_->send_report();
  }

  void PS5Joypad::touchpad_lift(int finger) {
    {
      std::lock_guard lg {state_->report_lock};
      state_->report.touchpad_lift(finger);
    }
    state_->send_report();
  }

  void PS5Joypad::update_motion(int kind, float x, float y, float z) {
    {
      std::lock_guard lg {state_->report_lock};
      state_->report.update_motion(kind, x, y, z);
    }
    state_->send_report();
  }

  void PS5Joypad::update_battery(std::uint8_t state, std::uint8_t percent) {
    bool changed;
    {
      std::lock_guard lg {state_->report_lock};
      changed = state_->report.update_battery(state, percent);
    }
    if (changed) {
      state_->send_report();
    }
  }

  void PS5Joypad::set_rumble_handler(rumble_handler_t handler) {
    std::lock_guard lg {state_->handler_lock};
    state_->rumble_handler = std::move(handler);
  }

  void PS5Joypad::set_led_handler(led_handler_t handler) {
    std::lock_guard lg {state_->handler_lock};
    state_->led_handler = std::move(handler);
  }

  void PS5Joypad::set_trigger_effect_handler(trigger_effect_handler_t handler) {
    std::lock_guard lg {state_->handler_lock};
    state_->trigger_effect_handler = std::move(handler);
  }

  void PS5Joypad::set_haptics_handler(haptics_handler_t handler) {
    std::lock_guard lg {state_->handler_lock};
    state_->haptics_handler = std::move(handler);
  }

  std::string PS5Joypad::mac_text() const {
    return mac_to_text(state_->mac);
  }

  bool PS5Joypad::on_gadget() const {
    return state_->gadget_fd >= 0;
  }

  std::vector<std::string> PS5Joypad::device_nodes() const {
    namespace fs = std::filesystem;
    std::vector<fs::path> inputs;
    std::error_code ec;
    if (state_->gadget_fd >= 0) {
      for (const auto &dev : fs::directory_iterator {"/sys/bus/usb/devices", ec}) {
        auto first_word = [&](const char *file) {
          std::ifstream in {dev.path() / file};
          std::string word;
          in >> word;
          return word;
        };
        if (first_word("idVendor") != "054c" || first_word("idProduct") != "0ce6" || !fs::is_directory(dev.path() / "input", ec)) {
          continue;
        }
        for (const auto &in : fs::directory_iterator {dev.path() / "input", ec}) {
          inputs.push_back(in.path());
        }
      }
    } else {
      char vendor[8];
      std::snprintf(vendor, sizeof(vendor), "%X", state_->vendor);
      const auto mac = mac_to_text(state_->mac);
      for (const auto &dev : fs::directory_iterator {"/sys/devices/virtual/misc/uhid/", ec}) {
        if (dev.path().filename().string().find(vendor) == std::string::npos) {
          continue;
        }
        const auto input_dir = dev.path() / "input";
        if (!fs::is_directory(input_dir, ec)) {
          std::cerr << "Unable to get joypad nodes, path " << input_dir.string() << " does not exist" << std::endl;
          continue;
        }
        for (const auto &in : fs::directory_iterator {input_dir, ec}) {
          std::ifstream uniq {in.path() / "uniq"};
          std::string line;
          if (!uniq) {
            std::cerr << "Unable to get joypad nodes, path " << (in.path() / "uniq").string() << " does not exist" << std::endl;
            continue;
          }
          if (std::getline(uniq, line) && line == mac) {
            inputs.push_back(in.path());
          }
        }
      }
    }
    std::vector<std::string> nodes;
    for (const auto &dir : inputs) {
      nodes_in(dir, nodes);
    }
    return nodes;
  }

}  // namespace uinputkit
