// The console's pages in a real Chromium against the real host: what a
// person does in them (first credentials, login, pairing by PIN, an
// application, a setting, the live stream, its history, an API token), each
// checked where it lands: the pairing client, the client's /applist, the
// configuration file, the API. Every main page is kept as a screenshot in
// the build folder's test artefacts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include "browser.h"
#include "desktop_fixture.h"
#include "support/gamestream_client.h"
#include "support/pairing_client.h"
#include "support/skip.h"
#include "support/stream_client.h"
#include "support/test_pattern.h"
#include "web_host.h"

namespace {

  using namespace std::chrono_literals;
  using web::json;

  using web::client_identity;
  using web::pair_through_api;

  class web_console: public e2e::desktop_fixture_t {
  protected:
    void SetUp() override {
      browser_ = std::make_unique<web::browser_t>();
      if (browser_->missing()) {
        QM_SKIP_MISSING() << browser_->error();
      }
      ASSERT_TRUE(browser_->started()) << browser_->error();
    }

    void TearDown() override {
      if (browser_ && browser_->started()) {
        // Whatever the test did, the pages kept to the served policy and
        // to the host's own origin.
        EXPECT_EQ(browser_->problems(), "");
      }
    }

    json ok(const json &command) { return browser_->ok(command); }
    // A command on an element: `target` is a data-testid, or with a
    // trailing '*' every element whose data-testid starts so.
    json on(const std::string &op, const std::string &target, json command = json::object()) {
      command["op"] = op;
      if (target.ends_with('*')) {
        command["prefix"] = target.substr(0, target.size() - 1);
      } else {
        command["testid"] = target;
      }
      return ok(command);
    }
    void go(const web::web_host_t &host, const std::string &hash) { ok({{"op", "goto"}, {"url", host.console_url() + hash}}); }
    void route(const std::string &hash) { ok({{"op", "route"}, {"hash", hash}}); }
    void click(const std::string &target) { on("click", target); }
    void fill(const std::string &target, const std::string &value) { on("fill", target, {{"value", value}}); }
    void visible(const std::string &target, int ms = 10000) { on("visible", target, {{"timeout_ms", ms}}); }
    std::string wait_text(const std::string &target, const std::string &pattern, int ms = 10000) {
      const auto value = on("wait_text", target, {{"pattern", pattern}, {"timeout_ms", ms}});
      return value.is_string() ? value.get<std::string>() : std::string {};
    }
    void wait_count(const std::string &target, int count, int ms = 10000) { on("wait_count", target, {{"count", count}, {"timeout_ms", ms}}); }
    void screenshot(const std::string &name) { ok({{"op", "screenshot"}, {"path", web::artefact_dir() + "/" + name + ".png"}}); }

    // The login form with the test's administrator (admin:pw-12345).
    void log_in(const web::web_host_t &host) {
      go(host, "");
      visible("login-form");
      fill("login-username", "admin");
      fill("login-password", "pw-12345");
      click("login-submit");
      visible("nav-home");
    }

    std::unique_ptr<web::browser_t> browser_;
  };

  TEST_F(web_console, first_credentials_then_login_and_logout) {
    web::web_host_t host {"web-first-run"};
    ASSERT_TRUE(host.wait_serving()) << host.out() << host.err();
    go(host, "");
    // Nothing set yet: the first-run form, from loopback without the secret.
    visible("setup-form");
    screenshot("first-run");
    fill("setup-username", "admin");
    fill("setup-password", "pw-12345");
    fill("setup-confirm", "other");
    click("setup-submit");
    EXPECT_NE(wait_text("setup-error", "."), "");
    EXPECT_EQ(host.call("GET", "/api/auth/status").body.find("\"credentials_configured\":true"), std::string::npos);
    fill("setup-confirm", "pw-12345");
    click("setup-submit");
    // Saved and logged in.
    visible("nav-home");
    screenshot("home");
    // The credentials are the host's now: the API takes them.
    EXPECT_EQ(host.admin("GET", "/api/apps").status, 200);

    click("logout");
    visible("login-form");
    fill("login-username", "admin");
    fill("login-password", "wrong");
    click("login-submit");
    EXPECT_NE(wait_text("login-error", "."), "");
    screenshot("login");
    fill("login-password", "pw-12345");
    click("login-submit");
    visible("nav-home");
    // Logged out for the host too: a new page load asks again.
    click("logout");
    visible("login-form");
    ok({{"op", "reload"}});
    visible("login-form");
    EXPECT_EQ(host.stop(*browser_), 0) << host.err();
  }

  TEST_F(web_console, a_waiting_client_is_paired_by_typing_its_pin) {
    web::web_host_t host {"web-pairing"};
    ASSERT_TRUE(host.wait_serving()) << host.out() << host.err();
    ASSERT_TRUE(host.set_up_credentials());
    log_in(host);
    route("#/pairing");
    visible("pair-pin");

    test_support::pairing_client_t client {host.base(), client_identity(), "WEBPAIR000000001", "Phone", "5829"};
    auto first = std::async(std::launch::async, [&] { return client.getservercert(); });
    // The request shows up without a reload.
    visible("pair-pending", 15000);
    screenshot("pairing");
    fill("pair-pin", "5829");
    fill("pair-name", "Living room phone");
    click("pair-submit");
    const auto reply = first.get();
    ASSERT_EQ(reply.status_code, 200) << reply.http.raw;
    ASSERT_TRUE(client.finish());
    EXPECT_TRUE(client.host_proof_ok());
    EXPECT_EQ(client.pairchallenge(host.https_port(), true).paired(), 1);

    const auto clients = host.admin_json("/api/clients/list");
    ASSERT_EQ(clients["named_certs"].size(), 1u) << clients.dump();
    EXPECT_EQ(clients["named_certs"][0]["name"], "Living room phone");
    route("#/clients");
    visible("client-name-*");
    EXPECT_EQ(on("value", "client-name-*"), "Living room phone");
    screenshot("clients");
    EXPECT_EQ(host.stop(*browser_), 0) << host.err();
  }

  TEST_F(web_console, an_application_added_in_the_page_is_in_the_clients_applist) {
    web::web_host_t host {"web-apps"};
    ASSERT_TRUE(host.wait_serving()) << host.out() << host.err();
    ASSERT_TRUE(host.set_up_credentials());
    ASSERT_NO_FATAL_FAILURE(pair_through_api(host, "WEBAPPS000000001"));
    log_in(host);
    route("#/apps");
    EXPECT_NE(wait_text("app-list", "Desktop"), "");
    click("app-add");
    fill("app-field-name", "Browser Test Game");
    fill("app-field-cmd", "/bin/true");
    click("app-save");
    EXPECT_NE(wait_text("app-list", "Browser Test Game"), "");
    const auto rows = on("texts", "app-row-*");
    screenshot("apps");

    const auto reply = test_support::gamestream_get(host.https_port(), true, &client_identity(), "/applist", {{"uniqueid", "WEBAPPS000000001"}});
    ASSERT_EQ(reply.status, 200) << reply.raw;
    const auto doc = test_support::parse_xml(reply.body);
    std::vector<std::string> titles;
    for (const auto &app : doc.root.children) {
      for (const auto &field : app.children) {
        if (field.name == "AppTitle") {
          titles.push_back(field.text);
        }
      }
    }
    // Added once, beside the host's own entries, and the page lists what the
    // client is offered.
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "Browser Test Game"), 1) << reply.body;
    EXPECT_EQ(std::count(titles.begin(), titles.end(), "Desktop"), 1) << reply.body;
    EXPECT_EQ(rows.size(), titles.size()) << rows << reply.body;
    // Whatever their place in the page, the two remote-session entries end
    // the client's list, and the page says so.
    ASSERT_GE(titles.size(), 2u);
    EXPECT_NE(titles.back().find("Remote Monitor"), std::string::npos) << reply.body;
    EXPECT_NE(titles[titles.size() - 2].find("Remote Input"), std::string::npos) << reply.body;
    EXPECT_NE(on("text", "apps-order-hint").get<std::string>().find("always get Remote Input and Remote Monitor at the end"), std::string::npos);
    EXPECT_EQ(host.stop(*browser_), 0) << host.err();
  }

  TEST_F(web_console, a_setting_saved_in_the_page_is_in_the_configuration_file) {
    web::web_host_t host {"web-settings"};
    ASSERT_TRUE(host.wait_serving()) << host.out() << host.err();
    ASSERT_TRUE(host.set_up_credentials());
    log_in(host);
    route("#/settings");
    // Found by its name: the option's group opens.
    fill("settings-filter", "marrowby_name");
    visible("setting-marrowby_name");
    screenshot("settings");
    fill("setting-marrowby_name", "Browser Test Host");
    click("settings-save");
    EXPECT_NE(wait_text("settings-result", "."), "");
    const auto file = test_support::slurp(host.config_path("quillmere.conf"));
    EXPECT_TRUE(std::regex_search(file, std::regex {"(^|\n)marrowby_name *= *Browser Test Host\n"})) << file;
    // Read back from the host, in a fresh page.
    ok({{"op", "reload"}});
    fill("settings-filter", "marrowby_name");
    visible("setting-marrowby_name");
    EXPECT_EQ(on("value", "setting-marrowby_name"), "Browser Test Host");
    // Typed as exactly what "In force" shows (an unset option's default):
    // nothing waits, also once the page reads the host anew (each case
    // starts on a fresh page, without the last one's result).
    const struct {
      const char *filter;
      const char *option;
      const char *shown;  // "In force"
      const char *op;  // how the box takes it
      const char *value;
    } in_force[] {
      {"State file", "file_state", "marrowby_state.json", "fill", "marrowby_state.json"},
      {"Announce on the network", "enable_discovery", "on", "select", "true"},
    };
    for (const auto &c : in_force) {
      SCOPED_TRACE(c.option);
      fill("settings-filter", c.filter);
      EXPECT_EQ(on("text", std::string {"setting-in-force-"} + c.option), c.shown);
      on(c.op, std::string {"setting-"} + c.option, {{"value", c.value}});
      click("settings-save");
      EXPECT_NE(wait_text("settings-result", "already uses these values: nothing waits for a restart"), "");
      // The page shows the banner with the values it reads.
      ok({{"op", "reload"}});
      fill("settings-filter", c.filter);
      visible(std::string {"setting-"} + c.option);
      EXPECT_EQ(on("count", "settings-restart"), 0);
    }

    // An option the host reads only at its start: saved, "In force" keeps
    // what the host runs with and the page says a restart is pending, also
    // after a reload (the host tells it).
    fill("settings-filter", "Announce on the network");
    on("select", "setting-enable_discovery", {{"value", "false"}});
    click("settings-save");
    EXPECT_NE(wait_text("settings-restart-pending", "Announce on the network"), "");
    EXPECT_EQ(on("text", "setting-in-force-enable_discovery"), "on");
    ok({{"op", "reload"}});
    fill("settings-filter", "Announce on the network");
    EXPECT_NE(wait_text("settings-restart-pending", "Announce on the network"), "");
    EXPECT_EQ(on("text", "setting-in-force-enable_discovery"), "on");
    screenshot("settings-restart-pending");
    // The Host page, where the restart is, says so too.
    route("#/host");
    EXPECT_NE(wait_text("host-restart-pending", "Announce on the network"), "");
    route("#/settings");
    // Put back to the value in use: nothing waits.
    fill("settings-filter", "Announce on the network");
    on("select", "setting-enable_discovery", {{"value", ""}});
    click("settings-save");
    EXPECT_NE(wait_text("settings-result", "already uses these values: nothing waits for a restart"), "");
    on("gone", "settings-restart", {{"timeout_ms", 10000}});
    // A file of certificates that is not there is refused in words.
    fill("settings-filter", "Update check certificates");
    fill("setting-update_ca_file", host.config_path("no-such-ca.pem"));
    click("settings-save");
    EXPECT_NE(wait_text("settings-error", "^Not saved: “Update check certificates”.* names no file"), "");
    // Marked at the field, until its value is changed.
    EXPECT_NE(wait_text("setting-error-update_ca_file", "no-such-ca\\.pem names no file"), "");
    fill("setting-update_ca_file", "");
    EXPECT_EQ(on("count", "setting-error-update_ca_file"), 0);
    fill("settings-filter", "Announce on the network");
    on("select", "setting-enable_discovery", {{"value", "false"}});
    click("settings-save");
    EXPECT_NE(wait_text("settings-restart-pending", "Announce on the network"), "");

    // The settings' own restart: the host is back, the offer gone, the saved
    // value in force, and no word of a host that cannot be reached.
    click("settings-restart-now");
    click("settings-restart-confirm");
    EXPECT_NE(wait_text("settings-result", "^The host is back\\.$", 30000), "") << host.out();
    on("gone", "settings-restart", {{"timeout_ms", 10000}});
    EXPECT_NE(wait_text("setting-in-force-enable_discovery", "^off$"), "");
    EXPECT_EQ(on("count", "settings-error"), 0);
    // The page's requests while the host was away failed to connect, and
    // nothing else went wrong.
    const std::regex away {"console: Failed to load resource: net::ERR_(CONNECTION_REFUSED|CONNECTION_RESET|CONNECTION_CLOSED|EMPTY_RESPONSE)"};
    std::istringstream problems {browser_->problems()};
    for (std::string line; std::getline(problems, line);) {
      EXPECT_TRUE(std::regex_match(line, away)) << line;
    }
    EXPECT_EQ(host.stop(*browser_), 0) << host.err();
  }

  TEST_F(web_console, a_token_is_shown_once_works_and_is_revoked) {
    web::web_host_t host {"web-tokens"};
    ASSERT_TRUE(host.wait_serving()) << host.out() << host.err();
    ASSERT_TRUE(host.set_up_credentials());
    log_in(host);
    route("#/tokens");
    visible("token-create");
    on("select", "token-path-0", {{"value", "/api/apps"}});
    on("check", "token-method-0-GET", {{"value", true}});
    click("token-create");
    const auto token = wait_text("token-value", "^\\S{16,}$");
    ASSERT_FALSE(token.empty());
    screenshot("tokens");
    const test_support::fields_t bearer {{"Authorization", "Bearer " + token}};
    EXPECT_EQ(host.call("GET", "/api/apps", {}, bearer).status, 200);
    // Only what it was made for.
    EXPECT_EQ(host.call("GET", "/api/config", {}, bearer).status, 403);

    const auto tokens = host.admin_json("/api/tokens");
    ASSERT_EQ(tokens.size(), 1u) << tokens.dump();
    const std::string id = tokens[0]["hash"];
    // Shown once: a fresh page lists it without the secret.
    ok({{"op", "reload"}});
    visible("token-revoke-" + id);
    EXPECT_EQ(on("count", "token-value"), 0);
    click("token-revoke-" + id);
    on("gone", "token-row-" + id);
    // A revoked token is refused as one without the right.
    EXPECT_EQ(host.call("GET", "/api/apps", {}, bearer).status, 403);
    EXPECT_EQ(host.admin_json("/api/tokens").size(), 0u);
    EXPECT_EQ(host.stop(*browser_), 0) << host.err();
  }

  TEST_F(web_console, the_live_page_shows_the_stream_and_the_history_lists_it_after) {
    start_desktop("640x360x24");
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    test_support::test_pattern_t pattern;
    ASSERT_TRUE(pattern.open(xvfb_.display())) << pattern.error();
    web::web_host_t host {"web-live", host_env()};
    ASSERT_TRUE(host.wait_serving()) << host.out() << host.err();
    ASSERT_TRUE(host.set_up_credentials());
    ASSERT_NO_FATAL_FAILURE(pair_through_api(host, "WEBLIVE000000001"));
    log_in(host);
    route("#/live");
    visible("live-none");

    test_support::pattern_painter_t painter {pattern, 50ms};
    test_support::stream_client_t client {test_support::small_desktop_stream(host.https_port(), client_identity(), "WEBLIVE000000001")};
    if (!client.launch() || !client.negotiate() || !client.start() ||
        !client.wait_for([](const auto &s) { return s.frames_complete > 30; }, 20s)) {
      FAIL() << client.error() << host.out();
    }
    const auto counted_from = client.stats().frames_complete;
    const auto measure_start = std::chrono::steady_clock::now();
    // The page finds the stream by itself and shows its frame rate once the
    // host's sampler has measured one (its first pass has none).
    const auto shown = wait_text("live-fps", "^[1-9][0-9]*(\\.[0-9]+)? fps$", 20000);
    std::this_thread::sleep_for(3s);
    const auto later = wait_text("live-fps", "^[1-9][0-9]*(\\.[0-9]+)? fps$");
    const double fps = static_cast<double>(client.stats().frames_complete - counted_from) /
                       std::chrono::duration<double>(std::chrono::steady_clock::now() - measure_start).count();
    screenshot("live");
    // The host's sampler and the client count over different windows; a
    // third apart still tells a wrong field or unit from the real rate.
    EXPECT_NEAR(std::stod(later), fps, fps / 3) << "page: " << shown << ", " << later << "; client: " << fps;
    // The interface's name and the figure stay apart ("on eth0 3 kbit/s").
    EXPECT_NE(wait_text("host-stats-net", "^Network out( on \\S+)? ([0-9.]+ [kMG]?bit/s|–)$"), "");

    EXPECT_TRUE(client.cancel()) << host.out();
    painter.stop();
    ASSERT_TRUE(host.wait_output("session_history: end_session uuid=", 15s)) << host.out();
    client.stop();
    route("#/history");
    wait_count("history-row", 1, 15000);
    EXPECT_NE(wait_text("history-row", "Desktop"), "");
    screenshot("history");
    EXPECT_EQ(host.stop(*browser_), 0) << host.err();
  }

  // Each main page of the console, reached from the navigation, drawn
  // without a console error (a refused inline script or style, a failed
  // request) and kept as a screenshot, on a desktop's and a phone's screen.
  TEST_F(web_console, every_main_page_renders_on_desktop_and_phone) {
    web::web_host_t host {"web-pages"};
    ASSERT_TRUE(host.wait_serving()) << host.out() << host.err();
    ASSERT_TRUE(host.set_up_credentials());
    log_in(host);
    // Each page with a control that only it shows, once it has its data.
    const struct {
      const char *page;
      const char *ready;
    } pages[] {{"home", "home-status"}, {"pairing", "pair-none"}, {"apps", "app-list"}, {"clients", "client-unpair-all"},
               {"live", "live-none"}, {"history", "history-empty"}, {"settings", "settings-save"}, {"logs", "logs-view"},
               {"tokens", "token-create"}, {"host", "host-restart"}, {"account", "account-submit"}};
    const struct {
      const char *name;
      int width;
      int height;
    } screens[] {{"desktop", 1280, 800}, {"phone", 390, 844}};
    for (const auto &screen : screens) {
      ok({{"op", "viewport"}, {"width", screen.width}, {"height", screen.height}});
      for (const auto &[page, ready] : pages) {
        SCOPED_TRACE(std::string {page} + " on a " + screen.name);
        if (std::string_view {screen.name} == "phone") {
          // The navigation folds behind its button on a narrow screen.
          click("nav-toggle");
        }
        click(std::string {"nav-"} + page);
        visible(ready);
        const auto at = ok({{"op", "url"}});
        const std::string hash = std::string {"#/"} + (std::string_view {page} == "home" ? "" : page);
        EXPECT_TRUE(at.is_string() && at.get<std::string>().ends_with(hash)) << at << " is not at " << hash;
        screenshot(std::string {"page-"} + screen.name + "-" + page);
        ASSERT_EQ(browser_->problems(), "");
      }
    }
    EXPECT_EQ(host.stop(*browser_), 0) << host.err();
  }

}  // namespace
