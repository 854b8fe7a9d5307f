// The tray's log lines ("<level> <text>") as its log hook hands them to a
// test's child process, and how often one was seen.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace integration_test {

  inline std::mutex tray_log_mutex;
  inline std::vector<std::string> tray_log;  // guarded by tray_log_mutex

  inline void collect_tray_log(int level, const std::string &text) {
    std::lock_guard lk {tray_log_mutex};
    tray_log.push_back(std::to_string(level) + " " + text);
  }

  inline int tray_logged(const std::string &line) {
    std::lock_guard lk {tray_log_mutex};
    return static_cast<int>(std::count(tray_log.begin(), tray_log.end(), line));
  }

}  // namespace integration_test
