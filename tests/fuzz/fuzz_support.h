// Shared bits of the fuzz targets: quiet logging and a check that stops the
// run (so libFuzzer keeps the input) when a parser breaks its own promise.
#pragma once

#include "foundation/logging.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

  // Rejected input is logged as a warning; at fuzzing speed that would only
  // flood the terminal, and no sink is running anyway.
  inline void quiet_logging() {
    logging::min_level.store(6, std::memory_order_relaxed);
  }

  inline std::string_view text_of(const std::uint8_t *data, std::size_t size) {
    return {reinterpret_cast<const char *>(data), size};
  }

  inline void check(bool condition, const char *what) {
    if (!condition) {
      std::fprintf(stderr, "fuzz check failed: %s\n", what);
      std::abort();
    }
  }

}  // namespace fuzz

#define QM_FUZZ_INIT                                          \
  extern "C" int LLVMFuzzerInitialize(int *, char ***) {      \
    fuzz::quiet_logging();                                    \
    return 0;                                                 \
  }
