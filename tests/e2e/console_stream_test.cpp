// The web console while a client streams from the real host: the client
// list shows who streams, a revoked view ends that stream with the host's
// termination message, a configuration change waits for the stream's end,
// the console closes the launched application, and an unpaired client is
// turned away by the certificate gate.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop_fixture.h"
#include "stream_host.h"
#include "support/gamestream_client.h"

namespace {

  using namespace std::chrono_literals;
  using json = nlohmann::json;

  class console_stream: public e2e::desktop_fixture_t {
  protected:
    test_support::http_reply_t console(std::string_view method, std::string_view target, std::string_view body = {}) {
      test_support::gamestream_connection_t connection {static_cast<std::uint16_t>(host_->base() + 1), true};
      if (!connection.connected()) {
        return {};
      }
      test_support::fields_t headers = cookie_;
      if (method != "GET") {
        headers.emplace_back("Content-Type", "application/json");
      }
      return connection.request(method, target, body, headers);
    }

    json console_json(std::string_view method, std::string_view target, std::string_view body = {}) {
      return json::parse(console(method, target, body).body, nullptr, false);
    }

    void log_in() {
      std::string cookie;
      ASSERT_NO_FATAL_FAILURE(e2e::console_login(*host_, cookie));
      cookie_ = {{"Cookie", cookie}};
    }

    std::string client_uuid(const std::string &name) {
      const auto list = console_json("GET", "/api/clients/list");
      for (const auto &client : list["named_certs"]) {
        if (client["name"] == name) {
          return client["uuid"];
        }
      }
      return {};
    }

    bool connected(const std::string &uuid) {
      const auto list = console_json("GET", "/api/clients/list");
      for (const auto &client : list["named_certs"]) {
        if (client["uuid"] == uuid) {
          return client["connected"].get<bool>();
        }
      }
      return false;
    }

    std::unique_ptr<e2e::stream_host_t> host_;
    test_support::fields_t cookie_;
  };

  TEST_F(console_stream, revoked_view_ends_the_stream_and_the_console_closes_the_application) {
    static const auto alice = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    static const auto bob = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    ASSERT_NO_FATAL_FAILURE(start_desktop("640x360x24"));
    e2e::stream_host_options_t options;
    options.env = host_env();
    host_ = std::make_unique<e2e::stream_host_t>("console-stream", options);
    ASSERT_TRUE(host_->wait_serving()) << host_->out() << host_->err();
    ASSERT_NO_FATAL_FAILURE(log_in());
    ASSERT_NO_FATAL_FAILURE(e2e::pair_with_pin(*host_, alice, "C0A0000000000001"));
    ASSERT_NO_FATAL_FAILURE(e2e::pair_with_pin(*host_, bob, "C0B0000000000002"));
    const auto alice_uuid = client_uuid("Client C0A0000000000001");
    const auto bob_uuid = client_uuid("Client C0B0000000000002");
    ASSERT_FALSE(alice_uuid.empty()) << console("GET", "/api/clients/list").body;
    ASSERT_FALSE(bob_uuid.empty());

    // A saved application is in the list the clients get.
    ASSERT_EQ(console("POST", "/api/apps", R"({"name":"Test App","cmd":"sleep 600"})").body, R"({"status":true})");
    {
      test_support::gamestream_connection_t gamestream {host_->https_port(), true, &alice};
      ASSERT_TRUE(gamestream.connected()) << gamestream.error();
      auto applist = gamestream.get("/applist", {{"uniqueid", "C0A0000000000001"}});
      EXPECT_NE(applist.body.find("<AppTitle>Test App</AppTitle>"), std::string::npos) << applist.body;
    }

    auto stream_options = e2e::light_stream(*host_, alice, "C0A0000000000001", "Test App");
    test_support::stream_client_t client {stream_options};
    ASSERT_TRUE(client.connect()) << client.error() << host_->out();
    // Pictures arrive only once the control stream is bound to the session,
    // so the host can reach the client there.
    ASSERT_TRUE(client.wait_for([](const auto &s) { return s.control_connected && s.frames_complete > 0; }, 20s))
      << test_support::describe(client.stats()) << host_->out();
    EXPECT_TRUE(connected(alice_uuid));
    EXPECT_FALSE(connected(bob_uuid));
    std::vector<pid_t> sleepers;
    for (int i = 0; i < 100 && sleepers.empty(); ++i) {
      sleepers = test_support::children_running(host_->pid(), "sleep");
      if (sleepers.empty()) {
        std::this_thread::sleep_for(50ms);
      }
    }
    ASSERT_EQ(sleepers.size(), 1u) << host_->out();

    // Not live-safe while a stream runs: the reload is deferred (the file is
    // written, nothing is applied).
    const std::string reload_mark = "Unrecognized configurable option [console_probe_option]";
    auto deferred = console_json("PATCH", "/api/config", R"({"console_probe_option":"1"})");
    EXPECT_EQ(deferred["deferred"], true) << deferred;
    EXPECT_NE(e2e::slurp(host_->config_path("quillmere.conf")).find("console_probe_option = 1\n"), std::string::npos);
    EXPECT_EQ(host_->count(reload_mark), 0u);

    // Input only: the view is gone, so the stream ends with the termination message.
    auto revoked = console_json("POST", "/api/clients/update",
                                json {{"uuid", alice_uuid}, {"name", "Client C0A0000000000001"}, {"perm", 0x01000000}}.dump());
    EXPECT_EQ(revoked["status"], true) << revoked;
    EXPECT_TRUE(client.wait_for([](const auto &s) { return s.termination_reason == 0x80030023u; }, 15s))
      << test_support::describe(client.stats()) << host_->out();
    EXPECT_EQ(client.stats().termination_message, (std::vector<std::uint8_t> {0x09, 0x01, 0x04, 0x00, 0x80, 0x03, 0x00, 0x23}));
    EXPECT_EQ(client.stats().termination_channel, 0);
    EXPECT_TRUE(client.stats().termination_encrypted);
    EXPECT_TRUE(host_->wait_output("Session ended", 20s)) << host_->out();
    EXPECT_FALSE(connected(alice_uuid));
    // With the stream gone, the deferred reload runs, once. (Ending the
    // application below applies the configuration again by itself.)
    EXPECT_TRUE(host_->wait_output(reload_mark, 30s)) << host_->out();
    EXPECT_EQ(host_->count(reload_mark), 1u) << host_->out();

    // The application outlived its stream; the console ends it.
    EXPECT_EQ(console("POST", "/api/apps/close", "{}").body, R"({"status":true})");
    for (int i = 0; i < 200 && e2e::process_running(sleepers[0]); ++i) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_FALSE(e2e::process_running(sleepers[0]));

    // Undefined permission bits are not stored.
    auto widened = console_json("POST", "/api/clients/update",
                                json {{"uuid", bob_uuid}, {"name", "Client C0B0000000000002"}, {"perm", 4294967295u}}.dump());
    EXPECT_EQ(widened["status"], true);
    const auto state = json::parse(e2e::slurp(host_->config_path("marrowby_state.json")));
    bool found = false;
    for (const auto &device : state["root"]["named_devices"]) {
      if (device["uuid"] == bob_uuid) {
        found = true;
        EXPECT_EQ(device["perm"].is_string() ? device["perm"].get<std::string>() : device["perm"].dump(), "119480064");
      }
    }
    EXPECT_TRUE(found);

    // Unpaired: the next HTTPS request is turned away at the certificate.
    EXPECT_EQ(console("POST", "/api/clients/unpair", json {{"uuid", bob_uuid}}.dump()).body, R"({"status":true})");
    test_support::gamestream_connection_t after {host_->https_port(), true, &bob};
    const auto refused = after.connected() ? after.get("/serverinfo", {{"uniqueid", "C0B0000000000002"}}) : test_support::http_reply_t {};
    EXPECT_NE(refused.body.find("Certificate verification failed"), std::string::npos) << refused.raw;
    EXPECT_EQ(client_uuid("Client C0B0000000000002"), "");
  }

}  // namespace
