// Shared uinput plumbing of the virtual devices: describe a device with
// libevdev, create it, write events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

struct libevdev;
struct libevdev_uinput;

namespace uinputkit {
  struct DeviceDefinition;
}

namespace uinputkit::detail {

  // Destroying the last holder removes the kernel device.
  using uinput_t = std::shared_ptr<libevdev_uinput>;

  // Makes a USB device named `name` with the definition's ids; `describe`
  // enables its events and properties. The error is strerror of libevdev's
  // negative error number.
  std::variant<uinput_t, std::string> create_device(
    const DeviceDefinition &def,
    const std::string &name,
    const std::function<void(libevdev *)> &describe
  );

  // One event; results are not checked (a vanished device reports nothing).
  void write(const uinput_t &dev, unsigned type, unsigned code, int value);
  void report(const uinput_t &dev);

  // The event node of the device, empty when unknown.
  std::string devnode(const uinput_t &dev);

  void enable_abs(libevdev *dev, unsigned code, int minimum, int maximum, int fuzz = 0, int resolution = 0);

}  // namespace uinputkit::detail
