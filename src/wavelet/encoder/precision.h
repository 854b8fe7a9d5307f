// The coefficient precision of the wavelet encoder (0: 16-bit floats, 1:
// 16-bit for the two finest levels and 32-bit for the rest, 2: 32-bit),
// chosen once per process by SABLEWAVE_PRECISION.
#pragma once

namespace SableWave {

  // strtol (base 0) of `text`; null gives 1, a value outside 0..2 prints the
  // range message on standard error and gives 1, text that is no number 0.
  int parse_precision(const char *text);

  // The process-wide value, read from the environment on the first call.
  int precision();

}  // namespace SableWave
