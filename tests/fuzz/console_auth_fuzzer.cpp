// Fuzzes what the web console reads from a request before it trusts it: the
// Authorization value, the Cookie header, and the JSON bodies of the token
// and login requests (split from one input at the first two NUL bytes).
#include "confighttp/api_tokens.h"
#include "confighttp/auth.h"
#include "confighttp/csrf.h"
#include "confighttp/session_tokens.h"

#include "fuzz_support.h"

#include <nlohmann/json.hpp>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::quiet_logging();
  for (auto [path, method] : std::initializer_list<std::pair<const char *, const char *>> {
         {"/api/apps", "GET"}, {"/api/apps/([0-9]+)", "DELETE"}, {"/api/logs", "GET"}}) {
    confighttp::register_api_route(path, method);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const auto text = fuzz::text_of(data, size);
  const auto first = text.find('\0');
  const auto authorization = text.substr(0, first);
  const auto rest = first == std::string_view::npos ? std::string_view {} : text.substr(first + 1);
  const auto second = rest.find('\0');
  const auto cookie = rest.substr(0, second);
  const auto body = second == std::string_view::npos ? std::string_view {} : rest.substr(second + 1);

  // Stand-ins for everything that would reach the stores or hash slowly.
  confighttp::request_auth_policy_t policy;
  policy.is_address_allowed = [](const std::string &) {
    return true;
  };
  policy.credentials_configured = [] {
    return true;
  };
  policy.check_credentials = [](const std::string &user, const std::string &password) {
    return user == "admin" && password == "pw";
  };
  policy.authorize_bearer = [](const std::string &credential, const std::string &, const std::string &) {
    return credential == "Bearer ok";
  };
  policy.validate_session_token = [](const std::string &token) {
    return token == "live";
  };
  policy.base64_decode = confighttp::base64_decode;
  policy.url_unescape = confighttp::url_unescape;
  policy.web_port = [] {
    return std::uint16_t {47990};
  };

  confighttp::headers_t headers;
  headers.emplace("Cookie", std::string {cookie});
  const auto session = confighttp::get_cookie(policy, headers, confighttp::session_cookie_name);
  fuzz::check(session.size() <= cookie.size(), "cookie value longer than the header");

  const auto decoded = confighttp::base64_decode(authorization);
  fuzz::check(decoded.size() <= authorization.size(), "Base64 grew the text");

  std::string credential {authorization};
  if (credential.empty() && !session.empty()) {
    credential = "Session " + session;
  }
  const auto result = confighttp::check_request_auth(policy, "127.0.0.1", credential, "/api/apps", "GET");
  fuzz::check(result.allowed == (result.status == 200), "allowed and status disagree");
  if (!result.allowed) {
    const auto refusal = nlohmann::json::parse(result.body, nullptr, false);
    fuzz::check(refusal.is_object() && refusal["status"] == false && refusal["error"].is_string(), "refusal is not the JSON shape");
  }
  fuzz::check(!confighttp::origin_matches(authorization, "https://localhost") || authorization.starts_with("https://localhost"),
              "origin match without the prefix");

  // Token creation body: parse errors and bad scopes are refusals, never
  // crashes; a validated scope set always compiles.
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_object() && json.contains("scopes") && json["scopes"].is_array()) {
    try {
      const auto scopes = confighttp::parse_api_token_scopes(json["scopes"]);
      if (confighttp::validate_api_token_scopes(scopes).empty()) {
        for (const auto &[path, methods] : scopes) {
          std::regex compiled {confighttp::anchor_scope_pattern(path)};
          fuzz::check(!methods.empty(), "a valid scope without methods");
        }
      }
    } catch (const confighttp::InvalidScopeException &) {
    } catch (const nlohmann::json::exception &) {
    }
  }
  // Login body members as the login reads them.
  if (json.is_object()) {
    try {
      if (json.contains("username")) {
        (void) json["username"].get<std::string>();
      }
      if (json.contains("remember_me")) {
        (void) json["remember_me"].get<bool>();
      }
    } catch (const nlohmann::json::exception &) {
    }
  }
  return 0;
}
