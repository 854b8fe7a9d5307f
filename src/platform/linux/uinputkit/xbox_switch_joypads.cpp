// The Xbox One and Switch Pro pads on uinput, and their force-feedback
// listener thread.
#include "platform/linux/uinputkit/joypads.h"

#include "platform/linux/uinputkit/detail/uinput.h"
#include "platform/linux/uinputkit/force_feedback.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace uinputkit {

  struct UinputJoypadState {
    detail::uinput_t device;
    std::uint32_t last_buttons = 0;  // input thread only
    std::atomic<bool> stop {false};
    int wake_fd = -1;  // eventfd that ends the listener's wait
    std::thread listener;

    std::mutex handler_lock;  // guards rumble_handler
    rumble_handler_t rumble_handler;

    // The listener goes before the uinput device.
    ~UinputJoypadState() {
      stop.store(true);
      if (wake_fd >= 0) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof(one));
      }
      if (listener.joinable()) {
        listener.join();
      }
      if (wake_fd >= 0) {
        ::close(wake_fd);
      }
    }

    void rumble(int strong, int weak) {
      rumble_handler_t handler;
      {
        std::lock_guard lg {handler_lock};
        handler = rumble_handler;
      }
      if (handler) {
        handler(strong, weak);
      }
    }

    void listen();
  };

  namespace {
    std::int64_t steady_now() {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }

    void handle_ff_event(int fd, const input_event &ev, ForceFeedbackMixer &mixer) {
      if (ev.type == EV_UINPUT && ev.code == UI_FF_UPLOAD) {
        uinput_ff_upload upload {};
        upload.request_id = static_cast<std::uint32_t>(ev.value);
        if (ioctl(fd, UI_BEGIN_FF_UPLOAD, &upload) < 0) {
          return;
        }
        mixer.upload(upload.effect.id, ff_record_of(upload.effect));
        upload.retval = 0;
        ioctl(fd, UI_END_FF_UPLOAD, &upload);
      } else if (ev.type == EV_UINPUT && ev.code == UI_FF_ERASE) {
        uinput_ff_erase erase {};
        erase.request_id = static_cast<std::uint32_t>(ev.value);
        if (ioctl(fd, UI_BEGIN_FF_ERASE, &erase) < 0) {
          return;
        }
        mixer.erase(static_cast<int>(erase.effect_id));
        erase.retval = 0;
        ioctl(fd, UI_END_FF_ERASE, &erase);
      } else if (ev.type == EV_FF && ev.code == FF_GAIN) {
        mixer.set_gain(ev.value);
      } else if (ev.type == EV_FF) {
        mixer.play(ev.code, ev.value, steady_now());
      }
    }

    void js_nodes_of(const detail::uinput_t &dev, std::vector<std::string> &out) {
      const char *sys = dev ? libevdev_uinput_get_syspath(dev.get()) : nullptr;
      if (!sys) {
        return;
      }
      std::error_code ec;
      for (const auto &entry : std::filesystem::directory_iterator {sys, ec}) {
        auto name = entry.path().filename().string();
        if (name.starts_with("js") && entry.is_directory(ec)) {
          out.push_back("/dev/input/" + name);
        }
      }
    }

    void describe_pad(libevdev *dev, bool switch_pad) {
      libevdev_enable_event_type(dev, EV_KEY);
      for (unsigned code : {BTN_WEST, BTN_EAST, BTN_NORTH, BTN_SOUTH, BTN_THUMBL, BTN_THUMBR, BTN_TR, BTN_TL, BTN_SELECT, BTN_MODE, BTN_START}) {
        libevdev_enable_event_code(dev, EV_KEY, code, nullptr);
      }
      if (switch_pad) {
        for (unsigned code : {BTN_TR2, BTN_TL2, BTN_Z}) {
          libevdev_enable_event_code(dev, EV_KEY, code, nullptr);
        }
      }
      libevdev_enable_event_type(dev, EV_ABS);
      detail::enable_abs(dev, ABS_HAT0X, -1, 1);
      detail::enable_abs(dev, ABS_HAT0Y, -1, 1);
      const int fuzz = switch_pad ? 250 : 16;
      const int flat = switch_pad ? 500 : 128;
      for (unsigned code : {ABS_X, ABS_Y, ABS_RX, ABS_RY}) {
        input_absinfo info {};
        info.minimum = -32768;
        info.maximum = 32767;
        info.fuzz = fuzz;
        info.flat = flat;
        libevdev_enable_event_code(dev, EV_ABS, code, &info);
      }
      if (!switch_pad) {
        detail::enable_abs(dev, ABS_Z, 0, 255);
        detail::enable_abs(dev, ABS_RZ, 0, 255);
      }
      libevdev_enable_event_type(dev, EV_FF);
      for (unsigned code : {FF_RUMBLE, FF_CONSTANT, FF_PERIODIC, FF_SINE, FF_RAMP, FF_GAIN}) {
        libevdev_enable_event_code(dev, EV_FF, code, nullptr);
      }
    }

    std::variant<std::shared_ptr<UinputJoypadState>, std::string> make_state(const DeviceDefinition &def, bool switch_pad) {
      auto made = detail::create_device(def, def.name, [switch_pad](libevdev *dev) { describe_pad(dev, switch_pad); });
      if (auto *err = std::get_if<std::string>(&made)) {
        return *err;
      }
      auto state = std::make_shared<UinputJoypadState>();
      state->device = std::get<detail::uinput_t>(std::move(made));
      state->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      state->listener = std::thread {[s = state.get()] { s->listen(); }};
      return state;
    }

    // Client flags and their keys, in writing order.
    struct button_key_t {
      std::uint32_t flag;
      unsigned code;
    };
  }  // namespace

  void UinputJoypadState::listen() {
    const int fd = libevdev_uinput_get_fd(device.get());
    if (fd < 0) {
      std::cerr << "Unable to open uinput device, additional events will be disabled." << std::endl;
      return;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ForceFeedbackMixer mixer;
    while (!stop.load()) {
      pollfd fds[2] {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      int rc = ::poll(fds, wake_fd >= 0 ? 2 : 1, 500);
      if (rc < 0) {
        if (errno == EINTR) {
          continue;
        }
        std::cerr << "Failed polling uinput fd; ret=" << std::strerror(errno) << std::endl;
        return;
      }
      if (stop.load()) {
        return;
      }
      input_event events[50];
      int count = 0;
      while (count < 50) {
        auto n = ::read(fd, &events[count], sizeof(input_event));
        if (n == static_cast<ssize_t>(sizeof(input_event))) {
          ++count;
          continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
          std::cerr << "Failed reading uinput fd; ret=" << std::strerror(errno) << std::endl;
        } else if (n > 0) {
          std::cerr << "Uinput incorrect read size of " << n << std::endl;
        }
        break;
      }
      for (int i = 0; i < count; ++i) {
        handle_ff_event(fd, events[i], mixer);
      }
      if (auto levels = mixer.report(steady_now())) {
        rumble(levels->first, levels->second);
      }
    }
  }

  XboxOneJoypad::XboxOneJoypad(std::shared_ptr<UinputJoypadState> state): state_ {std::move(state)} {}

  XboxOneJoypad::~XboxOneJoypad() = default;

  joypad_result_t XboxOneJoypad::create(const DeviceDefinition &def) {
    auto made = make_state(def, false);
    if (auto *err = std::get_if<std::string>(&made)) {
      return *err;
    }
    return std::unique_ptr<Joypad> {new XboxOneJoypad {std::get<0>(std::move(made))}};
  }

  joypad_result_t SwitchJoypad::create(const DeviceDefinition &def) {
    auto made = make_state(def, true);
    if (auto *err = std::get_if<std::string>(&made)) {
      return *err;
    }
    return std::unique_ptr<Joypad> {new SwitchJoypad {std::get<0>(std::move(made))}};
  }

  namespace {
    constexpr button_key_t xbox_keys[] {
      {0x0010, BTN_START},
      {0x0020, BTN_SELECT},
      {0x0040, BTN_THUMBL},
      {0x0080, BTN_THUMBR},
      {0x0100, BTN_TL},
      {0x0200, BTN_TR},
      {0x0400, BTN_MODE},
      {0x1000, BTN_SOUTH},
      {0x2000, BTN_EAST},
      {0x4000, BTN_NORTH},
      {0x8000, BTN_WEST},
    };

    constexpr button_key_t switch_keys[] {
      {0x0010, BTN_START},
      {0x0020, BTN_SELECT},
      {0x0040, BTN_THUMBL},
      {0x0080, BTN_THUMBR},
      {0x0100, BTN_TL},
      {0x0200, BTN_TR},
      {0x0400, BTN_MODE},
      {0x200000, BTN_Z},
      {0x1000, BTN_EAST},
      {0x2000, BTN_SOUTH},
      {0x4000, BTN_NORTH},
      {0x8000, BTN_WEST},
    };

    template<std::size_t N>
    void write_buttons(UinputJoypadState &s, std::uint32_t flags, const button_key_t (&keys)[N]) {
      const auto changed = flags ^ s.last_buttons;
      if (changed) {
        if (changed & 0x0003) {
          detail::write(s.device, EV_ABS, ABS_HAT0Y, (flags & 0x0001) ? -1 : (flags & 0x0002) ? 1 : 0);
        }
        if (changed & 0x000C) {
          detail::write(s.device, EV_ABS, ABS_HAT0X, (flags & 0x0004) ? -1 : (flags & 0x0008) ? 1 : 0);
        }
        for (const auto &k : keys) {
          if (changed & k.flag) {
            detail::write(s.device, EV_KEY, k.code, (flags & k.flag) ? 1 : 0);
          }
        }
      }
      detail::report(s.device);
      s.last_buttons = flags;
    }
  }  // namespace

  void XboxOneJoypad::update_buttons(std::uint32_t flags) {
    write_buttons(*state_, flags, xbox_keys);
  }

  void SwitchJoypad::update_buttons(std::uint32_t flags) {
    write_buttons(*state_, flags, switch_keys);
  }

  void XboxOneJoypad::update_triggers(std::int16_t left, std::int16_t right) {
    detail::write(state_->device, EV_ABS, ABS_Z, left);
    detail::write(state_->device, EV_ABS, ABS_RZ, right);
    detail::report(state_->device);
  }

  void SwitchJoypad::update_triggers(std::int16_t left, std::int16_t right) {
    detail::write(state_->device, EV_KEY, BTN_TL2, left > 0 ? 1 : 0);
    detail::report(state_->device);
    detail::write(state_->device, EV_KEY, BTN_TR2, right > 0 ? 1 : 0);
    detail::report(state_->device);
  }

  void XboxOneJoypad::update_stick(int stick, std::int16_t x, std::int16_t y) {
    const bool left = stick == 1;
    detail::write(state_->device, EV_ABS, left ? ABS_X : ABS_RX, x);
    detail::write(state_->device, EV_ABS, left ? ABS_Y : ABS_RY, -static_cast<std::int32_t>(y));
    detail::report(state_->device);
  }

  void XboxOneJoypad::set_rumble_handler(rumble_handler_t handler) {
    std::lock_guard lg {state_->handler_lock};
    state_->rumble_handler = std::move(handler);
  }

  std::vector<std::string> XboxOneJoypad::device_nodes() const {
    std::vector<std::string> nodes;
    auto node = detail::devnode(state_->device);
    if (!node.empty()) {
      nodes.push_back(node);
    }
    js_nodes_of(state_->device, nodes);
    return nodes;
  }

}  // namespace uinputkit
