// Logging front end: six severity loggers, one asynchronous sink writing the
// same lines to standard output and the per-run log file (log_file.h starts it).
//
//   QM_LOG(info) << "config: " << name;
//
// A statement below the minimum level opens no record and evaluates nothing
// it streams. Lines are formatted on the sink's own thread. Boost.Log stays
// inside the logging .cpp files.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>

namespace logging {

  // One process-wide logger per severity; `level` is the record's severity.
  struct logger_t {
    int level;
  };

  inline constexpr logger_t verbose {0};
  inline constexpr logger_t debug {1};
  inline constexpr logger_t info {2};
  inline constexpr logger_t warning {3};
  inline constexpr logger_t error {4};
  inline constexpr logger_t fatal {5};

  // Copy of the minimum level the sink lets through (6 = none), read by
  // producers before they open a record so a disabled statement costs one
  // relaxed load. Written by logging::init and set_min_log_level.
  extern std::atomic<int> min_level;

  // True when a record of this level would pass the sink's filter.
  inline bool enabled(int level) noexcept {
    return level >= min_level.load(std::memory_order_relaxed);
  }

  // Hands one finished record to the Boost.Log core (never blocks on output).
  void submit(int level, std::string message) noexcept;

  // One record at a level chosen at run time (log callbacks of other layers).
  inline void write(int level, std::string message) {
    if (enabled(level)) {
      submit(level, std::move(message));
    }
  }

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

  // Changes the running sink's minimum level (and the display-device level);
  // FFmpeg's level stays as start-up set it.
  void set_min_log_level(int level);

  // Sets FFmpeg's own level (debug when level < 1, else quiet) and installs
  // log_ffmpeg_message as its callback. Called once after logging::init.
  void setup_ffmpeg_logging(int level);

  // FFmpeg's log callback: one record per call, level mapped to our loggers.
  void log_ffmpeg_message(void *ctx, int level, const char *fmt, std::va_list args);

  // Our logger level for an FFmpeg level (16 and below error ... above 40 verbose).
  int ffmpeg_level_to_severity(int av_level) noexcept;

  // Keeps the display-device logger's level (clamped to 0..5) and routes its
  // messages into our loggers.
  void setup_libdisplaydevice_logging(int level);

  namespace detail {
    // "%.2f" of a value, for the periodic statistics lines.
    std::string fixed2(double value);
  }  // namespace detail

  // Collects samples on one thread and logs min/max/avg once per interval.
  // Whether it reports at all is decided once, at construction.
  template<class T, class Clock = std::chrono::steady_clock>
  class min_max_avg_periodic_logger {
  public:
    min_max_avg_periodic_logger(std::string message, std::string unit, std::int64_t interval_in_seconds):
        logger_ {debug},
        message_ {std::move(message)},
        unit_ {std::move(unit)},
        interval_ {interval_in_seconds},
        enabled_ {logger_.level >= min_level.load(std::memory_order_relaxed)},
        last_report_ {Clock::now()} {}

    void collect_and_log(const T &sample) {
      if (!enabled_) {
        return;
      }
      const auto now = Clock::now();
      if (count_ == 0) {
        last_report_ = now;
      } else if (last_report_ + std::chrono::seconds {interval_} < now) {
        record_t(logger_).stream() << message_ << " (min/max/avg): " << detail::fixed2(min_) << unit_ << '/'
                                   << detail::fixed2(max_) << unit_ << '/' << detail::fixed2(total_ / count_) << unit_;
        last_report_ = now;
        reset();
      }
      const double value = static_cast<double>(sample);
      ++count_;
      min_ = value < min_ ? value : min_;
      max_ = value > max_ ? value : max_;
      total_ += value;
    }

    bool enabled() const noexcept { return enabled_; }

  private:
    void reset() {
      min_ = 1.7976931348623157e308;
      // Starts at the smallest positive value, so all-negative intervals show 0.00.
      max_ = 2.2250738585072014e-308;
      total_ = 0;
      count_ = 0;
    }

    const logger_t &logger_;
    std::string message_;
    std::string unit_;
    std::int64_t interval_;
    bool enabled_;
    typename Clock::time_point last_report_;
    double min_ = 1.7976931348623157e308;
    double max_ = 2.2250738585072014e-308;
    double total_ = 0;
    std::uint32_t count_ = 0;
  };

}  // namespace logging

#define QM_LOG(lg) \
  !::logging::enabled(::logging::lg.level) ? (void) 0 : ::logging::voidify_t {} & ::logging::record_t(::logging::lg).stream()
