// HTTPS behaviour of the server layer with real certificates made at test
// time: the client-certificate check, the refusal reply, identity tied to the
// connection, TLS set-up failures and the handshake timeout.
#include <algorithm>
#include <fstream>
#include <thread>

#include "support/process.h"
#include "support/tcp_flood.h"
#include "test_clients.h"
#include "support/skip.h"

using namespace http_test;

namespace {

  using response_ptr = std::shared_ptr<hs::response_t>;
  using request_ptr = std::shared_ptr<hs::request_t>;

  const std::string refusal_body = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root status_code=\"401\" query=\"\"/>";
  const std::string refusal = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(refusal_body.size()) + "\r\n\r\n" + refusal_body;

  std::string tls_get(std::string_view target, std::string_view extra = "") {
    return "GET " + std::string {target} + " HTTP/1.1\r\nHost: test\r\n" + std::string {extra} + "\r\n";
  }

  class tls_test: public testing::Test {
  protected:
    static void SetUpTestSuite() {
      dir_ = new std::filesystem::path {test_support::make_temp_dir("http_tls")};
      host_ = new identity_t {make_identity("Quillmere Gamestream Host")};
      write_identity(*host_, *dir_, "host");
      paired_ = new identity_t {make_identity("paired", -3650, -1)};  // expired: the check decides, not the dates
      stranger_ = new identity_t {make_identity("stranger")};
    }

    static void TearDownTestSuite() {
      std::filesystem::remove_all(*dir_);
      delete dir_;
      delete host_;
      delete paired_;
      delete stranger_;
    }

    // An HTTPS server that admits only the paired client's exact certificate.
    hs::settings_t checked_settings() {
      hs::settings_t settings;
      settings.tls.emplace();
      settings.tls->certificate_chain_file = host_->cert_file;
      settings.tls->private_key_file = host_->key_file;
      settings.tls->check_client = [this, der = paired_->der()](hs::client_check_t &client) {
        ++checks_;
        if (throw_in_check_) {
          throw std::runtime_error("store unreadable");
        }
        if (!client.certificate || client.certificate->der() != der || !client.certificate->x509()) {
          return false;
        }
        client.attachment = std::string {"paired-uuid"};
        return true;
      };
      settings.tls->reply_refused = [this](response_ptr res, request_ptr req) {
        ++refusals_;
        EXPECT_TRUE(req->path.empty());
        EXPECT_TRUE(req->method.empty());
        EXPECT_EQ(req->remote.address, "127.0.0.1");
        res->write(200, refusal_body);
        res->close_connection_after_response(true);
      };
      return settings;
    }

    void add_routes(hs::server_t &s) {
      s.add_route("GET", "^/who$", [this](response_ptr res, request_ptr req) {
        ++handled_;
        std::string body = req->secure ? "secure" : "plain";
        if (auto *uuid = std::any_cast<std::string>(&req->connection_attachment)) {
          body += "|" + *uuid;
        }
        if (req->peer_certificate) {
          body += req->peer_certificate->der() == paired_->der() ? "|paired-der" : "|other-der";
        }
        body += "|" + std::to_string(req->connection_id);
        res->write(200, body);
      });
    }

    static std::string body_of(const std::string &reply) {
      auto end = reply.find("\r\n\r\n");
      return end == std::string::npos ? "" : reply.substr(end + 4);
    }

    static std::filesystem::path *dir_;
    static identity_t *host_;
    static identity_t *paired_;
    static identity_t *stranger_;
    std::atomic<int> checks_ {0};
    std::atomic<int> refusals_ {0};
    std::atomic<int> handled_ {0};
    std::atomic<bool> throw_in_check_ {false};
  };

  std::filesystem::path *tls_test::dir_ = nullptr;
  identity_t *tls_test::host_ = nullptr;
  identity_t *tls_test::paired_ = nullptr;
  identity_t *tls_test::stranger_ = nullptr;

  TEST_F(tls_test, client_certificate_gate) {
    running_server_t server {checked_settings(), [this](hs::server_t &s) {
                               add_routes(s);
                             }};
    ASSERT_EQ(server.listen_error(), "");

    struct gate_case_t {
      const char *name;
      const identity_t *client;
      bool throws;
      bool admitted;
      bool refusal_reply;
    };
    const gate_case_t cases[] = {
      {"exact paired certificate, expired", paired_, false, true, false},
      {"unpaired certificate", stranger_, false, false, true},
      {"check throws", paired_, true, false, true},
      {"no certificate", nullptr, false, false, false},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      throw_in_check_ = c.throws;
      const int handled_before = handled_;
      const int refusals_before = refusals_;
      auto result = tls_exchange(server.port(), c.client, {tls_get("/who", "Connection: close\r\n")});
      if (c.admitted) {
        EXPECT_TRUE(result.handshake);
        EXPECT_EQ(body_of(result.bytes).rfind("secure|paired-uuid|paired-der|", 0), 0u) << result.bytes;
        EXPECT_EQ(handled_, handled_before + 1);
      } else {
        EXPECT_EQ(handled_, handled_before);
      }
      if (c.refusal_reply) {
        // The refusal is the whole conversation, ended with a close-notify.
        EXPECT_EQ(result.bytes, refusal);
        EXPECT_TRUE(result.clean_close);
        EXPECT_EQ(refusals_, refusals_before + 1);
      } else {
        EXPECT_EQ(refusals_, refusals_before);
      }
      if (!c.admitted && !c.refusal_reply) {
        EXPECT_EQ(result.bytes, "");
      }
    }
  }

  TEST_F(tls_test, identity_belongs_to_the_connection) {
    running_server_t server {checked_settings(), [this](hs::server_t &s) {
                               add_routes(s);
                             }};
    ASSERT_EQ(server.listen_error(), "");
    std::vector<std::string> replies;
    auto first = tls_exchange(server.port(), paired_, {tls_get("/who"), tls_get("/who", "Connection: close\r\n")}, &replies);
    ASSERT_EQ(replies.size(), 1u);
    auto a = body_of(replies[0]);
    auto b = body_of(first.bytes);
    EXPECT_EQ(a.rfind("secure|paired-uuid|paired-der|", 0), 0u) << a;
    // Both requests of a kept-alive connection come from one check.
    EXPECT_EQ(a, b);
    EXPECT_EQ(checks_, 1);
    // A new connection from the same address is checked on its own; a
    // stranger on it gets nothing of the earlier identity.
    auto other = tls_exchange(server.port(), stranger_, {tls_get("/who")});
    EXPECT_EQ(other.bytes, refusal);
    auto again = tls_exchange(server.port(), paired_, {tls_get("/who", "Connection: close\r\n")});
    EXPECT_NE(body_of(again.bytes), a);  // another connection id
    EXPECT_EQ(checks_, 3);
  }

  TEST_F(tls_test, server_without_check_needs_no_client_certificate) {
    auto settings = checked_settings();
    settings.tls->check_client = nullptr;
    running_server_t server {settings, [this](hs::server_t &s) {
                               add_routes(s);
                             }};
    ASSERT_EQ(server.listen_error(), "");
    auto result = tls_exchange(server.port(), nullptr, {tls_get("/who", "Connection: close\r\n")});
    EXPECT_TRUE(result.handshake);
    auto body = body_of(result.bytes);
    EXPECT_EQ(body.rfind("secure|", 0), 0u) << result.bytes;
    EXPECT_EQ(body.find("paired"), std::string::npos);
    EXPECT_TRUE(result.clean_close);
  }

  TEST_F(tls_test, tls_set_up_failures_name_the_step) {
    std::ofstream {*dir_ / "garbage.pem"} << "not a key\n";
    auto other = make_identity("other");
    write_identity(other, *dir_, "other");
    struct case_t {
      std::string cert;
      std::string key;
      std::string prefix;
    };
    const case_t cases[] = {
      {(*dir_ / "missing.crt").string(), host_->key_file, "use_certificate_chain_file: "},
      {host_->cert_file, (*dir_ / "garbage.pem").string(), "use_private_key_file: "},
      {host_->cert_file, other.key_file, "use_private_key_file: "},
    };
    for (const auto &c : cases) {
      auto settings = checked_settings();
      settings.address = "127.0.0.1";
      settings.tls->certificate_chain_file = c.cert;
      settings.tls->private_key_file = c.key;
      hs::server_t server {settings};
      auto error = server.listen();
      EXPECT_EQ(error.rfind(c.prefix, 0), 0u) << error;
    }
  }

  TEST_F(tls_test, stalled_handshake_times_out) {
    auto settings = checked_settings();
    settings.request_timeout = 300ms;
    running_server_t server {settings};
    ASSERT_EQ(server.listen_error(), "");
    tcp_client_t client {server.port()};
    ASSERT_TRUE(client.send(std::string("\x16\x03\x01", 3)));  // the start of a record, then nothing
    EXPECT_TRUE(client.closed_by_peer());
    EXPECT_EQ(checks_, 0);
  }

  // A flood of connections that never finish their handshake holds at most
  // the caps. One address beyond its cap is closed at once; on a full server
  // an address new to it takes the place of the oldest handshake of the
  // address holding most, and an address whose handshakes were pushed out
  // gives way to any that stand better. Held ones meet their deadline and
  // other clients are served meanwhile.
  TEST_F(tls_test, connections_in_handshake_are_capped_and_shared) {
    auto settings = checked_settings();
    settings.max_handshakes = 6;
    settings.max_handshakes_per_address = 3;
    settings.request_timeout = 3000ms;
    running_server_t server {settings, [this](hs::server_t &s) {
                               add_routes(s);
                             }};
    ASSERT_EQ(server.listen_error(), "");
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::unique_ptr<tcp_client_t>> held;
    auto stall = [&](const char *source) {
      auto client = std::make_unique<tcp_client_t>(server.port(), source);
      EXPECT_TRUE(client->connected()) << source;
      EXPECT_TRUE(client->send(std::string("\x16\x03\x01", 3)));  // the start of a record, then nothing
      // Accepted (or refused) before the next one comes.
      std::this_thread::sleep_for(20ms);
      return client;
    };
    auto closed_at_once = [](tcp_client_t &client) {
      return client.closed_by_peer(1000ms);
    };

    for (int i = 0; i < 3; ++i) {
      held.push_back(stall("127.0.0.2"));
    }
    auto over_address_cap = stall("127.0.0.2");
    EXPECT_TRUE(closed_at_once(*over_address_cap)) << "a fourth handshake from one address";

    // Another address is served while the first one is at its cap.
    auto result = tls_exchange(server.port(), paired_, {tls_get("/who", "Connection: close\r\n")});
    EXPECT_EQ(body_of(result.bytes).rfind("secure|paired-uuid", 0), 0u) << result.bytes;

    for (int i = 0; i < 3; ++i) {
      held.push_back(stall("127.0.0.3"));
    }
    // Full: a new address pushes out the oldest handshake of the most
    // crowded address (the first from 127.0.0.2).
    held.push_back(stall("127.0.0.4"));
    EXPECT_TRUE(closed_at_once(*held.front())) << "the oldest stalled handshake gave way";
    held.erase(held.begin());
    // 127.0.0.2 was pushed out lately: it cannot push anyone out now.
    auto pushed_before = stall("127.0.0.2");
    EXPECT_TRUE(closed_at_once(*pushed_before));

    // The held ones are still open, and each is cut at its deadline.
    for (auto &client : held) {
      EXPECT_FALSE(client->closed_by_peer(10ms)) << "held until the deadline";
    }
    for (auto &client : held) {
      EXPECT_TRUE(client->closed_by_peer());
    }
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2900ms);
    held.clear();

    // Finished and timed-out handshakes give their places back.
    for (int i = 0; i < 8; ++i) {
      auto again = tls_exchange(server.port(), paired_, {tls_get("/who", "Connection: close\r\n")});
      EXPECT_EQ(body_of(again.bytes).rfind("secure|paired-uuid", 0), 0u) << again.bytes;
    }
    for (int i = 0; i < 3; ++i) {
      held.push_back(stall("127.0.0.2"));
    }
    for (auto &client : held) {
      EXPECT_FALSE(client->closed_by_peer(10ms)) << "the address has its places again";
    }
  }

  std::size_t resident_kib() {
    std::ifstream status {"/proc/self/status"};
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("VmRSS:", 0) == 0) {
        return std::stoul(line.substr(6));
      }
    }
    return 0;
  }

  // 2,000 stalled connections from 200 loopback addresses (with and without
  // a ClientHello) against the default caps, as the GameStream HTTPS server
  // and the console run them: the paired client's request still succeeds
  // within a second, and memory stays bounded by the caps.
  class tls_flood_test: public tls_test, public testing::WithParamInterface<bool> {};

  TEST_P(tls_flood_test, paired_client_is_served_during_a_handshake_flood) {
    if (!test_support::raise_descriptor_limit(4096)) {
      QM_SKIP_MACHINE() << "the descriptor limit is below the 4096 this attack needs";
    }
    const bool hello = GetParam();
    running_server_t server {checked_settings(), [this](hs::server_t &s) {
                               add_routes(s);
                             }};
    ASSERT_EQ(server.listen_error(), "");
    const auto memory_before = resident_kib();

    test_support::tcp_flood_t::options_t attack;
    attack.port = server.port();
    for (int i = 1; i <= 200; ++i) {
      attack.sources.push_back("127.0.3." + std::to_string(i));
    }
#if !defined(QUILLMERE_SANITIZE_ADDRESS) && !defined(QUILLMERE_SANITIZE_THREAD)
    attack.per_source = 10;
#else
    // A sanitized server is several times slower: 600 held connections still
    // fill the caps many times over, without the flood starving its one
    // thread on a machine that runs other sanitized tests beside it.
    attack.per_source = 3;
#endif
    attack.greeting = hello ? test_support::tls_client_hello() : std::string("\x16\x03\x01", 3);
    attack.limit = 30s;
    attack.max_opens = 20000;
    attack.reopen_pause = 1s;  // what the server closes comes back, but not in a spin
    test_support::tcp_flood_t flood {attack};
    ASSERT_TRUE(flood.wait_opened(attack.sources.size() * attack.per_source, 20s));
    std::this_thread::sleep_for(500ms);  // the server has taken them in

    // Every request succeeds; the typical one within a second (the median,
    // so one scheduling hiccup of a loaded machine does not decide).
    std::vector<std::chrono::steady_clock::duration> took;
    for (int i = 0; i < 5; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto result = tls_exchange(server.port(), paired_, {tls_get("/who", "Connection: close\r\n")});
      took.push_back(std::chrono::steady_clock::now() - start);
      EXPECT_EQ(body_of(result.bytes).rfind("secure|paired-uuid", 0), 0u) << "request " << i << ": " << result.bytes;
    }
    std::sort(took.begin(), took.end());
#if !defined(QUILLMERE_SANITIZE_ADDRESS) && !defined(QUILLMERE_SANITIZE_THREAD)
    EXPECT_LT(took[took.size() / 2], 1s);
#else
    EXPECT_LT(took[took.size() / 2], 5s) << "sanitized builds run the server several times slower";
#endif
    EXPECT_GT(flood.closed_by_server(), 0u) << "the flood was pushed back";
#if !defined(QUILLMERE_SANITIZE_ADDRESS) && !defined(QUILLMERE_SANITIZE_THREAD)
    // Some 80 kB per held handshake: the caps bound it far below what 2,000
    // held handshakes would take. (Sanitizers keep freed memory, so only the
    // plain build measures it.)
    EXPECT_LT(resident_kib(), memory_before + 64 * 1024) << "kB resident";
#else
    (void) memory_before;
#endif
  }

  INSTANTIATE_TEST_SUITE_P(hello, tls_flood_test, testing::Bool(), [](const testing::TestParamInfo<bool> &info) {
    return info.param ? "with_client_hello" : "without_client_hello";
  });

}  // namespace
