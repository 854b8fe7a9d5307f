// The DualShock 4 device: its uhid device, the report thread and the
// answers to the kernel's requests.
#include "platform/linux/input/ds4_joypad.h"

#include "platform/linux/uinputkit/uhid.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <linux/uhid.h>
#include <mutex>

namespace platf::gamepad {

  struct ds4_state_t {
    std::unique_ptr<uhid::Device> device;  // set once at creation
    mac_t mac {};
    std::string unique_id;

    std::mutex report_lock;  // guards report and each input write
    ds4_report_t report;

    std::mutex handler_lock;  // guards both handlers
    uinputkit::rumble_handler_t rumble_handler;
    uinputkit::led_handler_t led_handler;


    void send_report() {
      std::lock_guard lg {report_lock};
      if (!device) {
        return;
      }
      report.next_frame();
      device->send_input(report.bytes().data(), report.bytes().size());
    }

    void apply_output(const std::uint8_t *data, std::size_t size) {
      auto out = parse_ds4_output(data, size);
      if (!out) {
        return;
      }
      uinputkit::rumble_handler_t rumble;
      uinputkit::led_handler_t led;
      {
        std::lock_guard lg {handler_lock};
        rumble = rumble_handler;
        led = led_handler;
      }
      if (out->rumble && rumble) {
        rumble(out->rumble->first, out->rumble->second);
      }
      if (out->led && led) {
        led((*out->led)[0], (*out->led)[1], (*out->led)[2]);
      }
    }

    void handle_event(const uhid_event &ev, int fd) {
      switch (ev.type) {
        case UHID_OUTPUT:
          apply_output(ev.u.output.data, std::min<std::size_t>(ev.u.output.size, sizeof(ev.u.output.data)));
          break;
        case UHID_SET_REPORT: {
          const auto &r = ev.u.set_report;
          const auto size = std::min<std::size_t>(r.size, sizeof(r.data));
          bool ok = false;
          if (r.rtype == UHID_FEATURE_REPORT) {
            ok = ds4_feature_accepted(r.rnum, r.data, size);
          } else if (r.rtype == UHID_OUTPUT_REPORT && r.rnum == 5 && size >= 32) {
            apply_output(r.data, size);
            ok = true;
          }
          uhid::reply_set_report(fd, r.id, ok ? 0 : EINVAL);
          break;
        }
        case UHID_GET_REPORT: {
          const auto &r = ev.u.get_report;
          uhid::answer_get_report(fd, r.id, r.rtype == UHID_FEATURE_REPORT ? ds4_feature_report(r.rnum, mac) : std::nullopt);
          break;
        }
        default:
          break;
      }
    }
  };

  uinputkit::joypad_result_t ds4_joypad_t::create(const uinputkit::DeviceDefinition &def) {
    auto state = std::make_shared<ds4_state_t>();
    auto mac = def.uniq.empty() ? std::nullopt : uinputkit::parse_mac(def.uniq);
    state->mac = mac ? *mac : random_local_mac();
    state->unique_id = uinputkit::mac_to_text(state->mac);

    uhid::DeviceDefinition udef;
    udef.name = def.name;
    udef.phys = def.phys.empty() ? "QUILLMERE_UHID_DS4" : def.phys;
    udef.uniq = state->unique_id;
    udef.vendor = def.vendor;
    udef.product = def.product;
    udef.version = def.version;
    const auto descriptor = ds4_report_descriptor();
    udef.report_descriptor.assign(descriptor.begin(), descriptor.end());

    // The handler's share of the state ends with the device, which the pad
    // destroys explicitly.
    auto made = uhid::Device::create(udef, [state](const uhid_event &ev, int fd) { state->handle_event(ev, fd); });
    if (auto *err = std::get_if<std::string>(&made)) {
      return *err;
    }
    {
      std::lock_guard lg {state->report_lock};
      state->device = std::get<0>(std::move(made));
    }
    // About 250 reports a second.
    std::unique_ptr<ds4_joypad_t> pad {new ds4_joypad_t {state}};
    pad->ticker_ = std::make_unique<uinputkit::ReportTicker>(std::chrono::milliseconds {4}, [s = state.get()] { s->send_report(); });
    return std::unique_ptr<uinputkit::Joypad> {std::move(pad)};
  }

  ds4_joypad_t::~ds4_joypad_t() {
    ticker_.reset();
    std::unique_ptr<uhid::Device> device;
    {
      std::lock_guard lg {state_->report_lock};
      device = std::move(state_->device);
    }
    device.reset();  // joins the reader, then the kernel device goes
  }

  void ds4_joypad_t::update_buttons(std::uint32_t flags) {
    std::lock_guard lg {state_->report_lock};
    state_->report.update_buttons(flags);
  }

  void ds4_joypad_t::update_triggers(std::int16_t left, std::int16_t right) {
    std::lock_guard lg {state_->report_lock};
    state_->report.update_triggers(left, right);
  }

  void ds4_joypad_t::update_stick(int stick, std::int16_t x, std::int16_t y) {
    std::lock_guard lg {state_->report_lock};
    state_->report.update_stick(stick, x, y);
  }

  void ds4_joypad_t::update_motion(int selector, float x, float y, float z) {
    std::lock_guard lg {state_->report_lock};
    state_->report.update_motion(selector, x, y, z);
  }

  void ds4_joypad_t::touchpad_contact(int finger, float x, float y) {
    std::lock_guard lg {state_->report_lock};
    state_->report.touchpad_contact(finger, x, y);
  }

  void ds4_joypad_t::touchpad_lift(int finger) {
    std::lock_guard lg {state_->report_lock};
    state_->report.touchpad_lift(finger);
  }

  void ds4_joypad_t::update_battery(std::uint8_t state, std::uint8_t percent) {
    std::lock_guard lg {state_->report_lock};
    state_->report.update_battery(state, percent);
  }

  void ds4_joypad_t::set_rumble_handler(uinputkit::rumble_handler_t handler) {
    std::lock_guard lg {state_->handler_lock};
    state_->rumble_handler = std::move(handler);
  }

  void ds4_joypad_t::set_led_handler(uinputkit::led_handler_t handler) {
    std::lock_guard lg {state_->handler_lock};
    state_->led_handler = std::move(handler);
  }

  std::string ds4_joypad_t::unique_id() const {
    return state_->unique_id;
  }

  std::vector<std::string> ds4_joypad_t::device_nodes() const {
    std::vector<std::string> nodes;
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto &dev : fs::directory_iterator {"/sys/devices/virtual/misc/uhid", ec}) {
      if (!dev.is_directory(ec) || !fs::is_directory(dev.path() / "input", ec)) {
        continue;
      }
      for (const auto &input : fs::directory_iterator {dev.path() / "input", ec}) {
        std::ifstream uniq {input.path() / "uniq"};
        std::string line;
        if (!std::getline(uniq, line) || line != state_->unique_id) {
          continue;
        }
        for (const auto &entry : fs::directory_iterator {input.path(), ec}) {
          const auto name = entry.path().filename().string();
          if (name.starts_with("event") || name.starts_with("js")) {
            nodes.push_back("/dev/input/" + name);
          }
        }
      }
    }
    return nodes;
  }

}  // namespace platf::gamepad
