// A real Chromium page for the console's tests: the node program beside this
// file drives it through playwright-core, one JSON command per line. Every
// command waits a bounded time; the browser goes with its owner.
//
//   web::browser_t browser;
//   ASSERT_TRUE(browser.started()) << browser.error();
//   browser.ok({{"op", "goto"}, {"url", host.console_url()}});
//   browser.ok({{"op", "fill"}, {"testid", "login-username"}, {"value", "admin"}});
//
// A failed step throws: the test ends there with the driver's reason.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace web {

  using json = nlohmann::json;

  struct step_failed: std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  class browser_t {
  public:
    browser_t();
    ~browser_t();
    browser_t(const browser_t &) = delete;
    browser_t &operator=(const browser_t &) = delete;

    // Why it could not start: node, playwright-core or chromium missing
    // (missing() then says which), or the browser did not come up.
    bool started() const { return started_; }
    const std::string &error() const { return error_; }
    bool missing() const { return missing_; }

    // One command; its answer ({"ok":..., "value"|"error":...}), or
    // {"ok":false} when the driver did not answer within the limit.
    json send(const json &command, std::chrono::seconds limit = std::chrono::seconds {40});

    // The command's value; step_failed with the driver's error when it
    // failed, which ends the test there (the steps after it depend on it).
    json ok(const json &command, std::chrono::seconds limit = std::chrono::seconds {40});

    // Console errors, uncaught errors and outside requests since last asked,
    // one per line (empty: none).
    std::string problems();

    // Off the console (to a blank page): done before a host stops, so that
    // no poll of the page meets its closed port as a problem.
    void leave();

  private:
    bool read_line(std::string &line, std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string buffer_;
    bool started_ = false;
    bool missing_ = false;
    std::string error_;
  };

  // The folder of the build's test artefacts (screenshots), made when absent.
  std::string artefact_dir();

}  // namespace web
