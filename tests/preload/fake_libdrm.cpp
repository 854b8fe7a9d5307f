// A stand-in libdrm (libdrm.so.2) with scripted device lists: Debian's
// libdrm never reports a bus-type-4 device, so the preload library is tested
// against this one. FAKE_DRM_DEVICES lists the devices, ';' between them:
// "nvidia@DOMAIN:BUS:DEV.FUNC", "nvidia-norender@...", "intel@..." or
// "virtual". Each record is one allocation, as libdrm's are.
#include <xf86drm.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

  struct record_t {
    drmDevice device;
    drmPciBusInfo bus;
    drmPciDeviceInfo info;
    char name[16];
    char *nodes[DRM_NODE_MAX];
    char render[32];
  };

  drmDevicePtr make(const std::string &spec) {
    auto *r = static_cast<record_t *>(std::calloc(1, sizeof(record_t)));
    r->device.nodes = r->nodes;
    if (spec == "virtual") {
      std::strcpy(r->name, "kestrabel");
      r->device.bustype = 4;
      r->device.businfo.platform = reinterpret_cast<drmPlatformBusInfoPtr>(r->name);
      r->device.available_nodes = 1 << DRM_NODE_PRIMARY;
      return &r->device;
    }
    const auto at = spec.find('@');
    const auto kind = spec.substr(0, at);
    unsigned domain = 0, bus = 0, dev = 0, func = 0;
    std::sscanf(spec.c_str() + at + 1, "%x:%x:%x.%x", &domain, &bus, &dev, &func);
    r->bus = {static_cast<uint16_t>(domain), static_cast<uint8_t>(bus), static_cast<uint8_t>(dev),
              static_cast<uint8_t>(func)};
    r->info.vendor_id = kind == "intel" ? 0x8086 : 0x10DE;
    r->info.device_id = 0x2204;
    r->device.bustype = DRM_BUS_PCI;
    r->device.businfo.pci = &r->bus;
    r->device.deviceinfo.pci = &r->info;
    r->device.available_nodes = 1 << DRM_NODE_PRIMARY;
    if (kind != "nvidia-norender") {
      r->device.available_nodes |= 1 << DRM_NODE_RENDER;
      std::strcpy(r->render, "/dev/dri/renderD128");
      r->nodes[DRM_NODE_RENDER] = r->render;
    }
    return &r->device;
  }

  std::vector<std::string> specs() {
    std::vector<std::string> out;
    const char *text = std::getenv("FAKE_DRM_DEVICES");
    std::string list = text ? text : "";
    std::size_t start = 0;
    while (start < list.size()) {
      auto end = list.find(';', start);
      if (end == std::string::npos) {
        end = list.size();
      }
      if (end > start) {
        out.push_back(list.substr(start, end - start));
      }
      start = end + 1;
    }
    return out;
  }

}  // namespace

extern "C" {

  int drmGetDevices2(uint32_t, drmDevicePtr devices[], int max_devices) {
    const auto all = specs();
    if (!devices) {
      return static_cast<int>(all.size());
    }
    int n = 0;
    for (const auto &spec : all) {
      if (n == max_devices) {
        break;
      }
      devices[n++] = make(spec);
    }
    return n;
  }

  // The device "opened" as fd is the list's entry number fd.
  int drmGetDevice2(int fd, uint32_t, drmDevicePtr *device) {
    const auto all = specs();
    if (fd < 0 || static_cast<std::size_t>(fd) >= all.size()) {
      errno = ENODEV;
      return -ENODEV;
    }
    *device = make(all[static_cast<std::size_t>(fd)]);
    return 0;
  }

  int drmGetDeviceFromDevId(dev_t dev_id, uint32_t flags, drmDevicePtr *device) {
    return drmGetDevice2(static_cast<int>(dev_id), flags, device);
  }

  void drmFreeDevice(drmDevicePtr *device) {
    if (device && *device) {
      std::free(*device);
      *device = nullptr;
    }
  }

  void drmFreeDevices(drmDevicePtr devices[], int count) {
    for (int i = 0; devices && i < count; ++i) {
      drmFreeDevice(&devices[i]);
    }
  }

}
