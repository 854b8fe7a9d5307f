// Stands in for kwin_wayland: queries devices the way KWin does and prints
// the records it gets, one line each, plus what the preload left in its
// environment. Argument: "list", "count", "single N", "devid N", "threads",
// "env" (the environment alone), "exec PROGRAM ARGS..." (the environment,
// then PROGRAM takes its place, as a wrapper starts KWin) or "spawn PROGRAM"
// (whether the loader ran it in secure-execution mode and the list, then
// PROGRAM started as a child with "env", as KWin starts its helpers).
#include <dlfcn.h>
#include <sys/auxv.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xf86drm.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

  void print(const drmDevice *d) {
    if (d->bustype == DRM_BUS_PCI) {
      std::printf("pci %04x:%02x:%02x.%u vendor=%04x\n", d->businfo.pci->domain, d->businfo.pci->bus,
                  d->businfo.pci->dev, static_cast<unsigned>(d->businfo.pci->func), d->deviceinfo.pci->vendor_id);
    } else {
      std::printf("bus%d %s\n", d->bustype, reinterpret_cast<const char *>(d->businfo.platform));
    }
  }

  void list() {
    const int count = drmGetDevices2(0, nullptr, 0);
    std::vector<drmDevicePtr> devices(static_cast<std::size_t>(count > 0 ? count : 0));
    const int got = drmGetDevices2(0, devices.data(), count);
    for (int i = 0; i < got; ++i) {
      print(devices[static_cast<std::size_t>(i)]);
    }
    drmFreeDevices(devices.data(), got);
  }

  void print_environment() {
    const char *preload = std::getenv("LD_PRELOAD");
    const char *armed = std::getenv("KESTRABEL_KWIN_GPU_PRELOAD_ACTIVE");
    std::printf("LD_PRELOAD=%s\nACTIVE=%s\n", preload ? preload : "(unset)", armed ? armed : "(unset)");
    if (auto *abi = reinterpret_cast<int (*)()>(::dlsym(RTLD_DEFAULT, "kestrabel_kwin_gpu_interposer_abi"))) {
      std::printf("abi %d\n", abi());
    }
    std::fflush(stdout);
  }

}  // namespace

int main(int argc, char **argv) {
  const std::string mode = argc > 1 ? argv[1] : "list";
  if (mode == "exec" && argc > 2) {
    print_environment();
    ::execv(argv[2], argv + 2);
    return 127;
  }
  if (mode == "spawn" && argc > 2) {
    std::printf("secure %lu\n", ::getauxval(AT_SECURE));
    list();
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
      char env[] = "env";
      char *child_argv[] {argv[2], env, nullptr};
      ::execv(argv[2], child_argv);
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
  } else if (mode == "list") {
    list();
  } else if (mode == "count") {
    std::printf("count %d\n", drmGetDevices2(0, nullptr, 0));
  } else if (mode == "single" || mode == "devid") {
    drmDevicePtr device = nullptr;
    const int n = argc > 2 ? std::atoi(argv[2]) : 0;
    const int result = mode == "single" ? drmGetDevice2(n, 0, &device) : drmGetDeviceFromDevId(n, 0, &device);
    if (result == 0) {
      print(device);
      drmFreeDevice(&device);
    }
  } else if (mode == "threads") {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([] {
        drmDevicePtr devices[8];
        const int got = drmGetDevices2(0, devices, 8);
        drmFreeDevices(devices, got);
      });
    }
    for (auto &t : threads) {
      t.join();
    }
    list();
  }
  print_environment();
  return 0;
}
