// Back-off for failed logins (the login endpoint and Basic credentials):
// after a few failures for one user name from one address, further
// attempts at that name from there are refused for a time that doubles
// with each failure. Blocks are never by user name alone, nor by address
// alone: failures from one address must not lock the real administrator
// out everywhere else, and a neighbour's failures under other names must
// not lock out whoever shares the address. An IPv6 address counts as its
// /64: one network hands out any number of those.
//
// An attempt that carries a valid device cookie for its user name (the
// browser logged in as that user before) is judged by that device's own
// failures only, so nobody else's guesses, under any name from any
// address, keep it out. In the password lane any valid device cookie
// ranks ahead: only a login issues one, and its signed expiry is the proof,
// so the standing outlives a restart and costs the host nothing per device.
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

  // The password lane's key of an attempt: the device's ("device " and its
  // id) when it proved one, else the address.
  std::string lane_source(const std::string &address, const std::string &device);
  // Whether a lane source is a device's.
  bool is_device_source(std::string_view source);

  class login_limiter_t {
  public:
    using clock_t = std::chrono::steady_clock;

    // Failures allowed per (address, user name), and per device, before a
    // block.
    static constexpr int free_failures = 5;
    static constexpr std::chrono::seconds max_block {300};
    // Failures older than this are forgotten.
    static constexpr std::chrono::minutes memory {15};
    static constexpr std::size_t max_entries = 4096;

    explicit login_limiter_t(std::function<clock_t::time_point()> now = {});

    // Seconds to wait before this user name may be tried again from this
    // address, or from this device (the id of a valid device cookie that
    // names the user; empty: none); 0 when it may be tried now.
    std::int64_t retry_after(const std::string &address, std::string_view username, const std::string &device = {});

    // A failure counts for the (address, user name) pair, or for the
    // device, and may start a block (logged); it also ranks the attempt's
    // lane source. A success forgets them.
    void record_failure(const std::string &address, std::string_view username, const std::string &device = {});
    void record_success(const std::string &address, std::string_view username, const std::string &device = {});

    // An attempt the password lane refused for lack of room, by its lane
    // source: it ranks the source as a failure does (but starts no
    // block), so sources that flood the lane fall behind one that comes
    // for the first time.
    void record_refusal(const std::string &source);

    // The rank of the lane source's next attempt in the password lane
    // (lower goes first): its recent failures over all user names and its
    // refusals, one less for a device (its cookie says it logged in) or
    // for an address that logged in within a day, so the administrator's
    // own browser or address is not queued behind a flood's first
    // attempts, also right after a restart. Failures of a whole address
    // (of a /64) only rank; they never block.
    int attempt_rank(const std::string &source);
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
    void fail(table_t &table, const std::string &key, clock_t::time_point now, std::string_view what);
    static void count(table_t &table, const std::string &key, clock_t::time_point now);
    static entry_t &entry_of(table_t &table, const std::string &key, clock_t::time_point now);
    static void trim(table_t &table, clock_t::time_point now);
    // The entry's count, 0 once older than the memory.
    static int live_count(const table_t &table, const std::string &key, clock_t::time_point now);
    static constexpr int max_count = 1 << 20;

    std::function<clock_t::time_point()> now_;
    std::mutex mutex_;
    table_t by_source_;  // failures per lane source, ranking only; guarded by mutex_
    table_t by_pair_;  // keyed by address, a newline and the user name; guarded by mutex_
    table_t by_device_;  // failures with a valid device cookie, by its id; guarded by mutex_
    table_t refused_;  // refusals (in failures) per lane source; guarded by mutex_
    std::unordered_map<std::string, clock_t::time_point> succeeded_;  // last login per address; guarded by mutex_
  };

  login_limiter_t &login_limiter();

}  // namespace confighttp
