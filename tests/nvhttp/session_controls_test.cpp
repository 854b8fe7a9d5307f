// The routes a paired client uses around its running stream, over real TLS:
// clipboard, runtime bitrate, adaptive-bitrate capabilities and the
// bandwidth probe with its rate limit.
#include "nvhttp/session_controls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "foundation/log_capture.h"
#include "nvhttp/client_identity.h"
#include "nvhttp_fixture.h"
#include "stream/broadcast.h"
#include "stream/session.h"

namespace {

  using namespace std::chrono_literals;
  using nvhttp_test::make_record;
  using nvhttp_test::uuid_for;
  using test_support::gamestream_connection_t;
  using test_support::http_reply_t;

  const std::string decl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

  // The paired clients of these tests and what each may do.
  enum client_e { viewer, other, launcher, watcher, reader, lister, client_count };

  struct client_t {
    const char *name;
    std::uint32_t perm;
  };

  constexpr client_t clients[client_count] {
    {"viewer", nvhttp::perm_all},
    {"other", nvhttp::perm_all},
    {"launcher", nvhttp::perm_launch | nvhttp::perm_clipboard_read | nvhttp::perm_clipboard_set},
    {"watcher", nvhttp::perm_view | nvhttp::perm_clipboard_read},
    {"reader", nvhttp::perm_clipboard_read | nvhttp::perm_clipboard_set},
    {"lister", nvhttp::perm_list | nvhttp::perm_clipboard_read | nvhttp::perm_clipboard_set},
  };

  const test_support::tls_identity_t &identity(client_e who) {
    static const auto identities = nvhttp_test::make_client_identities(client_count);
    return identities[who];
  }

  std::string uuid_of(client_e who) {
    return uuid_for(100 + who);
  }
  void set_max_bitrate(int kbps) {
    std::unique_lock lock {config::config_lock};
    config::video.max_bitrate = kbps;
  }

  class session_controls: public testing::Test {
  protected:
    void SetUp() override {
      std::vector<crypto::p_named_cert_t> records;
      for (int i = 0; i < client_count; ++i) {
        auto who = static_cast<client_e>(i);
        records.push_back(make_record(uuid_of(who), clients[i].name, identity(who).cert_pem(), clients[i].perm));
      }
      nvhttp_test::install_clients(records);
      nvhttp::set_connected_client_ids_source([this] {
        std::lock_guard lock {streaming_mutex_};
        return streaming_;
      });
      // Every test's probe windows start far from those of earlier tests.
      static std::int64_t base = 0;
      base += 1'000'000'000'000'000;
      probe_base_ = base;
      probe_now_->store(base);
      nvhttp::set_probe_clock([now = probe_now_] {
        return now->load();
      });
      config_.emplace("nvhttp-controls");
      server_.emplace(*config_);
      ASSERT_TRUE(server_->ready());
    }

    void TearDown() override {
      server_.reset();
      config_.reset();
      nvhttp::set_connected_client_ids_source({});
      nvhttp::set_probe_clock({});
      set_max_bitrate(0);
      nvhttp_test::clear_clients();
    }

    void set_streaming(std::vector<std::string> uuids) {
      std::lock_guard lock {streaming_mutex_};
      streaming_ = std::move(uuids);
    }

    std::unique_ptr<gamestream_connection_t> connect(client_e who) {
      auto connection = std::make_unique<gamestream_connection_t>(config_->https_port(), true, &identity(who));
      EXPECT_TRUE(connection->connected()) << connection->error();
      return connection;
    }

    http_reply_t get(client_e who, const std::string &target) {
      return connect(who)->request("GET", target);
    }

    std::int64_t probe_base_ = 0;
    std::shared_ptr<std::atomic<std::int64_t>> probe_now_ = std::make_shared<std::atomic<std::int64_t>>(0);
    std::optional<nvhttp_test::server_config_t> config_;
    std::optional<nvhttp_test::running_gamestream_t> server_;
    std::mutex streaming_mutex_;
    std::vector<std::string> streaming_;  // guarded by streaming_mutex_
  };

  TEST_F(session_controls, clipboard_replies) {
    test_support::log_capture_t logs {1, "nvhttp-clipboard-log"};
    struct {
      const char *what;
      client_e who;
      const char *method;
      const char *target;
      const char *body;
      bool streaming;
      int status;
    } const cases[] {
      {"read while streaming", viewer, "GET", "/actions/clipboard?type=text", "", true, 200},
      {"launching implies viewing", launcher, "GET", "/actions/clipboard?type=text", "", true, 200},
      {"type is case-sensitive", viewer, "GET", "/actions/clipboard?type=TEXT", "", true, 400},
      {"read without a type", viewer, "GET", "/actions/clipboard", "", true, 400},
      {"write without a type", viewer, "POST", "/actions/clipboard", "hello", true, 400},
      {"read without a stream", viewer, "GET", "/actions/clipboard?type=text", "", false, 403},
      {"write without a stream", viewer, "POST", "/actions/clipboard?type=text", "hello", false, 403},
      {"read bit without view", reader, "GET", "/actions/clipboard?type=text", "", true, 401},
      {"listing is not viewing", lister, "POST", "/actions/clipboard?type=text", "hello", true, 401},
      {"view without the set bit", watcher, "POST", "/actions/clipboard?type=text", "hello", true, 401},
      {"setting fails on this host", viewer, "POST", "/actions/clipboard?type=text", "hello", true, 500},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      set_streaming(c.streaming ? std::vector<std::string> {uuid_of(viewer), uuid_of(launcher), uuid_of(watcher), uuid_of(reader), uuid_of(lister)}
                                : std::vector<std::string> {uuid_of(other)});
      auto connection = connect(c.who);
      auto reply = connection->request(c.method, c.target, c.body);
      ASSERT_TRUE(reply.received);
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(reply.body, "") << "the host clipboard reads empty; refusals carry no body";
      EXPECT_EQ(reply.header("Content-Length"), "0");
      if (c.status == 200) {
        // A success leaves the connection open for the next request.
        auto again = connection->request(c.method, c.target, c.body);
        EXPECT_EQ(again.status, 200);
      } else {
        std::string extra;
        EXPECT_TRUE(connection->closed_by_peer(nvhttp_test::wait_limit, &extra));
        EXPECT_EQ(extra, "") << "exactly one reply";
      }
    }
    EXPECT_TRUE(logged(logs, "Clipboard type [TEXT] is not supported!"));
    EXPECT_TRUE(logged(logs, "Client [viewer] trying to get clipboard is not connected to a stream"));
    EXPECT_TRUE(logged(logs, "Client [viewer] trying to set clipboard is not connected to a stream"));
    EXPECT_TRUE(logged(logs, "Setting clipboard failed!"));
    EXPECT_TRUE(logged(logs, "Warning: Permission Read Clipboard denied for client [reader]: it lacks the \"Read clipboard\" permission (current permission mask 0x30000)"));
    EXPECT_TRUE(logged(logs, "Warning: Permission Write Clipboard denied for client [watcher]: it lacks the \"Set clipboard\" permission"));
  }

  TEST_F(session_controls, bitrate_refusals) {
    test_support::log_capture_t logs {1, "nvhttp-bitrate-refusal-log"};
    const std::string invalid = decl + "<root status_code=\"400\" status_message=\"Missing or invalid bitrate parameter\"><bitrate>0</bitrate></root>";
    const std::string no_session = decl + "<root status_code=\"404\" status_message=\"No active session for this client\"><bitrate>0</bitrate></root>";
    struct {
      client_e who;
      const char *target;
      std::string body;
    } const cases[] {
      {viewer, "/bitrate?bitrate=0", invalid},
      {viewer, "/bitrate?bitrate=-5", invalid},
      {viewer, "/bitrate?bitrate=", invalid},
      {viewer, "/bitrate", invalid},
      {viewer, "/bitrate?bitrate=-", invalid},
      {viewer, "/bitrate?bitrate=12x4", invalid},
      {viewer, "/bitrate?bitrate=20000", no_session},
      {launcher, "/bitrate?bitrate=20000", no_session},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.target);
      auto connection = connect(c.who);
      auto reply = connection->request("GET", c.target);
      EXPECT_EQ(reply.status, 200) << "the outcome is in the XML status";
      EXPECT_EQ(reply.body, c.body);
      EXPECT_TRUE(connection->closed_by_peer());
    }
    EXPECT_TRUE(logged(logs, "Warning: Bitrate change requested by [viewer] but no matching active session was found"));

    // A client that may list but not watch.
    auto reply = get(lister, "/bitrate?bitrate=20000");
    auto doc = test_support::parse_xml(reply.body);
    ASSERT_TRUE(doc.ok) << doc.error;
    EXPECT_EQ(doc.root.attributes,
              (test_support::fields_t {{"status_code", "403"},
                                       {"status_message", "Permission denied: this device lacks the \"View stream\" permission. Enable it on "
                                                          "the host on the Clients page of the Quillmere Web UI."}}));
    ASSERT_NE(doc.root.child("bitrate"), nullptr);
    EXPECT_EQ(doc.root.child("bitrate")->text, "0");
    EXPECT_TRUE(logged(logs, "Warning: Permission SetBitrate denied for client [lister]: it lacks the \"View stream\" permission"));
  }

  TEST_F(session_controls, bitrate_reaches_every_session_of_the_caller_only) {
    test_support::log_capture_t logs {1, "nvhttp-bitrate-log"};
    auto mail = std::make_shared<safe::mail_raw_t>();
    auto other_mail = std::make_shared<safe::mail_raw_t>();
    auto make_session = [](const std::string &client, const safe::mail_t &session_mail) {
      auto session = std::make_unique<stream::session_t>();
      session->client_id = client;
      session->config.video.bitrate = 10000;
      session->config.video.client_bitrate_kbps = 12000;
      // A session without a mail here stands for one whose event is gone.
      session->video.dynamic_bitrate_events = session_mail ? session_mail->event<int>(mail::dynamic_bitrate) : nullptr;
      return session;
    };
    // Two sessions of the caller (each with its own mail), one of another
    // client, and one of the caller that has no bitrate event yet.
    auto second_mail = std::make_shared<safe::mail_raw_t>();
    std::unique_ptr<stream::session_t> mine[] {make_session(uuid_of(viewer), mail), make_session(uuid_of(viewer), second_mail)};
    auto theirs = make_session(uuid_of(other), other_mail);
    auto unready = make_session(uuid_of(viewer), nullptr);

    auto ctx = stream::broadcast_holder.ref();
    ASSERT_TRUE(ctx);
    {
      std::lock_guard lock {ctx->control_server.sessions_mutex};
      ctx->control_server.sessions = {mine[0].get(), theirs.get(), unready.get(), mine[1].get()};
    }

    struct {
      int max_bitrate;
      const char *requested;
      int target;
      const char *clamp_line;  // null when the request is not clamped
    } const cases[] {
      {0, "20000", 20000, nullptr},
      {0, "600000", 500000, "Clamped requested bitrate 600000 kbps to 500000 kbps"},
      {30000, "50000", 30000, "Clamped requested bitrate 50000 kbps to 30000 kbps"},
      {30000, "30000", 30000, nullptr},
      {800000, "900000", 500000, "Clamped requested bitrate 900000 kbps to 500000 kbps"},
      // Beyond 32 bits counts as too much, not as what is left after truncation (1).
      {0, "4294967297", 500000, "Clamped requested bitrate 2147483647 kbps to 500000 kbps"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.requested);
      set_max_bitrate(c.max_bitrate);
      auto reply = get(viewer, std::string {"/bitrate?bitrate="} + c.requested);
      EXPECT_EQ(reply.body, decl + "<root status_code=\"200\"><bitrate>" + std::to_string(c.target) + "</bitrate></root>");
      for (auto &session : mine) {
        EXPECT_EQ(session->config.video.bitrate, c.target);
        EXPECT_EQ(session->config.video.client_bitrate_kbps, c.target);
        EXPECT_EQ(session->video.dynamic_bitrate_events->pop(0ms), c.target);
      }
      EXPECT_TRUE(logged(logs, "Info: Client [viewer] set runtime bitrate to " + std::to_string(c.target) + " kbps (2 session(s))"));
      if (c.clamp_line) {
        EXPECT_TRUE(logged(logs, std::string {"Info: "} + c.clamp_line));
      } else {
        EXPECT_FALSE(logged(logs, std::string {"Clamped requested bitrate "} + c.requested + " kbps"));
      }
    }
    EXPECT_EQ(theirs->config.video.bitrate, 10000);
    EXPECT_EQ(theirs->config.video.client_bitrate_kbps, 12000);
    EXPECT_FALSE(theirs->video.dynamic_bitrate_events->peek());
    EXPECT_EQ(unready->config.video.bitrate, 10000);

    {
      std::lock_guard lock {ctx->control_server.sessions_mutex};
      ctx->control_server.sessions.clear();
    }
  }

  TEST_F(session_controls, abr_capabilities_for_watchers_only) {
    for (auto who : {viewer, launcher, watcher}) {
      SCOPED_TRACE(clients[who].name);
      auto connection = connect(who);
      auto reply = connection->request("GET", "/api/abr/capabilities");
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.header("Content-Type"), "application/json");
      EXPECT_EQ(reply.body, R"({"supported":false,"version":1,"features":["runtime_bitrate"]})");
      EXPECT_EQ(reply.body.size(), 62u);
      EXPECT_TRUE(connection->closed_by_peer());
    }
    for (auto who : {reader, lister}) {
      SCOPED_TRACE(clients[who].name);
      auto reply = get(who, "/api/abr/capabilities");
      EXPECT_EQ(reply.status, 401);
      EXPECT_EQ(reply.body, "");
    }
  }

  TEST_F(session_controls, probe_body_is_exact) {
    auto connection = connect(viewer);
    auto reply = connection->request("GET", "/sablewave-bandwidth-probe");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(reply.header("Cache-Control"), "no-store");
    EXPECT_EQ(reply.header("Content-Length"), "33554432");
    EXPECT_EQ(reply.body.size(), 33554432u);
    EXPECT_TRUE(std::all_of(reply.body.begin(), reply.body.end(), [](char c) { return c == 'Z'; }));
    std::string extra;
    EXPECT_TRUE(connection->closed_by_peer(nvhttp_test::wait_limit, &extra));
    EXPECT_EQ(extra, "");
  }

  TEST_F(session_controls, probe_rate_limit_and_paired_client_check) {
    const auto base = probe_base_;
    auto &now = probe_now_;
    // Starts a probe and reads only its head; dropping the connection then
    // ends the probe early. Returns the status, or the refusal's body.
    auto probe = [this](client_e who, std::string *refusal = nullptr) -> int {
      auto connection = connect(who);
      EXPECT_TRUE(connection->send_bytes("GET /sablewave-bandwidth-probe HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      std::string got;
      const auto deadline = std::chrono::steady_clock::now() + nvhttp_test::wait_limit;
      while (got.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        if (connection->closed_by_peer(100ms, &got)) {
          break;
        }
      }
      if (got.size() < 12 || !got.starts_with("HTTP/1.1 ")) {
        ADD_FAILURE() << "no reply head: " << got.substr(0, 200);
        return 0;
      }
      if (refusal) {
        auto head_end = got.find("\r\n\r\n");
        *refusal = head_end == std::string::npos ? "" : got.substr(head_end + 4, 64);
      }
      return std::stoi(got.substr(9, 3));
    };

    constexpr std::int64_t second = 1'000'000'000;
    for (int i = 0; i < 8; ++i) {
      now->store(base + i * 7 * second);
      EXPECT_EQ(probe(viewer), 200) << "probe " << i + 1;
    }
    now->store(base + 60 * second - 1);
    std::string refusal;
    EXPECT_EQ(probe(viewer, &refusal), 429);
    EXPECT_EQ(refusal, "Probe rate limit reached");
    // Each client has its own window, and no permission bit is needed.
    EXPECT_EQ(probe(lister), 200);
    // Sixty seconds after the first probe a new window opens.
    now->store(base + 60 * second);
    EXPECT_EQ(probe(viewer), 200);
    for (int i = 1; i < 8; ++i) {
      EXPECT_EQ(probe(viewer), 200);
    }
    EXPECT_EQ(probe(viewer), 429);

    // A client disabled after its handshake gets no probe: the certificate
    // gate refuses it, or, when the gate's check ran before the change, the
    // handler does.
    auto connection = connect(watcher);
    {
      std::lock_guard lock {nvhttp::client_store_mutex};
      for (auto &record : nvhttp::client_store.named_devices) {
        if (record->uuid == uuid_of(watcher)) {
          record->perm = 0;
        }
      }
    }
    auto reply = connection->request("GET", "/sablewave-bandwidth-probe");
    const bool gate_refused = reply.body.find("Certificate verification failed") != std::string::npos;
    const bool handler_refused = reply.status == 403 && reply.body == "Paired client required";
    EXPECT_TRUE(gate_refused || handler_refused) << reply.status << ' ' << reply.body;
  }

}  // namespace
