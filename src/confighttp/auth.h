// Request authentication of the web console: the address gate, then a
// credential (Basic, "Bearer " API token, "Session " token or the session
// cookie) checked through a policy whose members reach the configuration and
// the token stores. `require_auth` writes the refusal itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "confighttp/responses.h"

namespace confighttp {

  struct auth_result_t {
    bool allowed = false;
    int status = 200;
    std::string body;
    headers_t headers;
  };

  struct request_auth_policy_t {
    std::function<bool(const std::string &address)> is_address_allowed;
    std::function<bool()> credentials_configured;
    std::function<bool(const std::string &username, const std::string &password)> check_credentials;
    std::function<bool(const std::string &credential, const std::string &path, const std::string &method)> authorize_bearer;
    std::function<bool(const std::string &token)> validate_session_token;
    std::function<std::string(std::string_view text)> base64_decode;
    std::function<std::string(std::string_view text)> url_unescape;
    std::function<std::uint16_t()> web_port;
    // Seconds a Basic attempt from this address / for this name must wait
    // (0: none), and the outcome of one; empty members disable the back-off.
    std::function<std::int64_t(const std::string &address, const std::string &username)> login_retry_after;
    std::function<void(const std::string &address, const std::string &username, bool ok)> record_login;
  };

  request_auth_policy_t make_request_auth_policy();

  auth_result_t check_request_auth(const request_auth_policy_t &policy, const std::string &address, const std::string &credential,
                                   const std::string &path, const std::string &method);

  auth_result_t authenticate(const http::server::request_t &request);

  // True: go on. False: the refusal has been written.
  bool require_auth(const response_ptr &response, const request_ptr &request);

  // The refusal body and headers of check_request_auth.
  auth_result_t auth_refusal(std::uint16_t web_port, int status, std::string_view message);

  // The named cookie of the request's Cookie headers, percent-decoded; empty
  // when absent. Cookies are read as name=value pairs split on ";".
  std::string get_cookie(const request_auth_policy_t &policy, const headers_t &headers, std::string_view name);
  std::string get_session_cookie(const http::server::request_t &request);

  // Standard Base64; empty when the text does not decode.
  std::string base64_decode(std::string_view text);

  // The id of the request's device cookie when this host signed it, it has
  // not expired and, unless `username` is empty, it names that user
  // (ASCII case ignored); else empty.
  std::string device_cookie_id(const http::server::request_t &request, std::string_view username = {});

  // Where the password lane counts the request: its device when it carries
  // a valid device cookie, else its address.
  std::string password_lane_source(const http::server::request_t &request);

  // The configured user name (empty: no credentials yet).
  std::string configured_username();

  // User name (ASCII case ignored) and password against the loaded
  // credentials; verified pairs are remembered, so the slow hash runs once.
  bool check_console_credentials(const std::string &username, const std::string &password);

  // Whether the pair was verified lately (no hash runs).
  bool credentials_remembered(const std::string &username, const std::string &password);

  // True when authenticate() would have to hash a Basic password: a Basic
  // pair that nothing refuses before and that was not verified lately.
  bool needs_password_check(const http::server::request_t &request);

  // True when the request carries a credential already known good (a live
  // login session, an API token, a Basic pair verified lately), whatever
  // route it names; no hash runs.
  bool credentials_known(const http::server::request_t &request);

  // Forgets the remembered pairs (credentials changed).
  void forget_verified_credentials();

  // The peer may reach the console ("origin_web_ui_allowed").
  bool address_allowed(const std::string &address);

  bool equal_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace confighttp
