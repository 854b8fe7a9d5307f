// Line format, level filter, foreign-message forwarding and periodic statistics.
#include "foundation/logging.h"

#include "foundation/detail/log_format.h"
#include "foundation/detail/log_queue.h"
#include "foundation/display_device_logger.h"
#include "log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>
#include <regex>
#include <ctime>

extern "C" {
#include <libavutil/log.h>
}

using namespace std::chrono_literals;
using test_support::log_capture_t;

namespace {

  // Formats in UTC for the duration of a test.
  class utc_zone_t {
  public:
    utc_zone_t() {
      if (const char *tz = std::getenv("TZ")) {
        saved_ = tz;
        had_ = true;
      }
      setenv("TZ", "UTC", 1);
      tzset();
    }

    ~utc_zone_t() {
      if (had_) {
        setenv("TZ", saved_.c_str(), 1);
      } else {
        unsetenv("TZ");
      }
      tzset();
    }

  private:
    std::string saved_;
    bool had_ = false;
  };

  std::chrono::system_clock::time_point at(std::int64_t seconds, std::int64_t nanos) {
    return std::chrono::system_clock::time_point {std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds {seconds} + std::chrono::nanoseconds {nanos})};
  }

}  // namespace

TEST(log_format, line_shape_by_level_time_and_message) {
  utc_zone_t utc;
  const std::string hello = "hello";
  const std::string empty;
  struct case_t {
    int severity;
    const std::string *message;
    std::int64_t nanos;
    std::string expected;
  };
  const case_t cases[] {
    {0, &hello, 0, "[2023-11-14 22:13:20.000]: Verbose: hello"},
    {1, &hello, 0, "[2023-11-14 22:13:20.000]: Debug: hello"},
    {2, &hello, 0, "[2023-11-14 22:13:20.000]: Info: hello"},
    {3, &hello, 0, "[2023-11-14 22:13:20.000]: Warning: hello"},
    {4, &hello, 0, "[2023-11-14 22:13:20.000]: Error: hello"},
    {5, &hello, 0, "[2023-11-14 22:13:20.000]: Fatal: hello"},
    {6, &hello, 0, "[2023-11-14 22:13:20.000]: Log: hello"},
    {-1, &hello, 0, "[2023-11-14 22:13:20.000]: Log: hello"},
    {2, &hello, 5'999'999, "[2023-11-14 22:13:20.005]: Info: hello"},
    {2, &hello, 999'999'999, "[2023-11-14 22:13:20.999]: Info: hello"},
    {2, &empty, 0, "[2023-11-14 22:13:20.000]: Info: "},
    {2, nullptr, 0, "[2023-11-14 22:13:20.000]: Info: <missing log message>"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(logging::detail::format_line(c.severity, c.message, at(1'700'000'000, c.nanos)), c.expected)
      << "severity " << c.severity;
  }
}

TEST(logging_sink, min_level_lets_through_exactly_the_levels_at_or_above_it) {
  for (int min = 0; min <= 6; ++min) {
    log_capture_t cap {min};
    QM_LOG(verbose) << "v";
    QM_LOG(debug) << "d";
    QM_LOG(info) << "i";
    QM_LOG(warning) << "w";
    QM_LOG(error) << "e";
    QM_LOG(fatal) << "f";

    const std::vector<std::string> all {"Verbose: v", "Debug: d", "Info: i", "Warning: w", "Error: e", "Fatal: f"};
    const std::vector<std::string> expected(all.begin() + std::min(min, 6), all.end());
    EXPECT_EQ(cap.lines(), expected) << "min level " << min;
    EXPECT_EQ(cap.out(), cap.file_text()) << "standard output and the file differ, min level " << min;
  }
}

TEST(logging_sink, newline_added_only_when_missing) {
  log_capture_t cap {2};
  QM_LOG(info) << "plain";
  QM_LOG(info) << "ends with newline\n";
  QM_LOG(info) << "";
  QM_LOG(info) << "two\nlines";
  const std::string out = cap.out();
  const std::regex expected {
    R"(^\[[^\]]+\]: Info: plain\n)"
    R"(\[[^\]]+\]: Info: ends with newline\n)"
    R"(\[[^\]]+\]: Info: \n)"
    R"(\[[^\]]+\]: Info: two\nlines\n$)"};
  EXPECT_TRUE(std::regex_match(out, expected)) << out;
  EXPECT_EQ(out, cap.file_text());
}

TEST(logging_sink, disabled_statement_evaluates_nothing) {
  log_capture_t cap {2};
  int calls = 0;
  const auto count = [&calls] {
    ++calls;
    return "x";
  };
  QM_LOG(verbose) << count();
  QM_LOG(debug) << count() << count();
  EXPECT_EQ(calls, 0);
  QM_LOG(info) << count();
  EXPECT_EQ(calls, 1);

  logging::set_min_log_level(6);
  QM_LOG(fatal) << count();
  EXPECT_EQ(calls, 1);

  logging::set_min_log_level(1);
  QM_LOG(debug) << count();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(cap.lines(), (std::vector<std::string> {"Info: x", "Debug: x"}));
}

TEST(logging_sink, set_min_log_level_refilters_the_running_sink) {
  log_capture_t cap {2};
  QM_LOG(debug) << "hidden";
  logging::set_min_log_level(1);
  QM_LOG(debug) << "shown";
  EXPECT_EQ(display_device::Logger::get().level(), 1);
  logging::set_min_log_level(4);
  QM_LOG(warning) << "hidden too";
  QM_LOG(error) << "error shown";
  EXPECT_EQ(cap.lines(), (std::vector<std::string> {"Debug: shown", "Error: error shown"}));
}

TEST(logging_sink, records_outside_the_sink_lifetime_do_not_reach_the_file) {
  log_capture_t cap {2};
  QM_LOG(info) << "inside";
  const auto file = logging::session_log_file;
  cap.stop();
  QM_LOG(error) << "after deinit";
  const std::string text = test_support::slurp(file);
  EXPECT_NE(text.find("Info: inside\n"), std::string::npos);
  EXPECT_EQ(text.find("after deinit"), std::string::npos);
}

TEST(logging_sink, records_outside_the_sink_lifetime_go_to_standard_error_in_the_line_format) {
  {
    log_capture_t cap {2};
    cap.stop();
  }
  testing::internal::CaptureStderr();
  QM_LOG(error) << "no sink yet";
  QM_LOG(debug) << "below the level";
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(err, std::regex {R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\]: Error: no sink yet\n)"})) << err;
}

// A flush or the sink's stop beside a thread that logs wakes the feeding
// thread every time (a lost wake-up left flush() waiting for ever: within a
// few seconds of this loop on Boost's own queue).
TEST(logging_sink, flushes_and_stops_beside_a_logging_thread_always_return) {
  std::atomic<long> progress {0};
  std::atomic<bool> done {false};
  std::thread watchdog {[&] {
    long seen = -1;
    auto last_change = std::chrono::steady_clock::now();
    while (!done.load()) {
      std::this_thread::sleep_for(50ms);
      const long now = progress.load();
      if (now != seen) {
        seen = now;
        last_change = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - last_change > 10s) {
        // The stuck thread cannot be joined: end the program with the reason.
        std::fprintf(stderr, "a log flush or stop did not return within 10 s (after %ld)\n", now);
        std::abort();
      }
    }
  }};
  for (int round = 0; round < 3; ++round) {
    auto cap = std::make_unique<log_capture_t>(2);
    std::atomic<bool> logging_on {true};
    std::thread writer {[&] {
      for (long n = 0; logging_on.load(); ++n) {
        QM_LOG(info) << "line " << n;
        std::this_thread::sleep_for(10us);
      }
    }};
    const auto until = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < until) {
      logging::flush();
      ++progress;
    }
    logging_on = false;
    writer.join();
    // The stop: a flush, the sink's stop and a last flush.
    cap.reset();
    ++progress;
  }
  done = true;
  watchdog.join();
}

// A line logged right before a flush is in the log file when the flush
// returns, also when it was queued while the feeding thread, having found
// the queue empty, had not yet looked for the flush request (paused there
// by the test; the sink's own flush then ended with the line still queued,
// as the console's log view or a test reading the log saw now and then).
TEST(logging_sink, a_flush_returns_after_the_lines_logged_before_it) {
  log_capture_t cap {2};
  logging::after_dequeue_without_record.store([] {
    std::this_thread::sleep_for(20ms);
  });
  const std::unique_ptr<void, void (*)(void *)> unhook {&cap, [](void *) {
    logging::after_dequeue_without_record.store(nullptr);
  }};
  std::ifstream file {logging::session_log_file, std::ios::binary};
  std::string seen;
  int missing = 0;
  constexpr int rounds = 10;
  for (int round = 0; round < rounds; ++round) {
    // Settled: the feeding thread waits for a line. The first line wakes
    // it, and it then pauses where it found the queue empty; the second is
    // queued meanwhile.
    std::this_thread::sleep_for(100ms);
    QM_LOG(info) << "wake " << round;
    std::this_thread::sleep_for(2ms);
    QM_LOG(info) << "mine " << round;
    logging::flush();
    file.clear();
    char buffer[4096];
    while (file.read(buffer, sizeof(buffer)) || file.gcount() > 0) {
      seen.append(buffer, static_cast<std::size_t>(file.gcount()));
    }
    missing += seen.find("mine " + std::to_string(round) + "\n") == std::string::npos;
  }
  EXPECT_EQ(missing, 0) << "of " << rounds << " lines, each looked for right after its flush";
}

TEST(ffmpeg_logging, level_mapping) {
  const std::pair<int, int> cases[] {
    {AV_LOG_PANIC, 4},
    {AV_LOG_FATAL, 4},
    {AV_LOG_ERROR, 4},
    {17, 3},
    {AV_LOG_WARNING, 3},
    {25, 2},
    {AV_LOG_INFO, 2},
    {33, 1},
    {AV_LOG_VERBOSE, 1},
    {41, 0},
    {AV_LOG_DEBUG, 0},
    {AV_LOG_TRACE, 0},
  };
  for (const auto &[av_level, severity] : cases) {
    EXPECT_EQ(logging::ffmpeg_level_to_severity(av_level), severity) << "FFmpeg level " << av_level;
  }
}

TEST(ffmpeg_logging, forwarded_at_the_log_level) {
  {
    log_capture_t cap {0};
    logging::setup_ffmpeg_logging(0);
    EXPECT_EQ(av_log_get_level(), AV_LOG_DEBUG);
    av_log(nullptr, AV_LOG_VERBOSE, "at %d\n", 40);
    av_log(nullptr, AV_LOG_DEBUG, "at 48\n");
    av_log(nullptr, AV_LOG_TRACE, "at 56\n");
    av_log(nullptr, AV_LOG_ERROR, "%s", std::string(2000, 'x').c_str());
    const auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Debug: at 40");
    EXPECT_EQ(lines[1], "Verbose: at 48");
    EXPECT_EQ(lines[2], "Error: " + std::string(1023, 'x'));
  }
  {
    // At the usual levels an encoder library's errors and warnings (why an
    // encoder would not open) come through, its information lines do not.
    log_capture_t cap {2};
    logging::setup_ffmpeg_logging(2);
    av_log(nullptr, AV_LOG_ERROR, "[libx264] invalid preset 'banana'\n");
    av_log(nullptr, AV_LOG_WARNING, "warned\n");
    av_log(nullptr, AV_LOG_INFO, "using cpu capabilities\n");
    const auto lines = cap.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Error: [libx264] invalid preset 'banana'");
    EXPECT_EQ(lines[1], "Warning: warned");
  }
  {
    log_capture_t cap {6};
    logging::setup_ffmpeg_logging(6);
    EXPECT_EQ(av_log_get_level(), AV_LOG_QUIET);
    av_log(nullptr, AV_LOG_PANIC, "panic\n");
    av_log(nullptr, AV_LOG_ERROR, "error\n");
    EXPECT_EQ(cap.out(), "");
  }
  av_log_set_callback(av_log_default_callback);
  av_log_set_level(AV_LOG_INFO);
}

TEST(display_device_logging, level_is_clamped_and_messages_forwarded) {
  const std::pair<int, int> clamps[] {{9, 5}, {-3, 0}, {3, 3}, {6, 5}};
  for (const auto &[given, stored] : clamps) {
    logging::setup_libdisplaydevice_logging(given);
    EXPECT_EQ(display_device::Logger::get().level(), stored) << given;
  }

  log_capture_t cap {0};
  using level_e = display_device::Logger::LogLevel;
  auto &dd = display_device::Logger::get();
  dd.write(level_e::warning, "dd warning");
  dd.write(level_e::verbose, "dd verbose");
  dd.write(static_cast<level_e>(7), "dropped");
  EXPECT_EQ(cap.lines(), (std::vector<std::string> {"Warning: dd warning", "Verbose: dd verbose"}));
}

TEST(display_device_logging, min_level_none_sets_level_five) {
  log_capture_t cap {6};
  EXPECT_EQ(display_device::Logger::get().level(), 5);
  display_device::Logger::get().write(display_device::Logger::LogLevel::fatal, "nothing passes");
  EXPECT_EQ(cap.out(), "");
}

namespace {

  struct fake_clock_t {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<fake_clock_t>;
    static constexpr bool is_steady = true;
    static inline time_point current {};

    static time_point now() noexcept { return current; }
  };

  using periodic_t = logging::min_max_avg_periodic_logger<double, fake_clock_t>;

  void at_seconds(double s) {
    fake_clock_t::current = fake_clock_t::time_point {std::chrono::duration_cast<fake_clock_t::duration>(std::chrono::duration<double> {s})};
  }

}  // namespace

TEST(periodic_logger, reports_each_interval_when_the_next_sample_arrives) {
  struct sample_t {
    double at;
    double value;
  };
  struct case_t {
    const char *name;
    std::vector<sample_t> samples;
    std::vector<std::string> expected;
  };
  const case_t cases[] {
    {"second sample 25 s later reports the first alone",
     {{0, 3}, {25, 7}, {50, 1}},
     {"Debug: fps (min/max/avg): 3.00ms/3.00ms/3.00ms", "Debug: fps (min/max/avg): 7.00ms/7.00ms/7.00ms"}},
    {"no report within the interval",
     {{0, 1}, {10, 2}, {20, 3}},
     {}},
    {"report only once the interval is strictly over",
     {{0, 1}, {10, 2}, {20, 3}, {20.001, 100}},
     {"Debug: fps (min/max/avg): 1.00ms/3.00ms/2.00ms"}},
    {"the first sample starts the interval, not the construction",
     {{100, 1}, {110, 2}},
     {}},
    {"all-negative samples show a maximum of 0.00",
     {{0, -1}, {1, -3}, {30, 5}},
     {"Debug: fps (min/max/avg): -3.00ms/0.00ms/-2.00ms"}},
    {"all-zero samples",
     {{0, 0}, {1, 0}, {30, 0}},
     {"Debug: fps (min/max/avg): 0.00ms/0.00ms/0.00ms"}},
  };
  for (const auto &c : cases) {
    log_capture_t cap {1};
    at_seconds(0);
    periodic_t stats {"fps", "ms", 20};
    for (const auto &s : c.samples) {
      at_seconds(s.at);
      stats.collect_and_log(s.value);
    }
    EXPECT_EQ(cap.lines(), c.expected) << c.name;
  }
}

TEST(periodic_logger, decides_once_at_construction) {
  log_capture_t cap {2};
  at_seconds(0);
  periodic_t stats {"bitrate", "Mbps", 20};
  EXPECT_FALSE(stats.enabled());
  logging::set_min_log_level(0);
  for (double t : {0.0, 25.0, 50.0}) {
    at_seconds(t);
    stats.collect_and_log(10);
  }
  EXPECT_EQ(cap.out(), "");

  periodic_t enabled_now {"bitrate", "Mbps", 20};
  EXPECT_TRUE(enabled_now.enabled());
}
