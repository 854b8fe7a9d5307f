// CSRF tokens and the check of POST, PUT, PATCH and DELETE requests.
#include "confighttp/csrf.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "config/records/config.h"
#include "http/credentials.h"
#include "confighttp/tokens.h"
#include "foundation/net.h"

namespace confighttp {

  namespace {

    struct csrf_entry_t {
      std::string token;
      std::chrono::steady_clock::time_point expiry;
    };

    std::mutex csrf_mutex;
    std::map<std::string, csrf_entry_t> csrf_tokens;  // guarded by csrf_mutex
    std::function<std::chrono::steady_clock::time_point()> csrf_clock;  // guarded by csrf_mutex

    std::chrono::steady_clock::time_point now_locked() {
      return csrf_clock ? csrf_clock() : std::chrono::steady_clock::now();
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
    if (const auto *value = find_header(request, "authorization")) {
      return *value;
    }
    return peer_address(request);
  }

  std::string issue_csrf_token(const std::string &client_key) {
    // Drawn before the lock; dropped when an entry exists.
    auto fresh = generate_token(32);
    std::lock_guard lock {csrf_mutex};
    const auto now = now_locked();
    std::erase_if(csrf_tokens, [now](const auto &item) {
      return item.second.expiry < now;
    });
    const auto it = csrf_tokens.find(client_key);
    if (it != csrf_tokens.end()) {
      return it->second.token;
    }
    csrf_tokens.emplace(client_key, csrf_entry_t {fresh, now + csrf_token_lifetime});
    return fresh;
  }

  void GetCsrfToken(response_ptr response, request_ptr request) {
    send_json_response(response, nlohmann::json {{"csrf_token", issue_csrf_token(authorization_header(*request))}}, "no-store");
  }

  bool check_csrf_token(const response_ptr &response, const std::string &client_key, std::string_view token) {
    const char *refusal = nullptr;
    {
      std::lock_guard lock {csrf_mutex};
      const auto it = csrf_tokens.find(client_key);
      if (it == csrf_tokens.end()) {
        refusal = "Invalid CSRF token";
      } else if (it->second.expiry < now_locked()) {
        csrf_tokens.erase(it);
        refusal = "CSRF token expired";
      } else if (!http::constant_time_equal(token, it->second.token)) {
        refusal = "Invalid CSRF token";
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
