// The web console over real TLS on loopback: dispatch, security headers,
// static files, first credentials, login sessions, API tokens, CSRF, body
// cap, error answers and the listen failure.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "confighttp/confighttp.h"
#include "confighttp/handlers.h"
#include "confighttp/login_limiter.h"
#include "confighttp/tokens.h"
#include "nvhttp/pairing.h"
#include "console_fixture.h"
#include "http/detail/places.h"
#include "support/netns.h"
#include "support/skip.h"

namespace {

  using namespace console_test;

  std::string basic(const std::string &user_password) {
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < user_password.size(); i += 3) {
      const auto n = (static_cast<unsigned char>(user_password[i]) << 16) | (static_cast<unsigned char>(user_password[i + 1]) << 8) |
                     static_cast<unsigned char>(user_password[i + 2]);
      for (int k = 18; k >= 0; k -= 6) {
        out.push_back(table[(n >> k) & 63]);
      }
    }
    const auto rest = user_password.size() - i;
    if (rest) {
      unsigned n = static_cast<unsigned char>(user_password[i]) << 16;
      if (rest == 2) {
        n |= static_cast<unsigned char>(user_password[i + 1]) << 8;
      }
      out.push_back(table[(n >> 18) & 63]);
      out.push_back(table[(n >> 12) & 63]);
      out.push_back(rest == 2 ? table[(n >> 6) & 63] : '=');
      out.push_back('=');
    }
    return "Basic " + out;
  }

  class console_server: public testing::Test {
  protected:
    void SetUp() override {
      config_ = std::make_unique<console_config_t>("console");
      web_ = config_->dir + "/web/";
      fs::create_directories(web_ + "v2/assets");
      fs::create_directories(web_ + "assets");
      std::ofstream {web_ + "index.html"} << "<html>old</html>";
      std::ofstream {web_ + "v2/index.html"} << "<html>v2</html>";
      std::ofstream {web_ + "v2/assets/app.js"} << "console.log(1)";
      std::ofstream {web_ + "assets/app.JS"} << "upper";
      std::ofstream {web_ + "assets/data.bin"} << "binary";
      std::ofstream {web_ + "assets/noext"} << "none";
      std::ofstream {web_ + "api-tokens.html"} << "<html>tokens</html>";
      std::ofstream {config_->dir + "/secret.txt"} << "outside";
      fs::create_symlink(config_->dir + "/secret.txt", web_ + "assets/link.txt");
      fs::create_directories(web_ + "assets/dir.css");
      confighttp::set_web_root(web_);
      confighttp::login_limiter().reset();
      console_ = std::make_unique<running_console_t>(*config_);
      ASSERT_TRUE(console_->ready());
    }

    void TearDown() override {
      console_.reset();
      confighttp::set_web_root("/usr/share/quillmere/web/");
      config_.reset();
    }

    std::uint16_t port() const { return config_->console_port(); }

    test_support::http_reply_t get(std::string_view target, fields_t headers = {}) {
      return request(port(), "GET", target, {}, std::move(headers));
    }

    test_support::http_reply_t post(std::string_view target, const nlohmann::json &body, fields_t headers = {}) {
      return request(port(), "POST", target, body.dump(), std::move(headers));
    }

    // Credentials set up earlier, then a login; the session cookie. (Setting
    // up the first credentials is a test of its own.)
    std::string set_up_and_log_in(const std::string &user = "admin", const std::string &password = "pw-1234") {
      store_credentials(*config_, user, password);
      auto login = post("/api/auth/login", {{"username", user}, {"password", password}});
      EXPECT_EQ(login.status, 200) << login.raw;
      return set_cookie_value(login, "__Host-veltra_session");
    }

    std::unique_ptr<console_config_t> config_;
    std::unique_ptr<running_console_t> console_;
    std::string web_;
  };

  TEST_F(console_server, static_pages_and_path_safety) {
    struct {
      const char *target;
      int status;
      const char *body;
      const char *type;
      const char *cache;
    } const cases[] {
      {"/", 200, "<html>old</html>", "text/html", "no-cache"},
      {"/login", 200, "<html>old</html>", "text/html", "no-cache"},
      {"/v2", 200, "<html>v2</html>", "text/html", "no-cache"},
      {"/v2/settings", 200, "<html>v2</html>", "text/html", "no-cache"},
      {"/v2/assets/app.js", 200, "console.log(1)", "application/javascript", "public, max-age=31536000, immutable"},
      {"/assets/app.JS", 200, "upper", "application/javascript", "public, max-age=31536000, immutable"},
      {"/assets/link.txt", 200, "outside", "text/plain", "no-cache"},
      {"/v2/assets", 404, nullptr, nullptr, nullptr},
      {"/favicon.ico", 404, nullptr, nullptr, nullptr},
      {"/api/nothing", 404, nullptr, nullptr, nullptr},
      {"/apiary", 404, nullptr, nullptr, nullptr},
      {"/images/", 404, nullptr, nullptr, nullptr},
      {"/assets/../secret.txt", 404, nullptr, nullptr, nullptr},
      {"/assets/a%2fb.js", 404, nullptr, nullptr, nullptr},
      {"/assets/a\\b.js", 404, nullptr, nullptr, nullptr},
      {"/assets/c:x.js", 404, nullptr, nullptr, nullptr},
      {"/assets/data.bin", 404, nullptr, nullptr, nullptr},
      {"/assets/noext", 404, nullptr, nullptr, nullptr},
      {"/assets/dir.css", 404, nullptr, nullptr, nullptr},
      {"/assets/missing.js", 404, nullptr, nullptr, nullptr},
    };
    for (const auto &c : cases) {
      const auto reply = get(c.target);
      SCOPED_TRACE(c.target);
      ASSERT_TRUE(reply.received);
      EXPECT_EQ(reply.status, c.status);
      if (c.status == 200) {
        EXPECT_EQ(reply.body, c.body);
        EXPECT_EQ(reply.header("Content-Type").value_or(""), c.type);
        EXPECT_EQ(reply.header("Cache-Control").value_or(""), c.cache);
        EXPECT_EQ(reply.header("X-Frame-Options").value_or(""), "DENY");
        EXPECT_EQ(reply.header("X-Content-Type-Options").value_or(""), "nosniff");
        EXPECT_EQ(reply.header("Referrer-Policy").value_or(""), "no-referrer");
        const auto csp = reply.header("Content-Security-Policy").value_or("");
        EXPECT_TRUE(csp.starts_with("default-src 'self'; base-uri 'self'; connect-src 'self' ")) << csp;
        EXPECT_NE(csp.find("frame-ancestors 'none'; img-src 'self' "), std::string::npos) << csp;
        EXPECT_TRUE(csp.ends_with("style-src 'self' 'unsafe-inline'; worker-src 'self' blob:")) << csp;
      } else {
        EXPECT_EQ(reply.body, R"({"error":"Not Found","status_code":404})");
      }
    }
  }

  TEST_F(console_server, dispatch_table) {
    // Unknown routes: POST 400 without credentials, GET 404.
    auto unknown_post = post("/api/nothing", nlohmann::json::object());
    EXPECT_EQ(unknown_post.status, 400);
    EXPECT_EQ(unknown_post.body, R"({"error":"Bad Request"})");
    // Numeric and UUID routes reach their handler (which asks for
    // credentials); other text falls to the default answer.
    auto numeric = request(port(), "DELETE", "/api/apps/12");
    EXPECT_EQ(numeric.status, 401);
    EXPECT_EQ(json_of(numeric)["error"], "Credentials not configured");
    auto uuid = request(port(), "DELETE", "/api/apps/0123ABCD-0000-4000-8000-0123456789AB");
    EXPECT_EQ(uuid.status, 401);
    auto text = request(port(), "DELETE", "/api/apps/abc");
    EXPECT_EQ(text.status, 400);
    EXPECT_EQ(text.body, R"({"error":"Bad Request"})");

    const auto session = set_up_and_log_in();
    const fields_t cookie {{"Cookie", "__Host-veltra_session=" + session}};
    // Byte order: ".../sessions/active" never reaches the uuid route.
    auto active = get("/api/history/sessions/active", cookie);
    EXPECT_EQ(active.status, 200);
    EXPECT_EQ(active.body, R"({"sessions":[]})");
    auto history = get("/api/history/sessions/0123-abcd", cookie);
    EXPECT_EQ(history.status, 404);
    EXPECT_EQ(json_of(history)["error"], "Not Found");

    // HEAD and OPTIONS have no route: no answer, the connection closes.
    for (const char *method : {"HEAD", "OPTIONS"}) {
      test_support::gamestream_connection_t connection {port(), true, nullptr};
      ASSERT_TRUE(connection.connected());
      ASSERT_TRUE(connection.send_bytes(std::string {method} + " /api/apps HTTP/1.1\r\nHost: localhost\r\n\r\n"));
      std::string extra;
      EXPECT_TRUE(connection.closed_by_peer(5s, &extra)) << method;
      EXPECT_EQ(extra, "") << method;
    }

    // Every API route of the table is registered, the auth routes excepted.
    auto routes = json_of(get("/api/token/routes", cookie));
    ASSERT_TRUE(routes["status"].get<bool>());
    std::map<std::string, nlohmann::json> by_path;
    for (const auto &route : routes["routes"]) {
      by_path[route["path"]] = route["methods"];
    }
    EXPECT_EQ(by_path.size(), 68u);
    EXPECT_EQ(by_path["/api/pin/dismiss"], nlohmann::json({"POST"}));
    EXPECT_EQ(by_path["/api/pin/lift"], nlohmann::json({"POST"}));
    EXPECT_EQ(by_path["/api/logs"], nlohmann::json({"GET"}));
    EXPECT_EQ(by_path["/api/apps/close"], nlohmann::json({"POST"}));
    EXPECT_EQ(by_path["/api/config"], nlohmann::json({"GET", "POST", "PATCH"}));
    EXPECT_EQ(by_path["/api/config/running"], nlohmann::json({"GET"}));
    EXPECT_EQ(by_path["/api/token/([a-fA-F0-9]+)"], nlohmann::json({"DELETE"}));
    EXPECT_FALSE(by_path.contains("/api/auth/login"));
  }

  TEST_F(console_server, fresh_host_and_first_credentials) {
    auto apps = get("/api/apps");
    EXPECT_EQ(apps.status, 401);
    EXPECT_EQ(apps.body, R"({"error":"Credentials not configured","status":false})");
    auto status = json_of(get("/api/auth/status"));
    EXPECT_EQ(status, nlohmann::json({{"authenticated", false}, {"credentials_configured", false}, {"login_required", false}}));

    const nlohmann::json first {{"newUsername", "admin"}, {"newPassword", "pw-12345"}, {"confirmNewPassword", "pw-12345"}};
    auto mismatch = post("/api/password", {{"newUsername", "admin"}, {"newPassword", ""}, {"confirmNewPassword", ""}});
    EXPECT_EQ(mismatch.status, 400);
    EXPECT_EQ(json_of(mismatch)["error"], "Password Mismatch");
    auto wrong_type = request(port(), "POST", "/api/password", first.dump(), {{"Content-Type", "text/plain"}});
    EXPECT_EQ(json_of(wrong_type)["error"], "Content type mismatch");
    auto made = post("/api/password", first);
    EXPECT_EQ(made.status, 200) << made.raw;
    EXPECT_EQ(made.body, R"({"status":true})");
    // Stored with the slow hash; the second identical request needs a login.
    const auto state = nlohmann::json::parse(slurp(config_->dir + "/marrowby_state.json"));
    EXPECT_EQ(state["username"], "admin");
    EXPECT_TRUE(state["password"].get<std::string>().starts_with("pbkdf2-sha256$600000$")) << state.dump();
    EXPECT_EQ(state["salt"].get<std::string>().size(), 16u);
    auto again = post("/api/password", first);
    EXPECT_EQ(again.status, 401);
    EXPECT_EQ(json_of(again)["error"], "Unauthorized");
  }

  TEST_F(console_server, login_sessions_over_the_wire) {
    auto bad_json = request(port(), "POST", "/api/auth/login", "{", {});
    EXPECT_EQ(json_of(bad_json)["error"], "Invalid JSON format");
    auto missing = post("/api/auth/login", {{"username", "a"}});
    EXPECT_EQ(json_of(missing)["error"], "Missing username or password");
    auto not_configured = post("/api/auth/login", {{"username", "admin"}, {"password", "x"}});
    EXPECT_EQ(not_configured.status, 401);
    EXPECT_EQ(json_of(not_configured)["error"], "Invalid credentials");

    set_up_and_log_in("Admin", "Secret-1");
    // A script gets the token in the body; a browser (Origin) only in the
    // cookie. Redirects keep only plain same-origin paths.
    auto script = post("/api/auth/login", {{"username", "ADMIN"}, {"password", "Secret-1"}, {"redirect", "/apps"}});
    ASSERT_EQ(script.status, 200);
    auto body = json_of(script);
    EXPECT_EQ(body["token"].get<std::string>().size(), 64u);
    EXPECT_EQ(body["expires_in"], 7200);
    EXPECT_EQ(body["refresh_expires_in"], 86400);
    EXPECT_EQ(body["redirect"], "/apps");
    // One allowed origin, the console's own.
    EXPECT_EQ(header_values(script, "Access-Control-Allow-Origin").size(), 1u);
    const auto cookies = header_values(script, "Set-Cookie");
    ASSERT_EQ(cookies.size(), 3u);
    EXPECT_NE(cookies[0].find("; Max-Age=7200; Expires="), std::string::npos);
    EXPECT_NE(cookies[1].find("; Max-Age=86400; Expires="), std::string::npos);
    EXPECT_TRUE(cookies[2].starts_with("__Host-veltra_device=")) << cookies[2];
    EXPECT_NE(cookies[2].find("; HttpOnly; SameSite=Strict; Secure; Priority=High; Max-Age=15552000; Expires="), std::string::npos) << cookies[2];

    for (const char *redirect : {"", "apps", "//x", "/a/../b", "/x%2Fy", "/a?b=c://d", "/a\\b", "/a b", "/a\tb", "/a\x01"}) {
      auto browser = post("/api/auth/login", {{"username", "admin"}, {"password", "Secret-1"}, {"redirect", redirect}},
                          {{"Origin", "https://localhost:" + std::to_string(port())}});
      ASSERT_EQ(browser.status, 200);
      EXPECT_EQ(json_of(browser)["redirect"], "/") << redirect;
      EXPECT_FALSE(json_of(browser).contains("token"));
    }

    const auto token = body["token"].get<std::string>();
    EXPECT_EQ(get("/api/auth/sessions", {{"Authorization", "Session " + token}}).status, 200);
    EXPECT_EQ(get("/api/auth/sessions", {{"Authorization", basic("admin:Secret-1")}}).status, 200);
    auto wrong = get("/api/auth/sessions", {{"Authorization", basic("admin:secret-1")}});
    EXPECT_EQ(wrong.status, 401);
    EXPECT_TRUE(wrong.header("WWW-Authenticate"));

    // Refresh consumes its token; the list marks the caller's own session.
    const auto refresh = set_cookie_value(script, "__Host-veltra_refresh");
    auto refreshed = post("/api/auth/refresh", nlohmann::json::object(), {{"Cookie", "__Host-veltra_refresh=" + refresh}});
    ASSERT_EQ(refreshed.status, 200) << refreshed.raw;
    const auto new_token = json_of(refreshed)["token"].get<std::string>();
    auto reused = post("/api/auth/refresh", nlohmann::json::object(), {{"Cookie", "__Host-veltra_refresh=" + refresh}});
    EXPECT_EQ(json_of(reused)["error"], "Invalid or expired refresh token");
    EXPECT_EQ(get("/api/auth/sessions", {{"Authorization", "Session " + token}}).status, 401);
    auto listed = json_of(get("/api/auth/sessions", {{"Cookie", "__Host-veltra_session=" + confighttp::url_escape(new_token)}}));
    int current = 0;
    for (const auto &row : listed["sessions"]) {
      current += row["current"].get<bool>() ? 1 : 0;
    }
    EXPECT_EQ(current, 1);

    // Logout ends the session and clears both cookies.
    auto logout = post("/api/auth/logout", nlohmann::json::object(), {{"Authorization", "Session " + new_token}});
    EXPECT_EQ(json_of(logout)["message"], "Logged out successfully");
    EXPECT_EQ(header_values(logout, "Set-Cookie").size(), 2u);
    EXPECT_EQ(get("/api/auth/sessions", {{"Authorization", "Session " + new_token}}).status, 401);
  }

  TEST_F(console_server, sessions_survive_a_restart_as_hashes) {
    const auto session = set_up_and_log_in();
    console_.reset();
    const auto state = slurp(config_->dir + "/kestrabel_state.json");
    EXPECT_EQ(state.find(confighttp::url_unescape(session)), std::string::npos) << "token text stored";
    EXPECT_NE(state.find(confighttp::hash_token(confighttp::url_unescape(session))), std::string::npos);
    console_ = std::make_unique<running_console_t>(*config_);
    ASSERT_TRUE(console_->ready());
    EXPECT_EQ(get("/api/auth/sessions", {{"Cookie", "__Host-veltra_session=" + session}}).status, 200);
  }

  TEST_F(console_server, credential_change_ends_other_sessions) {
    const auto mine = set_up_and_log_in("admin", "old-pass");
    auto other = post("/api/auth/login", {{"username", "admin"}, {"password", "old-pass"}});
    const auto theirs = set_cookie_value(other, "__Host-veltra_session");
    const fields_t my_cookie {{"Cookie", "__Host-veltra_session=" + mine}};
    auto wrong = post("/api/password",
                      {{"currentUsername", "admin"}, {"currentPassword", "nope"}, {"newPassword", "n"}, {"confirmNewPassword", "n"}},
                      my_cookie);
    EXPECT_EQ(json_of(wrong)["error"], "Invalid Current Credentials");
    auto changed = post("/api/password",
                        {{"currentUsername", "ADMIN"}, {"currentPassword", "old-pass"}, {"newPassword", "new-pass"},
                         {"confirmNewPassword", "new-pass"}},
                        my_cookie);
    ASSERT_EQ(changed.status, 200) << changed.raw;
    EXPECT_EQ(get("/api/auth/sessions", my_cookie).status, 200);
    EXPECT_EQ(get("/api/auth/sessions", {{"Cookie", "__Host-veltra_session=" + theirs}}).status, 401);
    EXPECT_EQ(post("/api/auth/login", {{"username", "admin"}, {"password", "old-pass"}}).status, 401);
    EXPECT_EQ(post("/api/auth/login", {{"username", "admin"}, {"password", "new-pass"}}).status, 200);
  }

  TEST_F(console_server, failed_logins_back_off) {
    set_up_and_log_in("admin", "right");
    for (int i = 0; i < confighttp::login_limiter_t::free_failures; ++i) {
      EXPECT_EQ(post("/api/auth/login", {{"username", "admin"}, {"password", "wrong"}}).status, 401);
    }
    auto blocked = post("/api/auth/login", {{"username", "admin"}, {"password", "right"}});
    EXPECT_EQ(blocked.status, 429);
    EXPECT_TRUE(blocked.header("Retry-After"));
    confighttp::login_limiter().reset();
    EXPECT_EQ(post("/api/auth/login", {{"username", "admin"}, {"password", "right"}}).status, 200);
  }

  // Basic credentials count against the same back-off as the login page:
  // after the free failures from one address even the right password
  // waits, and once the failures are forgotten it gets in.
  TEST_F(console_server, failed_basic_credentials_back_off) {
    store_credentials(*config_, "admin", "right");
    for (int i = 0; i < confighttp::login_limiter_t::free_failures; ++i) {
      EXPECT_EQ(get("/api/auth/sessions", {{"Authorization", basic("admin:wrong")}}).status, 401);
    }
    auto blocked = get("/api/auth/sessions", {{"Authorization", basic("admin:right")}});
    EXPECT_EQ(blocked.status, 429) << blocked.raw;
    EXPECT_TRUE(blocked.header("Retry-After"));
    confighttp::login_limiter().reset();
    EXPECT_EQ(get("/api/auth/sessions", {{"Authorization", basic("admin:right")}}).status, 200);
  }

  // A device cookie lets its browser past the back-off of the address it
  // shares only for the user name it names (without case); one for
  // another name counts as none, for the login and for Basic credentials
  // alike. Seen failing before, with the name check left out: the cookie
  // for another name let both through.
  TEST_F(console_server, a_device_cookie_counts_only_for_its_own_user_name) {
    store_credentials(*config_, "admin", "right");
    struct restore_t {
      ~restore_t() { confighttp::login_limiter().reset(); }
    } restore;
    // Guesses at the name from this address: blocked for 16 s.
    for (int i = 0; i < confighttp::login_limiter_t::free_failures + 4; ++i) {
      confighttp::login_limiter().record_failure("127.0.0.1", "admin");
    }
    const auto cookie_for = [](const std::string &user) {
      return fields_t {{"Cookie", "__Host-veltra_device=" + confighttp::url_escape(confighttp::session_tokens().device_cookie_value(user))}};
    };
    const struct {
      const char *name;
      fields_t cookie;
      int status;
    } rows[] {
      {"no device cookie", {}, 429},
      {"a cookie for another user name", cookie_for("someone-else"), 429},
      {"a cookie for the name", cookie_for("admin"), 200},
      {"a cookie for the name in other case", cookie_for("ADMIN"), 200},
    };
    for (const auto &row : rows) {
      const auto login = post("/api/auth/login", {{"username", "admin"}, {"password", "right"}}, row.cookie);
      EXPECT_EQ(login.status, row.status) << row.name << ", login: " << login.raw;
      auto headers = row.cookie;
      headers.emplace_back("Authorization", basic("admin:right"));
      const auto with_basic = get("/api/auth/sessions", headers);
      EXPECT_EQ(with_basic.status, row.status) << row.name << ", Basic: " << with_basic.raw;
    }
  }

  // The console's connection caps as it sets them, judged by the rule on
  // full snapshots of its 256 places: an IPv6 /64 is one group (17 readers
  // of one /64, past its share of 16, give way to a newcomer from
  // elsewhere), strangers hold at most 192 places in all, and a browser
  // whose device cookie is valid is known for places from its first
  // request (a forged one is not).
  TEST_F(console_server, connection_caps_count_a_64_as_one_group_and_strangers_in_192_places) {
    namespace d = http::server::detail;
    http::server::settings_t settings;
    confighttp::set_connection_caps(settings);
    ASSERT_TRUE(settings.address_group);
    const d::place_rules_t rules {.max_connections = settings.max_connections,
                                  .max_per_address = settings.max_connections_per_address,
                                  .stranger_time = settings.stranger_time,
                                  .stranger_requests = settings.stranger_requests,
                                  .max_stranger_places_per_group = settings.max_stranger_places_per_group,
                                  .max_stranger_places = settings.max_stranger_places};
    const auto now = d::clock_t::now();
    // `readers` young strangers' replies that move (the first `from_64` of
    // them from one /64), the rest of the places credentialed ones.
    const auto snapshot = [&](std::size_t readers, std::size_t from_64) {
      std::vector<d::place_t> open;
      for (std::size_t i = 0; i < settings.max_connections; ++i) {
        const auto address = i < from_64 ? "fd00:1::" + std::to_string(i + 1) : "10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1);
        open.push_back({.address = address,
                        .group = settings.address_group(address),
                        .phase = d::phase_e::writing,
                        .phase_since = now,
                        .opened = now - std::chrono::milliseconds {static_cast<int>(i)},
                        .requests = 1,
                        .credentialed = i >= readers});
      }
      return open;
    };
    const struct {
      const char *name;
      std::size_t readers;
      std::size_t from_64;
      bool admitted;
    } rows[] {
      {"17 readers of one /64", 17, 17, true},
      {"192 strangers from as many addresses", 192, 0, false},
      {"193 strangers from as many addresses", 193, 0, true},
    };
    for (const auto &row : rows) {
      const auto open = snapshot(row.readers, row.from_64);
      const auto choice = d::choose_place(open, "10.9.9.9", settings.address_group("10.9.9.9"), now, rules, [](const std::string &) {
        return 0u;
      });
      EXPECT_EQ(choice.admitted, row.admitted) << row.name;
      if (choice.victim) {
        EXPECT_LT(*choice.victim, row.readers) << row.name << ": a stranger's place";
      }
    }

    ASSERT_TRUE(settings.known_peer);
    store_credentials(*config_, "admin", "right");
    const auto value = confighttp::session_tokens().device_cookie_value("admin");
    const auto head_with = [](const std::string &cookie) {
      http::server::request_t head;
      head.method = "GET";
      head.path = "/api/auth/status";
      if (!cookie.empty()) {
        head.headers.emplace("Cookie", "__Host-veltra_device=" + confighttp::url_escape(cookie));
      }
      return head;
    };
    EXPECT_TRUE(settings.known_peer(head_with(value)));
    EXPECT_FALSE(settings.known_peer(head_with({})));
    auto forged = value;
    forged[forged.find('.') + 1] ^= 1;
    EXPECT_FALSE(settings.known_peer(head_with(forged))) << "an expiry changed after signing";
  }

  TEST_F(console_server, api_tokens_authorize_bearer_requests) {
    const fields_t cookie {{"Cookie", "__Host-veltra_session=" + set_up_and_log_in()}};
    auto bad_pattern = post("/api/token", {{"scopes", {{{"path", "/api/logs("}, {"methods", {"GET"}}}}}}, cookie);
    EXPECT_EQ(bad_pattern.status, 400);
    auto no_route = post("/api/token", {{"scopes", {{{"path", "/api/nothing"}, {"methods", {"GET"}}}}}}, cookie);
    EXPECT_EQ(no_route.status, 400);
    auto not_object = request(port(), "POST", "/api/token", "[]", cookie);
    EXPECT_EQ(json_of(not_object)["error"], "Invalid token request");

    auto made = post("/api/token", {{"scopes", {{{"path", "/api/logs"}, {"methods", {"get"}}}}}}, cookie);
    ASSERT_EQ(made.status, 200) << made.raw;
    const auto token = json_of(made)["token"].get<std::string>();
    EXPECT_EQ(token.size(), 32u);
    const fields_t bearer {{"Authorization", "Bearer " + token}};
    EXPECT_EQ(get("/api/logs", bearer).status, 200);
    auto refused = get("/api/tokens", bearer);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(json_of(refused)["error"], "Forbidden: Token does not have permission for this path/method.");

    auto list = json_of(get("/api/tokens", cookie));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["hash"], confighttp::hash_token(token));
    EXPECT_EQ(list[0]["scopes"][0]["methods"], nlohmann::json({"GET"}));
    EXPECT_EQ(request(port(), "DELETE", "/api/token/" + list[0]["hash"].get<std::string>(), {}, cookie).status, 200);
    EXPECT_EQ(get("/api/logs", bearer).status, 403);
  }

  // An origin by IPv6 literal (bracketed, as a browser sends it) passes
  // where it is allowed, as an IPv4 one does: configured with its port,
  // and the loopback one at the console's port; the same literal at
  // another port, another address and the address without its port are
  // another site's.
  TEST_F(console_server, an_ipv6_literal_origin_passes_where_it_is_allowed) {
    const auto p = std::to_string(port());
    struct restore_t {
      std::vector<std::string> origins = config::marrowby.csrf_allowed_origins;
      ~restore_t() {
        std::unique_lock lock {config::config_lock};
        config::marrowby.csrf_allowed_origins = origins;
      }
    } restore;
    {
      std::unique_lock lock {config::config_lock};
      config::marrowby.csrf_allowed_origins.push_back("https://[fd00:77::1]:" + p);
      config::marrowby.csrf_allowed_origins.push_back("https://10.77.0.1:" + p);
    }
    const struct {
      std::string origin;
      bool passes;
    } rows[] {
      {"https://[fd00:77::1]:" + p, true},
      {"https://[FD00:77::1]:" + p, true},
      {"https://10.77.0.1:" + p, true},
      {"https://[::1]:" + p, true},
      {"https://[fd00:77::1]:9999", false},
      {"https://[fd00:77::10]:" + p, false},
      {"https://[fd00:77::1]", false},
      {"https://[fd00:78::1]:" + p, false},
      {"https://10.77.0.2:" + p, false},
    };
    for (const auto &row : rows) {
      const auto reply = post("/api/auth/login", {{"username", "admin"}, {"password", "wrong"}}, {{"Origin", row.origin}});
      EXPECT_EQ(json_of(reply).value("error", "") == "Missing CSRF token", !row.passes) << row.origin << ": " << reply.raw;
    }
  }

  TEST_F(console_server, csrf_table) {
    const auto session = set_up_and_log_in();
    const fields_t cookie {{"Cookie", "__Host-veltra_session=" + session}};
    const auto origin = "https://127.0.0.1:" + std::to_string(port());
    const nlohmann::json pin {{"pin", "1234"}};
    auto with = [&cookie](fields_t extra) {
      fields_t all = cookie;
      all.insert(all.end(), extra.begin(), extra.end());
      return all;
    };
    // Refused by CSRF before authentication, even without credentials.
    auto foreign_anonymous = post("/api/pin", pin, {{"Origin", "https://evil.example"}});
    EXPECT_EQ(json_of(foreign_anonymous)["error"], "Missing CSRF token");

    EXPECT_EQ(post("/api/pin", pin, cookie).status, 200) << "no Origin, no Referer";
    EXPECT_EQ(post("/api/pin", pin, with({{"Origin", origin}})).status, 200);
    EXPECT_EQ(post("/api/pin", pin, with({{"Origin", "https://127.0.0.1.evil.example"}})).status, 400);
    EXPECT_EQ(post("/api/pin", pin, with({{"Origin", "https://evil.example"}, {"Referer", origin + "/v2/clients"}})).status, 200);

    const auto token = json_of(get("/api/csrf-token", cookie))["csrf_token"].get<std::string>();
    EXPECT_EQ(token.size(), 32u);
    EXPECT_EQ(json_of(get("/api/csrf-token", cookie))["csrf_token"], token) << "same client key, same token";
    EXPECT_EQ(post("/api/pin", pin, with({{"Origin", "https://evil.example"}, {"X-CSRF-Token", token}})).status, 200);
    EXPECT_EQ(request(port(), "POST", "/api/pin?csrf_token=" + confighttp::url_escape(token), pin.dump(),
                      with({{"Origin", "https://evil.example"}, {"Content-Type", "application/json"}}))
                .status,
              200);
    auto wrong = post("/api/pin", pin, with({{"Origin", "https://evil.example"}, {"X-CSRF-Token", token + "x"}}));
    EXPECT_EQ(json_of(wrong)["error"], "Invalid CSRF token");
    // Another client key (an Authorization header) does not share it.
    auto other_key = post("/api/pin", pin, {{"Authorization", "Session x"}, {"Origin", "https://evil.example"}, {"X-CSRF-Token", token}});
    EXPECT_EQ(json_of(other_key)["error"], "Invalid CSRF token");
  }

  // The PIN refusals that need pending requests a real client cannot make
  // (the accepting path runs against the real program).
  TEST_F(console_server, pin_refusals_by_pending_state) {
    const fields_t cookie {{"Cookie", "__Host-veltra_session=" + set_up_and_log_in()}};
    auto pending = [](const std::string &id, std::size_t salt, int phase, std::chrono::seconds age) {
      nvhttp::pending_pairing_t entry;
      entry.uniqueid = id;
      entry.salt = std::string(salt, 'a');
      entry.phase = phase;
      entry.created_at = nvhttp::pairing_now() - age;
      // A request past its PIN went on then.
      entry.progressed_at = entry.created_at;
      return entry;
    };
    struct {
      const char *what;
      std::vector<nvhttp::pending_pairing_t> entries;
      const char *pin;
      std::size_t left;  // requests still waiting afterwards
    } const cases[] {
      {"none waiting", {}, "1234", 0},
      {"letters", {pending("a", 32, 0, 0s)}, "12a4", 1},
      {"three digits", {pending("a", 32, 0, 0s)}, "123", 1},
      {"five digits", {pending("a", 32, 0, 0s)}, "12345", 1},
      {"two waiting", {pending("a", 32, 0, 0s), pending("b", 32, 0, 0s)}, "1234", 2},
      {"already answered", {pending("a", 32, 1, 0s)}, "1234", 1},
      {"short salt", {pending("a", 31, 0, 0s)}, "1234", 0},
      {"no reply channel", {pending("a", 32, 0, 0s)}, "1234", 0},
      {"expired", {pending("a", 32, 0, 601s)}, "1234", 0},
    };
    for (const auto &c : cases) {
      {
        std::lock_guard lock {nvhttp::pairing_mutex};
        nvhttp::pending_pairings.clear();
        for (const auto &entry : c.entries) {
          nvhttp::pending_pairings.emplace(entry.uniqueid, entry);
        }
      }
      auto reply = post("/api/pin", {{"pin", c.pin}}, cookie);
      EXPECT_EQ(reply.body, R"({"status":false})") << c.what;
      std::lock_guard lock {nvhttp::pairing_mutex};
      EXPECT_EQ(nvhttp::pending_pairings.size(), c.left) << c.what;
    }
    std::lock_guard lock {nvhttp::pairing_mutex};
    nvhttp::pending_pairings.clear();
  }

  // The request id a PIN or a dismissal names: a whole number of 0 or more;
  // anything else is refused with the type it must be and what it was.
  TEST_F(console_server, pairing_request_ids_are_whole_numbers) {
    const fields_t cookie {{"Cookie", "__Host-veltra_session=" + set_up_and_log_in()}};
    {
      std::lock_guard lock {nvhttp::pairing_mutex};
      nvhttp::pending_pairings.clear();
    }
    struct {
      const char *id;  // as the body writes it
      const char *error;  // empty: accepted (nothing is waiting, so status false)
    } const cases[] {
      {"7", ""},
      {"null", ""},
      {"1.5", "[json.exception.type_error.302] type must be a whole number, but is 1.5"},
      {"-1", "[json.exception.type_error.302] type must be a whole number, but is -1"},
      {"\"7\"", "[json.exception.type_error.302] type must be a whole number, but is string"},
      {"[7]", "[json.exception.type_error.302] type must be a whole number, but is array"},
    };
    for (const auto &c : cases) {
      for (const char *target : {"/api/pin", "/api/pin/dismiss"}) {
        SCOPED_TRACE(std::string {target} + " id " + c.id);
        const auto body = nlohmann::json::parse(std::string {R"({"pin": "1234", "id": )"} + c.id + "}");
        const auto reply = post(target, body, cookie);
        if (*c.error) {
          EXPECT_EQ(reply.status, 400);
          EXPECT_EQ(json_of(reply), (nlohmann::json {{"error", c.error}}));
        } else if (std::string_view {target} == "/api/pin" || std::string_view {c.id} != "null") {
          EXPECT_EQ(reply.status, 200);
          EXPECT_EQ(reply.body, R"({"status":false})");
        } else {
          EXPECT_EQ(json_of(reply)["error"], "id not provided");
        }
      }
    }
  }

  // The waiting requests say where and when each came, so two of them can be
  // told apart; a request given a PIN whose client did not go on within the
  // bound is ended and listed with how it ended; and whether pairing is on.
  // One request is picked at a time: a new pick clears the old one, and a
  // withdrawn pick leaves none.
  TEST_F(console_server, a_new_pick_of_a_pairing_request_clears_the_old_one) {
    const fields_t cookie {{"Cookie", "__Host-veltra_session=" + set_up_and_log_in()}};
    struct restore_t {
      ~restore_t() {
        std::lock_guard lock {nvhttp::pairing_mutex};
        nvhttp::pending_pairings.clear();
      }
    } restore;
    {
      std::lock_guard lock {nvhttp::pairing_mutex};
      nvhttp::pending_pairings.clear();
      for (const std::uint64_t id : {21u, 22u}) {
        nvhttp::pending_pairing_t entry;
        entry.uniqueid = "ABCDEF012345678" + std::to_string(id % 10);
        entry.client_name = "Client " + std::to_string(id);
        entry.address = "192.0.2." + std::to_string(id);
        entry.generation = id;
        entry.salt = std::string(32, 'a');
        entry.created_at = entry.progressed_at = nvhttp::pairing_now();
        nvhttp::pending_pairings.emplace(entry.uniqueid, entry);
      }
    }
    // Read from the table itself: these requests hold no client connection,
    // so the page's read would end a picked one as its client gone.
    const auto chosen = [&] {
      std::map<std::uint64_t, bool> out;
      std::lock_guard lock {nvhttp::pairing_mutex};
      for (const auto &[key, entry] : nvhttp::pending_pairings) {
        out[entry.generation] = entry.chosen;
      }
      return out;
    };
    const struct {
      nlohmann::json id;
      std::map<std::uint64_t, bool> after;
    } picks[] {
      {21, {{21, true}, {22, false}}},
      {22, {{21, false}, {22, true}}},
      {nullptr, {{21, false}, {22, false}}},
    };
    for (const auto &pick : picks) {
      EXPECT_EQ(post("/api/pin/choose", {{"id", pick.id}}, cookie).body, R"({"status":true})") << pick.id;
      EXPECT_EQ(chosen(), pick.after) << "after picking " << pick.id;
    }
  }

  TEST_F(console_server, pairing_list_tells_requests_apart_and_ends_one_stalled_after_its_pin) {
    const fields_t cookie {{"Cookie", "__Host-veltra_session=" + set_up_and_log_in()}};
    struct restore_t {
      ~restore_t() {
        {
          std::unique_lock config_lock {config::config_lock};
          config::marrowby.enable_pairing = true;
        }
        std::lock_guard lock {nvhttp::pairing_mutex};
        nvhttp::pending_pairings.clear();
        nvhttp::pairing_outcomes.clear();
      }
    } restore;
    const auto now = nvhttp::pairing_now();
    auto pending = [&](std::uint64_t id, const std::string &address, int phase, std::chrono::seconds since_progress) {
      nvhttp::pending_pairing_t entry;
      entry.uniqueid = "0123456789ABCDEF";
      entry.client_name = "Legacy GameStream Client";
      entry.address = address;
      entry.generation = id;
      entry.salt = std::string(32, 'a');
      entry.phase = phase;
      entry.pin_entered = phase > 0;
      entry.created_at = now - 40s;
      entry.received_at = confighttp::from_unix_seconds(1'800'000'000 + static_cast<std::int64_t>(id));
      entry.progressed_at = now - since_progress;
      return entry;
    };
    {
      std::lock_guard lock {nvhttp::pairing_mutex};
      nvhttp::pending_pairings.clear();
      nvhttp::pairing_outcomes.clear();
      for (const auto &entry : {pending(11, "::ffff:192.0.2.7", 0, 0s), pending(12, "192.0.2.8", 1, 29s), pending(13, "::ffff:192.0.2.9", 2, 31s),
                                pending(14, "2001:db8::5", 0, 0s)}) {
        nvhttp::pending_pairings.emplace(entry.uniqueid, entry);
      }
    }
    const auto state = json_of(get("/api/pin", cookie));
    std::map<std::uint64_t, nlohmann::json> listed;
    for (const auto &entry : state["pending"]) {
      listed[entry["id"].get<std::uint64_t>()] = entry;
    }
    struct row_t {
      std::uint64_t id;
      const char *address;  // empty: not listed
      bool pin_entered;
    } const rows[] {{11, "192.0.2.7", false}, {12, "192.0.2.8", true}, {13, "", false}, {14, "2001:db8::5", false}};
    for (const auto &row : rows) {
      if (!*row.address) {
        EXPECT_FALSE(listed.contains(row.id)) << row.id << ": " << state.dump();
        continue;
      }
      ASSERT_TRUE(listed.contains(row.id)) << row.id << ": " << state.dump();
      EXPECT_EQ(listed[row.id]["address"], row.address) << row.id;
      EXPECT_EQ(listed[row.id]["received_at"], 1'800'000'000 + static_cast<std::int64_t>(row.id)) << row.id;
      EXPECT_EQ(listed[row.id]["pin_entered"], row.pin_entered) << row.id;
      EXPECT_EQ(listed[row.id]["name"], "Legacy GameStream Client") << row.id;
    }
    ASSERT_EQ(state["finished"].size(), 1u) << state.dump();
    const auto &ended = state["finished"][0];
    EXPECT_EQ(ended["id"], 13);
    EXPECT_EQ(ended["outcome"], "no_progress");
    EXPECT_EQ(ended["reason"], "The client did not go on within 30 s after the PIN; the request was ended");
    EXPECT_EQ(ended["address"], "192.0.2.9");
    EXPECT_EQ(state["pairing_enabled"], true);

    {
      std::unique_lock config_lock {config::config_lock};
      config::marrowby.enable_pairing = false;
    }
    EXPECT_EQ(json_of(get("/api/pin", cookie))["pairing_enabled"], false);
  }

  // Token requests without known credentials, each with an Authorization
  // header of its own (the route is open, the header is the client key),
  // leave nothing in the table; the token they get still passes the check
  // for its client key, until its hour is over. Seen failing before: every
  // one of them stayed an hour, 10,000 entries more.
  TEST_F(console_server, csrf_tokens_without_credentials_are_kept_nowhere) {
    const fields_t cookie {{"Cookie", "__Host-veltra_session=" + set_up_and_log_in()}};
    const std::size_t before = confighttp::csrf_token_count();
    const std::function<std::string(int)> headers[] {
      [](int i) { return basic("admin:wrong-" + std::to_string(i)); },
      [](int i) { return "Bearer " + std::to_string(i); },
      [](int i) { return "Session " + std::to_string(i); },
      [](int i) { return "x" + std::to_string(i); },
    };
    std::unique_ptr<test_support::gamestream_connection_t> connection;
    for (int i = 0; i < 10000; ++i) {
      if (!connection || !connection->connected()) {
        connection = std::make_unique<test_support::gamestream_connection_t>(port(), true);
      }
      const auto reply = connection->request("GET", "/api/csrf-token", {}, {{"Authorization", headers[i % 4](i)}});
      if (!reply.received) {
        connection.reset();
        continue;
      }
      ASSERT_EQ(reply.status, 200) << i << ": " << reply.raw;
      ASSERT_EQ(json_of(reply)["csrf_token"].get<std::string>().size(), 32u) << i;
    }
    EXPECT_EQ(confighttp::csrf_token_count(), before);
    EXPECT_EQ(json_of(get("/api/csrf-token", cookie))["csrf_token"].get<std::string>().size(), 32u);
    EXPECT_EQ(confighttp::csrf_token_count(), before + 1) << "a logged-in client's token is kept";

    // The pages' way: a token before the login, the login with it, and
    // the session's own token for its requests: the one fetched without
    // credentials does not pass for the session.
    auto now = std::chrono::steady_clock::now();
    confighttp::set_csrf_clock([&now] {
      return now;
    });
    const auto anonymous = json_of(get("/api/csrf-token"))["csrf_token"].get<std::string>();
    const auto own = json_of(get("/api/csrf-token", cookie))["csrf_token"].get<std::string>();
    const nlohmann::json wrong_login {{"username", "nobody"}, {"password", "x"}};
    const fields_t foreign {{"Origin", "https://evil.example"}};
    auto with = [](fields_t a, const fields_t &b) {
      a.insert(a.end(), b.begin(), b.end());
      return a;
    };
    const nlohmann::json pin {{"pin", "1234"}};
    const struct {
      const char *name;
      std::chrono::seconds later;
      std::string target;
      nlohmann::json body;
      fields_t headers;
      int status;
      const char *error;
    } rows[] {
      {"the login with it", 0s, "/api/auth/login", {{"username", "admin"}, {"password", "pw-1234"}}, with(foreign, {{"X-CSRF-Token", anonymous}}), 200, nullptr},
      {"a request of the session with it", 0s, "/api/pin", pin, with(with(foreign, cookie), {{"X-CSRF-Token", anonymous}}), 400, "Invalid CSRF token"},
      {"a request of the session", 0s, "/api/pin", pin, with(with(foreign, cookie), {{"X-CSRF-Token", own}}), 200, nullptr},
      {"another client key", 0s, "/api/pin", pin, with(foreign, {{"Authorization", "Session x"}, {"X-CSRF-Token", anonymous}}), 400, "Invalid CSRF token"},
      {"a changed digit", 0s, "/api/pin", pin, with(with(foreign, cookie), {{"X-CSRF-Token", own.substr(0, 31) + (own[31] == '0' ? "1" : "0")}}), 400,
       "Invalid CSRF token"},
      {"within its hour", confighttp::csrf_token_lifetime - 1s, "/api/pin", pin, with(with(foreign, cookie), {{"X-CSRF-Token", own}}), 200, nullptr},
      {"a login within the hour", 0s, "/api/auth/login", wrong_login, with(foreign, {{"X-CSRF-Token", anonymous}}), 401, nullptr},
      {"after its hour", 2s, "/api/pin", pin, with(with(foreign, cookie), {{"X-CSRF-Token", own}}), 400, "CSRF token expired"},
      {"a login after the hour", 0s, "/api/auth/login", wrong_login, with(foreign, {{"X-CSRF-Token", anonymous}}), 400, "CSRF token expired"},
    };
    for (const auto &row : rows) {
      now += row.later;
      const auto reply = post(row.target, row.body, row.headers);
      EXPECT_EQ(reply.status, row.status) << row.name << ": " << reply.raw;
      if (row.error) {
        EXPECT_EQ(json_of(reply)["error"], row.error) << row.name;
      }
    }
    confighttp::set_csrf_clock({});
  }

  // The kept tokens are bounded: the oldest gives way.
  TEST(csrf_table, holds_at_most_its_bound_oldest_out) {
    confighttp::clear_csrf_tokens();
    const auto first = confighttp::issue_csrf_token("key-0");
    std::string last;
    for (std::size_t i = 1; i <= confighttp::max_csrf_tokens; ++i) {
      last = confighttp::issue_csrf_token("key-" + std::to_string(i));
    }
    EXPECT_EQ(confighttp::csrf_token_count(), confighttp::max_csrf_tokens);
    EXPECT_EQ(confighttp::issue_csrf_token("key-" + std::to_string(confighttp::max_csrf_tokens)), last) << "the newest is kept";
    EXPECT_NE(confighttp::issue_csrf_token("key-0"), first) << "the oldest went";
    EXPECT_EQ(confighttp::csrf_token_count(), confighttp::max_csrf_tokens);
    confighttp::clear_csrf_tokens();
  }

  TEST_F(console_server, csrf_token_expiry) {
    auto now = std::chrono::steady_clock::now();
    confighttp::set_csrf_clock([&now] {
      return now;
    });
    const auto token = confighttp::issue_csrf_token("10.0.0.7");
    now += confighttp::csrf_token_lifetime - 1s;
    EXPECT_EQ(confighttp::issue_csrf_token("10.0.0.7"), token);
    now += 1s + 1ns;
    EXPECT_NE(confighttp::issue_csrf_token("10.0.0.7"), token) << "expired token replaced";
    confighttp::set_csrf_clock({});
    // The whole origin, port included (443 is https's own).
    EXPECT_TRUE(confighttp::origin_matches("https://127.0.0.1:47990", "https://127.0.0.1:47990"));
    EXPECT_TRUE(confighttp::origin_matches("https://127.0.0.1:47990/x?y", "https://127.0.0.1:47990"));
    EXPECT_TRUE(confighttp::origin_matches("https://127.0.0.1:443/x", "https://127.0.0.1"));
    EXPECT_FALSE(confighttp::origin_matches("https://127.0.0.1:47990", "https://127.0.0.1"));
    EXPECT_FALSE(confighttp::origin_matches("https://127.0.0.1:9999", "https://127.0.0.1:47990"));
    EXPECT_FALSE(confighttp::origin_matches("https://127.0.0.10", "https://127.0.0.1"));
    EXPECT_FALSE(confighttp::origin_matches("https://user@127.0.0.1:47990", "https://127.0.0.1:47990"));
  }

  TEST_F(console_server, body_cap_and_error_answers) {
    test_support::gamestream_connection_t connection {port(), true, nullptr};
    ASSERT_TRUE(connection.connected());
    ASSERT_TRUE(connection.send_bytes("POST /api/auth/login HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                                      "Content-Length: 8388608\r\n\r\n{"));
    std::string reply;
    EXPECT_TRUE(connection.closed_by_peer(10s, &reply));
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 ")) << reply;

    // A stored text that is not UTF-8 cannot be written as JSON: the answer
    // is a 500 with a JSON error, not a dropped connection.
    set_up_and_log_in();
    auto login = post("/api/auth/login", {{"username", "admin"}, {"password", "pw-1234"}}, {{"User-Agent", "bad\xff\xfe"}});
    ASSERT_EQ(login.status, 200);
    auto list = get("/api/auth/sessions", {{"Cookie", "__Host-veltra_session=" + set_cookie_value(login, "__Host-veltra_session")}});
    EXPECT_EQ(list.status, 500);
    EXPECT_EQ(list.body, R"({"error":"Internal server error"})");
  }

  TEST_F(console_server, tls_below_1_2_is_refused) {
    auto handshake = [this](int version) {
      std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx {SSL_CTX_new(TLS_client_method()), SSL_CTX_free};
      SSL_CTX_set_security_level(ctx.get(), 0);
      SSL_CTX_set_min_proto_version(ctx.get(), version);
      SSL_CTX_set_max_proto_version(ctx.get(), version);
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr {};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port());
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      timeval limit {5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
      bool ok = false;
      if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0) {
        SSL *ssl = SSL_new(ctx.get());
        SSL_set_fd(ssl, fd);
        ok = SSL_connect(ssl) == 1;
        SSL_free(ssl);
      }
      ::close(fd);
      return ok;
    };
    EXPECT_FALSE(handshake(TLS1_VERSION));
    EXPECT_FALSE(handshake(TLS1_1_VERSION));
    EXPECT_TRUE(handshake(TLS1_2_VERSION));
    EXPECT_TRUE(handshake(TLS1_3_VERSION));
  }

  TEST(console_listen, a_taken_port_ends_the_host_with_a_failing_code) {
    console_config_t config {"console-taken"};
    const test_support::port_holder_t holder {config.console_port()};
    ASSERT_TRUE(holder.ok());
    running_console_t console {config};
    EXPECT_TRUE(console.wait_ended());
    EXPECT_TRUE(console.shutdown_raised());
    EXPECT_NE(shutdown_exit_code.load(), 0);
    shutdown_exit_code = 0;
  }

}  // namespace

namespace {

  TEST(first_setup, only_this_machine_or_the_logged_secret) {
    console_test::console_config_t config {"first-setup"};
    confighttp::prepare_first_setup_secret();
    const auto secret = confighttp::first_setup_secret_for_tests();
    ASSERT_EQ(secret.size(), 24u);
    struct {
      const char *address;
      std::string secret;
      bool allowed;
    } const cases[] {
      {"127.0.0.1", "", true},
      {"::1", "", true},
      {"::ffff:127.0.0.1", "", true},
      {"192.168.1.20", "", false},
      {"192.168.1.20", "wrong", false},
      {"192.168.1.20", secret, true},
      {"8.8.8.8", secret.substr(1), false},
      {"not an address", secret, false},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(confighttp::first_setup_allowed(c.address, c.secret), c.allowed) << c.address << " [" << c.secret << "]";
    }
    confighttp::clear_first_setup_secret();
    EXPECT_FALSE(confighttp::first_setup_allowed("192.168.1.20", secret)) << "the secret ends with the first credentials";
  }

  // Over the wire from a peer that is not this machine (in a network
  // namespace of the test's own): the first credentials need the set-up
  // secret the host logged.
  TEST(first_setup, a_peer_elsewhere_needs_the_logged_secret) {
    test_support::netns_t ns {"console"};
    if (!ns.ok()) {
      QM_SKIP_MACHINE() << "a peer that is not loopback needs a network namespace: " << ns.error();
    }
    console_test::console_config_t config {"first-setup-remote"};
    {
      std::unique_lock lock {config::config_lock};
      config::marrowby.bind_address = ns.host_address();
    }
    confighttp::login_limiter().reset();
    console_test::running_console_t console {config, ns.host_address()};
    ASSERT_TRUE(console.ready());
    const auto secret = confighttp::first_setup_secret_for_tests();
    ASSERT_EQ(secret.size(), 24u);
    const struct {
      const char *name;
      std::string secret;
      int status;
    } cases[] {
      {"no secret", "", 403},
      {"a wrong secret", std::string(24, 'A'), 403},
      {"the logged secret", secret, 200},
    };
    for (const auto &c : cases) {
      nlohmann::json body {{"newUsername", "admin"}, {"newPassword", "pw-12345"}, {"confirmNewPassword", "pw-12345"}};
      if (!c.secret.empty()) {
        body["setupSecret"] = c.secret;
      }
      test_support::http_reply_t reply;
      ASSERT_TRUE(ns.run([&] {
        reply = console_test::request_at(ns.host_address(), config.console_port(), "POST", "/api/password", body.dump());
      }));
      EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.raw;
      if (c.status == 403) {
        EXPECT_EQ(console_test::json_of(reply)["error"], "Forbidden: first credentials need this machine or the set-up secret");
      }
    }
    const auto state = nlohmann::json::parse(console_test::slurp(config.dir + "/marrowby_state.json"));
    EXPECT_EQ(state["username"], "admin");
    console.stop();
  }

}  // namespace
