// Start and end of logging for one run: the per-run log files in the log
// folder derived from log_path, their rotation and the clean-up of old runs.
//
//   auto log_guard = logging::init(min_log_level, log_path);
//   ...                        // the guard's end calls logging::deinit
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace logging {

  // Lifetime of the running sink; destroying it calls logging::deinit.
  class deinit_t {
  public:
    deinit_t() = default;
    deinit_t(const deinit_t &) = delete;
    deinit_t &operator=(const deinit_t &) = delete;
    ~deinit_t();
  };

  // Moves log_path aside to log_path + ".backup", deletes old runs beyond the
  // newest 29, and starts the sink writing to standard output and this run's
  // file. Ends a running sink first. Never returns null.
  [[nodiscard]] std::unique_ptr<deinit_t> init(int min_log_level, const std::string &log_path);

  // Flushes, unregisters and releases the sink; safe without one.
  void deinit();

  // Blocks until every record queued so far is written; nothing without a sink.
  void flush();

  struct session_file_entry {
    std::string session_key;  // file name up to the first ".log"
    std::filesystem::path path;
  };

  // Regular files of `directory` named prefix + "-" + at least one character
  // + ".log" + anything, sorted by key then file name (byte-wise).
  std::vector<session_file_entry> list_session_logs(const std::filesystem::path &directory, const std::string &prefix);

  // File-name order of the files of one run (a proper prefix first).
  bool file_name_less(const std::filesystem::path &a, const std::filesystem::path &b);

  // Published by logging::init for the log export and the log viewer; written
  // before session_logs_ready is set, never cleared.
  extern std::atomic<bool> session_logs_ready;
  extern std::filesystem::path session_log_directory;
  extern std::string session_log_prefix;
  extern std::filesystem::path session_log_file;

}  // namespace logging
