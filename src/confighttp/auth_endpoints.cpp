// Login, refresh, logout and status; the login-session list and revoke; the
// credentials change.
#include "confighttp/handlers.h"

#include <mutex>
#include <shared_mutex>

#include "config/records/config.h"
#include "confighttp/auth.h"
#include "confighttp/csrf.h"
#include "confighttp/login_limiter.h"
#include "confighttp/session_tokens.h"
#include "http/credentials.h"
#include "foundation/crypto.h"
#include "foundation/logging.h"
#include "foundation/net.h"

namespace confighttp {

  namespace {

    std::mutex setup_secret_mutex;
    std::string setup_secret;  // guarded by setup_secret_mutex; empty: none

    // A browser sends Origin with every POST (and the Sec-Fetch headers);
    // it keeps its token in the HttpOnly cookie, out of reach of scripts.
    bool from_browser(const http::server::request_t &request) {
      return find_header(request, "origin") || find_header(request, "sec-fetch-site") || find_header(request, "sec-fetch-mode");
    }

    std::string user_agent_of(const http::server::request_t &request) {
      const auto *value = find_header(request, "user-agent");
      return value ? *value : std::string {};
    }

    bool refuse_outside_reach(const response_ptr &response, const http::server::request_t &request) {
      if (address_allowed(peer_address(request))) {
        return false;
      }
      std::uint16_t port;
      {
        std::shared_lock lock {config::config_lock};
        port = net::map_port(net::port_web_console);
      }
      const auto refusal = auth_refusal(port, 403, "Forbidden");
      response->write(refusal.status, refusal.body, refusal.headers);
      return true;
    }

    void refuse_throttled(const response_ptr &response, std::int64_t wait) {
      auto result = json_error_result("Too many failed login attempts; try again later", 429);
      result.headers.emplace("Retry-After", std::to_string(wait));
      send_json_with_cors(response, result);
    }

    // A plain path of this origin: "/" and then no second "/", no scheme, no
    // escaped slash, no backslash, no "/..", nothing below 0x21 or 0x7F.
    std::string safe_redirect(const std::string &requested) {
      if (requested.empty() || requested.front() != '/' || (requested.size() > 1 && requested[1] == '/')) {
        return "/";
      }
      std::string lower;
      for (char c : requested) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x21 || u == 0x7F) {
          return "/";
        }
        lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      }
      for (std::string_view bad : {"://", "%2f", "\\", "/.."}) {
        if (lower.find(bad) != std::string::npos) {
          return "/";
        }
      }
      return requested;
    }

    void add_session_cookies(json_response_t &result, const SessionTokenBundle &bundle) {
      const auto now = std::chrono::system_clock::now();
      result.headers.emplace("Set-Cookie", issue_cookie(session_cookie_name, bundle.token, bundle.expires_in, now));
      result.headers.emplace("Set-Cookie", issue_cookie(refresh_cookie_name, bundle.refresh_token, bundle.refresh_expires_in, now));
    }

    // The caller's own session token: "Session <token>" or the cookie.
    std::string own_session_token(const http::server::request_t &request) {
      if (const auto *authorization = find_header(request, "authorization");
          authorization && authorization->starts_with("Session ") && authorization->size() > 8) {
        return authorization->substr(8);
      }
      return get_session_cookie(request);
    }

    std::string own_session_hash(const http::server::request_t &request) {
      const auto token = own_session_token(request);
      if (token.empty()) {
        return {};
      }
      return session_tokens().hash_of_live_token(token).value_or(std::string {});
    }

    // The stored hash of an older, fast form is replaced by the slow one
    // once the password is known to be right.
    void upgrade_password_hash(const std::string &password) {
      std::string stored_user, stored_hash;
      {
        std::shared_lock lock {config::config_lock};
        stored_user = config::marrowby.username;
        stored_hash = config::marrowby.password;
      }
      if (!http::is_legacy_password_hash(stored_hash)) {
        return;
      }
      if (http::save_user_credentials(stored_user, password) == 0 && http::load_user_credentials() == 0) {
        forget_verified_credentials();
        QM_LOG(info) << "Configuration API: the stored password hash was upgraded to PBKDF2";
      }
    }

  }  // namespace

  void prepare_first_setup_secret() {
    if (!configured_username().empty()) {
      return;
    }
    auto secret = crypto::random_string_from_alphabet(24, "ABCDEFGHJKLMNPQRSTUVWXYZ23456789");
    {
      std::lock_guard lock {setup_secret_mutex};
      setup_secret = secret;
    }
    QM_LOG(info) << "Web console set-up secret (needed to create the first credentials from another machine): " << secret;
  }

  bool first_setup_secret_matches(const std::string &secret) {
    std::lock_guard lock {setup_secret_mutex};
    return !setup_secret.empty() && http::constant_time_equal(secret, setup_secret);
  }

  std::string first_setup_secret_for_tests() {
    std::lock_guard lock {setup_secret_mutex};
    return setup_secret;
  }

  bool first_setup_allowed(const std::string &address, const std::string &secret) {
    try {
      if (net::classify_address(address) == net::origin_scope_e::pc) {
        return true;
      }
    } catch (const std::exception &) {
      return false;
    }
    return first_setup_secret_matches(secret);
  }

  void clear_first_setup_secret() {
    std::lock_guard lock {setup_secret_mutex};
    setup_secret.clear();
  }

  void Login(response_ptr response, request_ptr request) {
    log_request(request);
    if (refuse_outside_reach(response, *request)) {
      return;
    }
    const auto address = peer_address(*request);
    try {
      const auto body = nlohmann::json::parse(request->body);
      if (!body.is_object() || !body.contains("username") || !body.contains("password")) {
        bad_request(response, "Missing username or password");
        return;
      }
      const auto username = body["username"].get<std::string>();
      const auto password = body["password"].get<std::string>();
      const auto requested = body.contains("redirect") ? body["redirect"].get<std::string>() : std::string {"/"};
      const bool remember_me = body.contains("remember_me") ? body["remember_me"].get<bool>() : false;

      // A browser that logged in as this user before is judged by its own
      // failures, not by its address's.
      const auto device = device_cookie_id(*request, username);
      if (const auto wait = login_limiter().retry_after(address, username, device); wait > 0) {
        refuse_throttled(response, wait);
        return;
      }
      if (!check_console_credentials(username, password)) {
        login_limiter().record_failure(address, username, device);
        QM_LOG(info) << "Configuration API: Login failed for user: " << escape_for_log(username);
        send_json_with_cors(response, json_error_result("Invalid credentials", 401));
        return;
      }
      login_limiter().record_success(address, username, device);
      upgrade_password_hash(password);

      const auto bundle = session_tokens().create_session(username, remember_me, user_agent_of(*request), address);
      nlohmann::json members {
        {"expires_in", bundle.expires_in},
        {"refresh_expires_in", bundle.refresh_expires_in},
        {"remember_me", bundle.remember_me},
        {"redirect", safe_redirect(requested)},
      };
      if (!from_browser(*request)) {
        members["token"] = bundle.token;
      }
      auto result = json_result(members);
      add_session_cookies(result, bundle);
      result.headers.emplace("Set-Cookie", issue_cookie(device_cookie_name, session_tokens().device_cookie_value(username, device),
                                                        device_cookie_lifetime.count(), std::chrono::system_clock::now()));
      // The answer carries the session: no cache may keep it.
      result.headers.emplace("Cache-Control", "no-store");
      send_json_with_cors(response, result);
    } catch (const nlohmann::json::exception &e) {
      QM_LOG(warning) << "Login JSON error:" << e.what();
      bad_request(response, "Invalid JSON format");
    }
  }

  void Refresh(response_ptr response, request_ptr request) {
    log_request(request);
    if (refuse_outside_reach(response, *request)) {
      return;
    }
    std::string token;
    if (const auto *authorization = find_header(*request, "authorization");
        authorization && authorization->size() > 7 && authorization->starts_with("Refresh ")) {
      token = authorization->substr(8);
    }
    if (token.empty()) {
      token = get_cookie(make_request_auth_policy(), request->headers, refresh_cookie_name);
    }
    if (token.empty() && !request->body.empty()) {
      try {
        const auto body = nlohmann::json::parse(request->body);
        if (body.is_object() && body.contains("refresh_token") && body["refresh_token"].is_string()) {
          token = body["refresh_token"].get<std::string>();
        }
      } catch (const nlohmann::json::exception &) {
      }
    }
    if (token.empty()) {
      send_json_with_cors(response, json_error_result("Refresh token required", 401));
      return;
    }
    const auto bundle = session_tokens().refresh_session(token, user_agent_of(*request), peer_address(*request));
    if (!bundle) {
      send_json_with_cors(response, json_error_result("Invalid or expired refresh token", 401));
      return;
    }
    nlohmann::json members {
      {"expires_in", bundle->expires_in},
      {"refresh_expires_in", bundle->refresh_expires_in},
      {"remember_me", bundle->remember_me},
    };
    if (!from_browser(*request)) {
      members["token"] = bundle->token;
    }
    auto result = json_result(members);
    add_session_cookies(result, *bundle);
    result.headers.emplace("Cache-Control", "no-store");
    send_json_with_cors(response, result);
  }

  void Logout(response_ptr response, request_ptr request) {
    log_request(request);
    std::string session;
    if (const auto *authorization = find_header(*request, "authorization");
        authorization && authorization->size() > 7 && authorization->starts_with("Session ")) {
      session = authorization->substr(8);
    } else {
      session = get_session_cookie(*request);
    }
    const auto refresh = get_cookie(make_request_auth_policy(), request->headers, refresh_cookie_name);
    auto &store = session_tokens();
    // The session's CSRF token ends with it (the key names the live session).
    forget_csrf_token(authorization_header(*request));
    if (!session.empty()) {
      store.revoke(store.hash(session));
    } else if (!refresh.empty()) {
      if (const auto hash = store.session_for_refresh_token(refresh)) {
        store.revoke(*hash);
      }
    }
    auto result = json_result(nlohmann::json {{"message", "Logged out successfully"}});
    result.headers.emplace("Set-Cookie", clearing_cookie(session_cookie_name));
    result.headers.emplace("Set-Cookie", clearing_cookie(refresh_cookie_name));
    send_json_with_cors(response, result);
  }

  void GetAuthStatus(response_ptr response, request_ptr request) {
    log_request(request);
    const bool configured = !configured_username().empty();
    bool authenticated = false;
    bool login_required = false;
    if (configured) {
      if (!authenticate(*request).allowed) {
        login_required = true;
      } else {
        std::string credential;
        if (const auto *authorization = find_header(*request, "authorization")) {
          credential = *authorization;
        } else if (auto cookie = get_session_cookie(*request); !cookie.empty()) {
          credential = "Session " + cookie;
        }
        const auto check = check_request_auth(make_request_auth_policy(), peer_address(*request), credential, "/api/config", "GET");
        authenticated = check.allowed;
        login_required = !check.allowed;
      }
    }
    headers_t headers;
    headers.emplace("Content-Type", "application/json; charset=utf-8");
    add_cors_headers(headers);
    response->write(200,
                    dump_json(nlohmann::json {
                      {"authenticated", authenticated},
                      {"credentials_configured", configured},
                      {"login_required", login_required},
                    }),
                    headers);
  }

  void ListAuthSessions(response_ptr response, request_ptr request) {
    if (!require_auth(response, request)) {
      return;
    }
    log_request(request);
    const auto own = own_session_hash(*request);
    auto rows = nlohmann::json::array();
    for (const auto &view : session_tokens().list_sessions(configured_username())) {
      nlohmann::json row {
        {"id", view.hash},
        {"username", view.username},
        {"created_at", to_unix_seconds(view.created_at)},
        {"expires_at", to_unix_seconds(view.expires_at)},
        {"refresh_expires_at", to_unix_seconds(view.refresh_expires_at)},
        {"last_seen", to_unix_seconds(view.last_seen)},
        {"remember_me", view.remember_me},
        {"current", !own.empty() && own == view.hash},
      };
      if (!view.user_agent.empty()) {
        row["user_agent"] = view.user_agent;
      }
      if (!view.remote_address.empty()) {
        row["remote_address"] = view.remote_address;
      }
      if (!view.device_label.empty()) {
        row["device_label"] = view.device_label;
      }
      rows.push_back(std::move(row));
    }
    send_json_with_cors(response, json_result(nlohmann::json {{"sessions", rows}}));
  }

  void RevokeAuthSession(response_ptr response, request_ptr request) {
    if (!require_auth(response, request)) {
      return;
    }
    log_request(request);
    const std::string id = request->path_match.size() > 1 ? request->path_match[1] : std::string {};
    const auto own_hash = own_session_hash(*request);
    const bool own = !own_hash.empty() && equal_ignoring_ascii_case(own_hash, id);
    if (!session_tokens().revoke(id)) {
      send_json_with_cors(response, json_error_result("Session not found", 404));
      return;
    }
    auto result = json_result(nlohmann::json {{"message", "Session revoked"}});
    if (own) {
      result.headers.emplace("Set-Cookie", clearing_cookie(session_cookie_name));
      result.headers.emplace("Set-Cookie", clearing_cookie(refresh_cookie_name));
    }
    send_json_with_cors(response, result);
  }

  void SavePassword(response_ptr response, request_ptr request) {
    const bool configured = !configured_username().empty();
    if (configured) {
      if (!require_auth(response, request)) {
        return;
      }
    } else if (refuse_outside_reach(response, *request)) {
      return;
    }
    if (!check_content_type(response, request, "application/json")) {
      return;
    }
    log_request(request);
    try {
      const auto body = nlohmann::json::parse(request->body);
      auto member = [&body](const char *name) {
        return body.contains(name) ? body[name].get<std::string>() : std::string {};
      };
      const auto current_username = member("currentUsername");
      auto new_username = member("newUsername");
      const auto current_password = member("currentPassword");
      const auto new_password = member("newPassword");
      const auto confirm = member("confirmNewPassword");

      if (!configured) {
        // Nobody can log in yet: only this machine, or someone who can read
        // the host's log, may choose the first credentials.
        const auto address = peer_address(*request);
        if (!first_setup_allowed(address, member("setupSecret"))) {
          QM_LOG(warning) << "Configuration API: refused first credentials from " << escape_for_log(address)
                          << " without the set-up secret";
          send_json_with_cors(response, json_error_result("Forbidden: first credentials need this machine or the set-up secret", 403));
          return;
        }
      }
      if (new_username.empty()) {
        new_username = current_username;
      }
      if (new_username.empty()) {
        bad_request(response, "Invalid Username");
        return;
      }
      if (configured) {
        std::string stored_user;
        {
          std::shared_lock lock {config::config_lock};
          stored_user = config::marrowby.username;
        }
        if (!equal_ignoring_ascii_case(current_username, stored_user) || !check_console_credentials(stored_user, current_password)) {
          bad_request(response, "Invalid Current Credentials");
          return;
        }
      }
      if (new_password.empty() || new_password != confirm) {
        bad_request(response, "Password Mismatch");
        return;
      }
      // Stored passwords of any length still log in; new ones are held to
      // the minimum.
      if (http::password_length(new_password) < http::min_password_length) {
        bad_request(response, "The password is too short: use at least " + std::to_string(http::min_password_length) + " characters");
        return;
      }
      if (http::save_user_credentials(new_username, new_password) != 0) {
        service_unavailable(response, "Unable to write credentials file");
        return;
      }
      forget_verified_credentials();
      if (http::load_user_credentials() != 0) {
        service_unavailable(response, "Unable to reload credentials file");
        return;
      }
      clear_first_setup_secret();
      // Whoever knew the old password must not keep a way in.
      const auto ended = session_tokens().revoke_all_except(own_session_hash(*request));
      if (ended) {
        QM_LOG(info) << "Configuration API: credentials changed; ended " << ended << " other login session(s)";
      }
      send_json(response, nlohmann::json {{"status", true}});
    } catch (const std::exception &e) {
      QM_LOG(warning) << "SavePassword: " << escape_for_log(e.what());
      bad_request(response, e.what());
    }
  }

}  // namespace confighttp
