// CSRF protection of state-changing console requests: an allowed Origin or
// Referer, no such header at all (not a browser), or a token the console
// issued to the same client key. A login session is its own key (a cookie
// or a "Session" header), so its token passes only with that session and
// ends with it. Only clients with known credentials get a token kept in the
// table; any other gets one signed with the process's own secret, which
// nothing stores, so requests without credentials (the route is open) cost
// no memory.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "confighttp/responses.h"

namespace confighttp {

  inline constexpr std::chrono::seconds csrf_token_lifetime {3600};
  // Kept tokens at most; the oldest goes first.
  inline constexpr std::size_t max_csrf_tokens = 1024;

  // The client key: the live login session of the Authorization header or
  // the session cookie (by its hash), else the Authorization header's
  // value, else the peer's address.
  std::string authorization_header(const http::server::request_t &request);

  // Drops the kept token of a client key (its session ended).
  void forget_csrf_token(const std::string &client_key);

  // Handler of GET /api/csrf-token.
  void GetCsrfToken(response_ptr response, request_ptr request);

  // False when refused; the 400 answer has been written.
  bool validate_csrf(const response_ptr &response, const request_ptr &request, const std::string &client_key);
  bool check_csrf_token(const response_ptr &response, const std::string &client_key, std::string_view token);

  // The origin of an Origin or Referer value: scheme, "://", host and
  // port, lower-cased, the scheme's default port left out; empty when the
  // value names none (no "://", user information, an empty host).
  std::string origin_of(std::string_view value);

  // The value (an Origin, or a Referer URL) has exactly this origin, port
  // included.
  bool origin_matches(std::string_view value, std::string_view origin);

  // The allowed origins: the configured ones, the built-in loopback ones at
  // the console's own port.
  std::vector<std::string> allowed_origins();

  // The token of a client key, issued now or earlier and kept.
  std::string issue_csrf_token(const std::string &client_key);

  // The token of a client key without known credentials: the issue time
  // (whole seconds, rounded up) and a keyed digest of it and the key, as 32
  // hex digits; kept nowhere. The same within one second.
  std::string signed_csrf_token(const std::string &client_key);

  // Tokens the table keeps.
  std::size_t csrf_token_count();

  // Tests move the clock; null restores the steady clock.
  void set_csrf_clock(std::function<std::chrono::steady_clock::time_point()> clock);
  void clear_csrf_tokens();

}  // namespace confighttp
