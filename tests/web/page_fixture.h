// The fixture of a browser test: one Chromium page for the test, skipped
// (as missing) where node, playwright-core or chromium are not installed,
// and at the end no console error, uncaught error or outside request. Its
// helpers drive elements by data-testid; a target ending in '*' is every
// element whose data-testid starts so.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "browser.h"
#include "support/skip.h"
#include "web_host.h"

namespace web {

  // `Base`: the fixture beneath, e.g. a private desktop for a test that
  // streams or launches.
  template <class Base = testing::Test>
  class page_test_on_t: public Base {
  protected:
    // The name the tests' own fixtures call their base by.
    using page_test_t = page_test_on_t;

    void SetUp() override {
      Base::SetUp();
      browser_ = std::make_unique<browser_t>();
      if (browser_->missing()) {
        QM_SKIP_MISSING() << browser_->error();
      }
      ASSERT_TRUE(browser_->started()) << browser_->error();
    }

    void TearDown() override {
      if (browser_ && browser_->started()) {
        EXPECT_EQ(browser_->problems(), "");
      }
      Base::TearDown();
    }

    json ok(const json &command) { return browser_->ok(command); }
    json on(const std::string &op, const std::string &target, json command = json::object()) {
      command["op"] = op;
      if (target.ends_with('*')) {
        command["prefix"] = target.substr(0, target.size() - 1);
      } else {
        command["testid"] = target;
      }
      return ok(command);
    }
    void click(const std::string &target) { on("click", target); }
    void fill(const std::string &target, const std::string &value) { on("fill", target, {{"value", value}}); }
    void visible(const std::string &target, int ms = 10000) { on("visible", target, {{"timeout_ms", ms}}); }
    std::string wait_text(const std::string &target, const std::string &pattern, int ms = 10000) {
      const auto value = on("wait_text", target, {{"pattern", pattern}, {"timeout_ms", ms}});
      return value.is_string() ? value.template get<std::string>() : std::string {};
    }

    // Logged in as the test's administrator (admin:pw-12345), at `hash`.
    void log_in(const web_host_t &host, const std::string &hash) {
      ok({{"op", "goto"}, {"url", host.console_url()}});
      visible("login-form");
      fill("login-username", "admin");
      fill("login-password", "pw-12345");
      click("login-submit");
      visible("nav-home");
      ok({{"op", "route"}, {"hash", hash}});
    }

    std::unique_ptr<browser_t> browser_;
  };

  using page_test_t = page_test_on_t<>;

}  // namespace web
