// CPU time of this process's clocks and of another process, in nanoseconds.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace bench {

  // A clock of this process (CLOCK_PROCESS_CPUTIME_ID, CLOCK_THREAD_CPUTIME_ID).
  inline std::int64_t cpu_ns(clockid_t clock) {
    timespec t {};
    clock_gettime(clock, &t);
    return std::int64_t {t.tv_sec} * 1000000000 + t.tv_nsec;
  }

  // User + system CPU of another process, from /proc (clock-tick resolution);
  // 0 when it cannot be read.
  inline std::int64_t process_cpu_ns(pid_t pid) {
    std::ifstream in {"/proc/" + std::to_string(pid) + "/stat"};
    const std::string stat {std::istreambuf_iterator<char> {in}, {}};
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size()) {
      return 0;
    }
    // Fields from the third on follow the command name; 14 and 15 are the
    // user and system ticks.
    std::istringstream fields {stat.substr(close + 2)};
    std::string field;
    std::int64_t ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i >= 14) {
        ticks += std::stoll(field);
      }
    }
    return ticks * (1000000000 / sysconf(_SC_CLK_TCK));
  }

}  // namespace bench
