// Input subsystem lifetime and the process-wide input slots.
#include "input/input.h"

namespace input {

  std::unique_ptr<platf::input_raw_t> platform_input;
  std::unique_ptr<platform_mouse_backend_t> mouse_backend;
  std::atomic<platform_mouse_backend_t *> active_mouse_backend {nullptr};

  platform_mouse_backend_t::platform_mouse_backend_t(std::unique_ptr<platf::input_raw_t> &platform_input):
      platform_input_ {platform_input} {}

  deinit_t::~deinit_t() {
    active_mouse_backend.store(nullptr);
    mouse_backend.reset();
    platform_input.reset();
  }

  bool gamepads_unavailable() {
    // No virtual gamepad type exists yet.
    return true;
  }

}  // namespace input
