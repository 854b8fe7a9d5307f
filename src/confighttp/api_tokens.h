// API tokens: random texts the console shows once, kept only as hashes with
// their scopes (a path pattern and a set of methods), under root.api_tokens
// of the authentication-state file. Also the registry of API routes that
// scopes are checked against.
#pragma once

#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "confighttp/tokens.h"
#include "foundation/statefile.h"

namespace confighttp {

  using ApiScopeMap = std::map<std::string, std::set<std::string, std::less<>>, std::less<>>;

  struct ApiToken {
    std::string hash;
    ApiScopeMap scopes;
    std::string username;
    system_time_t created_at {};
  };

  class InvalidScopeException: public std::exception {
  public:
    explicit InvalidScopeException(std::string message): message_ {std::move(message)} {}
    const char *what() const noexcept override { return message_.c_str(); }

  private:
    std::string message_;
  };

  // The "scopes" array of a creation request. Throws InvalidScopeException
  // for an element without "path" or a "methods" array, and the JSON
  // library's type error for texts that are not strings.
  ApiScopeMap parse_api_token_scopes(const nlohmann::json &scopes);

  // Empty when every scope is usable: it names a registered route (or a
  // concrete path one serves), lists only methods the console serves, and
  // one of them is the route's. Otherwise the reason, for a 400 answer.
  std::string validate_api_token_scopes(const ApiScopeMap &scopes);

  class ApiTokenManager {
  public:
    explicit ApiTokenManager(token_dependencies_t deps);

    // Stores the token (scopes validated by the caller) and saves. Empty
    // when the save failed: the token is then dropped again, so none is
    // handed out that a restart would lose.
    std::string create_token(const ApiScopeMap &scopes);
    bool authenticate(const std::string &token, std::string_view path, std::string_view method);
    // Whether the token holds every method of every scope given (a token
    // may create only tokens that reach no further than itself).
    bool covers(const std::string &token, const ApiScopeMap &scopes);
    std::vector<ApiToken> list_tokens();
    enum class revoke_e {
      removed,
      not_found,
      save_failed,  // the token stays, in memory and on disk
    };
    // `hash` as stored (upper-case hex); the list is saved before the
    // token leaves memory.
    revoke_e revoke(const std::string &hash);
    void load_state();
    // False when the state could not be read or written (logged).
    bool save_state();

  private:
    // A scope as it is checked: the pattern compiled once.
    struct compiled_scope_t {
      std::regex pattern;
      std::set<std::string, std::less<>> methods;
    };
    struct entry_t {
      ApiToken token;
      std::vector<compiled_scope_t> compiled;
    };
    static std::vector<compiled_scope_t> compile(const ApiScopeMap &scopes, bool log_failures);
    // Writes the table to the file of `paths` (read by the caller before
    // it took the lock), leaving out `without` when given. The caller holds
    // statefile::state_mutex.
    bool write_state_locked(const statefile::state_paths_t &paths, const std::string *without);

    token_dependencies_t deps_;
    std::mutex mutex_;
    std::map<std::string, entry_t> tokens_;  // guarded by mutex_
  };

  ApiTokenManager &api_tokens();

  // "^" and "$" added when missing.
  std::string anchor_scope_pattern(std::string_view path);

  // The route registry: route path -> upper-case methods.
  void register_api_route(std::string_view route_path, std::string_view method);
  void clear_api_route_registry();
  ApiScopeMap api_route_registry_copy();

}  // namespace confighttp
