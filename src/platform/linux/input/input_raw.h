// The platform input state: the virtual mouse and keyboard through which
// client input reaches the desktop.
#pragma once

namespace platf {

  struct input_raw_t {
    // Creates the virtual relative and absolute mouse and the keyboard; a
    // device that cannot be made is logged and left out.
    input_raw_t();
    ~input_raw_t();
    input_raw_t(const input_raw_t &) = delete;
    input_raw_t &operator=(const input_raw_t &) = delete;
  };

}  // namespace platf
