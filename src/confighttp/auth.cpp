// The authentication decision of every console request.
#include "confighttp/auth.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <mutex>
#include <set>
#include <shared_mutex>

#include "config/config.h"
#include "config/records/config.h"
#include "confighttp/api_tokens.h"
#include "confighttp/auth_pool.h"
#include "confighttp/login_limiter.h"
#include "confighttp/session_tokens.h"
#include "http/credentials.h"
#include "foundation/crypto.h"
#include "foundation/net.h"

namespace confighttp {

  namespace {

    // Verified (user, password, stored hash) triples, as keyed digests so
    // that no password stays in memory. A changed hash misses by itself.
    std::mutex verified_mutex;
    std::set<std::string> verified;  // guarded by verified_mutex
    constexpr std::size_t max_verified = 64;

    const std::string &verified_key_secret() {
      static const std::string secret = crypto::random_bytes(32);
      return secret;
    }

    std::string verified_key(const std::string &username, const std::string &password, const std::string &stored) {
      std::string message;
      for (const auto *part : {&username, &password, &stored}) {
        message += std::to_string(part->size());
        message += ':';
        message += *part;
      }
      unsigned char out[EVP_MAX_MD_SIZE];
      unsigned int n = 0;
      const auto &key = verified_key_secret();
      if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char *>(message.data()),
                message.size(), out, &n)) {
        return {};
      }
      return std::string {reinterpret_cast<const char *>(out), n};
    }

    struct stored_credentials_t {
      std::string username;
      std::string hash;
      std::string salt;
    };

    stored_credentials_t stored_credentials() {
      std::shared_lock lock {config::config_lock};
      return {config::marrowby.username, config::marrowby.password, config::marrowby.salt};
    }

    char upper(char c) {
      return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }

  }  // namespace

  bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
      return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (upper(a[i]) != upper(b[i])) {
        return false;
      }
    }
    return true;
  }

  std::string configured_username() {
    std::shared_lock lock {config::config_lock};
    return config::marrowby.username;
  }

  bool check_console_credentials(const std::string &username, const std::string &password) {
    const auto [stored_user, stored_hash, salt] = stored_credentials();
    if (stored_user.empty()) {
      return false;
    }
    const auto key = verified_key(username, password, stored_hash + '\n' + salt);
    {
      std::lock_guard lock {verified_mutex};
      if (!key.empty() && verified.contains(key)) {
        return equal_ignoring_ascii_case(username, stored_user);
      }
    }
    if (!password_checks_allowed_here()) {
      // The route layer sends every unverified attempt to the password
      // lane first; one that still gets here (the pair was forgotten in
      // between) is refused rather than stall the requests behind it.
      QM_LOG(debug) << "Configuration API: a password check on a serving thread was refused";
      return false;
    }
    // The hash is computed before the names are compared: a wrong name
    // costs the same time as a wrong password.
    const bool password_ok = http::verify_password(password, salt, stored_hash);
    const bool ok = password_ok && equal_ignoring_ascii_case(username, stored_user);
    if (ok && !key.empty()) {
      std::lock_guard lock {verified_mutex};
      if (verified.size() >= max_verified) {
        verified.clear();
      }
      verified.insert(key);
    }
    return ok;
  }

  bool credentials_remembered(const std::string &username, const std::string &password) {
    const auto [stored_user, stored_hash, salt] = stored_credentials();
    const auto key = verified_key(username, password, stored_hash + '\n' + salt);
    std::lock_guard lock {verified_mutex};
    return !stored_user.empty() && !key.empty() && verified.contains(key) && equal_ignoring_ascii_case(username, stored_user);
  }

  void forget_verified_credentials() {
    std::lock_guard lock {verified_mutex};
    verified.clear();
  }

  bool address_allowed(const std::string &address) {
    try {
      return static_cast<int>(net::classify_address(address)) <= static_cast<int>(http::origin_web_ui_scope.load());
    } catch (const std::exception &) {
      return false;
    }
  }

  std::string base64_decode(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0 || text.size() > 64 * 1024) {
      return {};
    }
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()), reinterpret_cast<const unsigned char *>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) {
      return {};
    }
    std::size_t size = static_cast<std::size_t>(n);
    // EVP_DecodeBlock counts the bytes of padding as data.
    if (text.ends_with("==")) {
      size -= 2;
    } else if (text.ends_with('=')) {
      size -= 1;
    }
    out.resize(size);
    return out;
  }

  request_auth_policy_t make_request_auth_policy() {
    request_auth_policy_t policy;
    policy.is_address_allowed = address_allowed;
    policy.credentials_configured = [] {
      return !configured_username().empty();
    };
    policy.check_credentials = check_console_credentials;
    policy.authorize_bearer = [](const std::string &credential, const std::string &path, const std::string &method) {
      if (credential.size() <= 7 || !credential.starts_with("Bearer ")) {
        return false;
      }
      return api_tokens().authenticate(credential.substr(7), path, method);
    };
    policy.validate_session_token = [](const std::string &token) {
      return session_tokens().validate_session_token(token);
    };
    policy.base64_decode = base64_decode;
    policy.url_unescape = url_unescape;
    policy.web_port = [] {
      std::shared_lock lock {config::config_lock};
      return net::map_port(net::port_web_console);
    };
    policy.login_retry_after = [](const std::string &address, const std::string &username) {
      return login_limiter().retry_after(address, username);
    };
    policy.record_login = [](const std::string &address, const std::string &username, bool ok) {
      if (ok) {
        login_limiter().record_success(address, username);
      } else {
        login_limiter().record_failure(address, username);
      }
    };
    return policy;
  }

  auth_result_t auth_refusal(std::uint16_t web_port, int status, std::string_view message) {
    auth_result_t result;
    result.status = status;
    result.body = dump_json(nlohmann::json {{"error", std::string {message}}, {"status", false}});
    result.headers.emplace("Access-Control-Allow-Origin", "https://" + std::string {loopback_host_name} + ':' + std::to_string(web_port));
    result.headers.emplace("Content-Type", "application/json");
    return result;
  }

  auth_result_t check_request_auth(const request_auth_policy_t &policy, const std::string &address, const std::string &credential,
                                   const std::string &path, const std::string &method) {
    const auto allow = [] {
      return auth_result_t {true, 200, {}, {}};
    };
    const auto refuse = [&policy](int status, std::string_view message) {
      return auth_refusal(policy.web_port(), status, message);
    };
    const std::string_view p = std::string_view {path}.substr(0, path.find('?'));
    if (p == "/welcome" || p == "/welcome/") {
      return allow();
    }
    if (!policy.is_address_allowed(address)) {
      return refuse(403, "Forbidden");
    }
    if (!p.starts_with("/api/") || p == "/api/auth/login" || p == "/api/auth/logout" || p == "/api/csrf-token") {
      return allow();
    }
    if (!policy.credentials_configured()) {
      return refuse(401, "Credentials not configured");
    }
    if (credential.empty()) {
      return refuse(401, "Unauthorized");
    }
    if (credential.starts_with("Bearer ")) {
      if (policy.authorize_bearer(credential, path, method)) {
        return allow();
      }
      return refuse(403, "Forbidden: Token does not have permission for this path/method.");
    }
    if (credential.starts_with("Session ")) {
      if (policy.validate_session_token(credential.substr(8))) {
        return allow();
      }
      return refuse(401, "Invalid or expired session token");
    }
    const auto space = credential.find(' ');
    if (space == std::string::npos) {
      return refuse(401, "Unauthorized");
    }
    if (!equal_ignoring_ascii_case(std::string_view {credential}.substr(0, space), "Basic")) {
      return refuse(401, "Unauthorized");
    }
    auto basic_refusal = [&] {
      auto result = refuse(401, "Unauthorized");
      result.headers.emplace("WWW-Authenticate", "Basic realm=\"Marrowby\"");
      return result;
    };
    try {
      const auto decoded = policy.base64_decode(std::string_view {credential}.substr(space + 1));
      const auto colon = decoded.find(':');
      if (decoded.empty() || colon == std::string::npos) {
        return basic_refusal();
      }
      const auto username = decoded.substr(0, colon);
      const auto password = decoded.substr(colon + 1);
      if (policy.login_retry_after) {
        if (const auto wait = policy.login_retry_after(address, username); wait > 0) {
          auto result = refuse(429, "Too many failed login attempts; try again later");
          result.headers.emplace("Retry-After", std::to_string(wait));
          return result;
        }
      }
      const bool ok = policy.check_credentials(username, password);
      if (policy.record_login) {
        policy.record_login(address, username, ok);
      }
      if (ok) {
        return allow();
      }
    } catch (const std::exception &) {
    }
    return basic_refusal();
  }

  std::string get_cookie(const request_auth_policy_t &policy, const headers_t &headers, std::string_view name) {
    const auto [first, last] = headers.equal_range("cookie");
    for (auto it = first; it != last; ++it) {
      std::string_view rest = it->second;
      while (!rest.empty()) {
        const auto semi = rest.find(';');
        auto pair = rest.substr(0, semi);
        rest = semi == std::string_view::npos ? std::string_view {} : rest.substr(semi + 1);
        const auto begin = pair.find_first_not_of(" \t");
        if (begin == std::string_view::npos) {
          continue;
        }
        pair = pair.substr(begin, pair.find_last_not_of(" \t") - begin + 1);
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos) {
          continue;
        }
        auto cookie_name = pair.substr(0, eq);
        cookie_name = cookie_name.substr(0, cookie_name.find_last_not_of(" \t") + 1);
        if (cookie_name != name) {
          continue;
        }
        auto value = pair.substr(eq + 1);
        const auto value_begin = value.find_first_not_of(" \t");
        value = value_begin == std::string_view::npos ? std::string_view {} : value.substr(value_begin);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
          value = value.substr(1, value.size() - 2);
        }
        return policy.url_unescape(value);
      }
    }
    return {};
  }

  std::string get_session_cookie(const http::server::request_t &request) {
    return get_cookie(make_request_auth_policy(), request.headers, session_cookie_name);
  }

  namespace {

    std::string credential_of(const http::server::request_t &request) {
      if (const auto *authorization = find_header(request, "authorization")) {
        return *authorization;
      }
      if (auto cookie = get_session_cookie(request); !cookie.empty()) {
        return "Session " + cookie;
      }
      return {};
    }

  }  // namespace

  std::string device_cookie_id(const http::server::request_t &request, std::string_view username) {
    const auto value = get_cookie(make_request_auth_policy(), request.headers, device_cookie_name);
    if (value.empty()) {
      return {};
    }
    const auto device = session_tokens().check_device_cookie(value);
    if (!device || (!username.empty() && !equal_ignoring_ascii_case(device->username, username))) {
      return {};
    }
    return device->id;
  }

  std::string password_lane_source(const http::server::request_t &request) {
    return lane_source(peer_address(request), device_cookie_id(request));
  }

  namespace {

    // The default policy, with the Basic back-off judging an attempt by the
    // request's device when it has one for the user name.
    request_auth_policy_t request_policy(const http::server::request_t &request) {
      auto policy = make_request_auth_policy();
      policy.login_retry_after = [&request](const std::string &address, const std::string &username) {
        return login_limiter().retry_after(address, username, device_cookie_id(request, username));
      };
      policy.record_login = [&request](const std::string &address, const std::string &username, bool ok) {
        const auto device = device_cookie_id(request, username);
        if (ok) {
          login_limiter().record_success(address, username, device);
        } else {
          login_limiter().record_failure(address, username, device);
        }
      };
      return policy;
    }

  }  // namespace

  auth_result_t authenticate(const http::server::request_t &request) {
    return check_request_auth(request_policy(request), peer_address(request), credential_of(request), request.path, request.method);
  }

  bool needs_password_check(const http::server::request_t &request) {
    const auto *authorization = find_header(request, "authorization");
    if (!authorization || authorization->size() < 6 || !equal_ignoring_ascii_case(std::string_view {*authorization}.substr(0, 6), "Basic ")) {
      return false;
    }
    // The same decision as authenticate(), with the hash left out: it
    // would be needed where a Basic pair is neither refused before it nor
    // remembered.
    auto policy = request_policy(request);
    bool needed = false;
    policy.check_credentials = [&needed](const std::string &username, const std::string &password) {
      if (credentials_remembered(username, password)) {
        return true;
      }
      needed = true;
      return false;
    };
    policy.record_login = {};
    (void)check_request_auth(policy, peer_address(request), *authorization, request.path, request.method);
    return needed;
  }

  bool credentials_known(const http::server::request_t &request) {
    auto policy = make_request_auth_policy();
    policy.check_credentials = credentials_remembered;
    policy.record_login = {};
    policy.login_retry_after = {};
    const auto credential = credential_of(request);
    if (credential.empty()) {
      return false;
    }
    // A route that needs no credential does not tell: such a request is
    // asked about as one for the configuration.
    const std::string_view path = request.path;
    const bool open_route = !path.starts_with("/api/") || path == "/api/auth/login" || path == "/api/auth/logout" || path == "/api/csrf-token";
    return check_request_auth(policy, peer_address(request), credential, open_route ? "/api/config" : request.path,
                              open_route ? "GET" : request.method)
      .allowed;
  }

  bool require_auth(const response_ptr &response, const request_ptr &request) {
    auto result = authenticate(*request);
    if (result.allowed) {
      return true;
    }
    response->write(result.status, result.body, result.headers);
    return false;
  }

}  // namespace confighttp
