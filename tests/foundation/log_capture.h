// Test helper: runs the real log sink in a private folder with standard
// output captured, and hands back what reached both outputs.
#pragma once

#include "foundation/log_file.h"
#include "foundation/logging.h"
#include "support/process.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace test_support {


  class log_capture_t {
  public:
    explicit log_capture_t(int min_level, const std::string &tag = "log"):
        dir_ {make_temp_dir(tag)},
        level_before_ {logging::min_level.load()} {
      saved_ = std::cout.rdbuf(captured_.rdbuf());
      guard_ = logging::init(min_level, (dir_ / "quillmere.log").string());
    }

    ~log_capture_t() {
      stop();
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }

    log_capture_t(const log_capture_t &) = delete;
    log_capture_t &operator=(const log_capture_t &) = delete;

    // Ends the sink (joins its thread) and gives standard output and the
    // level before it back: a test that logged at verbose level must not
    // leave the tests after it logging (and allocating) every line.
    void stop() {
      if (guard_) {
        guard_.reset();
        logging::min_level.store(level_before_);
      }
      if (saved_) {
        std::cout.rdbuf(saved_);
        saved_ = nullptr;
      }
    }

    const std::filesystem::path &dir() const { return dir_; }

    // Everything written to standard output so far.
    std::string out() {
      logging::flush();
      return captured_.str();
    }

    // The current log file's content after the byte order mark.
    std::string file_text() {
      logging::flush();
      const std::string all = slurp(logging::session_log_file);
      return all.size() >= 3 && all.compare(0, 3, "\xEF\xBB\xBF") == 0 ? all.substr(3) : all;
    }

    // The lines of standard output with the "[time]: " prefix checked and cut off.
    std::vector<std::string> lines() {
      static const std::regex prefix {R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\]: )"};
      std::vector<std::string> result;
      std::istringstream in {out()};
      for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, prefix)) {
          result.push_back(m.suffix());
        } else {
          result.push_back("<no prefix>" + line);
        }
      }
      return result;
    }

  private:
    std::filesystem::path dir_;
    std::ostringstream captured_;
    std::streambuf *saved_ = nullptr;
    std::unique_ptr<logging::deinit_t> guard_;
    int level_before_;
  };

  // True when a line that reached the log holds the fragment.
  inline bool logged(log_capture_t &logs, const std::string &fragment) {
    for (const auto &line : logs.lines()) {
      if (line.find(fragment) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  // Waits for a line holding the fragment: lines written by another thread
  // arrive when it gets there, which on a loaded or sanitized run is late.
  inline bool wait_logged(log_capture_t &logs, const std::string &fragment,
                          std::chrono::milliseconds bound = std::chrono::seconds {20}) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!logged(logs, fragment)) {
      if (std::chrono::steady_clock::now() >= end) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds {20});
    }
    return true;
  }

}  // namespace test_support
