// libkestrabel-kwin-gpu: preloaded into kwin_wayland, it presents the
// program's virtual KMS device (bus type 4, named "kestrabel") as the
// machine's NVIDIA GPU, so KWin attaches the virtual outputs to the NVIDIA
// renderer instead of failing to find a render device for them.
#include <dlfcn.h>
#include <unistd.h>
#include <xf86drm.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#define KWIN_GPU_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

  constexpr int virtual_bus_type = 4;
  constexpr char virtual_bus_name[] = "kestrabel";
  constexpr std::uint16_t nvidia_vendor = 0x10DE;

  using get_devices2_t = int (*)(std::uint32_t, drmDevicePtr *, int);
  using get_device2_t = int (*)(int, std::uint32_t, drmDevicePtr *);
  using from_dev_id_t = int (*)(dev_t, std::uint32_t, drmDevicePtr *);

  bool active = false;  // set once by the constructor, before any thread

  // The chosen renderer; the records handed to KWin point at these copies,
  // so they stay valid for as long as the caller keeps its device records.
  std::mutex selection_mutex;
  bool selected = false;  // guarded by selection_mutex
  drmPciBusInfo selected_bus {};  // guarded by selection_mutex
  drmPciDeviceInfo selected_device {};  // guarded by selection_mutex

  std::atomic<bool> attach_reported {false};
  std::atomic<bool> warning_reported {false};

  void say_once(std::atomic<bool> &flag, const char *text, std::size_t length) {
    if (!flag.exchange(true)) {
      [[maybe_unused]] const auto n = ::write(2, text, length);
    }
  }

  void warn_once(const char *text) {
    say_once(warning_reported, text, std::strlen(text));
  }

  template<typename function_t>
  function_t real(const char *name) {
    return reinterpret_cast<function_t>(::dlsym(RTLD_NEXT, name));
  }

  get_devices2_t real_get_devices2() {
    static const auto function = real<get_devices2_t>("drmGetDevices2");
    return function;
  }

  bool is_virtual(const drmDevice *device) {
    if (!device || device->bustype != virtual_bus_type || !device->businfo.platform) {
      return false;
    }
    const char *name = reinterpret_cast<const char *>(device->businfo.platform);
    return std::strncmp(name, virtual_bus_name, sizeof virtual_bus_name) == 0;
  }

  bool hex_field(const char *&at, unsigned long max, char end, unsigned long &out) {
    const char *start = at;
    unsigned long value = 0;
    while ((*at >= '0' && *at <= '9') || (*at >= 'a' && *at <= 'f') || (*at >= 'A' && *at <= 'F')) {
      const int digit = *at <= '9' ? *at - '0' : (*at | 0x20) - 'a' + 10;
      value = value * 16 + static_cast<unsigned long>(digit);
      if (value > max) {
        return false;
      }
      ++at;
    }
    if (at == start || *at != end) {
      return false;
    }
    if (end) {
      ++at;
    }
    out = value;
    return true;
  }

  // "%x:%x:%x.%x" with nothing after it and every field in range.
  bool parse_pci_address(const char *text, drmPciBusInfo &out) {
    unsigned long domain, bus, dev, func;
    const char *at = text;
    if (!hex_field(at, 0xFFFF, ':', domain) || !hex_field(at, 0xFF, ':', bus) || !hex_field(at, 31, '.', dev) ||
        !hex_field(at, 7, '\0', func)) {
      return false;
    }
    out.domain = static_cast<std::uint16_t>(domain);
    out.bus = static_cast<std::uint8_t>(bus);
    out.dev = static_cast<std::uint8_t>(dev);
    out.func = static_cast<std::uint8_t>(func);
    return true;
  }

  bool is_candidate(const drmDevice *device) {
    return device && device->bustype == DRM_BUS_PCI && device->businfo.pci && device->deviceinfo.pci &&
           device->deviceinfo.pci->vendor_id == nvidia_vendor && (device->available_nodes & (1 << DRM_NODE_RENDER));
  }

  bool same_address(const drmPciBusInfo &a, const drmPciBusInfo &b) {
    return a.domain == b.domain && a.bus == b.bus && a.dev == b.dev && a.func == b.func;
  }

  // The one NVIDIA render device of the list (or the one the environment
  // names); null when there is none or no single one.
  const drmDevice *choose_renderer(drmDevicePtr *devices, int count) {
    drmPciBusInfo wanted {};
    const char *named = std::getenv("KESTRABEL_KWIN_RENDER_PCI");
    const bool filter = named && *named;
    if (filter && !parse_pci_address(named, wanted)) {
      warn_once("[kestrabel-kwin-gpu] invalid KESTRABEL_KWIN_RENDER_PCI; refusing GPU association\n");
      return nullptr;
    }
    const drmDevice *chosen = nullptr;
    int found = 0;
    for (int i = 0; i < count; ++i) {
      if (!is_candidate(devices[i]) || (filter && !same_address(*devices[i]->businfo.pci, wanted))) {
        continue;
      }
      chosen = devices[i];
      ++found;
    }
    if (found > 1) {
      warn_once("[kestrabel-kwin-gpu] multiple NVIDIA render devices found; set KESTRABEL_KWIN_RENDER_PCI\n");
      return nullptr;
    }
    return chosen;
  }

  // Stores the renderer unless one is stored already; false when a different
  // one was stored earlier. Caller holds selection_mutex.
  bool store_renderer(const drmDevice *renderer) {
    if (!selected) {
      selected_bus = *renderer->businfo.pci;
      selected_device = *renderer->deviceinfo.pci;
      selected = true;
      return true;
    }
    return same_address(selected_bus, *renderer->businfo.pci);
  }

  // Caller holds selection_mutex and has a stored renderer.
  void rewrite(drmDevice *device) {
    device->bustype = DRM_BUS_PCI;
    device->businfo.pci = &selected_bus;
    device->deviceinfo.pci = &selected_device;
    if (!attach_reported.exchange(true)) {
      char line[128];
      const int n = std::snprintf(line, sizeof line,
                                  "[kestrabel-kwin-gpu] attached virtual KMS to NVIDIA renderer %04x:%02x:%02x.%u\n",
                                  selected_bus.domain, selected_bus.bus, selected_bus.dev,
                                  static_cast<unsigned>(selected_bus.func));
      if (n > 0) {
        [[maybe_unused]] const auto written =
          ::write(2, line, static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n) : sizeof line - 1);
      }
    }
  }

  // A single device record from drmGetDevice2 or drmGetDeviceFromDevId.
  void attach_single(drmDevice *device) {
    if (!active || !is_virtual(device)) {
      return;
    }
    std::lock_guard lock {selection_mutex};
    if (!selected) {
      const auto get_devices = real_get_devices2();
      const int count = get_devices ? get_devices(0, nullptr, 0) : -1;
      if (count > 0) {
        auto *list = static_cast<drmDevicePtr *>(std::calloc(static_cast<std::size_t>(count), sizeof(drmDevicePtr)));
        if (list) {
          const int got = get_devices(0, list, count);
          if (got > 0) {
            if (const auto *renderer = choose_renderer(list, got)) {
              store_renderer(renderer);
            }
            drmFreeDevices(list, got);
          }
          std::free(list);
        }
      }
    }
    if (selected) {
      rewrite(device);
    }
  }

  __attribute__((constructor)) void arm() {
    if (!std::getenv("KESTRABEL_KWIN_GPU_PRELOAD_ACTIVE")) {
      return;
    }
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof exe) {
      return;
    }
    exe[n] = '\0';
    if (std::strcmp(exe, "/usr/bin/kwin_wayland") != 0) {
      return;
    }
    active = true;
    // Programs KWin starts neither load the library nor get armed.
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("KESTRABEL_KWIN_GPU_PRELOAD_ACTIVE");
  }

}  // namespace

KWIN_GPU_EXPORT int drmGetDevices2(std::uint32_t flags, drmDevicePtr devices[], int max_devices) {
  const auto function = real_get_devices2();
  if (!function) {
    errno = ENOSYS;
    return -1;
  }
  const int count = function(flags, devices, max_devices);
  if (!active || !devices || count <= 0) {
    return count;
  }
  const int listed = count < max_devices ? count : max_devices;
  const auto *renderer = choose_renderer(devices, listed);
  if (!renderer) {
    return count;
  }
  std::lock_guard lock {selection_mutex};
  if (!store_renderer(renderer)) {
    return count;
  }
  for (int i = 0; i < listed; ++i) {
    if (is_virtual(devices[i])) {
      rewrite(devices[i]);
    }
  }
  return count;
}

KWIN_GPU_EXPORT int drmGetDevice2(int fd, std::uint32_t flags, drmDevicePtr *device) {
  static const auto function = real<get_device2_t>("drmGetDevice2");
  if (!function) {
    errno = ENOSYS;
    return -1;
  }
  const int result = function(fd, flags, device);
  if (result == 0 && device) {
    attach_single(*device);
  }
  return result;
}

KWIN_GPU_EXPORT int drmGetDeviceFromDevId(dev_t dev_id, std::uint32_t flags, drmDevicePtr *device) {
  static const auto function = real<from_dev_id_t>("drmGetDeviceFromDevId");
  if (!function) {
    errno = ENOSYS;
    return -1;
  }
  const int result = function(dev_id, flags, device);
  if (result == 0 && device) {
    attach_single(*device);
  }
  return result;
}

KWIN_GPU_EXPORT int kestrabel_kwin_gpu_interposer_abi() {
  return 4;
}
