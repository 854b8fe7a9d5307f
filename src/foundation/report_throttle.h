// Keeps a flood (refused connections, dropped peers) to one log line per
// interval.
//
//   if (const auto count = refusals.note()) {
//     QM_LOG(warning) << "... refused " << count << " connection(s) since the last report";
//   }
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace logging {

  // note() each event; it answers how many events the line to write now
  // reports (this one included), or 0 while the interval runs. One thread,
  // or the caller's lock.
  class report_throttle_t {
  public:
    using clock_t = std::chrono::steady_clock;

    explicit report_throttle_t(clock_t::duration interval = std::chrono::seconds {10}): interval_ {interval} {}

    std::uint64_t note(clock_t::time_point now = clock_t::now()) {
      ++pending_;
      if (reported_ && now - *reported_ < interval_) {
        return 0;
      }
      reported_ = now;
      return std::exchange(pending_, 0);
    }

  private:
    clock_t::duration interval_;
    std::optional<clock_t::time_point> reported_;
    std::uint64_t pending_ = 0;
  };

}  // namespace logging
