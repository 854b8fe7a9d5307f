// The API-token store, scope parsing and checking, the route registry.
#include "confighttp/api_tokens.h"

#include <algorithm>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "config/records/config.h"
#include "http/credentials.h"
#include "foundation/host_records.h"
#include "foundation/logging.h"

namespace confighttp {

  namespace {

    std::mutex registry_mutex;
    ApiScopeMap registry;  // guarded by registry_mutex

    std::string upper_ascii(std::string_view text) {
      std::string out {text};
      for (auto &c : out) {
        if (c >= 'a' && c <= 'z') {
          c = static_cast<char>(c - 'a' + 'A');
        }
      }
      return out;
    }

    constexpr std::string_view served_methods[] {"GET", "POST", "PUT", "PATCH", "DELETE"};

    // Bounds on what a creation request may hold.
    constexpr std::size_t max_scopes = 256;
    constexpr std::size_t max_pattern_bytes = 1024;

  }  // namespace

  std::string anchor_scope_pattern(std::string_view path) {
    std::string pattern {path};
    if (pattern.empty() || pattern.front() != '^') {
      pattern.insert(pattern.begin(), '^');
    }
    if (pattern.back() != '$') {
      pattern.push_back('$');
    }
    return pattern;
  }

  ApiScopeMap parse_api_token_scopes(const nlohmann::json &scopes) {
    ApiScopeMap result;
    for (const auto &element : scopes) {
      if (!element.is_object() || !element.contains("path") || !element.contains("methods") || !element["methods"].is_array()) {
        throw InvalidScopeException {"Invalid scopes configured on API Token, missing 'path' or 'methods' array"};
      }
      auto path = element["path"].get<std::string>();
      std::set<std::string, std::less<>> methods;
      for (const auto &method : element["methods"]) {
        methods.insert(upper_ascii(method.get<std::string>()));
      }
      result[std::move(path)] = std::move(methods);
    }
    return result;
  }

  std::string validate_api_token_scopes(const ApiScopeMap &scopes) {
    if (scopes.size() > max_scopes) {
      return "Too many scopes";
    }
    const auto routes = api_route_registry_copy();
    for (const auto &[path, methods] : scopes) {
      if (path.size() > max_pattern_bytes) {
        return "Scope path is too long";
      }
      if (methods.empty()) {
        return "Scope for path '" + path + "' lists no methods";
      }
      for (const auto &method : methods) {
        if (std::find(std::begin(served_methods), std::end(served_methods), method) == std::end(served_methods)) {
          return "Scope for path '" + path + "' lists an unknown method";
        }
      }
      // A scope names a registered route (its path as the route list
      // gives it), or a concrete path that one serves: no pattern of its
      // own, which could reach more than the routes it seems to name.
      const bool concrete = path.find_first_of("\\^$.|?*+()[]{}") == std::string::npos;
      bool named = false;
      bool reaches = false;
      for (const auto &[route, route_methods] : routes) {
        bool path_hit = route == path;
        if (!path_hit && concrete) {
          try {
            path_hit = std::regex_match(path, std::regex {"^" + route + "$"});
          } catch (const std::exception &) {
          }
        }
        if (!path_hit) {
          continue;
        }
        named = true;
        for (const auto &method : methods) {
          reaches = reaches || route_methods.contains(method);
        }
        if (reaches) {
          break;
        }
      }
      if (!named) {
        return "Scope path '" + path + "' names no API route";
      }
      if (!reaches) {
        return "Scope path '" + path + "' matches no API route for its methods";
      }
    }
    return {};
  }

  ApiTokenManager::ApiTokenManager(token_dependencies_t deps):
      deps_ {std::move(deps)} {
  }

  std::vector<ApiTokenManager::compiled_scope_t> ApiTokenManager::compile(const ApiScopeMap &scopes, bool log_failures) {
    std::vector<compiled_scope_t> compiled;
    for (const auto &[path, methods] : scopes) {
      try {
        compiled.push_back({std::regex {anchor_scope_pattern(path), std::regex::ECMAScript}, methods});
      } catch (const std::regex_error &) {
        // Such a scope grants nothing; it is never compiled at request time.
        if (log_failures) {
          QM_LOG(warning) << "Invalid scope detected in API token, please delete and recreate the token to resolve.";
        }
      }
    }
    return compiled;
  }

  std::string ApiTokenManager::create_token(const ApiScopeMap &scopes) {
    const auto token = deps_.generate_token(32);
    const auto hash = deps_.hash_token(token);
    std::string username;
    {
      std::shared_lock lock {config::config_lock};
      username = config::marrowby.username;
    }
    const auto created = deps_.now();
    auto compiled = compile(scopes, true);
    {
      std::lock_guard lock {mutex_};
      tokens_[hash] = entry_t {ApiToken {hash, scopes, username, created}, std::move(compiled)};
    }
    if (!save_state()) {
      std::lock_guard lock {mutex_};
      tokens_.erase(hash);
      return {};
    }
    return token;
  }

  bool ApiTokenManager::authenticate(const std::string &token, std::string_view path, std::string_view method) {
    const auto key = deps_.hash_token(token);
    const auto wanted = upper_ascii(method);
    std::lock_guard lock {mutex_};
    const auto it = tokens_.find(key);
    if (it == tokens_.end()) {
      return false;
    }
    for (const auto &scope : it->second.compiled) {
      if (!std::regex_match(path.begin(), path.end(), scope.pattern)) {
        continue;
      }
      for (const auto &m : scope.methods) {
        if (upper_ascii(m) == wanted) {
          return true;
        }
      }
    }
    return false;
  }

  bool ApiTokenManager::covers(const std::string &token, const ApiScopeMap &scopes) {
    const auto key = deps_.hash_token(token);
    std::lock_guard lock {mutex_};
    const auto it = tokens_.find(key);
    if (it == tokens_.end()) {
      return false;
    }
    for (const auto &[path, methods] : scopes) {
      for (const auto &method : methods) {
        // Granted when one of the token's own scopes names the same path
        // with the method, or its pattern takes the path text whole.
        bool granted = false;
        for (const auto &[own_path, own_methods] : it->second.token.scopes) {
          if (!own_methods.contains(method)) {
            continue;
          }
          if (own_path == path) {
            granted = true;
            break;
          }
          try {
            if (std::regex_match(path, std::regex {anchor_scope_pattern(own_path), std::regex::ECMAScript})) {
              granted = true;
              break;
            }
          } catch (const std::regex_error &) {
          }
        }
        if (!granted) {
          return false;
        }
      }
    }
    return true;
  }

  std::vector<ApiToken> ApiTokenManager::list_tokens() {
    std::vector<ApiToken> out;
    std::lock_guard lock {mutex_};
    for (const auto &[hash, entry] : tokens_) {
      out.push_back(entry.token);
    }
    return out;
  }

  ApiTokenManager::revoke_e ApiTokenManager::revoke(const std::string &hash) {
    {
      std::lock_guard lock {mutex_};
      if (!tokens_.contains(hash)) {
        return revoke_e::not_found;
      }
    }
    statefile::migrate_auxiliary_state_once();
    // The file is written without the token first and the token leaves
    // memory only then, both under the state file's lock: a failed write
    // keeps it in memory and on disk alike, and no other save can slip in
    // between and write it back.
    const statefile::state_lock_t state;
    if (!write_state_locked(state.paths(), &hash)) {
      return revoke_e::save_failed;
    }
    std::lock_guard lock {mutex_};
    tokens_.erase(hash);
    return revoke_e::removed;
  }

  void ApiTokenManager::load_state() {
    statefile::migrate_auxiliary_state_once();
    statefile::tree_t tree;
    bool loaded = false;
    {
      const statefile::state_lock_t state;
      const auto path = auth_state_path(state.paths());
      try {
        if (deps_.state_exists(path)) {
          deps_.read_state(state.paths(), path, tree);
          loaded = true;
        }
      } catch (...) {
        loaded = false;
      }
    }
    std::map<std::string, entry_t> loaded_tokens;
    const auto node = loaded ? tree.get_child_optional("root.api_tokens") : boost::none;
    if (node) {
      for (const auto &[key, child] : *node) {
        ApiToken token;
        token.hash = child.get<std::string>("hash", "");
        if (token.hash.empty() || loaded_tokens.contains(token.hash)) {
          continue;
        }
        token.username = child.get<std::string>("username", "");
        std::int64_t seconds = 0;
        const auto created = child.get<std::string>("created_at", "");
        if (!parse_int64(created, seconds)) {
          seconds = 0;
        }
        token.created_at = from_unix_seconds(seconds);
        if (const auto scopes = child.get_child_optional("scopes")) {
          for (const auto &[skey, scope] : *scopes) {
            const auto scope_path = scope.get<std::string>("path", "");
            if (scope_path.empty() || token.scopes.contains(scope_path)) {
              continue;
            }
            std::set<std::string, std::less<>> methods;
            if (const auto list = scope.get_child_optional("methods")) {
              for (const auto &[mkey, method] : *list) {
                methods.insert(method.data());
              }
            }
            if (methods.empty()) {
              continue;
            }
            token.scopes.emplace(scope_path, std::move(methods));
          }
        }
        auto compiled = compile(token.scopes, true);
        const auto hash = token.hash;
        loaded_tokens.emplace(hash, entry_t {std::move(token), std::move(compiled)});
      }
    }
    std::lock_guard lock {mutex_};
    tokens_ = std::move(loaded_tokens);
  }

  bool ApiTokenManager::save_state() {
    statefile::migrate_auxiliary_state_once();
    // Snapshot under the state file's lock: saves land in snapshot order.
    const statefile::state_lock_t state;
    return write_state_locked(state.paths(), nullptr);
  }

  bool ApiTokenManager::write_state_locked(const statefile::state_paths_t &paths, const std::string *without) {
    const auto path = auth_state_path(paths);
    statefile::tree_t list;
    {
      std::lock_guard lock {mutex_};
      for (const auto &[hash, entry] : tokens_) {
        if (without && hash == *without) {
          continue;
        }
        statefile::tree_t node;
        node.put("hash", hash);
        node.put("username", entry.token.username);
        node.put("created_at", std::to_string(to_unix_seconds(entry.token.created_at)));
        statefile::tree_t scopes;
        for (const auto &[scope_path, methods] : entry.token.scopes) {
          statefile::tree_t scope;
          scope.put("path", scope_path);
          statefile::tree_t method_list;
          for (const auto &method : methods) {
            statefile::tree_t leaf;
            leaf.put_value(method);
            method_list.push_back({"", leaf});
          }
          scope.push_back({"methods", std::move(method_list)});
          scopes.push_back({"", std::move(scope)});
        }
        node.push_back({"scopes", std::move(scopes)});
        list.push_back({"", std::move(node)});
      }
    }
    statefile::tree_t tree;
    try {
      if (deps_.state_exists(path)) {
        deps_.read_state(paths, path, tree);
      }
    } catch (const std::exception &e) {
      QM_LOG(error) << "ApiTokenManager: refusing to write state after failed read: " << e.what();
      return false;
    } catch (...) {
      QM_LOG(error) << "ApiTokenManager: refusing to write state after unknown read failure";
      return false;
    }
    auto &root = statefile::ensure_root(tree);
    root.erase("api_tokens");
    root.push_back({"api_tokens", std::move(list)});
    try {
      deps_.write_state(paths, path, tree);
    } catch (const std::exception &e) {
      QM_LOG(error) << "ApiTokenManager: unable to write state: " << e.what();
      return false;
    }
    return true;
  }

  ApiTokenManager &api_tokens() {
    static ApiTokenManager store {make_default_dependencies()};
    return store;
  }

  void register_api_route(std::string_view route_path, std::string_view method) {
    if (route_path.size() < 5 || !route_path.starts_with("/api/") || (route_path.size() >= 10 && route_path.starts_with("/api/auth/"))) {
      return;
    }
    std::lock_guard lock {registry_mutex};
    registry[std::string {route_path}].insert(upper_ascii(method));
  }

  void clear_api_route_registry() {
    std::lock_guard lock {registry_mutex};
    registry.clear();
  }

  ApiScopeMap api_route_registry_copy() {
    std::lock_guard lock {registry_mutex};
    return registry;
  }

}  // namespace confighttp
