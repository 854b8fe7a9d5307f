// Remote input: client input packets turned into virtual device events.
#pragma once

#include <atomic>
#include <memory>

#include "platform/linux/input/input_raw.h"

namespace input {

  // The mouse backend over the process-wide platform input.
  class platform_mouse_backend_t {
  public:
    explicit platform_mouse_backend_t(std::unique_ptr<platf::input_raw_t> &platform_input);

  private:
    std::unique_ptr<platf::input_raw_t> &platform_input_;
  };

  // Process-wide slots, filled by main at start-up before any input arrives.
  extern std::unique_ptr<platf::input_raw_t> platform_input;
  extern std::unique_ptr<platform_mouse_backend_t> mouse_backend;
  extern std::atomic<platform_mouse_backend_t *> active_mouse_backend;

  // Lifetime of the input subsystem: destroying it releases the virtual
  // devices.
  class deinit_t {
  public:
    deinit_t() = default;
    ~deinit_t();
    deinit_t(const deinit_t &) = delete;
    deinit_t &operator=(const deinit_t &) = delete;
  };

  // True when no gamepad type other than "auto" is available here.
  bool gamepads_unavailable();

}  // namespace input
