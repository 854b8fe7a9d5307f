// Logging front end: six severity loggers, one asynchronous sink writing the
// same lines to standard output and the per-run log file.
//
//   QM_LOG(info) << "config: " << name;
//
// A statement below the minimum level opens no record and evaluates nothing
// it streams. Lines are formatted on the sink's own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

namespace logging {

  // One process-wide logger per severity; `level` is the record's severity.
  struct logger_t {
    int level;
  };

  extern const logger_t verbose;
  extern const logger_t debug;
  extern const logger_t info;
  extern const logger_t warning;
  extern const logger_t error;
  extern const logger_t fatal;

  // Minimum level the running sink lets through (6 = none). Producers read it
  // before opening a record.
  extern std::atomic<int> min_level;

  // True when a record of this level would reach the sink.
  bool enabled(int level) noexcept;

  // Hands one finished record to the sink (never blocks on output).
  void submit(int level, std::string message);

  // One record being written; submitted when the statement ends.
  class record_t {
  public:
    explicit record_t(const logger_t &lg): level_ {lg.level} {}
    record_t(const record_t &) = delete;
    record_t &operator=(const record_t &) = delete;
    ~record_t() { submit(level_, std::move(stream_).str()); }
    std::ostream &stream() { return stream_; }

  private:
    int level_;
    std::ostringstream stream_;
  };

  // Lets the conditional in QM_LOG have type void on both branches.
  struct voidify_t {
    void operator&(std::ostream &) const noexcept {}
  };

}  // namespace logging

#define QM_LOG(lg) \
  !::logging::enabled(::logging::lg.level) ? (void) 0 : ::logging::voidify_t {} & ::logging::record_t(::logging::lg).stream()
