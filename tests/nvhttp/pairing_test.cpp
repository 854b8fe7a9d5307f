// The /pair exchange against the in-process servers over loopback, driven by
// the protocol-written pairing client: the full PIN exchange with the state
// file and the HTTPS gate, one-time PINs, and every refusal.
#include <gtest/gtest.h>

#include "integration/tray.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "nvhttp/host_identity.h"
#include "nvhttp/pairing.h"
#include "nvhttp_fixture.h"
#include "support/pairing_client.h"

namespace {

  using test_support::slurp;

  namespace fs = std::filesystem;
  using namespace std::chrono_literals;
  using test_support::fields_t;
  using test_support::pair_reply_t;
  using test_support::pairing_client_t;

  const test_support::tls_identity_t &alice() {
    static const auto identity = test_support::make_tls_identity({.common_name = "alice"});
    return identity;
  }

  const test_support::tls_identity_t &bob() {
    static const auto identity = test_support::make_tls_identity({.common_name = "bob"});
    return identity;
  }
  // Waits until a getservercert request is parked for its PIN.
  bool wait_held(std::size_t generation_after = 0) {
    auto deadline = std::chrono::steady_clock::now() + nvhttp_test::wait_limit;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock {nvhttp::pairing_mutex};
        for (const auto &[id, pending] : nvhttp::pending_pairings) {
          if (pending.held_response && pending.generation > generation_after) {
            return true;
          }
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Caller holds pairing_mutex.
  std::uint64_t current_generation_locked() {
    std::uint64_t g = 0;
    for (const auto &[id, pending] : nvhttp::pending_pairings) {
      g = std::max(g, pending.generation);
    }
    return g;
  }

  std::uint64_t current_generation() {
    std::lock_guard lock {nvhttp::pairing_mutex};
    return current_generation_locked();
  }

  // Pairs through the web console's PIN path; true when the host says paired.
  bool pair_with_console_pin(pairing_client_t &client, const std::string &pin, const std::string &name = {}) {
    auto held = std::async(std::launch::async, [&] {
      return client.getservercert();
    });
    if (!wait_held()) {
      return false;
    }
    EXPECT_EQ(nvhttp::submit_pairing_pin(pin, name), "");
    auto first = held.get();
    EXPECT_EQ(first.status_code, 200) << first.http.raw;
    EXPECT_EQ(first.paired(), 1);
    return client.finish();
  }

  // Puts the steady clock back before the test's own clock goes away.
  // The pairing clock at a fixed start, moved by the test in whole
  // seconds; the real clock again when it goes.
  struct pairing_clock_t {
    const std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
    std::atomic<std::int64_t> offset_s {0};
    pairing_clock_t() {
      nvhttp::set_pairing_clock([this] {
        return base + std::chrono::seconds {offset_s.load()};
      });
    }
    ~pairing_clock_t() { nvhttp::set_pairing_clock(nullptr); }
    pairing_clock_t(const pairing_clock_t &) = delete;
    pairing_clock_t &operator=(const pairing_clock_t &) = delete;
  };

  class pairing: public testing::Test {
  protected:
    void SetUp() override {
      nvhttp_test::shutdown_event();
      nvhttp_test::clear_clients();
      config::marrowby.enable_pairing = true;
      {
        std::lock_guard lock {nvhttp::pairing_mutex};
        nvhttp::pending_pairings.clear();
        nvhttp::otp_grant = {};
        nvhttp::pairing_holds.clear();
      }
    }

    void TearDown() override {
      nvhttp::set_pairing_clock(nullptr);
      config::marrowby.enable_pairing = true;
      std::lock_guard lock {nvhttp::pairing_mutex};
      nvhttp::pending_pairings.clear();
      nvhttp::otp_grant = {};
      nvhttp::pairing_holds.clear();
      nvhttp::pairing_outcomes.clear();
    }

    pair_reply_t get(std::uint16_t port, const fields_t &query) { return test_support::pair_request(port, false, nullptr, query); }
  };

  TEST_F(pairing, pin_exchange_stores_client_in_state_file_and_passes_gate_after_restart) {
    nvhttp_test::server_config_t config {"pair-state"};
    config.set_fresh(false);
    http::new_identity_created = true;
    nvhttp::durable_state_available = false;
    const fs::path state = config::nvhttp.file_state;

    {
      nvhttp_test::running_gamestream_t server {config};
      ASSERT_TRUE(server.ready());

      // Before pairing the HTTPS gate refuses alice.
      auto refused = test_support::pair_request(config.https_port(), true, &alice(), {{"uniqueid", "a"}, {"phrase", "pairchallenge"}});
      EXPECT_EQ(refused.status_code, 401) << refused.http.raw;

      pairing_client_t a {config.http_port(), alice(), "client-a", "Phone (work)", "1234"};
      ASSERT_TRUE(pair_with_console_pin(a, "1234"));
      EXPECT_TRUE(a.host_proof_ok());
      EXPECT_EQ(a.host_cert_pem(), slurp(config.cert_path));

      auto challenge = a.pairchallenge(config.https_port(), true);
      EXPECT_EQ(challenge.status_code, 200) << challenge.http.raw;
      EXPECT_EQ(challenge.paired(), 1);

      pairing_client_t b {config.http_port(), bob(), "client-b", "Tablet", "5678"};
      ASSERT_TRUE(pair_with_console_pin(b, "5678"));

      auto doc = nlohmann::json::parse(slurp(state));
      const auto &devices = doc["root"]["named_devices"];
      ASSERT_EQ(devices.size(), 2u) << doc.dump(2);
      EXPECT_EQ(devices[0]["name"], "Phone [work]");
      EXPECT_EQ(devices[0]["cert"], alice().cert_pem());
      EXPECT_EQ(devices[0]["perm"], 0x071F1F00u);
      EXPECT_TRUE(nvhttp::pairing_policy::is_uuid_text(devices[0]["uuid"].get<std::string>()));
      EXPECT_EQ(devices[1]["name"], "Tablet");
      EXPECT_EQ(devices[1]["perm"], 0x03000000u);
      EXPECT_TRUE(fs::exists(state.string() + ".bak"));

      // Pairing the same certificate again adds no second record.
      pairing_client_t again {config.http_port(), alice(), "client-a2", "Phone", "4321"};
      ASSERT_TRUE(pair_with_console_pin(again, "4321"));
      EXPECT_EQ(nlohmann::json::parse(slurp(state))["root"]["named_devices"].size(), 2u);
    }

    // A restart loads both clients; the gate admits them and nobody else.
    nvhttp_test::clear_clients();
    http::new_identity_created = false;
    nvhttp::durable_state_available = false;
    {
      nvhttp_test::running_gamestream_t server {config};
      ASSERT_TRUE(server.ready());
      {
        std::lock_guard lock {nvhttp::client_store_mutex};
        ASSERT_EQ(nvhttp::client_store.named_devices.size(), 2u);
        EXPECT_EQ(nvhttp::client_store.named_devices[0]->name, "Phone [work]");
      }
      pairing_client_t a {config.http_port(), alice(), "client-a", "Phone", "1234"};
      EXPECT_EQ(a.pairchallenge(config.https_port(), true).status_code, 200);
      pairing_client_t b {config.http_port(), bob(), "client-b", "Tablet", "1234"};
      EXPECT_EQ(b.pairchallenge(config.https_port(), true).status_code, 200);
      static const auto stranger = test_support::make_tls_identity({.common_name = "stranger"});
      auto refused = test_support::pair_request(config.https_port(), true, &stranger, {{"uniqueid", "x"}, {"phrase", "pairchallenge"}});
      EXPECT_EQ(refused.status_code, 401);
    }
    nvhttp_test::clear_clients();
  }

  TEST_F(pairing, wrong_pin_answers_paired_zero_and_stores_nothing) {
    nvhttp_test::server_config_t config {"pair-wrong"};
    nvhttp_test::running_gamestream_t server {config};
    ASSERT_TRUE(server.ready());

    pairing_client_t client {config.http_port(), alice(), "client-a", "Phone", "0000"};
    auto held = std::async(std::launch::async, [&] {
      return client.getservercert();
    });
    ASSERT_TRUE(wait_held());
    ASSERT_EQ(nvhttp::submit_pairing_pin("1234", ""), "");
    EXPECT_EQ(held.get().paired(), 1);
    EXPECT_EQ(client.clientchallenge().paired(), 1);
    auto resp = client.serverchallengeresp();
    EXPECT_EQ(resp.paired(), 1);
    EXPECT_FALSE(client.host_proof_ok());
    auto last = client.clientpairingsecret();
    EXPECT_EQ(last.status_code, 200) << last.http.raw;
    EXPECT_EQ(last.paired(), 0);
    std::lock_guard lock {nvhttp::client_store_mutex};
    EXPECT_TRUE(nvhttp::client_store.named_devices.empty());
  }

  TEST_F(pairing, held_request_outlives_the_request_timeout) {
    nvhttp_test::server_config_t config {"pair-hold"};
    nvhttp_test::running_gamestream_t server {config};
    ASSERT_TRUE(server.ready());
    pairing_client_t client {config.http_port(), alice(), "client-a", "Phone", "2468"};
    auto held = std::async(std::launch::async, [&] {
      return client.getservercert();
    });
    ASSERT_TRUE(wait_held());
    // Longer than the servers' 5 s request time-out: the PIN may take a while.
    EXPECT_EQ(held.wait_for(6500ms), std::future_status::timeout);
    ASSERT_EQ(nvhttp::submit_pairing_pin("2468", "Renamed"), "");
    EXPECT_EQ(held.get().status_code, 200);
    EXPECT_TRUE(client.finish());
    std::lock_guard lock {nvhttp::client_store_mutex};
    ASSERT_EQ(nvhttp::client_store.named_devices.size(), 1u);
    EXPECT_EQ(nvhttp::client_store.named_devices[0]->name, "Renamed");
  }

  // With a tray, the owner is told of a request waiting for its PIN (the
  // click opens the console) and then of the new device.
  TEST_F(pairing, tray_tells_of_the_request_and_the_paired_device) {
    nvhttp_test::server_config_t config {"pair-tray"};
    nvhttp_test::running_gamestream_t server {config};
    ASSERT_TRUE(server.ready());
    system_tray::tray_running = true;
    struct tray_off_t {
      ~tray_off_t() { system_tray::tray_running = false; }
    } tray_off;
    pairing_client_t client {config.http_port(), alice(), "client-a", "Phone (work)", "4321"};
    auto held = std::async(std::launch::async, [&] {
      return client.getservercert();
    });
    ASSERT_TRUE(wait_held());
    auto shown = system_tray::shown_state();
    EXPECT_EQ(shown.notification_title, "Incoming Pairing Request");
    EXPECT_EQ(shown.notification_icon, "veltra-locked");
    EXPECT_TRUE(static_cast<bool>(shown.notification_callback));
    ASSERT_EQ(nvhttp::submit_pairing_pin("4321", ""), "");
    EXPECT_EQ(held.get().paired(), 1);
    ASSERT_TRUE(client.finish());
    shown = system_tray::shown_state();
    EXPECT_EQ(shown.notification_title, "Device Paired Succesfully");
    EXPECT_EQ(shown.notification_text, "Device Phone [work] paired Succesfully. Please make sure you have access to the device.");
    EXPECT_FALSE(static_cast<bool>(shown.notification_callback));
  }

  TEST_F(pairing, console_pin_must_be_four_digits) {
    EXPECT_EQ(nvhttp::submit_pairing_pin("12a4", ""), "Pin must be numeric");
    EXPECT_EQ(nvhttp::submit_pairing_pin("1234", ""), "No pending pairing request");
  }

  TEST_F(pairing, dispatch_and_parameter_refusals) {
    nvhttp_test::server_config_t config {"pair-refuse"};
    nvhttp_test::running_gamestream_t server {config};
    ASSERT_TRUE(server.ready());
    const auto cert = test_support::to_hex(alice().cert_pem());
    const std::string salt32(32, 'a');

    struct case_t {
      const char *what;
      fields_t query;
      int status;
      std::string message;
    };
    const std::vector<case_t> cases {
      {"no uniqueid", {{"phrase", "getservercert"}}, 400, "Missing uniqueid parameter"},
      {"uniqueid too long", {{"uniqueid", std::string(129, 'a')}}, 400, "Invalid uniqueid"},
      {"uniqueid with slash", {{"uniqueid", "a/b"}}, 400, "Invalid uniqueid"},
      {"no pending request", {{"uniqueid", "a"}, {"clientchallenge", "00"}}, 400, "Invalid uniqueid"},
      {"no clientcert", {{"uniqueid", "a"}, {"phrase", "getservercert"}, {"devicename", "d"}, {"salt", salt32}}, 400, "Invalid client certificate"},
      {"odd clientcert", {{"uniqueid", "a"}, {"phrase", "getservercert"}, {"devicename", "d"}, {"salt", salt32}, {"clientcert", "abc"}}, 400,
       "Invalid client certificate"},
      {"no salt", {{"uniqueid", "a"}, {"phrase", "getservercert"}, {"devicename", "d"}, {"clientcert", cert}}, 400, "Invalid pairing salt"},
      {"salt 31", {{"uniqueid", "a"}, {"phrase", "getservercert"}, {"salt", std::string(31, 'a')}, {"clientcert", cert}}, 400,
       "Invalid pairing salt"},
      {"salt 33", {{"uniqueid", "a"}, {"phrase", "getservercert"}, {"salt", std::string(33, 'a')}, {"clientcert", cert}}, 400,
       "Invalid pairing salt"},
      {"salt 130", {{"uniqueid", "a"}, {"phrase", "getservercert"}, {"salt", std::string(130, 'a')}, {"clientcert", cert}}, 400,
       "Invalid pairing salt"},
      {"pairchallenge without pending", {{"uniqueid", std::string(128, '.')}, {"phrase", "pairchallenge"}}, 200, ""},
      {"no devicename", {{"uniqueid", "a"}, {"phrase", "getservercert"}, {"salt", salt32}, {"clientcert", cert}}, 400,
       "Missing devicename parameter"},
    };
    for (const auto &c : cases) {
      auto reply = get(config.http_port(), c.query);
      EXPECT_EQ(reply.http.status, 200) << c.what;
      EXPECT_EQ(reply.status_code, c.status) << c.what << ": " << reply.http.raw;
      EXPECT_EQ(reply.status_message, c.message) << c.what;
    }

    config::marrowby.enable_pairing = false;
    auto disabled = get(config.http_port(), {{"uniqueid", "a"}, {"phrase", "pairchallenge"}});
    EXPECT_EQ(disabled.status_code, 403);
    EXPECT_EQ(disabled.status_message, "Pairing is disabled for this instance");
  }

  // A getservercert answered at once through a one-time PIN grant.
  pair_reply_t otp_start(pairing_client_t &client, const std::string &pin, const std::string &passphrase) {
    return client.getservercert({{"otpauth", test_support::otp_proof(pin, client.salt_hex(), passphrase)}});
  }

  TEST_F(pairing, phase_refusals_erase_the_request) {
    nvhttp_test::server_config_t config {"pair-phase"};
    nvhttp_test::running_gamestream_t server {config};
    ASSERT_TRUE(server.ready());
    const auto port = config.http_port();

    struct case_t {
      const char *what;
      fields_t query;
      int status;
      std::string message;
      int paired;
    };
    const std::vector<case_t> cases {
      {"no phase parameter", {}, 404, "Invalid pairing request", -1},
      {"out of order", {{"serverchallengeresp", std::string(64, '0')}}, 400, "Out of order call to serverchallengeresp", 0},
      {"malformed challenge", {{"clientchallenge", "zz"}}, 400, "Invalid clientchallenge", -1},
      {"secret of 16 bytes", {{"clientpairingsecret", std::string(32, '0')}}, 400, "Invalid clientpairingsecret", -1},
      {"challenge not a block", {{"clientchallenge", "0011"}}, 400, "Invalid clientchallenge", 0},
    };
    for (const auto &c : cases) {
      auto pin = nvhttp::create_otp("pass", "");
      pairing_client_t client {port, alice(), "client-a", "Phone", pin};
      ASSERT_EQ(otp_start(client, pin, "pass").status_code, 200) << c.what;
      fields_t query {{"uniqueid", "client-a"}};
      query.insert(query.end(), c.query.begin(), c.query.end());
      auto reply = get(port, query);
      EXPECT_EQ(reply.status_code, c.status) << c.what << ": " << reply.http.raw;
      EXPECT_EQ(reply.status_message, c.message) << c.what;
      EXPECT_EQ(reply.paired(), c.paired) << c.what;
      std::lock_guard lock {nvhttp::pairing_mutex};
      const bool erased = c.paired == 0;
      EXPECT_EQ(nvhttp::pending_pairings.empty(), erased) << c.what;
      nvhttp::pending_pairings.clear();
    }

    // A failed phase cannot be retried: the client must start again.
    auto pin = nvhttp::create_otp("pass", "");
    pairing_client_t client {port, alice(), "client-a", "Phone", pin};
    ASSERT_EQ(otp_start(client, pin, "pass").status_code, 200);
    EXPECT_EQ(client.clientchallenge().paired(), 1);
    auto twice = client.clientchallenge();
    EXPECT_EQ(twice.status_message, "Out of order call to clientchallenge");
    EXPECT_EQ(client.serverchallengeresp().status_message, "Invalid uniqueid");
  }

  // The host's challenge needs fresh random bytes: a generator that fails
  // ends the exchange with a reply that says so, never a weak challenge.
  TEST_F(pairing, failed_random_draw_fails_the_challenge) {
    nvhttp_test::server_config_t config {"pair-random"};
    nvhttp_test::running_gamestream_t server {config};
    ASSERT_TRUE(server.ready());
    struct source_reset_t {
      ~source_reset_t() { crypto::set_random_source(nullptr); }
    } reset;

    auto pin = nvhttp::create_otp("pass", "");
    pairing_client_t client {config.http_port(), alice(), "client-a", "Phone", pin};
    ASSERT_EQ(otp_start(client, pin, "pass").status_code, 200);
    crypto::set_random_source([](unsigned char *, int) {
      return 0;
    });
    auto reply = client.clientchallenge();
    crypto::set_random_source(nullptr);
    EXPECT_EQ(reply.status_code, 400) << reply.http.raw;
    EXPECT_EQ(reply.status_message, "Random number generator failed");
    EXPECT_EQ(reply.paired(), 0);
    std::lock_guard lock {nvhttp::pairing_mutex};
    EXPECT_TRUE(nvhttp::pending_pairings.empty());
  }

  TEST_F(pairing, bad_client_certificate_fails_the_last_phase) {
    nvhttp_test::server_config_t config {"pair-badcert"};
    nvhttp_test::running_gamestream_t server {config};
    ASSERT_TRUE(server.ready());
    auto pin = nvhttp::create_otp("pass", "");
    pairing_client_t client {config.http_port(), alice(), "client-a", "Phone", pin};
    client.set_clientcert_text("not a certificate");
    ASSERT_EQ(otp_start(client, pin, "pass").status_code, 200);
    EXPECT_EQ(client.clientchallenge().paired(), 1);
    EXPECT_EQ(client.serverchallengeresp().paired(), 1);
    auto last = client.clientpairingsecret();
    EXPECT_EQ(last.status_code, 400);
    EXPECT_EQ(last.status_message, "Invalid client certificate");
    EXPECT_EQ(last.paired(), 0);
  }

  TEST_F(pairing, one_time_pin_within_its_grant) {
    nvhttp_test::server_config_t config {"pair-otp"};
    nvhttp_test::running_gamestream_t server {config};
    ASSERT_TRUE(server.ready());
    const auto port = config.http_port();
    pairing_clock_t clock;
    auto &offset_s = clock.offset_s;

    // A lower-case proof does not match, answers like success and keeps the grant.
    auto pin = nvhttp::create_otp("secret", "Named by console");
    {
      pairing_client_t client {port, alice(), "client-a", "Phone", pin};
      auto proof = test_support::otp_proof(pin, client.salt_hex(), "secret");
      for (auto &c : proof) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      auto first = client.getservercert({{"otpauth", proof}});
      EXPECT_EQ(first.status_code, 200);
      EXPECT_EQ(first.paired(), 1);
      EXPECT_FALSE(client.finish());
    }

    // 179 s later the right proof pairs and uses the grant up.
    offset_s = 179;
    {
      pairing_client_t client {port, alice(), "client-a", "Phone", pin};
      auto first = otp_start(client, pin, "secret");
      EXPECT_EQ(first.status_code, 200) << first.http.raw;
      EXPECT_TRUE(client.finish());
      std::lock_guard lock {nvhttp::client_store_mutex};
      ASSERT_EQ(nvhttp::client_store.named_devices.size(), 1u);
      EXPECT_EQ(nvhttp::client_store.named_devices[0]->name, "Named by console");
    }
    {
      pairing_client_t client {port, bob(), "client-b", "Tablet", pin};
      auto second = otp_start(client, pin, "secret");
      EXPECT_EQ(second.status_code, 503);
      EXPECT_EQ(second.status_message, "OTP auth not available.");
      EXPECT_FALSE(client.finish());
    }

    // A grant older than 180 s is not available.
    offset_s = 0;
    pin = nvhttp::create_otp("secret", "");
    offset_s = 181;
    pairing_client_t late {port, bob(), "client-b", "Tablet", pin};
    auto reply = otp_start(late, pin, "secret");
    EXPECT_EQ(reply.status_message, "OTP auth not available.");
    std::lock_guard lock {nvhttp::pairing_mutex};
    EXPECT_TRUE(nvhttp::otp_grant.pin.empty());
  }

  // A request waiting for its PIN whose entry another request removes gets
  // its reply at once, not an empty close at the idle deadline.
  TEST_F(pairing, held_request_is_answered_when_its_entry_goes) {
    nvhttp_test::server_config_t config {"pair-held-gone"};
    nvhttp_test::running_gamestream_t server {config};
    ASSERT_TRUE(server.ready());
    const auto port = config.http_port();

    pairing_client_t a {port, alice(), "client-a", "Phone", "1234"};
    auto held = std::async(std::launch::async, [&] {
      return a.getservercert();
    });
    ASSERT_TRUE(wait_held());
    auto out_of_order = get(port, {{"uniqueid", "client-a"}, {"clientchallenge", std::string(32, '0')}});
    EXPECT_EQ(out_of_order.status_message, "Out of order call to clientchallenge");
    ASSERT_EQ(held.wait_for(2s), std::future_status::ready) << "the waiting request is answered with the removal";
    auto reply = held.get();
    EXPECT_EQ(reply.http.status, 200);
    EXPECT_EQ(reply.status_code, 400) << reply.http.raw;
    EXPECT_EQ(reply.status_message, "Out of order call to clientchallenge");
    EXPECT_EQ(reply.paired(), 0);
    std::lock_guard lock {nvhttp::pairing_mutex};
    EXPECT_TRUE(nvhttp::pending_pairings.empty());
  }

  TEST_F(pairing, pending_request_busy_replaced_and_expired) {
    nvhttp_test::server_config_t config {"pair-pending"};
    nvhttp_test::running_gamestream_t server {config};
    ASSERT_TRUE(server.ready());
    const auto port = config.http_port();
    pairing_clock_t clock;
    auto &offset_s = clock.offset_s;

    pairing_client_t a {port, alice(), "client-a", "Phone", "1234"};
    auto first = std::async(std::launch::async, [&] {
      return a.getservercert();
    });
    ASSERT_TRUE(wait_held());
    auto generation = current_generation();

    // Another client waits beside A.
    pairing_client_t b {port, bob(), "client-b", "Tablet", "1234"};
    auto b_held = std::async(std::launch::async, [&] {
      return b.getservercert();
    });
    ASSERT_TRUE(wait_held(generation));
    generation = current_generation();

    // Without a device name the waiting request stays as it is.
    auto no_name = get(port, {{"uniqueid", "client-a"},
                              {"phrase", "getservercert"},
                              {"salt", a.salt_hex()},
                              {"clientcert", test_support::to_hex(alice().cert_pem())}});
    EXPECT_EQ(no_name.status_code, 400) << no_name.http.raw;
    EXPECT_EQ(no_name.status_message, "Missing devicename parameter");
    EXPECT_EQ(no_name.paired(), 0);
    EXPECT_EQ(current_generation(), generation);

    // The same client again: the first connection gets 409, the second waits.
    auto second = std::async(std::launch::async, [&] {
      return a.getservercert();
    });
    auto replaced = first.get();
    EXPECT_EQ(replaced.status_code, 409);
    EXPECT_EQ(replaced.status_message, "Pairing request replaced by a newer request from the same client");
    EXPECT_EQ(replaced.paired(), 0);
    ASSERT_TRUE(wait_held(generation));

    // Exactly 600 s does not expire; the first /pair after that answers 408.
    offset_s = 600;
    EXPECT_EQ(get(port, {{"uniqueid", "z"}, {"phrase", "pairchallenge"}}).status_code, 200);
    EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
    offset_s = 601;
    EXPECT_EQ(get(port, {{"uniqueid", "z"}, {"phrase", "pairchallenge"}}).status_code, 200);
    auto expired = second.get();
    EXPECT_EQ(expired.status_code, 408);
    EXPECT_EQ(expired.status_message, "Pairing request expired");
    EXPECT_EQ(b_held.get().status_code, 408);
    std::lock_guard lock {nvhttp::pairing_mutex};
    EXPECT_TRUE(nvhttp::pending_pairings.empty());
  }

  // A request no PIN was entered for gives way to another client once its
  // own client has gone: a held one whose connection closed, and one the
  // one-time path answered at once (no grant). One that stays connected
  // waits beside the others, up to the bound.
  TEST_F(pairing, a_request_whose_client_left_gives_way_and_waiting_is_bounded) {
    nvhttp_test::server_config_t config {"pair-give-way"};
    nvhttp_test::running_gamestream_t server {config};
    ASSERT_TRUE(server.ready());
    const auto port = config.http_port();
    pairing_clock_t clock;
    const fields_t stranger {{"devicename", "Stranger"}, {"phrase", "getservercert"}, {"salt", std::string(32, 'a')}, {"clientcert", "00ff"}};

    {
      test_support::gamestream_connection_t left {port, false};
      ASSERT_TRUE(left.connected()) << left.error();
      fields_t query {{"uniqueid", "stranger-left"}};
      query.insert(query.end(), stranger.begin(), stranger.end());
      ASSERT_TRUE(left.send_bytes("GET /pair?" + test_support::make_query(query) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      ASSERT_TRUE(wait_held());
    }
    fields_t otp_query {{"uniqueid", "stranger-otp"}, {"otpauth", std::string(64, 'A')}};
    otp_query.insert(otp_query.end(), stranger.begin(), stranger.end());
    EXPECT_EQ(get(port, otp_query).status_message, "OTP auth not available.");

    auto generation = current_generation();
    std::vector<std::unique_ptr<pairing_client_t>> clients;
    std::vector<std::future<pair_reply_t>> held;
    std::vector<std::uint64_t> ids;
    for (std::size_t i = 0; i < nvhttp::max_pending_pairings; ++i) {
      clients.push_back(std::make_unique<pairing_client_t>(port, alice(), "client-" + std::to_string(i), "Phone", "1234"));
      clients.back()->set_source_address("127.0.0." + std::to_string(10 + i));
      held.push_back(std::async(std::launch::async, [client = clients.back().get()] {
        return client->getservercert();
      }));
      ASSERT_TRUE(wait_held(generation)) << i;
      generation = current_generation();
      ids.push_back(generation);
    }
    {
      std::lock_guard lock {nvhttp::pairing_mutex};
      EXPECT_FALSE(nvhttp::pending_pairings.contains("stranger-left"));
      EXPECT_FALSE(nvhttp::pending_pairings.contains("stranger-otp"));
      EXPECT_EQ(nvhttp::pending_pairings.size(), nvhttp::max_pending_pairings);
    }
    // One more still finds a place once they had their time to be chosen:
    // of requests alike, the oldest gives way and its client is told.
    clock.offset_s = nvhttp::pairing_place_kept.count();
    pairing_client_t one_more {port, bob(), "client-more", "Tablet", "1234"};
    one_more.set_source_address("127.0.0.30");
    auto more_held = std::async(std::launch::async, [&] {
      return one_more.getservercert();
    });
    ASSERT_TRUE(wait_held(generation));
    const auto gave_way = held.front().get();
    EXPECT_EQ(gave_way.status_code, 429);
    EXPECT_EQ(gave_way.status_message, "Pairing request gave way to a newer request; try again");
    held.front() = std::move(more_held);
    clients.front() = nullptr;

    // The PIN by id; the others keep waiting.
    {
      std::lock_guard lock {nvhttp::pairing_mutex};
      ASSERT_EQ(nvhttp::answer_waiting_request("1234", "", ids.back()), "");
    }
    EXPECT_EQ(held.back().get().status_code, 200);
    EXPECT_TRUE(clients.back()->finish());
    for (std::size_t i = 0; i + 1 < held.size(); ++i) {
      EXPECT_EQ(held[i].wait_for(0s), std::future_status::timeout) << i;
    }
    {
      std::lock_guard lock {nvhttp::pairing_mutex};
      nvhttp::expire_pending_pairings(nvhttp::pairing_now() + nvhttp::pending_pairing_lifetime + 1s);
    }
    for (std::size_t i = 0; i + 1 < held.size(); ++i) {
      EXPECT_EQ(held[i].get().status_code, 408) << i;
    }
  }

  // The request's entry as the host holds it: its phase, or -1 when gone.
  int phase_of(std::uint64_t generation) {
    std::lock_guard lock {nvhttp::pairing_mutex};
    for (const auto &[id, pending] : nvhttp::pending_pairings) {
      if (pending.generation == generation) {
        return pending.phase;
      }
    }
    return -1;
  }

  // The generation of the request from this address (the newest).
  std::uint64_t generation_from(const std::string &address) {
    std::lock_guard lock {nvhttp::pairing_mutex};
    std::uint64_t g = 0;
    for (const auto &[id, pending] : nvhttp::pending_pairings) {
      if (pending.address == address) {
        g = std::max(g, pending.generation);
      }
    }
    return g;
  }

  // The same once a request from there is held (bounded); 0 when none came.
  std::uint64_t generation_wait_from(const std::string &address) {
    const auto deadline = std::chrono::steady_clock::now() + nvhttp_test::wait_limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (const auto g = generation_from(address)) {
        return g;
      }
      std::this_thread::sleep_for(10ms);
    }
    return 0;
  }

  std::optional<nvhttp::pairing_outcome_t> outcome_of(std::uint64_t generation) {
    std::lock_guard lock {nvhttp::pairing_mutex};
    for (const auto &outcome : nvhttp::pairing_outcomes) {
      if (outcome.id == generation) {
        return outcome;
      }
    }
    return std::nullopt;
  }

  // A uniqueid is no secret: whatever another address sends under it, at
  // each step of the exchange, is refused as if no request existed, and the
  // client's request goes on to pair.
  TEST_F(pairing, later_phases_from_another_address_are_refused_and_leave_the_request) {
    nvhttp_test::server_config_t config {"pair-address"};
    nvhttp_test::running_gamestream_t server {config};
    ASSERT_TRUE(server.ready());
    const auto port = config.http_port();
    const std::string uniqueid = "0123456789ABCDEF";
    const std::string stranger = "127.0.0.3";

    pairing_client_t phone {port, alice(), uniqueid, "Phone", "4711"};
    phone.set_source_address("127.0.0.2");
    auto held = std::async(std::launch::async, [&] {
      return phone.getservercert();
    });
    ASSERT_TRUE(wait_held());
    const auto generation = generation_from("127.0.0.2");
    ASSERT_NE(generation, 0u);

    struct probe_t {
      const char *what;
      fields_t query;
    };
    const probe_t probes[] {
      {"clientchallenge", {{"clientchallenge", "00"}}},
      {"clientchallenge of a block", {{"clientchallenge", std::string(32, '0')}}},
      {"serverchallengeresp", {{"serverchallengeresp", std::string(64, '0')}}},
      {"clientpairingsecret", {{"clientpairingsecret", std::string(600, '0')}}},
      {"no phase", {}},
    };
    // Before the PIN, then after each phase the client goes through.
    auto probe_all = [&](int phase) {
      for (const auto &probe : probes) {
        fields_t query {{"uniqueid", uniqueid}};
        query.insert(query.end(), probe.query.begin(), probe.query.end());
        auto reply = test_support::pair_request(port, false, nullptr, query, stranger);
        EXPECT_EQ(reply.status_code, 400) << probe.what << " in phase " << phase << ": " << reply.http.raw;
        EXPECT_EQ(reply.status_message, "Invalid uniqueid") << probe.what << " in phase " << phase;
        EXPECT_EQ(phase_of(generation), phase) << probe.what;
      }
      // A client's /unpair ends an exchange under way, but not from elsewhere.
      EXPECT_EQ(test_support::gamestream_get(port, false, nullptr, "/unpair", {{"uniqueid", uniqueid}}, stranger).status, 200);
      EXPECT_EQ(phase_of(generation), phase) << "unpair";
    };

    probe_all(0);
    EXPECT_EQ(held.wait_for(0s), std::future_status::timeout) << "the request still waits for its PIN";
    ASSERT_EQ(nvhttp::submit_pairing_pin("4711", ""), "");
    ASSERT_EQ(held.get().paired(), 1);
    probe_all(1);
    ASSERT_EQ(phone.clientchallenge().paired(), 1);
    probe_all(2);
    ASSERT_EQ(phone.serverchallengeresp().paired(), 1);
    ASSERT_TRUE(phone.host_proof_ok());
    probe_all(3);
    ASSERT_EQ(phone.clientpairingsecret().paired(), 1);
    std::lock_guard lock {nvhttp::client_store_mutex};
    ASSERT_EQ(nvhttp::client_store.named_devices.size(), 1u);
    EXPECT_EQ(nvhttp::client_store.named_devices[0]->cert, alice().cert_pem());
  }

  // Clients that all send one fixed uniqueid: a stranger's request under it
  // waits beside the real client's (from another address, or from the same
  // one with another certificate), and the PIN pairs the one the owner
  // chose by its id; the other goes on waiting.
  TEST_F(pairing, two_requests_under_one_uniqueid_wait_and_the_chosen_one_pairs) {
    nvhttp_test::server_config_t config {"pair-one-id"};
    nvhttp_test::running_gamestream_t server {config};
    ASSERT_TRUE(server.ready());
    const auto port = config.http_port();

    struct case_t {
      const char *what;
      std::string first_address;
      std::string second_address;
      bool choose_first;
    };
    const case_t cases[] {
      {"two addresses, the newer chosen", "127.0.0.2", "127.0.0.3", false},
      {"two addresses, the older chosen", "127.0.0.2", "127.0.0.3", true},
      {"one address, the older chosen", "127.0.0.2", "127.0.0.2", true},
    };
    for (const auto &c : cases) {
      nvhttp_test::clear_clients();
      pairing_client_t first {port, alice(), "0123456789ABCDEF", "roth", "1111"};
      pairing_client_t second {port, bob(), "0123456789ABCDEF", "roth", "2222"};
      first.set_source_address(c.first_address);
      second.set_source_address(c.second_address);
      auto first_held = std::async(std::launch::async, [&] {
        return first.getservercert();
      });
      ASSERT_TRUE(wait_held()) << c.what;
      const auto first_id = current_generation();
      auto second_held = std::async(std::launch::async, [&] {
        return second.getservercert();
      });
      ASSERT_TRUE(wait_held(first_id)) << c.what << ": " << (second_held.wait_for(0s) == std::future_status::ready ? second_held.get().http.raw : "");
      const auto second_id = current_generation();
      EXPECT_EQ(first_held.wait_for(0s), std::future_status::timeout) << c.what;

      auto &chosen = c.choose_first ? first : second;
      auto &chosen_held = c.choose_first ? first_held : second_held;
      auto &other_held = c.choose_first ? second_held : first_held;
      {
        std::lock_guard lock {nvhttp::pairing_mutex};
        ASSERT_EQ(nvhttp::answer_waiting_request(c.choose_first ? "1111" : "2222", "", c.choose_first ? first_id : second_id), "") << c.what;
      }
      ASSERT_EQ(chosen_held.get().paired(), 1) << c.what;
      EXPECT_TRUE(chosen.finish()) << c.what;
      EXPECT_EQ(other_held.wait_for(0s), std::future_status::timeout) << c.what << ": the other still waits";
      {
        std::lock_guard lock {nvhttp::client_store_mutex};
        ASSERT_EQ(nvhttp::client_store.named_devices.size(), 1u) << c.what;
        EXPECT_EQ(nvhttp::client_store.named_devices[0]->cert, (c.choose_first ? alice() : bob()).cert_pem()) << c.what;
      }
      {
        std::lock_guard lock {nvhttp::pairing_mutex};
        nvhttp::expire_pending_pairings(nvhttp::pairing_now() + nvhttp::pending_pairing_lifetime + 1s);
      }
      EXPECT_EQ(other_held.get().status_code, 408) << c.what;
    }
    nvhttp_test::clear_clients();
  }

  // Two clients that send one fixed uniqueid from behind one address, both
  // PINs given at once, in either order: the later phases of each reach its
  // own request (the second is answered once the first has paired), and
  // both pair.
  TEST_F(pairing, two_clients_of_one_uniqueid_behind_one_address_pair_side_by_side) {
    nvhttp_test::server_config_t config {"pair-side-by-side"};
    nvhttp_test::running_gamestream_t server {config};
    ASSERT_TRUE(server.ready());
    const auto port = config.http_port();

    struct case_t {
      const char *what;
      bool older_first;  // the older request's PIN given first
    };
    const case_t cases[] {{"the older one's PIN first", true}, {"the newer one's PIN first", false}};
    for (const auto &c : cases) {
      nvhttp_test::clear_clients();
      pairing_client_t first {port, alice(), "0123456789ABCDEF", "roth", "1111"};
      pairing_client_t second {port, bob(), "0123456789ABCDEF", "roth", "2222"};
      first.set_source_address("127.0.0.2");
      second.set_source_address("127.0.0.2");
      auto first_held = std::async(std::launch::async, [&] {
        return first.getservercert();
      });
      ASSERT_TRUE(wait_held()) << c.what;
      const auto first_id = current_generation();
      auto second_held = std::async(std::launch::async, [&] {
        return second.getservercert();
      });
      ASSERT_TRUE(wait_held(first_id)) << c.what;
      const auto second_id = current_generation();
      {
        std::lock_guard lock {nvhttp::pairing_mutex};
        EXPECT_EQ(nvhttp::answer_waiting_request(c.older_first ? "1111" : "2222", "", c.older_first ? first_id : second_id), "") << c.what;
        EXPECT_EQ(nvhttp::answer_waiting_request(c.older_first ? "2222" : "1111", "", c.older_first ? second_id : first_id), "") << c.what;
      }
      // Each client goes on as soon as its own reply comes.
      auto go_on = [](std::future<pair_reply_t> &held, pairing_client_t &client) {
        return std::async(std::launch::async, [&] {
          return held.get().paired() == 1 && client.finish();
        });
      };
      auto first_done = go_on(first_held, first);
      auto second_done = go_on(second_held, second);
      EXPECT_TRUE(first_done.get()) << c.what;
      EXPECT_TRUE(second_done.get()) << c.what;
      std::lock_guard lock {nvhttp::client_store_mutex};
      EXPECT_EQ(nvhttp::client_store.named_devices.size(), 2u) << c.what;
    }
    nvhttp_test::clear_clients();
  }

  // A PIN typed without naming its request goes to the one that waits, and
  // only when it is alone: with two waiting it is refused in words asking
  // which, and both go on waiting.
  TEST_F(pairing, a_pin_without_an_id_goes_only_to_a_lone_request) {
    nvhttp_test::server_config_t config {"pair-no-id"};
    nvhttp_test::running_gamestream_t server {config};
    ASSERT_TRUE(server.ready());
    const auto port = config.http_port();

    struct case_t {
      const char *what;
      int waiting;
    };
    const case_t cases[] {{"one waits", 1}, {"two wait", 2}};
    for (const auto &c : cases) {
      nvhttp_test::clear_clients();
      std::vector<std::unique_ptr<pairing_client_t>> clients;
      std::vector<std::future<pair_reply_t>> held;
      for (int i = 0; i < c.waiting; ++i) {
        const auto generation = current_generation();
        clients.push_back(std::make_unique<pairing_client_t>(port, i == 0 ? alice() : bob(), "client-" + std::to_string(i), "Phone", "1234"));
        clients.back()->set_source_address("127.0.0." + std::to_string(2 + i));
        held.push_back(std::async(std::launch::async, [client = clients.back().get()] {
          return client->getservercert();
        }));
        ASSERT_TRUE(wait_held(generation)) << c.what;
      }
      const auto answer = nvhttp::submit_pairing_pin("1234", "");
      if (c.waiting == 1) {
        EXPECT_EQ(answer, "") << c.what;
        EXPECT_EQ(held[0].get().status_code, 200) << c.what;
        EXPECT_TRUE(clients[0]->finish()) << c.what;
        continue;
      }
      EXPECT_EQ(answer, nvhttp::several_waiting) << c.what;
      for (auto &each : held) {
        EXPECT_EQ(each.wait_for(200ms), std::future_status::timeout) << c.what << ": still waits";
      }
      {
        std::lock_guard lock {nvhttp::pairing_mutex};
        nvhttp::expire_pending_pairings(nvhttp::pairing_now() + nvhttp::pending_pairing_lifetime + 1s);
      }
      for (auto &each : held) {
        EXPECT_EQ(each.get().status_code, 408) << c.what;
      }
    }
    nvhttp_test::clear_clients();
  }

  // Turning pairing off ends the waiting requests at once, with the words a
  // request gets while pairing is off, and drops the one-time PIN grant.
  TEST_F(pairing, turning_pairing_off_ends_the_waiting_requests) {
    nvhttp_test::server_config_t config {"pair-off"};
    nvhttp_test::running_gamestream_t server {config};
    ASSERT_TRUE(server.ready());
    pairing_client_t client {config.http_port(), alice(), "client-a", "Phone", "1234"};
    auto held = std::async(std::launch::async, [&] {
      return client.getservercert();
    });
    ASSERT_TRUE(wait_held());
    nvhttp::create_otp("pass", "");
    {
      std::unique_lock config_lock {config::config_lock};
      config::marrowby.enable_pairing = false;
    }
    ASSERT_EQ(held.wait_for(5s), std::future_status::ready) << "ended within the expiry thread's second";
    const auto reply = held.get();
    EXPECT_EQ(reply.status_code, 403) << reply.http.raw;
    EXPECT_EQ(reply.status_message, "Pairing is disabled for this instance");
    std::lock_guard lock {nvhttp::pairing_mutex};
    EXPECT_TRUE(nvhttp::pending_pairings.empty());
    EXPECT_TRUE(nvhttp::otp_grant.pin.empty());
  }

  // One address holds at most a few places: its next request takes the
  // place of its own oldest, and another address's request is left alone.
  TEST_F(pairing, one_address_holds_a_few_places_at_most) {
    nvhttp_test::server_config_t config {"pair-per-source"};
    nvhttp_test::running_gamestream_t server {config};
    ASSERT_TRUE(server.ready());
    const auto port = config.http_port();
    pairing_clock_t clock;
    std::vector<std::unique_ptr<pairing_client_t>> clients;
    std::vector<std::future<pair_reply_t>> held;
    // The neighbour first, then one more than the cap from 127.0.0.2.
    for (std::size_t i = 0; i <= nvhttp::max_pending_per_source + 1; ++i) {
      if (i == nvhttp::max_pending_per_source + 1) {
        // Past the address's earlier requests' time to be chosen.
        clock.offset_s = nvhttp::pairing_place_kept.count();
      }
      const auto generation = current_generation();
      clients.push_back(std::make_unique<pairing_client_t>(port, alice(), "client-" + std::to_string(i), "Phone", "1234"));
      clients.back()->set_source_address(i == 0 ? "127.0.0.3" : "127.0.0.2");
      held.push_back(std::async(std::launch::async, [client = clients.back().get()] {
        return client->getservercert();
      }));
      ASSERT_TRUE(wait_held(generation)) << i;
    }
    ASSERT_EQ(held[1].wait_for(5s), std::future_status::ready) << "the address's oldest gave way";
    EXPECT_EQ(held[1].get().status_message, "Pairing request gave way to a newer request; try again");
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (i != 1) {
        EXPECT_EQ(held[i].wait_for(0s), std::future_status::timeout) << i;
      }
    }
    std::lock_guard lock {nvhttp::pairing_mutex};
    EXPECT_EQ(nvhttp::pending_pairings.size(), nvhttp::max_pending_per_source + 1);
    nvhttp::expire_pending_pairings(nvhttp::pairing_now() + nvhttp::pending_pairing_lifetime + 1s);
  }

  // A stranger keeps every place taken from 250 addresses of 127.1/16,
  // sending again from another one as soon as one of its requests ends,
  // while the owner's client places its request from 127.0.0.2: it finds a
  // place, keeps it while the flood goes on, is picked by its address (as
  // the console shows it) and pairs.
  TEST_F(pairing, the_owners_client_pairs_while_a_stranger_refills_every_place_from_new_addresses) {
    nvhttp_test::server_config_t config {"pair-refill"};
    nvhttp_test::running_gamestream_t server {config};
    ASSERT_TRUE(server.ready());
    const auto port = config.http_port();
    pairing_clock_t clock;
    std::atomic<bool> stop {false};
    std::atomic<int> sent {0};
    auto flood = [&] {
      while (!stop) {
        const int n = sent++;
        const int k = n % 250;
        const auto source = "127.1." + std::to_string(k / 50) + "." + std::to_string(1 + k % 50);
        test_support::gamestream_connection_t connection {port, false, nullptr, "127.0.0.1", source};
        const auto query = test_support::make_query({{"uniqueid", "MADEUP" + std::to_string(n)},
                                                     {"devicename", "Stranger"},
                                                     {"phrase", "getservercert"},
                                                     {"salt", std::string(32, 'a')},
                                                     {"clientcert", "00ff00ff"}});
        if (!connection.connected() || !connection.send_bytes("GET /pair?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) {
          continue;
        }
        while (!stop && !connection.closed_by_peer(200ms)) {
        }
      }
    };
    std::vector<std::jthread> strangers;
    for (std::size_t i = 0; i < nvhttp::max_pending_pairings; ++i) {
      strangers.emplace_back(flood);
    }
    struct stop_t {
      std::atomic<bool> &stop;
      ~stop_t() { stop = true; }
    } stop_at_end {stop};
    const auto full_by = std::chrono::steady_clock::now() + nvhttp_test::wait_limit;
    for (bool full = false; !full && std::chrono::steady_clock::now() < full_by;) {
      std::this_thread::sleep_for(20ms);
      std::lock_guard lock {nvhttp::pairing_mutex};
      full = nvhttp::pending_pairings.size() == nvhttp::max_pending_pairings;
    }
    // The stranger's requests had their time to be chosen; the owner's,
    // placed now, has its own (the clock stays).
    clock.offset_s = nvhttp::pairing_place_kept.count();

    pairing_client_t owner {port, alice(), "0123456789ABCDEF", "roth", "4711"};
    owner.set_source_address("127.0.0.2");
    auto held = std::async(std::launch::async, [&] {
      return owner.getservercert();
    });
    ASSERT_NE(generation_wait_from("127.0.0.2"), 0u) << (held.wait_for(0s) == std::future_status::ready ? held.get().http.raw : "");
    // The flood goes on meanwhile, and the owner's request stays.
    const int before = sent;
    std::this_thread::sleep_for(1s);
    EXPECT_GT(sent - before, 8) << "the stranger kept sending";
    const auto id = generation_from("127.0.0.2");
    ASSERT_NE(id, 0u) << "the owner's request gave way";
    {
      std::lock_guard lock {nvhttp::pairing_mutex};
      ASSERT_EQ(nvhttp::answer_waiting_request("4711", "", id), "");
    }
    const auto reply = held.get();
    ASSERT_EQ(reply.status_code, 200) << reply.http.raw;
    EXPECT_TRUE(owner.finish());
    stop = true;
    strangers.clear();
    std::lock_guard lock {nvhttp::client_store_mutex};
    ASSERT_EQ(nvhttp::client_store.named_devices.size(), 1u);
    EXPECT_EQ(nvhttp::client_store.named_devices[0]->cert, alice().cert_pem());
  }

  // A stranger on the client's own /24 places a request from a new address
  // for every place: each ties with the client's request on every count but
  // age, so the client's, the oldest, gives way, unless the owner chose it
  // in the console; then a stranger's gives way, and the client pairs. Each
  // request that gave way is counted by its network for the console. Seen
  // failing before the choice was kept: the chosen request gave way too.
  TEST_F(pairing, the_request_the_owner_chose_never_gives_way_to_newcomers_from_its_network) {
    const struct {
      const char *name;
      bool chosen;
    } rows[] {{"not chosen", false}, {"chosen", true}};
    for (const auto &row : rows) {
      nvhttp_test::server_config_t config {std::string {"pair-chosen-"} + (row.chosen ? "yes" : "no")};
      nvhttp_test::running_gamestream_t server {config};
      ASSERT_TRUE(server.ready()) << row.name;
      const auto port = config.http_port();
      pairing_clock_t clock;
      pairing_client_t owner {port, alice(), "0123456789ABCDEF", "roth", "4711"};
      owner.set_source_address("127.0.0.2");
      auto held = std::async(std::launch::async, [&] {
        return owner.getservercert();
      });
      const auto id = generation_wait_from("127.0.0.2");
      ASSERT_NE(id, 0u) << row.name;
      if (row.chosen) {
        std::lock_guard lock {nvhttp::pairing_mutex};
        ASSERT_TRUE(nvhttp::choose_pending_pairing(id)) << row.name;
      }
      std::vector<std::unique_ptr<test_support::gamestream_connection_t>> strangers;
      for (std::size_t i = 0; i < nvhttp::max_pending_pairings; ++i) {
        if (i + 1 == nvhttp::max_pending_pairings) {
          // The last comes once the others had their time to be chosen.
          clock.offset_s = nvhttp::pairing_place_kept.count();
        }
        const auto source = "127.0.0." + std::to_string(10 + i);
        strangers.push_back(std::make_unique<test_support::gamestream_connection_t>(port, false, nullptr, "127.0.0.1", source));
        const auto query = test_support::make_query({{"uniqueid", "MADEUP" + std::to_string(i)},
                                                     {"devicename", "Stranger"},
                                                     {"phrase", "getservercert"},
                                                     {"salt", std::string(32, 'a')},
                                                     {"clientcert", "00ff00ff"}});
        ASSERT_TRUE(strangers.back()->send_bytes("GET /pair?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) << row.name << ' ' << i;
        ASSERT_NE(generation_wait_from(source), 0u) << row.name << ' ' << i;
      }
      {
        std::lock_guard lock {nvhttp::pairing_mutex};
        const auto gave_way = nvhttp::recent_pairing_give_ways(nvhttp::pairing_now());
        EXPECT_EQ(gave_way.count, 1u) << row.name;
        EXPECT_EQ(gave_way.networks, (std::vector<std::pair<std::string, std::size_t>> {{"127.0.0.0/24", 1}})) << row.name;
      }
      if (!row.chosen) {
        ASSERT_EQ(held.wait_for(nvhttp_test::wait_limit), std::future_status::ready) << row.name;
        EXPECT_EQ(held.get().status_message, "Pairing request gave way to a newer request; try again") << row.name;
        EXPECT_NE(generation_from("127.0.0.10"), 0u) << "the oldest stranger stays";
        continue;
      }
      EXPECT_EQ(generation_from("127.0.0.2"), id) << row.name;
      EXPECT_EQ(generation_from("127.0.0.10"), 0u) << "the oldest stranger gave way";
      {
        std::lock_guard lock {nvhttp::pairing_mutex};
        ASSERT_EQ(nvhttp::answer_waiting_request("4711", "", id), "");
      }
      const auto reply = held.get();
      ASSERT_EQ(reply.status_code, 200) << reply.http.raw;
      EXPECT_TRUE(owner.finish());
    }
  }

  // A waiting request as a client without a PIN places it: on a connection
  // of its own from `source`, with a certificate of `who`'s.
  struct placed_request_t {
    std::unique_ptr<test_support::gamestream_connection_t> connection;
    std::string answer;  // what the host said when it answered at once
  };

  placed_request_t place_request(std::uint16_t port, const std::string &who, const std::string &source) {
    placed_request_t placed;
    const auto before = generation_from(source);
    placed.connection = std::make_unique<test_support::gamestream_connection_t>(port, false, nullptr, "127.0.0.1", source);
    const auto query = test_support::make_query({{"uniqueid", "ID-" + who},
                                                 {"devicename", who},
                                                 {"phrase", "getservercert"},
                                                 {"salt", std::string(32, 'a')},
                                                 {"clientcert", test_support::to_hex(who)}});
    EXPECT_TRUE(placed.connection->send_bytes("GET /pair?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) << who;
    // Placed (a newer request from there) or answered at once.
    const auto deadline = std::chrono::steady_clock::now() + nvhttp_test::wait_limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (generation_from(source) > before) {
        return placed;
      }
      if (placed.connection->closed_by_peer(10ms, &placed.answer)) {
        return placed;
      }
    }
    ADD_FAILURE() << who << " from " << source << " was neither placed nor answered";
    return placed;
  }

  // Which request gives way to a newcomer on a full table, on the pairing
  // clock: none placed less than pairing_place_kept ago (the newcomer is
  // told at once that the host is busy and when to try again), nor the
  // owner's pick; of the others the one the counts rank first, where a
  // client's own re-sends do not count against it. Each row names requests
  // by who sent them; the same one again is its client's re-send (same
  // uniqueid, certificate and address). Seen failing before: the newcomer
  // always took a place at once, the client's re-sends made it give way
  // first, and a pick whose client left stayed listed.
  TEST_F(pairing, the_request_that_gives_way_to_a_newcomer_has_had_its_time_to_be_chosen) {
    nvhttp_test::server_config_t config {"pair-give-way-order"};
    nvhttp_test::running_gamestream_t server {config};
    ASSERT_TRUE(server.ready());
    const auto port = config.http_port();
    pairing_clock_t clock;

    struct placement_t {
      int at_s;
      const char *who;
      const char *source;
    };
    // The client C on 127.0.0.2, seven strangers elsewhere on its /24.
    const auto with_strangers_at = [](int at_s, std::vector<placement_t> before) {
      static const char *const names[] {"S1", "S2", "S3", "S4", "S5", "S6", "S7"};
      static const char *const sources[] {"127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14", "127.0.0.15", "127.0.0.16", "127.0.0.17"};
      for (int i = 0; i < 7; ++i) {
        before.push_back({at_s, names[i], sources[i]});
      }
      return before;
    };
    struct row_t {
      const char *name;
      std::vector<placement_t> placed;
      const char *chosen;  // picked in the console after the placements; null: none
      bool chosen_leaves;  // the pick's client closes its connection
      placement_t newcomer;
      const char *gives_way;  // null: nothing gives way
      int busy_retry_s;  // the newcomer is told to try again in this many s; 0: it is placed
    };
    const row_t rows[] {
      {"every place is new: the newcomer is told at once", with_strangers_at(0, {{0, "C", "127.0.0.2"}}), nullptr, false,
       {4, "N", "127.0.0.30"}, nullptr, 6},
      {"the one kept long enough gives way", with_strangers_at(5, {{0, "C", "127.0.0.2"}}), nullptr, false, {12, "N", "127.0.0.30"}, "C", 0},
      {"the owner's pick stays past its time", with_strangers_at(5, {{0, "C", "127.0.0.2"}}), "C", false, {12, "N", "127.0.0.30"}, nullptr, 3},
      {"the client's own re-sends do not rank it first",
       {{0, "C", "127.0.0.2"},
        {1, "S1", "127.1.1.10"},
        {1, "S2", "127.1.2.10"},
        {1, "S3", "127.1.3.10"},
        {1, "S4", "127.1.4.10"},
        {1, "S5", "127.1.5.10"},
        {1, "S6", "127.1.6.10"},
        {1, "S7", "127.1.7.10"},
        {2, "C", "127.0.0.2"},
        {3, "C", "127.0.0.2"},
        {4, "C", "127.0.0.2"}},
       nullptr, false, {20, "N", "127.9.0.1"}, "S1", 0},
      {"a pick whose client left stops holding its place", with_strangers_at(0, {{0, "C", "127.0.0.2"}}), "C", true, {3, "N", "127.0.0.30"},
       nullptr, 0},
      {"an address at its cap waits for its own oldest's time",
       {{0, "A1", "127.0.0.5"}, {1, "A2", "127.0.0.5"}, {2, "A3", "127.0.0.5"}}, nullptr, false, {6, "A4", "127.0.0.5"}, nullptr, 4},
      {"an address at its cap then gives up its own oldest",
       {{0, "A1", "127.0.0.5"}, {1, "A2", "127.0.0.5"}, {2, "A3", "127.0.0.5"}}, nullptr, false, {11, "A4", "127.0.0.5"}, "A1", 0},
    };
    int row_start_s = 0;
    for (const auto &row : rows) {
      SCOPED_TRACE(row.name);
      // Each row a minute and more after the last: what it placed is forgotten.
      row_start_s += 100;
      std::map<std::string, placed_request_t> held;
      for (const auto &placement : row.placed) {
        clock.offset_s = row_start_s + placement.at_s;
        auto placed = place_request(port, placement.who, placement.source);
        ASSERT_EQ(placed.answer.find("busy"), std::string::npos) << placement.who << ": " << placed.answer;
        held[placement.who] = std::move(placed);
      }
      {
        std::lock_guard lock {nvhttp::pairing_mutex};
        ASSERT_EQ(nvhttp::pending_pairings.size(), held.size());
      }
      const auto listed = [](const std::string &who) {
        std::lock_guard lock {nvhttp::pairing_mutex};
        return nvhttp::pending_pairings.contains("ID-" + who);
      };
      if (row.chosen) {
        std::uint64_t id = 0;
        {
          std::lock_guard lock {nvhttp::pairing_mutex};
          for (const auto &[key, entry] : nvhttp::pending_pairings) {
            id = key == std::string {"ID-"} + row.chosen ? entry.generation : id;
          }
          ASSERT_TRUE(nvhttp::choose_pending_pairing(id));
        }
        if (row.chosen_leaves) {
          held[row.chosen].connection.reset();
          // The page's next read (or the expiry's second) ends it.
          const auto deadline = std::chrono::steady_clock::now() + nvhttp_test::wait_limit;
          while (listed(row.chosen) && std::chrono::steady_clock::now() < deadline) {
            {
              std::lock_guard lock {nvhttp::pairing_mutex};
              nvhttp::expire_pending_pairings(nvhttp::pairing_now());
            }
            std::this_thread::sleep_for(10ms);
          }
          EXPECT_FALSE(listed(row.chosen)) << "the pick whose client left is still listed";
          const auto ended = outcome_of(id);
          ASSERT_TRUE(ended);
          EXPECT_EQ(ended->outcome, "gave_up");
          EXPECT_EQ(ended->reason, "The client stopped waiting before the PIN was entered");
        }
      }
      const std::size_t gave_way_before = [&] {
        std::lock_guard lock {nvhttp::pairing_mutex};
        return nvhttp::recent_pairing_give_ways(nvhttp::pairing_now()).count;
      }();
      clock.offset_s = row_start_s + row.newcomer.at_s;
      auto newcomer = place_request(port, row.newcomer.who, row.newcomer.source);
      if (row.busy_retry_s != 0) {
        EXPECT_NE(newcomer.answer.find("status_code=\"503\""), std::string::npos) << newcomer.answer;
        EXPECT_NE(newcomer.answer.find("The host is busy pairing: every place holds a request placed less than 10 s ago; try again in " +
                                       std::to_string(row.busy_retry_s) + " s"),
                  std::string::npos)
          << newcomer.answer;
        EXPECT_FALSE(listed(row.newcomer.who));
      } else {
        EXPECT_TRUE(listed(row.newcomer.who)) << newcomer.answer;
      }
      std::lock_guard lock {nvhttp::pairing_mutex};
      EXPECT_EQ(nvhttp::recent_pairing_give_ways(nvhttp::pairing_now()).count - gave_way_before, row.gives_way ? 1u : 0u);
      for (auto &[who, placed] : held) {
        const bool in_table = nvhttp::pending_pairings.contains("ID-" + who);
        if (row.gives_way && who == row.gives_way) {
          EXPECT_FALSE(in_table) << who;
          std::string said;
          EXPECT_TRUE(placed.connection->closed_by_peer(nvhttp_test::wait_limit, &said)) << who;
          EXPECT_NE(said.find("Pairing request gave way to a newer request; try again"), std::string::npos) << said;
        } else if (placed.connection) {
          EXPECT_TRUE(in_table) << who;
        }
      }
      nvhttp::pending_pairings.clear();
    }
  }

  // Requests that gave way from many networks: the page is told the few
  // the most came from and how many others, never a list of each.
  TEST_F(pairing, the_giving_way_notice_names_a_few_networks_and_counts_the_rest) {
    nvhttp_test::server_config_t config {"pair-give-way-notice"};
    nvhttp_test::running_gamestream_t server {config};
    ASSERT_TRUE(server.ready());
    const auto port = config.http_port();
    pairing_clock_t clock;
    clock.offset_s = 100;
    // Eight requests from 127.2.0.x; then rounds of eight from new /24s, each
    // round once the last one's places are old enough to give way.
    std::vector<placed_request_t> held;
    for (int i = 0; i < 8; ++i) {
      held.push_back(place_request(port, "first" + std::to_string(i), "127.2.0." + std::to_string(10 + i)));
    }
    constexpr int rounds = 5;
    for (int round = 1; round <= rounds; ++round) {
      clock.offset_s += nvhttp::pairing_place_kept.count();
      for (int i = 0; i < 8; ++i) {
        auto placed = place_request(port, "r" + std::to_string(round) + "-" + std::to_string(i),
                                    "127.3." + std::to_string(round * 8 + i) + ".1");
        ASSERT_TRUE(placed.answer.empty()) << placed.answer;
        held.push_back(std::move(placed));
      }
    }
    std::lock_guard lock {nvhttp::pairing_mutex};
    const auto gave_way = nvhttp::recent_pairing_give_ways(nvhttp::pairing_now());
    EXPECT_EQ(gave_way.count, 8u * rounds);
    // The first eight shared a /24; the rest gave way one from each.
    ASSERT_EQ(gave_way.networks.size(), nvhttp::max_named_give_way_networks);
    EXPECT_EQ(gave_way.networks.front(), (std::pair<std::string, std::size_t> {"127.2.0.0/24", 8}));
    EXPECT_EQ(gave_way.more_networks, 8u * (rounds - 1) + 1 - nvhttp::max_named_give_way_networks);
    nvhttp::pending_pairings.clear();
  }

  // A request the owner dismissed is not simply sent again: its address
  // may place none for a minute; other addresses may meanwhile.
  TEST_F(pairing, a_dismissed_address_places_no_new_request_for_a_while) {
    nvhttp_test::server_config_t config {"pair-dismissed"};
    nvhttp_test::running_gamestream_t server {config};
    ASSERT_TRUE(server.ready());
    const auto port = config.http_port();
    pairing_clock_t clock;
    auto &offset_s = clock.offset_s;

    struct case_t {
      const char *what;
      std::string uniqueid;
      std::string address;
      std::int64_t seconds_after;
      bool refused;
      bool hold_network = false;  // the console held the /24
      bool lifted = false;  // the console lifted the hold at once
    };
    const case_t cases[] {
      {"at once", "stranger", "127.0.0.3", 0, true},
      {"under another uniqueid at once", "another", "127.0.0.3", 0, true},
      {"from another address", "stranger", "127.0.0.2", 0, false},
      {"after half a minute", "stranger", "127.0.0.3", 30, true},
      {"after exactly a minute", "stranger", "127.0.0.3", 60, true},
      {"after a minute", "stranger", "127.0.0.3", 61, false},
      {"its /24 held, from a neighbour", "stranger", "127.0.0.2", 0, true, true},
      {"its /24 held, from another /24", "stranger", "127.0.1.3", 0, false, true},
      {"lifted in the console", "stranger", "127.0.0.3", 0, false, false, true},
    };
    int n = 0;
    for (const auto &c : cases) {
      offset_s = 1000 * n++;
      pairing_client_t stranger {port, bob(), "stranger", "Stranger", "1234"};
      stranger.set_source_address("127.0.0.3");
      auto placed = std::async(std::launch::async, [&] {
        return stranger.getservercert();
      });
      ASSERT_TRUE(wait_held()) << c.what;
      {
        std::lock_guard lock {nvhttp::pairing_mutex};
        const auto hold = nvhttp::dismiss_pending_pairing(current_generation_locked(), c.hold_network);
        ASSERT_TRUE(hold) << c.what;
        EXPECT_EQ(hold->scope, c.hold_network ? "127.0.0.0/24" : "127.0.0.3") << c.what;
        if (c.lifted) {
          EXPECT_TRUE(nvhttp::lift_pairing_hold(hold->scope)) << c.what;
          EXPECT_TRUE(nvhttp::current_pairing_holds(nvhttp::pairing_now()).empty()) << c.what;
        }
      }
      EXPECT_EQ(placed.get().status_message, "Pairing request cancelled") << c.what;

      offset_s += c.seconds_after;
      pairing_client_t again {port, bob(), c.uniqueid, "Stranger", "1234"};
      again.set_source_address(c.address);
      auto resent = std::async(std::launch::async, [&] {
        return again.getservercert();
      });
      if (c.refused) {
        ASSERT_EQ(resent.wait_for(nvhttp_test::wait_limit), std::future_status::ready) << c.what;
        const auto reply = resent.get();
        EXPECT_EQ(reply.status_code, 429) << c.what << ": " << reply.http.raw;
        EXPECT_EQ(reply.status_message,
                  "Pairing request dismissed on the host; try again in " + std::to_string(std::max<std::int64_t>(1, 60 - c.seconds_after)) + " s")
          << c.what;
        std::lock_guard lock {nvhttp::pairing_mutex};
        EXPECT_TRUE(nvhttp::pending_pairings.empty()) << c.what;
      } else {
        EXPECT_TRUE(wait_held()) << c.what;
        {
          std::lock_guard lock {nvhttp::pairing_mutex};
          nvhttp::expire_pending_pairings(nvhttp::pairing_now() + nvhttp::pending_pairing_lifetime + 1s);
        }
        EXPECT_EQ(resent.get().status_code, 408) << c.what;
      }
      std::lock_guard lock {nvhttp::pairing_mutex};
      nvhttp::pairing_holds.clear();
    }
  }

  // A PIN given to a request whose client does not go on (a stranger's, or
  // a client that stopped) ends it after the bound, at each step, with an
  // outcome that says so; a client that goes on restarts the bound.
  TEST_F(pairing, a_request_that_does_not_go_on_after_the_pin_is_ended) {
    nvhttp_test::server_config_t config {"pair-no-progress"};
    nvhttp_test::running_gamestream_t server {config};
    ASSERT_TRUE(server.ready());
    const auto port = config.http_port();
    pairing_clock_t clock;
    auto &offset_s = clock.offset_s;

    struct case_t {
      const char *what;
      int phases;  // that the client goes through after the PIN
    };
    const case_t cases[] {{"stops after the PIN", 0}, {"stops after clientchallenge", 1}, {"stops after serverchallengeresp", 2}};
    for (const auto &c : cases) {
      offset_s = 0;
      pairing_client_t client {port, alice(), "client-a", "Phone", "1234"};
      auto held = std::async(std::launch::async, [&] {
        return client.getservercert();
      });
      ASSERT_TRUE(wait_held()) << c.what;
      const auto generation = current_generation();
      // Waiting for its PIN is not bounded so.
      {
        std::lock_guard lock {nvhttp::pairing_mutex};
        nvhttp::expire_pending_pairings(clock.base + nvhttp::pin_progress_limit + 5s);
      }
      ASSERT_EQ(phase_of(generation), 0) << c.what;
      offset_s = 100;
      ASSERT_EQ(nvhttp::submit_pairing_pin("1234", ""), "") << c.what;
      ASSERT_EQ(held.get().paired(), 1) << c.what;
      for (int i = 0; i < c.phases; ++i) {
        offset_s += 20;
        ASSERT_EQ((i == 0 ? client.clientchallenge() : client.serverchallengeresp()).paired(), 1) << c.what;
      }
      const auto last = clock.base + std::chrono::seconds {offset_s.load()};
      {
        std::lock_guard lock {nvhttp::pairing_mutex};
        nvhttp::expire_pending_pairings(last + nvhttp::pin_progress_limit);
      }
      EXPECT_EQ(phase_of(generation), c.phases + 1) << c.what << ": exactly the bound does not end it";
      EXPECT_FALSE(outcome_of(generation)) << c.what;
      {
        std::lock_guard lock {nvhttp::pairing_mutex};
        nvhttp::expire_pending_pairings(last + nvhttp::pin_progress_limit + 1s);
      }
      EXPECT_EQ(phase_of(generation), -1) << c.what;
      const auto ended = outcome_of(generation);
      ASSERT_TRUE(ended) << c.what;
      EXPECT_EQ(ended->outcome, "no_progress") << c.what;
      EXPECT_EQ(ended->reason, "The client did not go on within 30 s after the PIN; the request was ended") << c.what;
      EXPECT_EQ(ended->address, "127.0.0.1") << c.what;
      // The client coming back late finds nothing to go on with.
      EXPECT_EQ(client.serverchallengeresp().status_message, "Invalid uniqueid") << c.what;
    }
  }

  TEST(pairing_params, uniqueid_and_hex_checks) {
    EXPECT_TRUE(nvhttp::is_valid_uniqueid(std::string(128, 'A')));
    EXPECT_TRUE(nvhttp::is_valid_uniqueid("a-b.c_9"));
    EXPECT_FALSE(nvhttp::is_valid_uniqueid(""));
    EXPECT_FALSE(nvhttp::is_valid_uniqueid("a b"));
    EXPECT_TRUE(nvhttp::is_valid_hex_param("aBcD", 2, 4));
    EXPECT_FALSE(nvhttp::is_valid_hex_param("abc", 2, 4));
    EXPECT_FALSE(nvhttp::is_valid_hex_param("abcdef", 2, 4));
    EXPECT_FALSE(nvhttp::is_valid_hex_param("0g", 2, 4));
    EXPECT_EQ(nvhttp::decode_hex("0aFF"), std::string("\x0a\xff", 2));
    EXPECT_EQ(nvhttp::hex_upper(std::string("\x0a\xff", 2)), "0AFF");
  }

  // What a dismissal holds: an IPv4 address (an IPv4-mapped one as IPv4) or
  // its /24, an IPv6 address's /64 either way.
  TEST(pairing_params, hold_scopes) {
    struct case_t {
      const char *address;
      const char *own;
      const char *network;
    };
    const case_t cases[] {
      {"192.0.2.7", "192.0.2.7", "192.0.2.0/24"},
      {"::ffff:192.0.2.7", "192.0.2.7", "192.0.2.0/24"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64", "2001:db8:1:2::/64"},
      {"not an address", "not an address", "not an address"},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(nvhttp::pairing_hold_scope(c.address, false), c.own) << c.address;
      EXPECT_EQ(nvhttp::pairing_hold_scope(c.address, true), c.network) << c.address;
    }
  }

}  // namespace
