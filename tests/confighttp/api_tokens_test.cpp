// API tokens: scope parsing, validation against the route registry at
// creation, the scope check, persistence and the route registry rules.
#include <gtest/gtest.h>

#include "confighttp/api_tokens.h"
#include "console_fixture.h"

namespace {

  using confighttp::ApiScopeMap;

  void registry_with_console_routes() {
    confighttp::clear_api_route_registry();
    for (auto [path, method] : std::initializer_list<std::pair<const char *, const char *>> {
           {"/api/apps", "GET"}, {"/api/apps", "POST"}, {"/api/apps/([0-9]+)", "DELETE"}, {"/api/config", "GET"},
           {"/api/config", "PATCH"}, {"/api/logs", "GET"}}) {
      confighttp::register_api_route(path, method);
    }
  }

  ApiScopeMap parse(const char *text) {
    return confighttp::parse_api_token_scopes(nlohmann::json::parse(text));
  }

  TEST(api_tokens, scope_parsing) {
    EXPECT_TRUE(parse("[]").empty());
    const auto scopes = parse(R"j([{"path": "/api/apps", "methods": ["get", "GET", "Post"]}, {"path": "/a", "methods": []},
                                  {"path": "/a", "methods": ["delete"]}])j");
    ASSERT_EQ(scopes.size(), 2u);
    EXPECT_EQ(scopes.at("/api/apps"), (std::set<std::string, std::less<>> {"GET", "POST"}));
    EXPECT_EQ(scopes.at("/a"), (std::set<std::string, std::less<>> {"DELETE"}));
    EXPECT_THROW(parse(R"j([{"path": "/api/apps"}])j"), confighttp::InvalidScopeException);
    EXPECT_THROW(parse(R"j([{"path": "/api/apps", "methods": "GET"}])j"), confighttp::InvalidScopeException);
    EXPECT_THROW(parse(R"j([5])j"), confighttp::InvalidScopeException);
    EXPECT_THROW(parse(R"j([{"path": 5, "methods": []}])j"), nlohmann::json::type_error);
    EXPECT_THROW(parse(R"j([{"path": "/x", "methods": [1]}])j"), nlohmann::json::type_error);
  }

  TEST(api_tokens, scopes_are_validated_at_creation) {
    registry_with_console_routes();
    struct {
      const char *scopes;
      bool valid;
    } const cases[] {
      {R"j([])j", true},
      {R"j([{"path": "/api/apps", "methods": ["GET"]}])j", true},
      {R"j([{"path": "^/api/.*", "methods": ["GET", "PATCH"]}])j", false},
      {R"j([{"path": ".*", "methods": ["GET"]}])j", false},
      {R"j([{"path": "/api/apps/([0-9]+)", "methods": ["DELETE"]}])j", true},
      {R"j([{"path": "/api/apps/12", "methods": ["DELETE"]}])j", true},
      {R"j([{"path": "/api/apps(", "methods": ["GET"]}])j", false},
      {R"j([{"path": "/api/apps", "methods": []}])j", false},
      {R"j([{"path": "/api/apps", "methods": ["BREW"]}])j", false},
      {R"j([{"path": "/api/nothing", "methods": ["GET"]}])j", false},
      {R"j([{"path": "/api/logs", "methods": ["POST"]}])j", false},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(confighttp::validate_api_token_scopes(parse(c.scopes)).empty(), c.valid) << c.scopes;
    }
  }

  TEST(api_tokens, scope_check_table) {
    console_test::console_config_t config {"api-tokens-check"};
    confighttp::ApiTokenManager store {confighttp::make_default_dependencies()};
    const auto apps = store.create_token(parse(R"j([{"path": "/api/apps", "methods": ["get"]}])j"));
    const auto numbered = store.create_token(parse(R"j([{"path": "/api/apps/([0-9]+)", "methods": ["DELETE"]}])j"));
    const auto all = store.create_token(parse(R"j([{"path": "^/api/.*", "methods": ["GET"]}])j"));
    const auto none = store.create_token(parse("[]"));
    struct {
      const std::string *token;
      const char *path;
      const char *method;
      bool granted;
    } const cases[] {
      {&apps, "/api/apps", "GET", true},
      {&apps, "/api/apps", "get", true},
      {&apps, "/api/apps/1", "GET", false},
      {&apps, "/api/apps", "POST", false},
      {&numbered, "/api/apps/12", "DELETE", true},
      {&numbered, "/api/apps/x", "DELETE", false},
      {&all, "/api/config", "GET", true},
      {&all, "/apix", "GET", false},
      {&none, "/api/apps", "GET", false},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(store.authenticate(*c.token, c.path, c.method), c.granted) << c.path << ' ' << c.method;
    }
    EXPECT_FALSE(store.authenticate("unknown", "/api/apps", "GET"));
    EXPECT_NE(apps, numbered);
  }

  TEST(api_tokens, persisted_form_and_load_rules) {
    console_test::console_config_t config {"api-tokens-state"};
    const auto path = config.dir + "/kestrabel_state.json";
    {
      confighttp::ApiTokenManager store {confighttp::make_default_dependencies()};
      const auto token = store.create_token(parse(R"j([{"path": "/api/apps", "methods": ["GET", "POST"]}])j"));
      const auto doc = nlohmann::json::parse(console_test::slurp(path));
      ASSERT_EQ(doc["root"]["api_tokens"].size(), 1u);
      const auto &saved = doc["root"]["api_tokens"][0];
      EXPECT_EQ(saved["hash"], confighttp::hash_token(token));
      EXPECT_EQ(saved["scopes"][0]["path"], "/api/apps");
      EXPECT_EQ(saved["scopes"][0]["methods"], nlohmann::json({"GET", "POST"}));
      using revoke_e = confighttp::ApiTokenManager::revoke_e;
      EXPECT_EQ(store.revoke(confighttp::hash_token(token)), revoke_e::removed);
      EXPECT_EQ(nlohmann::json::parse(console_test::slurp(path))["root"]["api_tokens"], "");
      EXPECT_EQ(store.revoke(confighttp::hash_token(token)), revoke_e::not_found);
    }
    // Duplicates keep the first; a missing created_at loads as the epoch; a scope
    // without methods is dropped; a stored pattern that does not compile is
    // kept in the file but grants nothing (and never throws).
    nlohmann::json doc {{"root",
                         {{"api_tokens",
                           {
                             {{"hash", confighttp::hash_token("t1")}, {"username", "a"},
                              {"scopes", {{{"path", "/api/apps"}, {"methods", {"GET"}}}, {{"path", "/api/x"}, {"methods", ""}}}}},
                             {{"hash", confighttp::hash_token("t1")}, {"username", "b"}, {"created_at", "5"}, {"scopes", ""}},
                             {{"hash", confighttp::hash_token("t2")}, {"username", "c"}, {"created_at", "7"},
                              {"scopes", {{{"path", "/api/apps("}, {"methods", {"GET"}}}}}},
                           }}}}};
    std::ofstream {path, std::ios::trunc} << doc.dump();
    confighttp::ApiTokenManager store {confighttp::make_default_dependencies()};
    store.load_state();
    const auto list = store.list_tokens();
    ASSERT_EQ(list.size(), 2u);
    for (const auto &token : list) {
      if (token.hash == confighttp::hash_token("t1")) {
        EXPECT_EQ(token.username, "a");
        EXPECT_EQ(confighttp::to_unix_seconds(token.created_at), 0);
        EXPECT_EQ(token.scopes.size(), 1u);
      }
    }
    EXPECT_TRUE(store.authenticate("t1", "/api/apps", "GET"));
    EXPECT_FALSE(store.authenticate("t2", "/api/apps(", "GET"));
  }

  // The real dependencies, whose state-file writes throw while *failing.
  confighttp::token_dependencies_t writes_failing_while(std::shared_ptr<bool> failing) {
    auto deps = confighttp::make_default_dependencies();
    deps.write_state = [failing, write = deps.write_state](const statefile::state_paths_t &paths, const std::string &file,
                                                           const statefile::tree_t &tree) {
      if (*failing) {
        throw std::runtime_error {"disk full"};
      }
      write(paths, file, tree);
    };
    return deps;
  }

  // A revocation whose save fails keeps the token usable, in memory and in
  // the file, so a restart cannot bring back a token reported as revoked.
  TEST(api_tokens, failed_save_keeps_the_revoked_token) {
    console_test::console_config_t config {"api-tokens-revoke"};
    const auto path = config.dir + "/kestrabel_state.json";
    auto failing = std::make_shared<bool>(false);
    confighttp::ApiTokenManager store {writes_failing_while(failing)};
    const auto token = store.create_token(parse(R"j([{"path": "/api/apps", "methods": ["GET"]}])j"));
    const auto hash = confighttp::hash_token(token);
    *failing = true;
    EXPECT_EQ(store.revoke(hash), confighttp::ApiTokenManager::revoke_e::save_failed);
    EXPECT_TRUE(store.authenticate(token, "/api/apps", "GET"));
    EXPECT_EQ(nlohmann::json::parse(console_test::slurp(path))["root"]["api_tokens"][0]["hash"], hash);
    EXPECT_FALSE(store.save_state());
    *failing = false;
    EXPECT_EQ(store.revoke(hash), confighttp::ApiTokenManager::revoke_e::removed);
    EXPECT_FALSE(store.authenticate(token, "/api/apps", "GET"));
  }

  // A creation whose save fails hands out no token, and none stays in memory
  // that a restart would lose.
  TEST(api_tokens, failed_save_hands_out_no_token) {
    console_test::console_config_t config {"api-tokens-create"};
    auto failing = std::make_shared<bool>(true);
    confighttp::ApiTokenManager store {writes_failing_while(failing)};
    EXPECT_EQ(store.create_token(parse(R"j([{"path": "/api/apps", "methods": ["GET"]}])j")), "");
    EXPECT_TRUE(store.list_tokens().empty());
    *failing = false;
    EXPECT_FALSE(store.create_token(parse(R"j([{"path": "/api/apps", "methods": ["GET"]}])j")).empty());
    EXPECT_EQ(store.list_tokens().size(), 1u);
  }

  TEST(api_tokens, route_registry_rules) {
    confighttp::clear_api_route_registry();
    confighttp::register_api_route("/api", "GET");
    confighttp::register_api_route("/api/auth/login", "POST");
    confighttp::register_api_route("/api/authx", "get");
    confighttp::register_api_route("/api/token/([a-fA-F0-9]+)", "delete");
    confighttp::register_api_route("/api/logs", "GET");
    confighttp::register_api_route("/api/logs", "GET");
    const auto registry = confighttp::api_route_registry_copy();
    EXPECT_EQ(registry.size(), 3u);
    EXPECT_EQ(registry.at("/api/authx"), (std::set<std::string, std::less<>> {"GET"}));
    EXPECT_EQ(registry.at("/api/token/([a-fA-F0-9]+)"), (std::set<std::string, std::less<>> {"DELETE"}));
    EXPECT_EQ(registry.at("/api/logs").size(), 1u);
  }

}  // namespace
