// The HTTPS client-certificate gate over real TLS, with certificates made at
// test time: who is admitted, what a refused client gets, and that the
// identity belongs to the connection that was checked.
#include "nvhttp/cert_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "foundation/log_capture.h"
#include "nvhttp/client_identity.h"
#include "nvhttp_fixture.h"

namespace {

  using namespace std::chrono_literals;
  using nvhttp_test::make_record;
  using nvhttp_test::uuid_for;
  using test_support::gamestream_connection_t;
  using test_support::tls_identity_t;

  const std::string refusal_body =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<root status_code=\"401\" query=\"\" status_message=\"The client is not authorized. Certificate verification failed.\"/>";

  struct identities_t {
    tls_identity_t host = test_support::make_tls_identity({.common_name = "Marrowby Gamestream Host"});
    tls_identity_t alice = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    // Same subject as alice, another key: what two real clients look like.
    tls_identity_t bob = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    tls_identity_t expired = test_support::make_tls_identity({.common_name = "old", .not_before_days = -3650, .not_after_days = -1});
    tls_identity_t future = test_support::make_tls_identity({.common_name = "early", .not_before_days = 30, .not_after_days = 60});
    tls_identity_t stranger = test_support::make_tls_identity({.common_name = "stranger"});
    tls_identity_t ca_client = test_support::make_tls_identity({.common_name = "ca client", .ca = true});
    tls_identity_t child;
  };

  class cert_gate: public testing::Test {
  protected:
    static void SetUpTestSuite() {
      ids_ = new identities_t;
      ids_->child = test_support::make_tls_identity({.common_name = "child", .issuer = &ids_->ca_client});
      dir_ = new std::string {test_support::make_temp_dir("nvhttp-gate")};
      test_support::write_identity_files(ids_->host, *dir_ + "/host.crt", *dir_ + "/host.key");
    }

    static void TearDownTestSuite() {
      std::filesystem::remove_all(*dir_);
      delete dir_;
      delete ids_;
    }

    void SetUp() override {
      nvhttp_test::clear_clients();
      http::server::settings_t settings;
      settings.address = "127.0.0.1";
      settings.port = 0;
      settings.tls.emplace();
      settings.tls->certificate_chain_file = *dir_ + "/host.crt";
      settings.tls->private_key_file = *dir_ + "/host.key";
      settings.tls->check_client = nvhttp::verify_client_certificate;
      settings.tls->reply_refused = [](nvhttp::response_ptr response, nvhttp::request_ptr request) {
        nvhttp::reply_unauthorized_certificate(response, request);
      };
      server_.emplace(std::move(settings));
      // Answers with the caller's identity and keeps the connection open.
      server_->add_route("GET", "^/whoami$", [this](nvhttp::response_ptr response, nvhttp::request_ptr request) {
        ++handled_;
        auto identity = nvhttp::resolve_tls_identity(*request);
        response->write(200, identity ? identity->uuid : std::string {"none"});
      });
      ASSERT_EQ(server_->listen(), "");
      port_ = server_->port();
      thread_ = std::thread {[this] {
        server_->run("gate-test");
      }};
    }

    void TearDown() override {
      server_->stop();
      thread_.join();
      server_.reset();
      nvhttp_test::clear_clients();
    }

    // One whoami on a new connection: the uuid, "none", or empty when no
    // reply came; `raw` gets the reply bytes.
    std::string whoami(const tls_identity_t *identity, std::string *raw = nullptr) {
      gamestream_connection_t connection {port_, true, identity};
      if (!connection.connected()) {
        return {};
      }
      auto reply = connection.get("/whoami");
      if (raw) {
        *raw = reply.raw;
      }
      if (!reply.received) {
        return {};
      }
      if (reply.body == refusal_body) {
        EXPECT_TRUE(connection.closed_by_peer()) << "a refused connection is closed after the reply";
        return "refused";
      }
      return reply.body;
    }

    static identities_t *ids_;
    static std::string *dir_;
    std::optional<http::server::server_t> server_;
    std::thread thread_;
    std::uint16_t port_ = 0;
    std::atomic<int> handled_ {0};
  };

  identities_t *cert_gate::ids_ = nullptr;
  std::string *cert_gate::dir_ = nullptr;
  TEST_F(cert_gate, admission_table) {
    const auto &ids = *ids_;
    struct case_t {
      const char *what;
      std::vector<crypto::p_named_cert_t> store;
      const tls_identity_t *presented;
      std::string expected;  // uuid, "refused", or "" (no reply at all)
      std::string log;  // a fragment of the log that says why
    };
    const case_t cases[] {
      {"no certificate", {make_record(uuid_for(1), "alice", ids.alice.cert_pem())}, nullptr, "", ""},
      {"unpaired certificate", {make_record(uuid_for(1), "alice", ids.alice.cert_pem())}, &ids.stranger, "refused",
       "Debug: No exact paired client certificate found"},
      {"no paired clients at all", {}, &ids.alice, "refused", "Debug: No exact paired client certificate found"},
      {"exact match", {make_record(uuid_for(1), "alice", ids.alice.cert_pem())}, &ids.alice, uuid_for(1),
       "Debug: Found exact enabled client UUID: " + uuid_for(1) + " for client: alice"},
      {"exact match with expired dates", {make_record(uuid_for(2), "old", ids.expired.cert_pem())}, &ids.expired, uuid_for(2), ""},
      {"exact match not yet valid", {make_record(uuid_for(3), "early", ids.future.cert_pem())}, &ids.future, uuid_for(3), ""},
      {"the client with the same subject comes first",
       {make_record(uuid_for(4), "bob", ids.bob.cert_pem()), make_record(uuid_for(1), "alice", ids.alice.cert_pem())}, &ids.alice,
       uuid_for(1), ""},
      {"disabled client (perm 0)", {make_record(uuid_for(1), "alice", ids.alice.cert_pem(), 0)}, &ids.alice, "refused",
       "Warning: Client certificate belongs to a disabled paired device."},
      {"duplicate uuid",
       {make_record(uuid_for(1), "alice", ids.alice.cert_pem()), make_record(uuid_for(1), "bob", ids.bob.cert_pem())}, &ids.alice,
       "refused", "Error: Refusing client authentication because pairing state is invalid or ambiguous."},
      {"duplicate certificate",
       {make_record(uuid_for(1), "alice", ids.alice.cert_pem()), make_record(uuid_for(5), "again", ids.alice.cert_pem())}, &ids.alice,
       "refused", "Error: Refusing client authentication because pairing state is invalid or ambiguous."},
      {"signed by a paired certificate but not the same certificate",
       {make_record(uuid_for(6), "ca client", ids.ca_client.cert_pem())}, &ids.child, "refused",
       "Debug: No exact paired client certificate found"},
      {"a record whose certificate does not parse",
       {make_record(uuid_for(1), "alice", ids.alice.cert_pem()), make_record(uuid_for(7), "junk", "not a certificate")}, &ids.alice,
       "refused", "Error: Refusing client authentication because pairing state is invalid or ambiguous."},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      test_support::log_capture_t logs {0, "nvhttp-gate-log"};
      nvhttp_test::install_clients(c.store);
      handled_ = 0;
      std::string raw;
      EXPECT_EQ(whoami(c.presented, &raw), c.expected);
      EXPECT_EQ(handled_.load(), c.expected.empty() || c.expected == "refused" ? 0 : 1) << "no handler runs for a refused client";
      if (c.expected == "refused") {
        EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << raw;
        EXPECT_TRUE(logged(logs, "Warning: SSL Verification error :: ")) << "every refusal says so";
        EXPECT_TRUE(logged(logs, "Verbose: " + nvhttp::certificate_subject_text(c.presented->cert.get()) + " -- denied"));
      } else if (!c.expected.empty()) {
        EXPECT_TRUE(logged(logs, " -- verified"));
      }
      if (!c.log.empty()) {
        EXPECT_TRUE(logged(logs, c.log)) << c.log;
      }
    }
  }

  TEST_F(cert_gate, identity_belongs_to_its_connection) {
    const auto &ids = *ids_;
    nvhttp_test::install_clients({make_record(uuid_for(1), "alice", ids.alice.cert_pem()), make_record(uuid_for(2), "bob", ids.bob.cert_pem())});

    std::optional<gamestream_connection_t> a;
    a.emplace(port_, true, &ids.alice);
    gamestream_connection_t b {port_, true, &ids.bob};
    ASSERT_TRUE(a->connected());
    ASSERT_TRUE(b.connected());
    // Interleaved requests on two kept-alive connections from one address.
    EXPECT_EQ(a->get("/whoami").body, uuid_for(1));
    EXPECT_EQ(b.get("/whoami").body, uuid_for(2));
    EXPECT_EQ(a->get("/whoami").body, uuid_for(1));
    EXPECT_EQ(b.get("/whoami").body, uuid_for(2));
    EXPECT_EQ(nvhttp::peer_identity_cache.size(), 2u);

    // A connection that ends takes its identity with it.
    a.reset();
    for (int i = 0; i < 200 && nvhttp::peer_identity_cache.size() != 1; ++i) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(nvhttp::peer_identity_cache.size(), 1u);
    EXPECT_EQ(b.get("/whoami").body, uuid_for(2));
  }

  TEST_F(cert_gate, disabling_a_client_removes_the_identity_at_the_next_request) {
    const auto &ids = *ids_;
    auto record = make_record(uuid_for(1), "alice", ids.alice.cert_pem());
    nvhttp_test::install_clients({record});
    gamestream_connection_t connection {port_, true, &ids.alice};
    ASSERT_TRUE(connection.connected());
    EXPECT_EQ(connection.get("/whoami").body, uuid_for(1));
    {
      std::lock_guard lock {nvhttp::client_store_mutex};
      record->perm = 0;
    }
    EXPECT_EQ(connection.get("/whoami").body, "none");
    {
      std::lock_guard lock {nvhttp::client_store_mutex};
      record->perm = nvhttp::perm_all;
    }
    EXPECT_EQ(connection.get("/whoami").body, "none") << "unidentified until the next TLS check";
    EXPECT_EQ(whoami(&ids.alice), uuid_for(1));
  }

  TEST_F(cert_gate, handed_over_certificates_join_the_chain) {
    const auto &ids = *ids_;
    test_support::log_capture_t logs {0, "nvhttp-gate-handover"};
    // A client paired since the last check: in the store, not yet in the chain.
    {
      std::lock_guard lock {nvhttp::client_store_mutex};
      nvhttp::client_store.named_devices.push_back(make_record(uuid_for(1), "alice", ids.alice.cert_pem()));
    }
    nvhttp::cert_handover_queue.push(crypto::x509_from_pem(ids.alice.cert_pem()));
    nvhttp::cert_handover_queue.push(crypto::x509_from_pem(ids.stranger.cert_pem()));
    EXPECT_EQ(whoami(&ids.alice), uuid_for(1));
    {
      std::lock_guard lock {nvhttp::client_store_mutex};
      EXPECT_EQ(nvhttp::client_cert_chain.size(), 1u);
    }
    EXPECT_TRUE(logged(logs, "Verbose: Added cert [/CN=NVIDIA GameStream Client]"));
    EXPECT_TRUE(logged(logs, "Warning: Pending certificate not found in client registry: /CN=stranger"));
  }

  // Stored certificates are parsed when the store's records change, never
  // per connection: with many clients a handshake flood would otherwise
  // parse them all for every connection.
  TEST_F(cert_gate, many_paired_clients_are_parsed_once_per_store_change) {
    const auto &ids = *ids_;
    std::vector<crypto::p_named_cert_t> store;
    for (int i = 0; i < 249; ++i) {
      auto other = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client", .key_of = &ids.bob});
      store.push_back(make_record(uuid_for(100 + i), "client " + std::to_string(i), other.cert_pem()));
    }
    store.push_back(make_record(uuid_for(1), "alice", ids.alice.cert_pem()));
    nvhttp_test::install_clients(store);

    const auto before = nvhttp::paired_certificate_parses();
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(whoami(&ids.alice), uuid_for(1));
      EXPECT_EQ(whoami(&ids.stranger), "refused");
    }
    EXPECT_EQ(nvhttp::paired_certificate_parses() - before, store.size()) << "one parse of each stored client for all connections";

    // A client added, then one removed: each change is seen at the next
    // connection, and parsed once.
    {
      std::lock_guard lock {nvhttp::client_store_mutex};
      nvhttp::client_store.named_devices.push_back(make_record(uuid_for(2), "bob", ids.bob.cert_pem()));
    }
    EXPECT_EQ(whoami(&ids.bob), uuid_for(2));
    EXPECT_EQ(whoami(&ids.bob), uuid_for(2));
    EXPECT_EQ(nvhttp::paired_certificate_parses() - before, 2 * store.size() + 1);
    {
      std::lock_guard lock {nvhttp::client_store_mutex};
      std::erase_if(nvhttp::client_store.named_devices, [](const crypto::p_named_cert_t &record) {
        return record->uuid == uuid_for(1);
      });
    }
    EXPECT_EQ(whoami(&ids.alice), "refused") << "a removed client is not admitted from the earlier index";
    EXPECT_EQ(whoami(&ids.bob), uuid_for(2));

    // A record replaced in place by one with another certificate.
    {
      std::lock_guard lock {nvhttp::client_store_mutex};
      for (auto &record : nvhttp::client_store.named_devices) {
        if (record->uuid == uuid_for(2)) {
          record = make_record(uuid_for(2), "bob", ids.alice.cert_pem());
        }
      }
    }
    EXPECT_EQ(whoami(&ids.bob), "refused");
    EXPECT_EQ(whoami(&ids.alice), uuid_for(2));

    // Names are edited in place: an oversized one still spoils the store.
    {
      std::lock_guard lock {nvhttp::client_store_mutex};
      nvhttp::client_store.named_devices.front()->name.assign(1025, 'n');
    }
    EXPECT_EQ(whoami(&ids.alice), "refused");
  }

  TEST(cert_gate_views, store_rules) {
    auto cert = test_support::make_tls_identity({.common_name = "v"});
    auto other = test_support::make_tls_identity({.common_name = "w"});
    struct {
      const char *what;
      std::vector<crypto::p_named_cert_t> records;
      bool ok;
    } const cases[] {
      {"empty store", {}, true},
      {"two distinct clients", {make_record(uuid_for(1), "a", cert.cert_pem()), make_record(uuid_for(2), "b", other.cert_pem())}, true},
      {"a disabled client is still a valid view", {make_record(uuid_for(1), "a", cert.cert_pem(), 0)}, true},
      {"name of 1025 bytes", {make_record(uuid_for(1), std::string(1025, 'n'), cert.cert_pem())}, false},
      {"empty certificate", {make_record(uuid_for(1), "a", "")}, false},
      {"certificate text over 65536 bytes", {make_record(uuid_for(1), "a", cert.cert_pem() + std::string(65536, '\n'))}, false},
      {"bad uuid", {make_record("not-a-uuid", "a", cert.cert_pem())}, false},
      {"null record", {nullptr}, false},
    };
    for (const auto &c : cases) {
      nvhttp::client_store_t store;
      store.named_devices = c.records;
      std::vector<std::string> ders;
      std::vector<nvhttp::pairing_policy::paired_client_record_view_t> views;
      EXPECT_EQ(nvhttp::pairing_policy::snapshot_record_views(store, ders, views), c.ok) << c.what;
      if (c.ok) {
        ASSERT_EQ(views.size(), c.records.size());
        for (std::size_t i = 0; i < views.size(); ++i) {
          EXPECT_EQ(views[i].enabled, c.records[i]->perm != 0);
          EXPECT_EQ(views[i].certificate, ders[i]);
        }
      }
    }
    std::vector<std::string> uuids, certs;
    for (int i = 0; i < 257; ++i) {
      uuids.push_back(uuid_for(i + 1));
      certs.push_back("cert" + std::to_string(i));
    }
    std::vector<nvhttp::pairing_policy::paired_client_record_view_t> many;
    for (std::size_t i = 0; i < uuids.size(); ++i) {
      many.push_back({uuids[i], certs[i], true});
    }
    EXPECT_FALSE(nvhttp::pairing_policy::is_unambiguous(many));
    many.pop_back();
    EXPECT_TRUE(nvhttp::pairing_policy::is_unambiguous(many));
  }

  TEST(cert_gate_views, subject_text) {
    auto id = test_support::make_tls_identity({.common_name = "c"});
    EXPECT_EQ(nvhttp::certificate_subject_text(nullptr), "unknown");
    EXPECT_EQ(nvhttp::certificate_subject_text(id.cert.get()), "/CN=c");
    X509_NAME *name = X509_get_subject_name(id.cert.get());
    const std::string part(60, 'x');
    for (int i = 0; i < 5; ++i) {
      X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(part.c_str()), -1, -1, 0);
    }
    auto text = nvhttp::certificate_subject_text(id.cert.get());
    EXPECT_LE(text.size(), 255u) << "cut to the 256-byte buffer";
    EXPECT_GT(text.size(), 100u);
    EXPECT_TRUE(text.starts_with("/CN=c/OU=xxx"));
  }

}  // namespace
