// Platform input state.
#include "platform/linux/input/input_raw.h"

namespace platf {

  // No virtual device is created yet.
  input_raw_t::input_raw_t() = default;
  input_raw_t::~input_raw_t() = default;

}  // namespace platf
