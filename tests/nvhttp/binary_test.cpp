// The GameStream servers of the real program, started without capabilities
// in a private configuration folder on free loopback ports: first and later
// starts, the certificate gate from outside, and start-up failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "config/host_child.h"
#include "nvhttp_fixture.h"

namespace {

  using test_support::slurp;

  namespace fs = std::filesystem;
  using namespace std::chrono_literals;
  using test_support::gamestream_get;

  const std::string refusal_status = "The client is not authorized. Certificate verification failed.";

  class gamestream_binary: public testing::Test {
  protected:
    void SetUp() override {
      dir_ = test_support::make_temp_dir("nvhttp-binary");
      config_dir_ = dir_ + "/quillmere";
      fs::create_directories(config_dir_);
      // The application list, so the start does not depend on an installed copy.
      std::ofstream {config_dir_ + "/apps.json"} << R"({"version": 2, "apps": []})";
      base_ = test_support::free_base_port();
    }

    void TearDown() override {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }

    std::unique_ptr<test_host::child_t> start_host() {
      auto argv = test_support::quillmere_argv({"port=" + std::to_string(base_), "bind_address=127.0.0.1", "system_tray=false",
                                                "min_log_level=0"});
      return std::make_unique<test_host::child_t>(argv, dir_, std::map<std::string, std::string> {{"CONFIGURATION_DIRECTORY", dir_}});
    }

    // Both GameStream ports accept connections; false when the host ended.
    bool wait_serving(test_host::child_t &host) {
      auto deadline = std::chrono::steady_clock::now() + 60s;
      while (std::chrono::steady_clock::now() < deadline) {
        if (test_support::tcp_port_listening(http_port()) && test_support::tcp_port_listening(https_port())) {
          return true;
        }
        if (::kill(host.pid(), 0) != 0) {
          return false;
        }
        std::this_thread::sleep_for(50ms);
      }
      return false;
    }

    std::uint16_t http_port() const { return base_; }
    std::uint16_t https_port() const { return static_cast<std::uint16_t>(base_ - 5); }

    std::string dir_;
    std::string config_dir_;
    std::uint16_t base_ = 0;
  };

  TEST_F(gamestream_binary, identity_and_gate_across_restarts) {
    static const auto alice = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    static const auto stranger = test_support::make_tls_identity({.common_name = "stranger"});
    const fs::path cert = config_dir_ + "/credentials/cacert.pem";
    const fs::path key = config_dir_ + "/credentials/cakey.pem";

    std::string first_cert;
    {
      auto host = start_host();
      ASSERT_TRUE(wait_serving(*host)) << host->out() << host->err();

      auto missing = gamestream_get(http_port(), false, nullptr, "/serverinfo/");
      EXPECT_EQ(missing.status, 404);
      EXPECT_EQ(missing.body, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root status_code=\"404\"/>");

      auto refused = gamestream_get(https_port(), true, &stranger, "/serverinfo");
      auto doc = test_support::parse_xml(refused.body);
      ASSERT_TRUE(doc.ok) << refused.raw;
      EXPECT_EQ(*doc.root.attribute("status_code"), "401");
      EXPECT_EQ(*doc.root.attribute("status_message"), refusal_status);

      first_cert = slurp(cert);
      auto parsed = crypto::x509_from_pem(first_cert);
      ASSERT_TRUE(parsed);
      EXPECT_EQ(nvhttp::certificate_subject_text(parsed.get()), "/CN=Marrowby Gamestream Host");
      struct stat st {};
      ASSERT_EQ(::stat(key.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      ASSERT_EQ(::stat(cert.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);

      host->signal(SIGTERM);
      auto end = host->wait(30s);
      EXPECT_TRUE(end.exited);
      EXPECT_EQ(end.code, 0) << host->out();
    }

    // Pair alice by hand in the state file the first start wrote.
    auto state = nlohmann::json::parse(slurp(config_dir_ + "/marrowby_state.json"));
    ASSERT_TRUE(state["root"]["uniqueid"].is_string());
    state["root"]["named_devices"] = nlohmann::json::array(
      {{{"name", "alice"}, {"uuid", nvhttp_test::uuid_for(1)}, {"cert", alice.cert_pem()}, {"perm", 0x071F1F00}}});
    std::ofstream {config_dir_ + "/marrowby_state.json"} << state.dump(4);
    fs::remove(config_dir_ + "/marrowby_state.json.bak");

    {
      auto host = start_host();
      ASSERT_TRUE(wait_serving(*host)) << host->out() << host->err();
      EXPECT_EQ(slurp(cert), first_cert) << "a later start reuses the identity";

      auto admitted = gamestream_get(https_port(), true, &alice, "/nothing");
      EXPECT_EQ(admitted.status, 404) << admitted.raw;
      auto refused = gamestream_get(https_port(), true, &stranger, "/nothing");
      EXPECT_EQ(refused.status, 200);
      EXPECT_NE(refused.body.find("status_code=\"401\""), std::string::npos);

      host->signal(SIGTERM);
      auto end = host->wait(30s);
      EXPECT_EQ(end.code, 0) << host->out();
    }
  }

  TEST_F(gamestream_binary, port_in_use_ends_the_program_with_failure) {
    test_support::port_holder_t holder {https_port()};
    ASSERT_TRUE(holder.ok());
    auto host = start_host();
    auto end = host->wait(60s);
    ASSERT_TRUE(end.exited) << host->out();
    EXPECT_NE(end.code, 0);
    EXPECT_NE(host->out().find("Fatal: Couldn't start http server on ports [" + std::to_string(https_port()) + ", " +
                               std::to_string(http_port()) + "]: bind: Address already in use"),
              std::string::npos)
      << host->out();
  }

  TEST_F(gamestream_binary, unusable_identity_ends_the_program_with_failure) {
    fs::create_directories(config_dir_ + "/credentials");
    std::ofstream {config_dir_ + "/credentials/cacert.pem"} << "not a certificate";
    std::ofstream {config_dir_ + "/credentials/cakey.pem"} << "not a key";
    auto host = start_host();
    auto end = host->wait(60s);
    ASSERT_TRUE(end.exited) << host->out();
    EXPECT_NE(end.code, 0);
    EXPECT_NE(host->out().find("cannot be read as a PEM certificate"), std::string::npos) << host->out();
    EXPECT_NE(host->out().find("Fatal: HTTP interface failed to initialize"), std::string::npos);
    EXPECT_EQ(slurp(config_dir_ + "/credentials/cacert.pem"), "not a certificate");
  }

}  // namespace
