// The authentication decision over paths, peer classes and credential
// forms, with a policy whose members are plain stand-ins; and the cookie
// and Base64 readers it relies on.
#include <gtest/gtest.h>

#include "confighttp/auth.h"

namespace {

  using confighttp::check_request_auth;
  using confighttp::request_auth_policy_t;

  // Addresses starting with "10." are "LAN" and admitted, "8." outside the
  // reach; user "admin" with password "secret"; bearer "good" grants only
  // GET /api/apps; session "live" is valid.
  request_auth_policy_t fake_policy(bool configured = true) {
    request_auth_policy_t policy;
    policy.is_address_allowed = [](const std::string &address) {
      return !address.starts_with("8.");
    };
    policy.credentials_configured = [configured] {
      return configured;
    };
    policy.check_credentials = [](const std::string &user, const std::string &password) {
      return confighttp::equal_ignoring_ascii_case(user, "admin") && password == "secret";
    };
    policy.authorize_bearer = [](const std::string &credential, const std::string &path, const std::string &method) {
      return credential == "Bearer good" && path == "/api/apps" && method == "GET";
    };
    policy.validate_session_token = [](const std::string &token) {
      return token == "live";
    };
    policy.base64_decode = confighttp::base64_decode;
    policy.url_unescape = [](std::string_view text) {
      return std::string {text};
    };
    policy.web_port = [] {
      return std::uint16_t {47990};
    };
    return policy;
  }

  TEST(check_request_auth, decision_table) {
    // "YWRtaW46c2VjcmV0" is admin:secret, "QURNSU46c2VjcmV0" ADMIN:secret,
    // "YWRtaW46U0VDUkVU" admin:SECRET, "bm9jb2xvbg==" nocolon.
    struct {
      const char *path;
      const char *address;
      const char *credential;
      bool configured;
      int status;  // 200 allowed
      const char *error;
      bool www_authenticate;
    } const cases[] {
      {"/welcome", "8.8.8.8", "", true, 200, "", false},
      {"/welcome/", "8.8.8.8", "", true, 200, "", false},
      {"/Welcome", "8.8.8.8", "", true, 403, "Forbidden", false},
      {"/api/apps", "8.8.8.8", "Basic YWRtaW46c2VjcmV0", true, 403, "Forbidden", false},
      {"/", "10.0.0.2", "", true, 200, "", false},
      {"/api-tokens", "10.0.0.2", "", true, 200, "", false},
      {"/api/auth/login", "10.0.0.2", "", false, 200, "", false},
      {"/api/csrf-token", "10.0.0.2", "", false, 200, "", false},
      {"/api/auth/logout", "10.0.0.2", "", true, 200, "", false},
      {"/api/apps", "10.0.0.2", "Bearer good", false, 401, "Credentials not configured", false},
      {"/api/apps", "127.0.0.1", "", true, 401, "Unauthorized", false},
      {"/api/apps", "127.0.0.1", "Bearer good", true, 200, "", false},
      {"/api/apps/1", "127.0.0.1", "Bearer good", true, 403, "Forbidden: Token does not have permission for this path/method.", false},
      {"/api/apps", "127.0.0.1", "Bearer unknown", true, 403, "Forbidden: Token does not have permission for this path/method.", false},
      {"/api/apps", "127.0.0.1", "bearer good", true, 401, "Unauthorized", false},
      {"/api/apps", "127.0.0.1", "Session live", true, 200, "", false},
      {"/api/apps", "127.0.0.1", "Session dead", true, 401, "Invalid or expired session token", false},
      {"/api/apps", "127.0.0.1", "Session ", true, 401, "Invalid or expired session token", false},
      {"/api/apps", "127.0.0.1", "Basic YWRtaW46c2VjcmV0", true, 200, "", false},
      {"/api/apps", "127.0.0.1", "basic YWRtaW46c2VjcmV0", true, 200, "", false},
      {"/api/apps", "127.0.0.1", "Basic QURNSU46c2VjcmV0", true, 200, "", false},
      {"/api/apps", "127.0.0.1", "Basic YWRtaW46U0VDUkVU", true, 401, "Unauthorized", true},
      {"/api/apps", "127.0.0.1", "Basic bm9jb2xvbg==", true, 401, "Unauthorized", true},
      {"/api/apps", "127.0.0.1", "Basic !!!!", true, 401, "Unauthorized", true},
      {"/api/apps", "127.0.0.1", "Basic", true, 401, "Unauthorized", false},
      {"/api/apps", "127.0.0.1", "Digest abc", true, 401, "Unauthorized", false},
    };
    for (const auto &c : cases) {
      const auto result = check_request_auth(fake_policy(c.configured), c.address, c.credential, c.path, "GET");
      SCOPED_TRACE(std::string {c.path} + " " + c.address + " [" + c.credential + "]");
      EXPECT_EQ(result.allowed, c.status == 200);
      EXPECT_EQ(result.status, c.status);
      if (c.status != 200) {
        EXPECT_EQ(result.body, nlohmann::json({{"error", c.error}, {"status", false}}).dump());
        EXPECT_EQ(result.headers.count("Access-Control-Allow-Origin"), 1u);
        EXPECT_EQ(result.headers.find("Access-Control-Allow-Origin")->second, "https://localhost:47990");
        EXPECT_EQ(result.headers.find("Content-Type")->second, "application/json");
      }
      const auto www = result.headers.find("WWW-Authenticate");
      EXPECT_EQ(www != result.headers.end(), c.www_authenticate);
      if (c.www_authenticate) {
        EXPECT_EQ(www->second, "Basic realm=\"Marrowby\"");
      }
    }
  }

  TEST(check_request_auth, basic_failures_back_off_per_address_and_name) {
    auto policy = fake_policy();
    std::map<std::string, int> failures;
    policy.login_retry_after = [&failures](const std::string &address, const std::string &) -> std::int64_t {
      return failures[address] >= 3 ? 7 : 0;
    };
    policy.record_login = [&failures](const std::string &address, const std::string &, bool ok) {
      failures[address] = ok ? 0 : failures[address] + 1;
    };
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(check_request_auth(policy, "10.0.0.9", "", "/api/apps", "GET").status, 401);
      EXPECT_EQ(check_request_auth(policy, "10.0.0.9", "Basic YWRtaW46U0VDUkVU", "/api/apps", "GET").status, 401);
    }
    // Blocked: even the right password waits, and the wait is announced.
    const auto blocked = check_request_auth(policy, "10.0.0.9", "Basic YWRtaW46c2VjcmV0", "/api/apps", "GET");
    EXPECT_EQ(blocked.status, 429);
    EXPECT_EQ(blocked.headers.find("Retry-After")->second, "7");
    // Another address is not affected.
    EXPECT_TRUE(check_request_auth(policy, "10.0.0.10", "Basic YWRtaW46c2VjcmV0", "/api/apps", "GET").allowed);
  }

  TEST(get_cookie, reads_name_value_pairs_not_substrings) {
    const auto policy = confighttp::make_request_auth_policy();
    struct {
      const char *header;
      const char *expected;
    } const cases[] {
      {"__Host-veltra_session=abc", "abc"},
      {"a=1; __Host-veltra_session=abc; b=2", "abc"},
      {"  __Host-veltra_session = abc ;b=2", "abc"},
      {"x__Host-veltra_session=evil; __Host-veltra_session=good", "good"},
      {"other=__Host-veltra_session=evil", ""},
      {"__Host-veltra_session=a%21b%3D", "a!b="},
      {"__Host-veltra_session=\"quoted\"", "quoted"},
      {"__Host-veltra_sessionx=abc", ""},
      {"", ""},
    };
    for (const auto &c : cases) {
      confighttp::headers_t headers;
      headers.emplace("Cookie", c.header);
      EXPECT_EQ(confighttp::get_cookie(policy, headers, "__Host-veltra_session"), c.expected) << c.header;
    }
  }

  TEST(base64_decode, standard_alphabet_with_padding) {
    EXPECT_EQ(confighttp::base64_decode("YWRtaW46c2VjcmV0"), "admin:secret");
    EXPECT_EQ(confighttp::base64_decode("YQ=="), "a");
    EXPECT_EQ(confighttp::base64_decode("YWI="), "ab");
    EXPECT_EQ(confighttp::base64_decode(""), "");
    EXPECT_EQ(confighttp::base64_decode("YWJ"), "");
    EXPECT_EQ(confighttp::base64_decode("Y!==" ), "");
  }

}  // namespace
