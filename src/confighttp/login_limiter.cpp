// Failed-login back-off per (address, user name) and per device.
#include "confighttp/login_limiter.h"

#include <algorithm>

#include <boost/asio/ip/address.hpp>

#include "confighttp/responses.h"
#include "foundation/logging.h"

namespace confighttp {

  namespace {

    // User names compare without case, as the credentials check does.
    std::string pair_key(const std::string &address, std::string_view username) {
      std::string key = address + '\n';
      for (char c : username) {
        key += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      }
      return key;
    }

  }  // namespace

  std::string address_group(const std::string &address) {
    boost::system::error_code ec;
    const auto parsed = boost::asio::ip::make_address(address, ec);
    if (ec) {
      return address;
    }
    if (parsed.is_v4()) {
      return parsed.to_string();
    }
    auto v6 = parsed.to_v6();
    if (v6.is_v4_mapped()) {
      return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    }
    auto bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6 {bytes, v6.scope_id()}.to_string() + "/64";
  }

  namespace {
    constexpr std::string_view device_prefix = "device ";
  }

  std::string lane_source(const std::string &address, const std::string &device) {
    return device.empty() ? address : std::string {device_prefix} + device;
  }

  bool is_device_source(std::string_view source) {
    return source.starts_with(device_prefix);
  }

  login_limiter_t::login_limiter_t(std::function<clock_t::time_point()> now):
      now_ {now ? std::move(now) : [] {
        return clock_t::now();
      }} {
  }

  std::int64_t login_limiter_t::retry_after(const std::string &peer, std::string_view username, const std::string &device) {
    const auto address = address_group(peer);
    std::lock_guard lock {mutex_};
    const auto now = now_();
    const auto &table = device.empty() ? by_pair_ : by_device_;
    const auto it = table.find(device.empty() ? pair_key(address, username) : device);
    if (it == table.end() || it->second.blocked_until <= now) {
      return 0;
    }
    return std::chrono::duration_cast<std::chrono::seconds>(it->second.blocked_until - now + std::chrono::milliseconds {999}).count();
  }

  login_limiter_t::entry_t &login_limiter_t::entry_of(table_t &table, const std::string &key, clock_t::time_point now) {
    if (table.size() >= max_entries && !table.contains(key)) {
      trim(table, now);
    }
    auto &entry = table[key];
    if (entry.failures > 0 && now - entry.last_failure > memory) {
      entry = {};
    }
    return entry;
  }

  void login_limiter_t::fail(table_t &table, const std::string &key, clock_t::time_point now, std::string_view what) {
    auto &entry = entry_of(table, key, now);
    ++entry.failures;
    entry.last_failure = now;
    if (entry.failures >= free_failures) {
      const int doublings = std::min(entry.failures - free_failures, 9);
      const auto block = std::min<std::chrono::seconds>(std::chrono::seconds {1LL << doublings}, max_block);
      entry.blocked_until = now + block;
      QM_LOG(warning) << "Configuration API: " << entry.failures << " failed logins " << what << "; further attempts refused for "
                      << block.count() << " s";
    }
  }

  void login_limiter_t::count(table_t &table, const std::string &key, clock_t::time_point now) {
    auto &entry = entry_of(table, key, now);
    // Saturates: a flood that lasts the whole memory must not wrap it.
    entry.failures = std::min(entry.failures + 1, max_count);
    entry.last_failure = now;
  }

  void login_limiter_t::trim(table_t &table, clock_t::time_point now) {
    std::erase_if(table, [&](const auto &item) {
      return now - item.second.last_failure > memory && item.second.blocked_until <= now;
    });
    if (table.size() >= max_entries) {
      // Still full of recent failures: forget the oldest half.
      std::vector<clock_t::time_point> times;
      times.reserve(table.size());
      for (const auto &[key, entry] : table) {
        times.push_back(entry.last_failure);
      }
      auto middle = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
      std::nth_element(times.begin(), middle, times.end());
      const auto cut = *middle;
      std::erase_if(table, [&](const auto &item) {
        return item.second.last_failure < cut;
      });
    }
  }

  void login_limiter_t::record_failure(const std::string &peer, std::string_view username, const std::string &device) {
    const auto address = address_group(peer);
    std::lock_guard lock {mutex_};
    const auto now = now_();
    count(by_source_, lane_source(address, device), now);
    const auto user = "for user " + escape_for_log(username);
    if (device.empty()) {
      fail(by_pair_, pair_key(address, username), now, user + " from " + escape_for_log(address));
    } else {
      fail(by_device_, device, now, user + " from one of its devices");
    }
  }

  void login_limiter_t::record_success(const std::string &peer, std::string_view username, const std::string &device) {
    const auto address = address_group(peer);
    const auto source = lane_source(address, device);
    std::lock_guard lock {mutex_};
    by_source_.erase(source);
    refused_.erase(source);
    if (!device.empty()) {
      // The cookie it holds is its standing; nothing more is kept.
      by_device_.erase(device);
      return;
    }
    by_pair_.erase(pair_key(address, username));
    const auto now = now_();
    if (succeeded_.size() >= max_entries && !succeeded_.contains(source)) {
      std::erase_if(succeeded_, [&](const auto &item) {
        return now - item.second > success_memory;
      });
      if (succeeded_.size() >= max_entries) {
        succeeded_.clear();
      }
    }
    succeeded_[source] = now;
  }

  int login_limiter_t::live_count(const table_t &table, const std::string &key, clock_t::time_point now) {
    const auto it = table.find(key);
    return it == table.end() || now - it->second.last_failure > memory ? 0 : it->second.failures;
  }

  void login_limiter_t::record_refusal(const std::string &peer) {
    const auto source = address_group(peer);
    std::lock_guard lock {mutex_};
    count(refused_, source, now_());
  }

  int login_limiter_t::attempt_rank(const std::string &peer) {
    const auto source = address_group(peer);
    std::lock_guard lock {mutex_};
    const auto now = now_();
    int rank = live_count(by_source_, source, now) + live_count(refused_, source, now);
    if (is_device_source(source)) {
      --rank;
    } else if (const auto it = succeeded_.find(source); it != succeeded_.end() && now - it->second <= success_memory) {
      --rank;
    }
    return rank;
  }

  void login_limiter_t::reset() {
    std::lock_guard lock {mutex_};
    by_source_.clear();
    by_pair_.clear();
    by_device_.clear();
    refused_.clear();
    succeeded_.clear();
  }

  login_limiter_t &login_limiter() {
    static login_limiter_t limiter;
    return limiter;
  }

}  // namespace confighttp
