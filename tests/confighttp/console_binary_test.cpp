// The console of the real program over loopback: its address in the log,
// the first credentials, a login, and pairing a waiting GameStream client
// with its PIN and with a one-time PIN from the console.
#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "console_fixture.h"
#include "support/host_process.h"
#include "support/pairing_client.h"

namespace {

  using namespace console_test;

  class console_binary: public testing::Test {
  protected:
    void SetUp() override {
      dir_ = test_support::make_temp_dir("console-binary");
      fs::create_directories(dir_ + "/quillmere");
      std::ofstream {dir_ + "/quillmere/apps.json"} << R"({"version": 2, "apps": []})";
      base_ = test_support::free_base_port();
    }

    void TearDown() override {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }

    std::unique_ptr<test_support::host_process_t> start() {
      return std::make_unique<test_support::host_process_t>(
        test_support::quillmere_argv({"port=" + std::to_string(base_), "bind_address=127.0.0.1", "system_tray=false"}), dir_);
    }

    bool wait_serving(const test_support::host_process_t &host) {
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (std::chrono::steady_clock::now() < deadline && host.alive()) {
        if (test_support::tcp_port_listening(static_cast<std::uint16_t>(base_ + 1)) && test_support::tcp_port_listening(base_)) {
          return true;
        }
        std::this_thread::sleep_for(50ms);
      }
      return false;
    }

    std::uint16_t console() const { return static_cast<std::uint16_t>(base_ + 1); }

    test_support::http_reply_t post(const std::string &target, const nlohmann::json &body, const fields_t &headers = {}) {
      return request(console(), "POST", target, body.dump(), headers);
    }

    std::string dir_;
    std::uint16_t base_ = 0;
  };

  TEST_F(console_binary, pin_and_one_time_pin_pairing_from_the_console) {
    static const auto identity = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    static const auto second_identity = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    auto host = start();
    ASSERT_TRUE(wait_serving(*host)) << host->report();
    EXPECT_TRUE(host->wait_output("Configuration UI available at [https://127.0.0.1:" + std::to_string(console()) + "]"))
      << host->report();
    EXPECT_NE(host->out().find("Web console set-up secret"), std::string::npos);

    auto apps = request(console(), "GET", "/api/apps");
    EXPECT_EQ(apps.status, 401);
    EXPECT_EQ(json_of(apps)["error"], "Credentials not configured");
    ASSERT_EQ(post("/api/password", {{"newUsername", "admin"}, {"newPassword", "pw-12345"}, {"confirmNewPassword", "pw-12345"}}).status, 200);
    auto login = post("/api/auth/login", {{"username", "admin"}, {"password", "pw-12345"}});
    ASSERT_EQ(login.status, 200) << login.raw;
    const fields_t cookie {{"Cookie", "__Host-veltra_session=" + set_cookie_value(login, "__Host-veltra_session")}};

    // No client waits yet: the PIN is refused.
    auto early = post("/api/pin", {{"pin", "4711"}}, cookie);
    EXPECT_EQ(early.body, R"({"status":false})");
    EXPECT_EQ(json_of(post("/api/pin", {{"pin", 4711}}, cookie)).contains("error"), true);

    // PIN: the client waits in getservercert until the console sends it.
    test_support::pairing_client_t client {base_, identity, "console-client", "Phone", "4711"};
    auto first = std::async(std::launch::async, [&] {
      return client.getservercert();
    });
    // The waiting request is listed for the console's pairing page.
    EXPECT_EQ(json_of(request(console(), "GET", "/api/pin"))["error"], "Unauthorized");
    nlohmann::json listed;
    for (int i = 0; i < 200; ++i) {
      listed = json_of(request(console(), "GET", "/api/pin", "", cookie))["pending"];
      if (listed.size() == 1 && listed[0]["waiting_for_pin"] == true) {
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["name"], "Phone");
    EXPECT_EQ(listed[0]["waiting_for_pin"], true);
    EXPECT_GE(listed[0]["age_seconds"].get<std::int64_t>(), 0);
    bool accepted = false;
    for (int i = 0; i < 200 && !accepted; ++i) {
      EXPECT_EQ(json_of(post("/api/pin", {{"pin", "47a1"}}, cookie))["status"], false);
      accepted = json_of(post("/api/pin", {{"pin", "4711"}, {"name", "Living Room"}}, cookie))["status"] == true;
      if (!accepted) {
        std::this_thread::sleep_for(50ms);
      }
    }
    ASSERT_TRUE(accepted);
    auto reply = first.get();
    EXPECT_EQ(reply.status_code, 200) << reply.http.raw;
    ASSERT_TRUE(client.finish());
    EXPECT_EQ(json_of(request(console(), "GET", "/api/pin", "", cookie))["pending"], nlohmann::json::array());

    // One-time PIN: made first, then the client proves it with the passphrase.
    EXPECT_EQ(json_of(post("/api/otp", {{"passphrase", "abc"}}, cookie))["error"], "Passphrase too short!");
    EXPECT_EQ(json_of(post("/api/otp", nlohmann::json::object(), cookie))["error"], "Passphrase not provided!");
    auto otp = post("/api/otp", {{"passphrase", "swordfish"}, {"deviceName", "Tablet"}}, cookie);
    ASSERT_EQ(otp.status, 200) << otp.raw;
    const auto grant = json_of(otp);
    EXPECT_EQ(grant["message"], "OTP created, effective within 3 minutes.");
    EXPECT_TRUE(grant["status"].get<bool>());
    EXPECT_TRUE(grant["ip"].is_string());
    const auto code = grant["otp"].get<std::string>();
    ASSERT_EQ(code.size(), 4u);
    test_support::pairing_client_t tablet {base_, second_identity, "otp-client", "Tablet", code};
    auto otp_reply = tablet.getservercert({{"otpauth", test_support::otp_proof(code, tablet.salt_hex(), "swordfish")}});
    EXPECT_EQ(otp_reply.status_code, 200) << otp_reply.http.raw;
    EXPECT_TRUE(tablet.finish());

    // The log view and the sanitised export of this run's log.
    auto tail = request(console(), "GET", "/api/logs?tail=2", {}, cookie);
    EXPECT_EQ(tail.status, 200);
    EXPECT_EQ(tail.header("Content-Type").value_or(""), "text/plain");
    EXPECT_EQ(std::count(tail.body.begin(), tail.body.end(), '\n'), 2) << tail.body;
    auto exported = request(console(), "GET", "/api/logs/export", {}, cookie);
    ASSERT_EQ(exported.status, 200) << exported.body;
    EXPECT_EQ(exported.header("Content-Type").value_or(""), "application/zip");
    EXPECT_EQ(exported.header("Content-Disposition").value_or(""), "attachment; filename=\"quillmere_logs.zip\"");
    const auto zip_path = dir_ + "/export.zip";
    std::ofstream {zip_path, std::ios::binary} << exported.body;
    auto tested = test_support::run_process({"python3", "-m", "zipfile", "-t", zip_path});
    EXPECT_EQ(tested.exit_code, 0) << tested.out << tested.err;
    auto text = test_support::run_process({"python3", "-c",
                                           "import sys, zipfile\n"
                                           "z = zipfile.ZipFile(sys.argv[1])\n"
                                           "sys.stdout.write(''.join(z.read(n).decode('utf-8', 'replace') for n in z.namelist()))\n",
                                           zip_path});
    EXPECT_NE(text.out.find("Configuration UI available at [https://<IP_"), std::string::npos) << text.out.substr(0, 2000);
    EXPECT_EQ(text.out.find("127.0.0.1"), std::string::npos);

    EXPECT_EQ(host->stop(), 0) << host->report();
    const auto state = nlohmann::json::parse(slurp(dir_ + "/quillmere/marrowby_state.json"));
    std::set<std::string> names;
    for (const auto &device : state["root"]["named_devices"]) {
      names.insert(device["name"].get<std::string>());
    }
    EXPECT_EQ(names, (std::set<std::string> {"Living Room", "Tablet"}));
    EXPECT_NE(host->out().find("PIN submitted but no pending pairing session exists"), std::string::npos);
  }

  TEST_F(console_binary, a_console_that_cannot_listen_ends_the_host_with_a_failing_code) {
    std::optional<test_support::port_holder_t> holder {std::in_place, console()};
    ASSERT_TRUE(holder->ok());
    auto host = start();
    const int code = host->wait_exit(60s);
    holder.reset();
    EXPECT_NE(code, 0) << host->report();
    EXPECT_NE(code, -1) << "the host had to be killed\n" << host->report();
    EXPECT_NE(host->out().find("Couldn't start Configuration HTTPS server on port [" + std::to_string(console()) + "]"), std::string::npos)
      << host->report();
  }

}  // namespace
