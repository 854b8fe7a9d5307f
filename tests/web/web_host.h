// The real host for the console's browser tests: its own configuration
// folder and free base port, loopback only, no capabilities, the update
// check off and pointed at loopback, the session history on, and the
// console's pages from the build folder (QUILLMERE_WEB_ROOT).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "browser.h"
#include "support/gamestream_client.h"
#include "support/host_config.h"
#include "support/host_process.h"
#include "support/pairing_client.h"
#include "support/ports.h"
#include "support/process.h"

namespace web {

  using namespace std::chrono_literals;

  class web_host_t {
  public:
    web_host_t(const std::string &tag, const std::map<std::string, std::string> &env = {}, const std::vector<std::string> &settings = {}):
        dir_ {tag}, process_ {arguments(dir_, settings), dir_.base, options(dir_, env)} {}

    std::uint16_t base() const { return dir_.port; }
    std::uint16_t https_port() const { return static_cast<std::uint16_t>(dir_.port - 5); }
    std::uint16_t console_port() const { return static_cast<std::uint16_t>(dir_.port + 1); }
    std::string console_url() const { return "https://127.0.0.1:" + std::to_string(console_port()) + "/"; }
    std::string config_path(const std::string &name) const { return dir_.path(name); }
    // The folder the host runs in.
    const std::string &folder() const { return dir_.base; }
    std::string out() const { return process_.out(); }
    std::string err() const { return process_.err(); }
    bool alive() const { return process_.alive(); }
    // The page first (a blank one): no load or poll of it then meets the
    // closed port of a host that has gone.
    int stop(browser_t &page) {
      page.leave();
      return process_.stop();
    }
    bool wait_output(const std::string &text, std::chrono::seconds limit) const { return process_.wait_output(text, limit); }

    // Until the console, the HTTPS and the HTTP ports answer (bounded).
    bool wait_serving(std::chrono::seconds limit = 90s) const {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      while (std::chrono::steady_clock::now() < deadline && alive()) {
        if (test_support::tcp_port_listening(console_port()) && test_support::tcp_port_listening(https_port()) &&
            test_support::tcp_port_listening(base())) {
          return true;
        }
        std::this_thread::sleep_for(50ms);
      }
      return false;
    }

    // One console request with the given credentials ("user:password",
    // Basic), or none.
    test_support::http_reply_t call(std::string_view method, std::string_view target, const std::string &body = {},
                                    const test_support::fields_t &extra = {}) const {
      test_support::gamestream_connection_t connection {console_port(), true};
      if (!connection.connected()) {
        return {};
      }
      test_support::fields_t headers = extra;
      if (!body.empty()) {
        headers.emplace_back("Content-Type", "application/json");
      }
      return connection.request(method, target, body, headers);
    }

    // The same as the test's administrator (admin:pw-12345, as set_up_credentials makes them).
    test_support::http_reply_t admin(std::string_view method, std::string_view target, const std::string &body = {}) const {
      return call(method, target, body, {{"Authorization", "Basic YWRtaW46cHctMTIzNDU="}});
    }

    nlohmann::json admin_json(std::string_view target) const {
      const auto reply = admin("GET", target);
      EXPECT_EQ(reply.status, 200) << target << ": " << reply.raw;
      return nlohmann::json::parse(reply.body, nullptr, false);
    }

    // The first credentials, from loopback, as the tests that do not test
    // the first-run page start.
    bool set_up_credentials() const {
      return call("POST", "/api/password", R"({"newUsername":"admin","newPassword":"pw-12345","confirmNewPassword":"pw-12345"})").status == 200;
    }

  private:
    static std::vector<std::string> arguments(const test_support::host_config_dir_t &dir, const std::vector<std::string> &settings) {
      std::ofstream {dir.path("apps.json")} << R"({"version": 2, "apps": [{"name": "Desktop", "uuid": "8E1AB6D0-4C1B-4E5B-9D4E-2B7C1E6A9F01"}]})";
      std::vector<std::string> args {"port=" + std::to_string(dir.port),
                                     "bind_address=127.0.0.1",
                                     "system_tray=false",
                                     "virtual_display_mode=disabled",
                                     "session_history_enabled=true",
                                     // No release check, and were one made it would reach a closed loopback port.
                                     "update_check_interval=0",
                                     "update_api_url=https://127.0.0.1:9",
                                     "update_release_page_host=127.0.0.1",
                                     // Covers are fetched from this host alone.
                                     "cover_image_host=127.0.0.1",
                                     "min_log_level=1"};
      args.insert(args.end(), settings.begin(), settings.end());
      return test_support::quillmere_argv(args);
    }

    static test_support::host_process_options_t options(const test_support::host_config_dir_t &dir, const std::map<std::string, std::string> &env) {
      test_support::host_process_options_t options;
      options.env = with(dir.env(), env);
      options.env["QUILLMERE_WEB_ROOT"] = QUILLMERE_WEB_ROOT;
      return options;
    }

    static std::map<std::string, std::string> with(std::map<std::string, std::string> a, const std::map<std::string, std::string> &b) {
      a.insert(b.begin(), b.end());
      return a;
    }

    test_support::host_config_dir_t dir_;
    test_support::host_process_t process_;
  };

  // The identity of the tests' GameStream client.
  inline const test_support::tls_identity_t &client_identity() {
    static const auto identity = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    return identity;
  }

  // Pairs the identity through the console's PIN endpoint (for the tests
  // that need a paired client but do not test the pairing page).
  inline void pair_through_api(const web_host_t &host, const std::string &uniqueid,
                               const test_support::tls_identity_t &identity = client_identity()) {
    test_support::pairing_client_t client {host.base(), identity, uniqueid, "Test client", "4711"};
    auto first = std::async(std::launch::async, [&] { return client.getservercert(); });
    bool accepted = false;
    for (int i = 0; i < 200 && !accepted; ++i) {
      accepted = host.admin("POST", "/api/pin", R"({"pin":"4711","name":"Test client"})").body == R"({"status":true})";
      if (!accepted) {
        std::this_thread::sleep_for(50ms);
      }
    }
    ASSERT_TRUE(accepted) << host.out();
    ASSERT_EQ(first.get().status_code, 200);
    ASSERT_TRUE(client.finish());
  }

}  // namespace web
