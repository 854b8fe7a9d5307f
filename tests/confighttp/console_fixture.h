// Shared helpers of the web console tests: a private configuration (state
// files, host certificate, free ports), confighttp::start on a thread of its
// own, and an HTTPS client over loopback.
#pragma once


#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "config/config.h"
#include "config/records/config.h"
#include "config/shutdown.h"
#include "confighttp/confighttp.h"
#include "confighttp/csrf.h"
#include "confighttp/session_tokens.h"
#include "http/credentials.h"
#include "confighttp/static_files.h"
#include "foundation/mail.h"
#include "support/gamestream_client.h"
#include "support/pairing_client.h"
#include "support/ports.h"
#include "support/process.h"

namespace console_test {

  using namespace std::chrono_literals;
  namespace fs = std::filesystem;

  inline std::shared_ptr<safe::post_t<safe::event_t<bool>>> shutdown_event() {
    static std::once_flag once;
    std::call_once(once, [] {
      if (!mail::process_mail) {
        mail::process_mail = std::make_shared<safe::mail_raw_t>();
      }
    });
    static auto event = mail::process_mail->event<bool>(mail::shutdown);
    return event;
  }

  // Resident memory of a process in kB (0 when it is gone).
  inline std::size_t resident_kib(pid_t pid) {
    std::ifstream status {"/proc/" + std::to_string(pid) + "/status"};
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) {
        return std::stoul(line.substr(6));
      }
    }
    return 0;
  }

  inline std::string slurp(const std::string &path) {
    std::ifstream in {path, std::ios::binary};
    return {std::istreambuf_iterator<char> {in}, std::istreambuf_iterator<char> {}};
  }

  // Everything the console reads from the configuration, in a private folder.
  class console_config_t {
  public:
    explicit console_config_t(const std::string &tag):
        dir {test_support::make_temp_dir(tag)} {
      static const auto host = test_support::make_tls_identity({.common_name = "Marrowby Gamestream Host"});
      std::unique_lock lock {config::config_lock};
      test_support::write_identity_files(host, dir + "/cacert.pem", dir + "/cakey.pem");
      base_port = test_support::free_base_port();
      config::marrowby.port = base_port;
      config::marrowby.address_family = "ipv4";
      config::marrowby.bind_address = "127.0.0.1";
      config::marrowby.username.clear();
      config::marrowby.password.clear();
      config::marrowby.salt.clear();
      config::marrowby.csrf_allowed_origins = {"https://localhost", "https://127.0.0.1", "https://[::1]"};
      config::nvhttp.cert = dir + "/cacert.pem";
      config::nvhttp.pkey = dir + "/cakey.pem";
      config::nvhttp.file_state = dir + "/marrowby_state.json";
      config::nvhttp.kestrabel_file_state = dir + "/kestrabel_state.json";
      config::marrowby.credentials_file = config::nvhttp.file_state;
      http::origin_web_ui_scope = net::origin_scope_e::lan;
      confighttp::clear_csrf_tokens();
    }

    ~console_config_t() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }

    std::uint16_t console_port() const { return static_cast<std::uint16_t>(base_port + 1); }

    const std::string dir;
    std::uint16_t base_port = 0;
  };

  // Stores the console's one user in the credentials file and loads it, as
  // if set up earlier. The hash is the stored form the console writes, with
  // 1000 rounds instead of 600000: the form carries its own count, and under
  // AddressSanitizer (whose allocator runs on every round) 600000 rounds take
  // seconds per check, which a loaded machine stretches past the client's
  // wait. The console's own writes (first credentials, a change) keep the
  // full count; the tests of those writes check it.
  inline void store_credentials(const console_config_t &config, const std::string &user, const std::string &password) {
    constexpr int rounds = 1000;
    const std::string salt = "t3st-salt-16-chr";
    unsigned char key[32];
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), reinterpret_cast<const unsigned char *>(salt.data()),
                                static_cast<int>(salt.size()), rounds, EVP_sha256(), sizeof(key), key),
              1);
    std::string hex;
    for (unsigned char b : key) {
      hex += "0123456789ABCDEF"[b >> 4];
      hex += "0123456789ABCDEF"[b & 0x0F];
    }
    const auto path = config.dir + "/marrowby_state.json";
    auto state = fs::exists(path) ? nlohmann::json::parse(slurp(path)) : nlohmann::json::object();
    state["username"] = user;
    state["salt"] = salt;
    state["password"] = "pbkdf2-sha256$" + std::to_string(rounds) + "$" + hex;
    std::ofstream {path, std::ios::trunc} << state.dump();
    ASSERT_EQ(http::load_user_credentials(), 0);
  }

  // confighttp::start on its own thread; stopped through the shutdown event.
  class running_console_t {
  public:
    // `address`: where the console listens (the configured bind address).
    explicit running_console_t(const console_config_t &config, const std::string &address = "127.0.0.1"):
        event_ {shutdown_event()} {
      event_->reset();
      shutdown_exit_code = 0;
      thread_ = std::thread {[this] {
        confighttp::start();
        ended_ = true;
      }};
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (std::chrono::steady_clock::now() < deadline && !ended_ && !event_->peek()) {
        if (test_support::tcp_port_listening(config.console_port(), address)) {
          ready_ = true;
          break;
        }
        std::this_thread::sleep_for(10ms);
      }
    }

    ~running_console_t() { stop(); }

    void stop() {
      if (thread_.joinable()) {
        event_->raise(true);
        thread_.join();
      }
    }

    bool ready() const { return ready_; }
    bool ended() const { return ended_; }
    bool shutdown_raised() const { return event_->peek(); }

    bool wait_ended(std::chrono::milliseconds limit = 20s) {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      while (!ended_ && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      return ended_;
    }

  private:
    std::shared_ptr<safe::post_t<safe::event_t<bool>>> event_;
    std::atomic<bool> ended_ {false};
    bool ready_ = false;
    std::thread thread_;
  };

  using fields_t = test_support::fields_t;

  // One request on a new TLS connection to the console at `host`.
  inline test_support::http_reply_t request_at(const std::string &host, std::uint16_t port, std::string_view method,
                                               std::string_view target, std::string_view body = {}, fields_t headers = {}) {
    test_support::gamestream_connection_t connection {port, true, nullptr, host};
    if (!connection.connected()) {
      return {};
    }
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
      bool has_type = false;
      for (const auto &[name, value] : headers) {
        has_type = has_type || name == "Content-Type";
      }
      if (!has_type) {
        headers.emplace_back("Content-Type", "application/json");
      }
    }
    return connection.request(method, target, body, headers);
  }

  // The same to the console on 127.0.0.1.
  inline test_support::http_reply_t request(std::uint16_t port, std::string_view method, std::string_view target,
                                            std::string_view body = {}, fields_t headers = {}) {
    return request_at("127.0.0.1", port, method, target, body, std::move(headers));
  }

  // The Authorization value of a Basic pair ("user:password").
  inline std::string basic_authorization(const std::string &user_password) {
    std::string out(4 * ((user_password.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), reinterpret_cast<const unsigned char *>(user_password.data()),
                                  static_cast<int>(user_password.size()));
    out.resize(static_cast<std::size_t>(n));
    return "Basic " + out;
  }

  inline nlohmann::json json_of(const test_support::http_reply_t &reply) {
    return nlohmann::json::parse(reply.body, nullptr, false);
  }

  // All values of one header.
  inline std::vector<std::string> header_values(const test_support::http_reply_t &reply, std::string_view name) {
    std::vector<std::string> values;
    for (const auto &[n, v] : reply.headers) {
      if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        values.push_back(v);
      }
    }
    return values;
  }

  // The value of a cookie set by the reply (up to the first ";").
  inline std::string set_cookie_value(const test_support::http_reply_t &reply, std::string_view name) {
    for (const auto &value : header_values(reply, "Set-Cookie")) {
      if (value.starts_with(std::string {name} + "=")) {
        return value.substr(name.size() + 1, value.find(';') - name.size() - 1);
      }
    }
    return {};
  }

  // Logs in; the session cookie header for later requests (empty when the
  // login failed, which the caller's first request then shows).
  inline fields_t session_cookie(std::uint16_t port, const std::string &user, const std::string &password) {
    const auto login = request(port, "POST", "/api/auth/login", nlohmann::json {{"username", user}, {"password", password}}.dump());
    const auto value = set_cookie_value(login, "__Host-veltra_session");
    if (login.status != 200 || value.empty()) {
      return {};
    }
    return {{"Cookie", "__Host-veltra_session=" + value}};
  }

  // Pairs a GameStream client with the host whose GameStream port is
  // `base` (its console one above), through a one-time PIN made on the
  // console with the logged-in `cookie`.
  inline void pair_with_pin(std::uint16_t base, const fields_t &cookie, const test_support::tls_identity_t &identity,
                            const std::string &unique_id) {
    const auto otp = json_of(
      request(static_cast<std::uint16_t>(base + 1), "POST", "/api/otp", R"({"passphrase":"swordfish","deviceName":"Tablet"})", cookie));
    ASSERT_EQ(otp["status"], true) << otp.dump();
    const auto code = otp["otp"].get<std::string>();
    test_support::pairing_client_t tablet {base, identity, unique_id, "Tablet", code};
    ASSERT_EQ(tablet.getservercert({{"otpauth", test_support::otp_proof(code, tablet.salt_hex(), "swordfish")}}).status_code, 200);
    ASSERT_TRUE(tablet.finish());
  }

}  // namespace console_test
