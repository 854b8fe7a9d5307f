// SABLEWAVE_PRECISION, read once.
#include "wavelet/encoder/precision.h"

#include <cstdio>
#include <cstdlib>

#include "wavelet/vantile_log.h"

namespace SableWave {

  int parse_precision(const char *text) {
    if (!text) {
      return 1;
    }
    const long value = std::strtol(text, nullptr, 0);
    if (static_cast<unsigned long>(value) > 2) {
      std::fputs("sablewave: precision must be in range [0, 2].\n", stderr);
      return 1;
    }
    return static_cast<int>(value);
  }

  int precision() {
    static const int value = [] {
      const int v = parse_precision(std::getenv("SABLEWAVE_PRECISION"));
      Util::log_info("Selection precision level: %d", v);
      return v;
    }();
    return value;
  }

}  // namespace SableWave
