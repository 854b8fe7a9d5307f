// Back-off for failed logins (the login endpoint and Basic credentials):
// after a few failures from one address, or for one user name, further
// attempts are refused for a time that doubles with each failure.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace confighttp {

  class login_limiter_t {
  public:
    using clock_t = std::chrono::steady_clock;

    static constexpr int free_failures = 5;
    static constexpr std::chrono::seconds max_block {300};
    // Failures older than this are forgotten.
    static constexpr std::chrono::minutes memory {15};
    static constexpr std::size_t max_entries = 4096;

    explicit login_limiter_t(std::function<clock_t::time_point()> now = {});

    // Seconds to wait before this address or user name may try again; 0
    // when it may try now.
    std::int64_t retry_after(const std::string &address, std::string_view username);

    // A failure counts for both keys (and may start a block, logged once);
    // a success forgets both.
    void record_failure(const std::string &address, std::string_view username);
    void record_success(const std::string &address, std::string_view username);

    // Forgets every failure.
    void reset();

  private:
    struct entry_t {
      int failures = 0;
      clock_t::time_point last_failure {};
      clock_t::time_point blocked_until {};
    };
    using table_t = std::unordered_map<std::string, entry_t>;

    // Caller holds mutex_.
    void fail(table_t &table, const std::string &key, clock_t::time_point now, std::string_view what);
    void trim(table_t &table, clock_t::time_point now);

    std::function<clock_t::time_point()> now_;
    std::mutex mutex_;
    table_t by_address_;  // guarded by mutex_
    table_t by_user_;  // guarded by mutex_
  };

  login_limiter_t &login_limiter();

}  // namespace confighttp
