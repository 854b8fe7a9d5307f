// API token creation, list, route list, revocation and the token page.
#include "confighttp/handlers.h"

#include "confighttp/api_tokens.h"
#include "confighttp/auth.h"
#include "confighttp/static_files.h"
#include "foundation/file_handler.h"
#include "foundation/logging.h"

namespace confighttp {

  namespace {

    nlohmann::json method_list(const std::set<std::string, std::less<>> &methods, bool served_order) {
      auto list = nlohmann::json::array();
      if (!served_order) {
        for (const auto &m : methods) {
          list.push_back(m);
        }
        return list;
      }
      static constexpr std::string_view order[] {"GET", "POST", "PUT", "PATCH", "DELETE"};
      for (auto m : order) {
        if (methods.contains(m)) {
          list.push_back(std::string {m});
        }
      }
      for (const auto &m : methods) {
        if (std::find(std::begin(order), std::end(order), m) == std::end(order)) {
          list.push_back(m);
        }
      }
      return list;
    }

  }  // namespace

  void CreateApiToken(response_ptr response, request_ptr request) {
    if (!require_auth(response, request)) {
      return;
    }
    nlohmann::json body;
    try {
      body = nlohmann::json::parse(request->body);
    } catch (const nlohmann::json::exception &) {
      bad_request(response, "Invalid token request");
      return;
    }
    if (!body.is_object() || !body.contains("scopes") || !body["scopes"].is_array()) {
      bad_request(response, "Invalid token request");
      return;
    }
    ApiScopeMap scopes;
    try {
      scopes = parse_api_token_scopes(body["scopes"]);
    } catch (const InvalidScopeException &) {
      QM_LOG(warning) << "Invalid scope detected in API token, please delete and recreate the token to resolve.";
      bad_request(response, "Invalid token request");
      return;
    } catch (const nlohmann::json::exception &e) {
      bad_request(response, e.what());
      return;
    }
    if (const auto reason = validate_api_token_scopes(scopes); !reason.empty()) {
      bad_request(response, reason);
      return;
    }
    if (const auto *authorization = find_header(*request, "authorization");
        authorization && authorization->size() > 7 && authorization->starts_with("Bearer ") &&
        !api_tokens().covers(authorization->substr(7), scopes)) {
      json_error(response, 403, "Forbidden: a token may create only tokens within its own scopes");
      return;
    }
    const auto token = api_tokens().create_token(scopes);
    if (token.empty()) {
      json_error(response, 500, "Unable to save the token list");
      return;
    }
    send_json_response(response, nlohmann::json {{"token", token}}, "no-store");
  }

  void ListApiTokens(response_ptr response, request_ptr request) {
    if (!require_auth(response, request)) {
      return;
    }
    auto list = nlohmann::json::array();
    for (const auto &token : api_tokens().list_tokens()) {
      auto scopes = nlohmann::json::array();
      for (const auto &[path, methods] : token.scopes) {
        scopes.push_back({{"path", path}, {"methods", method_list(methods, false)}});
      }
      list.push_back({
        {"hash", token.hash},
        {"username", token.username},
        {"created_at", to_unix_seconds(token.created_at)},
        {"scopes", scopes},
      });
    }
    send_json(response, list);
  }

  void GetApiTokenRoutes(response_ptr response, request_ptr request) {
    if (!require_auth(response, request)) {
      return;
    }
    log_request(request);
    auto routes = nlohmann::json::array();
    for (const auto &[path, methods] : api_route_registry_copy()) {
      routes.push_back({{"path", path}, {"methods", method_list(methods, true)}});
    }
    send_json(response, nlohmann::json {{"status", true}, {"routes", routes}});
  }

  void GetApiTokensPage(response_ptr response, request_ptr request) {
    if (!require_auth(response, request)) {
      return;
    }
    log_request(request);
    headers_t headers;
    headers.emplace("Content-Type", "text/html; charset=utf-8");
    headers.emplace("Cache-Control", "no-cache");
    add_page_security_headers(headers);
    response->write(200, file_handler::read_file(web_root() + "api-tokens.html"), headers);
  }

  void RevokeApiToken(response_ptr response, request_ptr request) {
    if (!require_auth(response, request)) {
      return;
    }
    const std::string hash = request->path_match.size() > 1 ? request->path_match[1] : std::string {};
    const auto result = hash.empty() ? ApiTokenManager::revoke_e::not_found : api_tokens().revoke(hash);
    switch (result) {
      case ApiTokenManager::revoke_e::removed:
        send_json(response, {{"status", true}});
        return;
      case ApiTokenManager::revoke_e::not_found:
        json_error(response, 404, "No such token");
        return;
      case ApiTokenManager::revoke_e::save_failed:
        json_error(response, 500, "Unable to save the token list");
        return;
    }
  }

}  // namespace confighttp
