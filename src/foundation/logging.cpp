// Logging front end: loggers, filter and record hand-off.
#include "foundation/logging.h"

#include <cstdio>

namespace logging {

  const logger_t verbose {0};
  const logger_t debug {1};
  const logger_t info {2};
  const logger_t warning {3};
  const logger_t error {4};
  const logger_t fatal {5};

  std::atomic<int> min_level {2};

  bool enabled(int level) noexcept {
    return level >= min_level.load(std::memory_order_relaxed);
  }

  void submit(int level, std::string message) {
    static constexpr const char *words[] {"Verbose: ", "Debug: ", "Info: ", "Warning: ", "Error: ", "Fatal: "};
    const char *word = level >= 0 && level <= 5 ? words[level] : "Log: ";
    std::fprintf(stdout, "%s%s\n", word, message.c_str());
  }

}  // namespace logging
