// Logging front end: the six Boost.Log loggers, record hand-off, the sink's
// filter and line format, and the display-device forwarding.
#include "foundation/logging.h"

#include "foundation/detail/log_format.h"
#include "foundation/detail/log_sink.h"
#include "foundation/display_device_logger.h"

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/sinks/auto_newline_mode.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>

#include <charconv>
#include <cstdio>
#include <ctime>

namespace logging {

  std::atomic<int> min_level {2};

  boost::shared_ptr<text_sink_t> sink;
  std::atomic<bool> sink_running {false};

  namespace {

    // The loggers without a lock of their own: opening a record only reads
    // the logger; the severity being opened is kept per thread by Boost.Log.
    using boost_logger_t = boost::log::sources::severity_logger<int>;

    struct loggers_t {
      boost_logger_t by_level[6] {
        boost_logger_t(boost::log::keywords::severity = 0),
        boost_logger_t(boost::log::keywords::severity = 1),
        boost_logger_t(boost::log::keywords::severity = 2),
        boost_logger_t(boost::log::keywords::severity = 3),
        boost_logger_t(boost::log::keywords::severity = 4),
        boost_logger_t(boost::log::keywords::severity = 5),
      };
      boost_logger_t other;  // records of a level outside 0..5
    };

    // Built on first use so that logging from other static initialisers works.
    loggers_t &loggers() {
      static loggers_t all;
      return all;
    }

    // Built during static initialisation all the same.
    [[maybe_unused]] const bool loggers_built = (loggers(), true);

    // Passes a record that carries an int "Severity" of at least `min`.
    struct severity_filter_t {
      int min;

      bool operator()(const boost::log::attribute_value_set &attrs) const {
        const auto severity = attrs["Severity"].extract<int>();
        return severity && *severity >= min;
      }
    };

  }  // namespace

  void submit(int level, std::string message) noexcept {
    try {
      if (!sink_running.load(std::memory_order_acquire)) {
        // Before logging starts (configuration errors, state-file repairs)
        // and after it ends: one line on standard error in the program's own
        // format, so such messages are neither lost nor mixed into the
        // standard output that carries the log.
        std::string line = detail::format_line(level, &message, std::chrono::system_clock::now());
        if (line.empty() || line.back() != '\n') {
          line += '\n';
        }
        std::fwrite(line.data(), 1, line.size(), stderr);
        return;
      }
      auto &all = loggers();
      boost_logger_t &lg = level >= 0 && level <= 5 ? all.by_level[level] : all.other;
      boost::log::record rec = level >= 0 && level <= 5 ? lg.open_record() : lg.open_record(boost::log::keywords::severity = level);
      if (!rec) {
        return;
      }
      {
        boost::log::record_ostream strm(rec);
        strm << message;
        strm.flush();
      }
      lg.push_record(std::move(rec));
    } catch (...) {
      // Nowhere to report a failure of the logger itself.
    }
  }

  namespace detail {

    std::string_view level_word(int severity) noexcept {
      static constexpr std::string_view words[] {"Verbose: ", "Debug: ", "Info: ", "Warning: ", "Error: ", "Fatal: "};
      return severity >= 0 && severity <= 5 ? words[severity] : std::string_view {"Log: "};
    }

    std::string format_line(int severity, const std::string *message, std::chrono::system_clock::time_point now) {
      const auto since_epoch = now.time_since_epoch();
      const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
      const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count();

      const std::time_t t = static_cast<std::time_t>(seconds.count());
      std::tm local {};
      localtime_r(&t, &local);

      char stamp[64];
      const std::size_t n = std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S.", &local);
      char millis[8];
      std::snprintf(millis, sizeof(millis), "%03d", static_cast<int>(nanos / 1'000'000));

      const std::string_view word = level_word(severity);
      const std::string_view text = message ? std::string_view {*message} : std::string_view {"<missing log message>"};

      std::string line;
      line.reserve(1 + n + 3 + 3 + word.size() + text.size());
      line += '[';
      line.append(stamp, n);
      line += millis;
      line += "]: ";
      line += word;
      line += text;
      return line;
    }

    std::string fixed2(double value) {
      char buf[400];  // the largest double in fixed notation has 309 digits
      const auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed, 2);
      if (ec != std::errc {}) {
        return {};
      }
      return std::string(buf, end);
    }

  }  // namespace detail

  void format_record(const boost::log::record_view &rec, boost::log::formatting_ostream &strm) {
    const auto severity = rec["Severity"].extract<int>();
    const auto message = rec["Message"].extract<std::string>();
    strm << detail::format_line(severity ? *severity : -1, message ? &message.get() : nullptr, std::chrono::system_clock::now());
  }

  void configure_sink(text_sink_t &s, int level) {
    s.set_filter(severity_filter_t {level});
    s.set_formatter(&format_record);
    // A record that fails to format or write is lost; later ones go on.
    s.set_exception_handler([]() noexcept {});
    auto backend = s.locked_backend();
    backend->auto_flush(true);
    backend->set_auto_newline_mode(boost::log::sinks::auto_newline_mode::insert_if_missing);
  }

  void set_min_log_level(int level) {
    setup_libdisplaydevice_logging(level);
    min_level.store(level, std::memory_order_relaxed);
    if (sink) {
      sink->set_filter(severity_filter_t {level});
    }
  }

  void setup_libdisplaydevice_logging(int level) {
    auto &logger = display_device::Logger::get();
    logger.set_level(level);
    logger.set_callback([](display_device::Logger::LogLevel lv, const std::string &message) {
      const int severity = static_cast<int>(lv);
      if (severity >= 0 && severity <= 5 && enabled(severity)) {
        submit(severity, message);
      }
    });
  }

}  // namespace logging
