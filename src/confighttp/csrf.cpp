// CSRF tokens and the check of POST, PUT, PATCH and DELETE requests.
#include "confighttp/csrf.h"

#include <openssl/hmac.h>

#include <iterator>
#include <list>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "config/records/config.h"
#include "confighttp/auth.h"
#include "confighttp/session_tokens.h"
#include "http/credentials.h"
#include "confighttp/tokens.h"
#include "foundation/crypto.h"
#include "foundation/net.h"

namespace confighttp {

  namespace {

    using time_point_t = std::chrono::steady_clock::time_point;

    struct csrf_entry_t {
      std::string key;
      std::string token;
      time_point_t expiry;
    };
    using entries_t = std::list<csrf_entry_t>;

    std::mutex csrf_mutex;
    // In the order of issue: every token lives as long, so the oldest
    // expires first and a purge stops at the first live one.
    entries_t csrf_entries;  // guarded by csrf_mutex
    std::unordered_map<std::string, entries_t::iterator> csrf_tokens;  // by client key; guarded by csrf_mutex
    std::function<time_point_t()> csrf_clock;  // guarded by csrf_mutex

    time_point_t now_locked() {
      return csrf_clock ? csrf_clock() : std::chrono::steady_clock::now();
    }

    void erase_locked(entries_t::iterator entry) {
      csrf_tokens.erase(entry->key);
      csrf_entries.erase(entry);
    }

    constexpr std::size_t stamp_digits = 8;
    constexpr std::size_t digest_digits = 24;

    const std::string &signing_secret() {
      static const std::string secret = crypto::random_bytes(32);
      return secret;
    }

    // The signed token's digest part for the stamp and key; empty when the
    // digest fails.
    std::string signed_digest(std::string_view stamp, const std::string &client_key) {
      std::string message {"csrf\n"};
      message += stamp;
      message += '\n';
      message += client_key;
      unsigned char out[EVP_MAX_MD_SIZE];
      unsigned int n = 0;
      const auto &key = signing_secret();
      if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(message.data()), message.size(), out,
                &n) ||
          n * 2 < digest_digits) {
        return {};
      }
      std::string hex;
      for (std::size_t i = 0; hex.size() < digest_digits; ++i) {
        hex += "0123456789abcdef"[out[i] >> 4];
        hex += "0123456789abcdef"[out[i] & 0x0F];
      }
      return hex;
    }

    // Whole seconds of the clock, rounded up, as the stamp's hex digits
    // (modulo 2^32: the steady clock counts from the boot).
    std::string stamp_of(time_point_t time) {
      const auto seconds = std::chrono::ceil<std::chrono::seconds>(time.time_since_epoch()).count();
      static constexpr char digits[] = "0123456789abcdef";
      std::string out(stamp_digits, '0');
      auto value = static_cast<std::uint32_t>(seconds);
      for (std::size_t i = stamp_digits; i-- > 0; value >>= 4) {
        out[i] = digits[value & 0x0F];
      }
      return out;
    }

    enum class signed_e {
      not_signed,
      valid,
      expired,
    };

    // Caller holds csrf_mutex (the clock).
    signed_e check_signed_locked(const std::string &client_key, std::string_view token) {
      if (token.size() != stamp_digits + digest_digits) {
        return signed_e::not_signed;
      }
      const auto stamp = token.substr(0, stamp_digits);
      std::uint32_t issued = 0;
      for (const char c : stamp) {
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) {
          return signed_e::not_signed;
        }
        issued = issued << 4 | static_cast<std::uint32_t>(digit);
      }
      const auto digest = signed_digest(stamp, client_key);
      if (digest.empty() || !http::constant_time_equal(token.substr(stamp_digits), digest)) {
        return signed_e::not_signed;
      }
      // Its age from the stamps, modulo 2^32 as they are.
      const auto now = static_cast<std::uint32_t>(std::chrono::ceil<std::chrono::seconds>(now_locked().time_since_epoch()).count());
      const auto age = static_cast<std::int64_t>(static_cast<std::int32_t>(now - issued));
      return age <= csrf_token_lifetime.count() ? signed_e::valid : signed_e::expired;
    }

    bool matches_any(std::string_view value, const std::vector<std::string> &origins) {
      for (const auto &origin : origins) {
        if (origin_matches(value, origin)) {
          return true;
        }
      }
      return false;
    }

  }  // namespace

  void set_csrf_clock(std::function<std::chrono::steady_clock::time_point()> clock) {
    std::lock_guard lock {csrf_mutex};
    csrf_clock = std::move(clock);
  }

  void clear_csrf_tokens() {
    std::lock_guard lock {csrf_mutex};
    csrf_tokens.clear();
    csrf_entries.clear();
  }

  std::size_t csrf_token_count() {
    std::lock_guard lock {csrf_mutex};
    return csrf_tokens.size();
  }

  std::string origin_of(std::string_view value) {
    const auto scheme_end = value.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) {
      return {};
    }
    auto lower = [](std::string_view text) {
      std::string out {text};
      for (auto &c : out) {
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      }
      return out;
    };
    const auto scheme = lower(value.substr(0, scheme_end));
    auto authority = value.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (authority.empty() || authority.find('@') != std::string_view::npos) {
      return {};
    }
    // The port: after the last ":" that is not inside an IPv6 literal.
    const auto bracket = authority.rfind(']');
    const auto colon = authority.rfind(':');
    std::string_view host = authority;
    std::string_view port;
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (host.empty() || port.find_first_not_of("0123456789") != std::string_view::npos) {
      return {};
    }
    if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80")) {
      port = {};
    }
    auto out = scheme + "://" + lower(host);
    if (!port.empty()) {
      out += ':';
      out += port;
    }
    return out;
  }

  bool origin_matches(std::string_view value, std::string_view origin) {
    const auto wanted = origin_of(origin);
    return !wanted.empty() && origin_of(value) == wanted;
  }

  std::vector<std::string> allowed_origins() {
    std::vector<std::string> origins;
    std::string port;
    {
      std::shared_lock lock {config::config_lock};
      origins = config::marrowby.csrf_allowed_origins;
      port = ":" + std::to_string(net::map_port(net::port_web_console));
    }
    // The loopback names stand for the console on this machine: its own
    // port, not any page another program serves there.
    for (auto &origin : origins) {
      if (origin == "https://localhost" || origin == "https://127.0.0.1" || origin == "https://[::1]") {
        origin += port;
      }
    }
    return origins;
  }

  std::string authorization_header(const http::server::request_t &request) {
    // No header value holds a newline: a session's key is no other's.
    const auto session_key = [](const std::string &token) -> std::optional<std::string> {
      if (auto hash = session_tokens().hash_of_live_token(token)) {
        return "session\n" + *hash;
      }
      return std::nullopt;
    };
    if (const auto *value = find_header(request, "authorization")) {
      if (value->starts_with("Session ") && value->size() > 8) {
        if (auto key = session_key(value->substr(8))) {
          return *key;
        }
      }
      return *value;
    }
    if (const auto cookie = get_session_cookie(request); !cookie.empty()) {
      if (auto key = session_key(cookie)) {
        return *key;
      }
    }
    return peer_address(request);
  }

  void forget_csrf_token(const std::string &client_key) {
    std::lock_guard lock {csrf_mutex};
    if (const auto it = csrf_tokens.find(client_key); it != csrf_tokens.end()) {
      erase_locked(it->second);
    }
  }

  std::string issue_csrf_token(const std::string &client_key) {
    // Drawn before the lock; dropped when an entry exists.
    auto fresh = generate_token(32);
    std::lock_guard lock {csrf_mutex};
    const auto now = now_locked();
    while (!csrf_entries.empty() && csrf_entries.front().expiry < now) {
      erase_locked(csrf_entries.begin());
    }
    if (const auto it = csrf_tokens.find(client_key); it != csrf_tokens.end()) {
      return it->second->token;
    }
    while (csrf_tokens.size() >= max_csrf_tokens) {
      erase_locked(csrf_entries.begin());
    }
    csrf_entries.push_back({client_key, fresh, now + csrf_token_lifetime});
    csrf_tokens.emplace(client_key, std::prev(csrf_entries.end()));
    return fresh;
  }

  std::string signed_csrf_token(const std::string &client_key) {
    std::string stamp;
    {
      std::lock_guard lock {csrf_mutex};
      stamp = stamp_of(now_locked());
    }
    auto digest = signed_digest(stamp, client_key);
    if (digest.empty()) {
      throw std::runtime_error {"CSRF token digest failed"};
    }
    return stamp + digest;
  }

  void GetCsrfToken(response_ptr response, request_ptr request) {
    const auto client_key = authorization_header(*request);
    // No hash runs: a Basic pair not verified lately is not known here.
    const auto token = credentials_known(*request) ? issue_csrf_token(client_key) : signed_csrf_token(client_key);
    send_json_response(response, nlohmann::json {{"csrf_token", token}}, "no-store");
  }

  bool check_csrf_token(const response_ptr &response, const std::string &client_key, std::string_view token) {
    const char *refusal = nullptr;
    {
      std::lock_guard lock {csrf_mutex};
      const auto signed_token = check_signed_locked(client_key, token);
      if (signed_token != signed_e::valid) {
        const auto it = csrf_tokens.find(client_key);
        if (it != csrf_tokens.end() && it->second->expiry < now_locked()) {
          erase_locked(it->second);
          refusal = "CSRF token expired";
        } else if (it == csrf_tokens.end() || !http::constant_time_equal(token, it->second->token)) {
          refusal = signed_token == signed_e::expired ? "CSRF token expired" : "Invalid CSRF token";
        }
      }
    }
    if (refusal) {
      bad_request(response, refusal);
      return false;
    }
    return true;
  }

  bool validate_csrf(const response_ptr &response, const request_ptr &request, const std::string &client_key) {
    const auto origins = allowed_origins();
    const auto *origin = find_header(*request, "origin");
    if (origin && matches_any(*origin, origins)) {
      return true;
    }
    const auto *referer = find_header(*request, "referer");
    if (referer && !referer->empty() && matches_any(*referer, origins)) {
      return true;
    }
    if (!origin && !referer) {
      return true;
    }
    if (const auto *token = find_header(*request, "x-csrf-token")) {
      return check_csrf_token(response, client_key, *token);
    }
    const auto query = request->parse_query_string();
    if (const auto it = query.find("csrf_token"); it != query.end()) {
      return check_csrf_token(response, client_key, it->second);
    }
    bad_request(response, "Missing CSRF token");
    return false;
  }

}  // namespace confighttp
