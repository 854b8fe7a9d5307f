// Control block of our stand-in CUDA driver (libcuda.so.1): tests script the
// results of entry points and read back how often each was called. Device
// memory is host memory, so a device pointer can be read directly. Tests load
// the library by its path before the code under test opens it by name (the
// loader then finds the one already loaded) and take the block with dlsym.
#pragma once

#include <dlfcn.h>
#include <map>
#include <mutex>
#include <string>

namespace cuda_stub {

  struct control_t {
    std::mutex mutex;
    // Entry point name (as exported) -> result it returns instead of working.
    std::map<std::string, int> failures;
    // Entry point name -> calls so far.
    std::map<std::string, int> calls;
    std::string pci_bus_id {"0000:01:00.0"};
    int init_delay_ms = 0;  // cuInit sleeps this long (widens load races)
    int mapped_arrays_outstanding = 0;  // arrays handed out by mapped resources

    void fail(const std::string &name, int result) {
      std::lock_guard lk {mutex};
      failures[name] = result;
    }

    int count(const std::string &name) {
      std::lock_guard lk {mutex};
      auto it = calls.find(name);
      return it == calls.end() ? 0 : it->second;
    }

    void reset() {
      std::lock_guard lk {mutex};
      failures.clear();
      calls.clear();
      pci_bus_id = "0000:01:00.0";
      init_delay_ms = 0;
    }
  };

  using control_fn = control_t *(*) ();

  inline constexpr const char *control_symbol = "quillmere_cuda_stub_control";

  // Loads the stand-in from its path (kept loaded for the process) and
  // returns its control block, reset.
  inline control_t *load(const char *path) {
    void *handle = dlopen(path, RTLD_NOW | RTLD_GLOBAL);
    if (!handle) {
      return nullptr;
    }
    auto fn = reinterpret_cast<control_fn>(dlsym(handle, control_symbol));
    if (!fn) {
      return nullptr;
    }
    auto *control = fn();
    control->reset();
    return control;
  }

}  // namespace cuda_stub
