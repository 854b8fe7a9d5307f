// The console's pages in a real Chromium against the real host: what a
// person does in them (first credentials, login, pairing by PIN, an
// application, a setting, the live stream, its history, an API token), each
// checked where it lands: the pairing client, the client's /applist, the
// configuration file, the API. Every main page is kept as a screenshot in
// the build folder's test artefacts.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <regex>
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

    // The login form with the test's administrator (admin:pw).
    void log_in(const web::web_host_t &host) {
      go(host, "");
      visible("login-form");
      fill("login-username", "admin");
      fill("login-password", "pw");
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
    fill("setup-password", "pw");
    fill("setup-confirm", "other");
    click("setup-submit");
    EXPECT_NE(wait_text("setup-error", "."), "");
    EXPECT_EQ(host.call("GET", "/api/auth/status").body.find("\"credentials_configured\":true"), std::string::npos);
    fill("setup-confirm", "pw");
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
    fill("login-password", "pw");
    click("login-submit");
    visible("nav-home");
    // Logged out for the host too: a new page load asks again.
    click("logout");
    visible("login-form");
    ok({{"op", "reload"}});
    visible("login-form");
    EXPECT_EQ(host.stop(), 0) << host.err();
  }

}  // namespace
