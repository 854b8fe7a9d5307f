// Virtual keyboard, mouse, touch screen and pen tablet on uinput (libevdev).
// The classes know nothing of the streaming protocol: they take key codes,
// normalised or pixel positions and button numbers and write evdev events.
//
//   auto kb = uinputkit::Keyboard::create(def, 50);
//   if (auto *k = std::get_if<uinputkit::Keyboard>(&kb)) k->key_down(0x41);
//
// A `create` gives the device or the error text; copies of a device share
// one state, and the kernel device goes when the last copy does. Every
// operation of a device whose uinput handle is missing does nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace uinputkit {

  struct DeviceDefinition {
    std::string name;  // the evdev device name
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::uint16_t version = 0;
    std::string phys;  // not used by these devices
    std::string uniq;  // not used by these devices
  };

  // The device, or the error text of the failed creation.
  template<class Device>
  using create_result_t = std::variant<Device, std::string>;

  class VirtualDevice {
  public:
    // The /dev/input/event* nodes of the device's kernel devices.
    virtual std::vector<std::string> device_nodes() const = 0;
    virtual ~VirtualDevice() = default;
  };

  struct KeyboardState;
  struct MouseState;
  struct TouchScreenState;
  struct PenTabletState;

  // Keyboard with a repeat thread that presses every held key again each
  // period (as kernel repeats, value 2).
  class Keyboard: public VirtualDevice {
  public:
    static create_result_t<Keyboard> create(const DeviceDefinition &def, int repeat_period_ms);

    // Client key codes (Windows virtual-key codes); codes outside the key map
    // are ignored.
    void key_down(std::int16_t code);
    void key_up(std::int16_t code);

    std::vector<std::string> device_nodes() const override;

  private:
    explicit Keyboard(std::shared_ptr<KeyboardState> state): state_ {std::move(state)} {}

    std::shared_ptr<KeyboardState> state_;
  };

  // Relative mouse plus its absolute companion "<name> (absolute)".
  class Mouse: public VirtualDevice {
  public:
    static create_result_t<Mouse> create(const DeviceDefinition &def);

    void move_relative(int dx, int dy);
    // x, y in an area of width x height pixels, scaled to 19200 x 12000.
    void move_absolute(float x, float y, int width, int height);
    // 1 left, 2 middle, 3 right, 4 side, anything else extra.
    void button_down(int button);
    void button_up(int button);
    // Amounts in 1/120 notches.
    void scroll_vertical(int amount);
    void scroll_horizontal(int amount);

    std::vector<std::string> device_nodes() const override;

  private:
    explicit Mouse(std::shared_ptr<MouseState> state): state_ {std::move(state)} {}

    std::shared_ptr<MouseState> state_;
  };

  // Multitouch screen with slots 1..15 (one slot per finger).
  class TouchScreen: public VirtualDevice {
  public:
    static create_result_t<TouchScreen> create(const DeviceDefinition &def);

    // x, y, pressure: fractions 0..1; orientation: degrees -90..90.
    void touch_contact(std::int32_t id, float x, float y, float pressure, int orientation);
    void touch_lift(std::int32_t id);

    std::vector<std::string> device_nodes() const override;

  private:
    explicit TouchScreen(std::shared_ptr<TouchScreenState> state): state_ {std::move(state)} {}

    std::shared_ptr<TouchScreenState> state_;
  };

  class PenTablet: public VirtualDevice {
  public:
    // Tool numbers: 0 pen, 1 eraser, 2 brush, 3 pencil, 4 airbrush, 5 touch,
    // 6 keep the current tool.
    static constexpr std::uint8_t tool_keep = 6;

    static create_result_t<PenTablet> create(const DeviceDefinition &def);

    // x, y: fractions 0..1; pressure and distance: fractions, negative when
    // absent; tilts in degrees.
    void pen_tool(std::uint8_t tool, float x, float y, float pressure, float distance, float tilt_x, float tilt_y);
    // 0 primary, 1 secondary, 2 tertiary.
    void pen_button(std::uint8_t button, bool pressed);

    std::vector<std::string> device_nodes() const override;

  private:
    explicit PenTablet(std::shared_ptr<PenTabletState> state): state_ {std::move(state)} {}

    std::shared_ptr<PenTabletState> state_;
  };

}  // namespace uinputkit
