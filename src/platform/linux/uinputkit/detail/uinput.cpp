// Creation of uinput devices through libevdev's managed mode.
#include "platform/linux/uinputkit/detail/uinput.h"

#include "platform/linux/uinputkit/uinputkit.h"

#include <cstring>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>

namespace uinputkit::detail {

  std::variant<uinput_t, std::string> create_device(
    const DeviceDefinition &def,
    const std::string &name,
    const std::function<void(libevdev *)> &describe
  ) {
    std::unique_ptr<libevdev, decltype(&libevdev_free)> dev {libevdev_new(), &libevdev_free};
    if (!dev) {
      return std::string {std::strerror(ENOMEM)};
    }
    libevdev_set_name(dev.get(), name.c_str());
    libevdev_set_id_bustype(dev.get(), BUS_USB);
    libevdev_set_id_vendor(dev.get(), def.vendor);
    libevdev_set_id_product(dev.get(), def.product);
    libevdev_set_id_version(dev.get(), def.version);
    describe(dev.get());

    libevdev_uinput *raw = nullptr;
    int err = libevdev_uinput_create_from_device(dev.get(), LIBEVDEV_UINPUT_OPEN_MANAGED, &raw);
    if (err < 0) {
      return std::string {std::strerror(-err)};
    }
    return uinput_t {raw, &libevdev_uinput_destroy};
  }

  void write(const uinput_t &dev, unsigned type, unsigned code, int value) {
    libevdev_uinput_write_event(dev.get(), type, code, value);
  }

  void report(const uinput_t &dev) {
    libevdev_uinput_write_event(dev.get(), EV_SYN, SYN_REPORT, 0);
  }

  std::string devnode(const uinput_t &dev) {
    const char *node = dev ? libevdev_uinput_get_devnode(dev.get()) : nullptr;
    return node ? std::string {node} : std::string {};
  }

  void enable_abs(libevdev *dev, unsigned code, int minimum, int maximum, int fuzz, int resolution) {
    input_absinfo info {};
    info.minimum = minimum;
    info.maximum = maximum;
    info.fuzz = fuzz;
    info.resolution = resolution;
    libevdev_enable_event_code(dev, EV_ABS, code, &info);
  }

}  // namespace uinputkit::detail
