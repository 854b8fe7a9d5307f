// Text of one log line, apart from the sink so it can be checked directly.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace logging::detail {

  // "Verbose: " ... "Fatal: ", "Log: " for any other value.
  std::string_view level_word(int severity) noexcept;

  // "[YYYY-mm-dd HH:MM:SS.mmm]: " + level word + message (local time of
  // `now`); a null message gives "<missing log message>". No newline.
  std::string format_line(int severity, const std::string *message, std::chrono::system_clock::time_point now);

}  // namespace logging::detail
