// Small helpers of the tests that drive session programs: a bounded wait on
// a condition, and the lines of a recording stand-in's record.
#pragma once

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

  // Polls `condition` every 20 ms until it holds or `bound` passes.
  inline bool wait_until(const std::function<bool()> &condition, std::chrono::seconds bound = std::chrono::seconds {30}) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds {20});
    }
    return true;
  }

  // The record's lines that begin with `prefix`, without it.
  inline std::vector<std::string> lines_with(const std::string &record, const std::string &prefix) {
    std::vector<std::string> lines;
    std::istringstream in {record};
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(prefix, 0) == 0) {
        lines.push_back(line.substr(prefix.size()));
      }
    }
    return lines;
  }

}  // namespace test_support
