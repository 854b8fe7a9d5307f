// Virtual game pads: the Xbox One and Switch Pro pads on uinput (with their
// force-feedback listener) and the DualSense on the USB-gadget driver or
// uhid. The gamepad layer drives them through the Joypad interface.
//
//   auto pad = uinputkit::XboxOneJoypad::create(def);
//   pad->set_rumble_handler([](int strong, int weak) { ... });
//   pad->update_buttons(0x1000);
//
// Handlers run on the pad's own threads; they are stored under a lock, so
// they may be set while the pad runs. A pad's threads are stopped and joined
// before its kernel device goes.
#pragma once

#include "platform/linux/uinputkit/uinputkit.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace uinputkit {

  using rumble_handler_t = std::function<void(int strong, int weak)>;
  using led_handler_t = std::function<void(int red, int green, int blue)>;
  using haptics_handler_t = std::function<void(const std::uint8_t *data, std::size_t size)>;

  // An adaptive-trigger effect a game set on a DualSense.
  struct TriggerEffect {
    std::uint8_t event_flags = 0;  // 0x04 right effect present, 0x08 left
    std::uint8_t left_type = 0;
    std::uint8_t right_type = 0;
    std::array<std::uint8_t, 10> left {};
    std::array<std::uint8_t, 10> right {};
  };

  using trigger_effect_handler_t = std::function<void(const TriggerEffect &)>;

  // The operations of every virtual pad. Those a kind lacks do nothing.
  class Joypad: public VirtualDevice {
  public:
    // The client's 32-bit button flags.
    virtual void update_buttons(std::uint32_t flags) = 0;
    virtual void update_triggers(std::int16_t left, std::int16_t right) = 0;
    // Stick 1 is the left stick; y is up-positive.
    virtual void update_stick(int stick, std::int16_t x, std::int16_t y) = 0;

    // Touchpad fingers 0 and 1 at fractions 0..1.
    virtual void touchpad_contact(int, float, float) {}
    virtual void touchpad_lift(int) {}
    // The selector's meaning is the kind's (see its class).
    virtual void update_motion(int, float, float, float) {}
    // The client's battery state (2 discharging, 3 charging, 5 full) and
    // percentage (255 unknown).
    virtual void update_battery(std::uint8_t, std::uint8_t) {}

    virtual void set_rumble_handler(rumble_handler_t) {}
    virtual void set_led_handler(led_handler_t) {}
    virtual void set_trigger_effect_handler(trigger_effect_handler_t) {}
    virtual void set_haptics_handler(haptics_handler_t) {}
  };

  using joypad_result_t = std::variant<std::unique_ptr<Joypad>, std::string>;

  struct UinputJoypadState;

  // Xbox One pad: sticks -32768..32767, analog triggers 0..255.
  class XboxOneJoypad: public Joypad {
  public:
    static joypad_result_t create(const DeviceDefinition &def);
    ~XboxOneJoypad() override;

    void update_buttons(std::uint32_t flags) override;
    void update_triggers(std::int16_t left, std::int16_t right) override;
    void update_stick(int stick, std::int16_t x, std::int16_t y) override;
    void set_rumble_handler(rumble_handler_t handler) override;
    std::vector<std::string> device_nodes() const override;

  protected:
    explicit XboxOneJoypad(std::shared_ptr<UinputJoypadState> state);
    std::shared_ptr<UinputJoypadState> state_;
  };

  // Switch Pro pad: A and B swapped, digital triggers, a misc (Z) button.
  class SwitchJoypad: public XboxOneJoypad {
  public:
    static joypad_result_t create(const DeviceDefinition &def);

    void update_buttons(std::uint32_t flags) override;
    void update_triggers(std::int16_t left, std::int16_t right) override;

  private:
    using XboxOneJoypad::XboxOneJoypad;
  };

  struct PS5JoypadState;
  class ReportTicker;

  // DualSense over the USB-gadget driver (/dev/kestrabel-ds5) or uhid.
  // update_motion: selector 2 gyroscope in rad/s, anything else the
  // accelerometer in m/s².
  class PS5Joypad: public Joypad {
  public:
    static joypad_result_t create(const DeviceDefinition &def);
    ~PS5Joypad() override;

    void update_buttons(std::uint32_t flags) override;
    void update_triggers(std::int16_t left, std::int16_t right) override;
    void update_stick(int stick, std::int16_t x, std::int16_t y) override;
    void touchpad_contact(int finger, float x, float y) override;
    void touchpad_lift(int finger) override;
    void update_motion(int kind, float x, float y, float z) override;
    void update_battery(std::uint8_t state, std::uint8_t percent) override;

    void set_rumble_handler(rumble_handler_t handler) override;
    void set_led_handler(led_handler_t handler) override;
    void set_trigger_effect_handler(trigger_effect_handler_t handler) override;
    void set_haptics_handler(haptics_handler_t handler) override;

    // The MAC as "0a:1b:2c:3d:4e:5f".
    std::string mac_text() const;
    bool on_gadget() const;
    std::vector<std::string> device_nodes() const override;

  private:
    explicit PS5Joypad(std::shared_ptr<PS5JoypadState> state);
    void start_threads();
    std::shared_ptr<PS5JoypadState> state_;
    std::unique_ptr<ReportTicker> ticker_;
  };

}  // namespace uinputkit
