// Back-off for failed logins (the login endpoint and Basic credentials):
// after a few failures for one user name from one address, or many from one
// address, further attempts from there are refused for a time that doubles
// with each failure. Blocks are never by user name alone: failures from one
// address must not lock the real administrator out everywhere else. An IPv6
// address counts as its /64: one network hands out any number of those.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace confighttp {

  // What the limiter and the password lane count an address under: the
  // address itself for IPv4 (an IPv4-mapped one as IPv4), the /64 as
  // "prefix::/64" for IPv6, the text unchanged when it is no address.
  std::string address_group(const std::string &address);

  class login_limiter_t {
  public:
    using clock_t = std::chrono::steady_clock;

    // Failures allowed per (address, user name) before a block, and per
    // address over all user names (several people may share one address).
    static constexpr int free_failures = 5;
    static constexpr int free_address_failures = 4 * free_failures;
    static constexpr std::chrono::seconds max_block {300};
    // Failures older than this are forgotten.
    static constexpr std::chrono::minutes memory {15};
    static constexpr std::size_t max_entries = 4096;

    explicit login_limiter_t(std::function<clock_t::time_point()> now = {});

    // Seconds to wait before this user name may be tried again from this
    // address; 0 when it may be tried now.
    std::int64_t retry_after(const std::string &address, std::string_view username);

    // A failure counts for the address and for the (address, user name)
    // pair (and may start a block, logged once); a success forgets both.
    void record_failure(const std::string &address, std::string_view username);
    void record_success(const std::string &address, std::string_view username);

    // An attempt the password lane refused for lack of room: it ranks the
    // address as a failure does (but starts no block), so addresses that
    // flood the lane fall behind one that comes for the first time.
    void record_refusal(const std::string &address);

    // The address's failures within the memory (over all user names).
    int recent_failures(const std::string &address);

    // The rank of the address's next attempt in the password lane (lower
    // goes first): its recent failures and refusals, one less when it
    // logged in within a day, so the administrator's own address is not
    // queued behind a flood's first attempts.
    int attempt_rank(const std::string &address);
    static constexpr std::chrono::hours success_memory {24};

    // Forgets every failure and refusal.
    void reset();

  private:
    struct entry_t {
      int failures = 0;
      clock_t::time_point last_failure {};
      clock_t::time_point blocked_until {};
    };
    using table_t = std::unordered_map<std::string, entry_t>;

    // Caller holds mutex_.
    void fail(table_t &table, const std::string &key, int free, clock_t::time_point now, std::string_view what);
    void trim(table_t &table, clock_t::time_point now);
    // The entry's count, 0 once older than the memory.
    static int live_count(const table_t &table, const std::string &key, clock_t::time_point now);
    static constexpr int max_count = 1 << 20;

    std::function<clock_t::time_point()> now_;
    std::mutex mutex_;
    table_t by_address_;  // guarded by mutex_
    table_t by_pair_;  // keyed by address, a newline and the user name; guarded by mutex_
    table_t refused_;  // refusals (in failures) per address; guarded by mutex_
    std::unordered_map<std::string, clock_t::time_point> succeeded_;  // last login per address; guarded by mutex_
  };

  login_limiter_t &login_limiter();

}  // namespace confighttp
