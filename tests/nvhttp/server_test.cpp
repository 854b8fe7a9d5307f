// The two GameStream servers: their route tables, the 404 reply, start-up
// with real certificates on free ports, start-up failures and the threads.
#include "nvhttp/nvhttp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "foundation/log_capture.h"
#include "nvhttp/routes.h"
#include "nvhttp_fixture.h"
#include "video/video.h"

namespace {

  using namespace std::chrono_literals;
  using nvhttp_test::make_record;
  using nvhttp_test::uuid_for;
  using test_support::gamestream_connection_t;
  using test_support::gamestream_get;

  const std::string reply_decl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
  const std::string not_found_body = reply_decl + "<root status_code=\"404\"/>";
  const std::string not_found_reply =
    "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: " + std::to_string(not_found_body.size()) + "\r\n\r\n" + not_found_body;
  const char *handler_name(nvhttp::handler_e handler) {
    switch (handler) {
      case nvhttp::handler_e::not_found:
        return "not_found";
      case nvhttp::handler_e::serverinfo:
        return "serverinfo";
      case nvhttp::handler_e::pair:
        return "pair";
      case nvhttp::handler_e::unpair:
        return "unpair";
      case nvhttp::handler_e::applist:
        return "applist";
      case nvhttp::handler_e::appasset:
        return "appasset";
      case nvhttp::handler_e::launch:
        return "launch";
      case nvhttp::handler_e::resume:
        return "resume";
      case nvhttp::handler_e::cancel:
        return "cancel";
      case nvhttp::handler_e::clipboard_read:
        return "clipboard_read";
      case nvhttp::handler_e::clipboard_write:
        return "clipboard_write";
      case nvhttp::handler_e::runtime_bitrate:
        return "runtime_bitrate";
      case nvhttp::handler_e::abr_capabilities:
        return "abr_capabilities";
      case nvhttp::handler_e::sablewave_bandwidth_probe:
        return "sablewave_bandwidth_probe";
    }
    return "?";
  }

  thread_local std::string current_via = "server";

  // A plain server carrying one of the route tables, with handlers that
  // answer "<handler>@<where it ran>".
  class table_server_t {
  public:
    explicit table_server_t(std::span<const nvhttp::route_t> routes) {
      http::server::settings_t settings;
      settings.address = "127.0.0.1";
      settings.port = 0;
      server_.emplace(std::move(settings));
      auto handlers = [](nvhttp::handler_e handler) -> http::server::handler_t {
        return [name = std::string {handler_name(handler)}](nvhttp::response_ptr response, nvhttp::request_ptr) {
          response->write(200, name + '@' + current_via);
        };
      };
      auto executors = [](nvhttp::runs_on_e runs_on) -> http::server::executor_t {
        std::string via = runs_on == nvhttp::runs_on_e::query_pool ? "query_pool" : "stream_ops_pool";
        return [via](std::function<void()> task) {
          current_via = via;
          task();
          current_via = "server";
        };
      };
      ok_ = nvhttp::register_routes(*server_, routes, handlers, executors, std::make_shared<single_flight::admission_t>()) &&
            server_->listen().empty();
      thread_ = std::thread {[this] {
        server_->run();
      }};
    }

    ~table_server_t() {
      server_->stop();
      thread_.join();
    }

    bool ok() const { return ok_; }
    std::uint16_t port() const { return server_->port(); }

  private:
    std::optional<http::server::server_t> server_;
    bool ok_ = false;
    std::thread thread_;
  };

  TEST(gamestream_routes, method_and_path_table) {
    table_server_t https {nvhttp::https_routes};
    table_server_t http {nvhttp::http_routes};
    ASSERT_TRUE(https.ok());
    ASSERT_TRUE(http.ok());
    struct {
      bool secure;
      const char *method;
      const char *target;
      const char *expected;  // "" when the connection closes without a reply
    } const cases[] {
      {true, "GET", "/serverinfo", "serverinfo@query_pool"},
      {true, "GET", "/serverinfo?uniqueid=1", "serverinfo@query_pool"},
      {true, "GET", "/serverinfo/", "not_found@server"},
      {true, "POST", "/serverinfo", "not_found@server"},
      {true, "GET", "/pair", "pair@server"},
      {true, "GET", "/pair/", "pair@server"},
      {true, "POST", "/pair", "pair@server"},
      {true, "GET", "/pairs", "not_found@server"},
      {true, "GET", "/unpair/", "unpair@query_pool"},
      {true, "POST", "/unpair", "unpair@query_pool"},
      {true, "GET", "/applist", "applist@query_pool"},
      {true, "GET", "/applist/", "not_found@server"},
      {true, "GET", "/appasset", "appasset@query_pool"},
      {true, "GET", "/launch", "launch@stream_ops_pool"},
      {true, "POST", "/launch", "not_found@server"},
      {true, "GET", "/resume", "resume@stream_ops_pool"},
      {true, "GET", "/cancel", "cancel@stream_ops_pool"},
      {true, "GET", "/actions/clipboard", "clipboard_read@server"},
      {true, "POST", "/actions/clipboard", "clipboard_write@server"},
      {true, "GET", "/bitrate", "runtime_bitrate@server"},
      {true, "GET", "/api/abr/capabilities", "abr_capabilities@server"},
      {true, "GET", "/sablewave-bandwidth-probe", "sablewave_bandwidth_probe@server"},
      {true, "GET", "/", "not_found@server"},
      {true, "GET", "/LAUNCH", "not_found@server"},
      {true, "PUT", "/pair", ""},
      {false, "GET", "/serverinfo", "serverinfo@query_pool"},
      {false, "GET", "/serverinfo/", "not_found@server"},
      {false, "GET", "/pair/", "pair@server"},
      {false, "POST", "/pair", "pair@server"},
      {false, "POST", "/unpair/", "unpair@query_pool"},
      {false, "GET", "/applist", "not_found@server"},
      {false, "GET", "/launch", "not_found@server"},
      {false, "GET", "/actions/clipboard", "not_found@server"},
      {false, "POST", "/actions/clipboard", "not_found@server"},
      {false, "DELETE", "/serverinfo", ""},
    };
    for (const auto &c : cases) {
      gamestream_connection_t connection {c.secure ? https.port() : http.port(), false};
      ASSERT_TRUE(connection.connected());
      auto reply = connection.request(c.method, c.target);
      const std::string what = std::string {c.secure ? "https table " : "http table "} + c.method + ' ' + c.target;
      if (*c.expected == '\0') {
        EXPECT_FALSE(reply.received) << what;
      } else {
        EXPECT_EQ(reply.body, c.expected) << what;
      }
    }
  }

  class gamestream_server: public testing::Test {
  protected:
    void TearDown() override { nvhttp_test::clear_clients(); }
  };

  TEST_F(gamestream_server, serves_both_ports_with_the_default_route) {
    nvhttp_test::server_config_t config {"nvhttp-serve"};
    static const auto alice = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    static const auto stranger = test_support::make_tls_identity({.common_name = "stranger"});
    nvhttp_test::install_clients({make_record(uuid_for(1), "alice", alice.cert_pem())});
    test_support::log_capture_t logs {0, "nvhttp-serve-log"};

    nvhttp_test::running_gamestream_t server {config};
    ASSERT_TRUE(server.ready());
    // The application list advertises the probed codecs; start-up's probe
    // is stood in for by a cached success, so none runs here.
    video::record_probe_result(video::make_probe_cache_key(), true, {}, {});

    // Threads named after their ports, and the start thread.
    auto names = nvhttp_test::thread_names();
    for (const auto &name : {"nvhttp::" + std::to_string(config.http_port()), "nvhttp::" + std::to_string(config.https_port()), std::string {"nvhttp"}}) {
      EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    }
    EXPECT_GE(std::count(names.begin(), names.end(), "TaskPool:worker"), 2);

    // Plain HTTP: a path without a route gets the XML 404 and the close.
    {
      gamestream_connection_t connection {config.http_port(), false};
      auto reply = connection.get("/serverinfo/", {{"uniqueid", "1"}});
      EXPECT_EQ(reply.raw, not_found_reply);
      EXPECT_TRUE(connection.closed_by_peer());
    }
    EXPECT_TRUE(logged(logs, "Verbose: HTTP GET /serverinfo/ tunnel=NONE"));
    {
      auto reply = gamestream_get(config.http_port(), false, nullptr, "/pair/");
      EXPECT_EQ(reply.status, 200);
      auto doc = test_support::parse_xml(reply.body);
      ASSERT_TRUE(doc.ok) << doc.error;
      EXPECT_EQ(doc.declaration, " version=\"1.0\" encoding=\"utf-8\"");
      ASSERT_TRUE(doc.root.attribute("status_code"));
      EXPECT_NE(*doc.root.attribute("status_code"), "404") << "the pairing route exists on plain HTTP";
    }

    // HTTPS: the unpaired client gets the refusal whatever it asks for.
    {
      auto reply = gamestream_get(config.https_port(), true, &stranger, "/applist");
      EXPECT_EQ(reply.status, 200);
      auto doc = test_support::parse_xml(reply.body);
      ASSERT_TRUE(doc.ok) << doc.error;
      EXPECT_EQ(doc.root.attributes,
                (test_support::fields_t {{"status_code", "401"}, {"query", ""},
                                         {"status_message", "The client is not authorized. Certificate verification failed."}}));
    }
    // The paired client reaches the routes, and the default route.
    {
      auto reply = gamestream_get(config.https_port(), true, &alice, "/nothing-here");
      EXPECT_EQ(reply.raw, not_found_reply);
      EXPECT_TRUE(logged(logs, "Verbose: HTTP GET /nothing-here tunnel=HTTPS"));
      auto listed = gamestream_get(config.https_port(), true, &alice, "/applist");
      auto doc = test_support::parse_xml(listed.body);
      ASSERT_TRUE(doc.ok) << doc.error;
      EXPECT_NE(*doc.root.attribute("status_code"), "401");
      EXPECT_NE(*doc.root.attribute("status_code"), "404");
    }
    // Without a client certificate there is no HTTPS reply at all.
    EXPECT_FALSE(gamestream_get(config.https_port(), true, nullptr, "/applist").received);

    server.stop();
    video::reset_probe_cache();
    EXPECT_EQ(shutdown_exit_code.load(), 0);
    EXPECT_FALSE(logged(logs, "Fatal: "));
  }

  TEST_F(gamestream_server, request_size_is_capped) {
    nvhttp_test::server_config_t config {"nvhttp-cap"};
    nvhttp_test::running_gamestream_t server {config};
    ASSERT_TRUE(server.ready());
    gamestream_connection_t connection {config.http_port(), false};
    auto reply = connection.request("POST", "/pair", std::string(64 * 1024, 'x'));
    EXPECT_EQ(reply.status, 413);
  }

  // Each cap at its last accepted and first refused size, on both servers:
  // the head (16 KiB), the body on plain HTTP (1 KiB) and the whole request
  // over HTTPS (1 MiB + 16 KiB, where clients post clipboard text).
  TEST_F(gamestream_server, request_caps_hold_at_their_boundaries) {
    nvhttp_test::server_config_t config {"nvhttp-caps"};
    static const auto alice = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    nvhttp_test::install_clients({make_record(uuid_for(1), "alice", alice.cert_pem())});
    nvhttp_test::running_gamestream_t server {config};
    ASSERT_TRUE(server.ready());

    constexpr std::size_t kib = 1024;
    struct {
      bool secure;
      std::size_t head;  // bytes up to and with the blank line
      std::size_t total;  // head and body
      int status;  // 404 (read whole, default route) or 413
    } const cases[] {
      // Plain HTTP carries no GameStream request with a body: 1 kB at most.
      {false, 1000, 1000 + kib, 404},
      {false, 1000, 1000 + kib + 1, 413},
      {false, 16 * kib, 16 * kib + 10, 404},
      {false, 16 * kib + 1, 16 * kib + 11, 413},
      {true, 1000, 1024 * kib + 16 * kib, 404},
      {true, 1000, 1024 * kib + 16 * kib + 1, 413},
      {true, 16 * kib, 16 * kib + 10, 404},
      {true, 16 * kib + 1, 16 * kib + 11, 413},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string {c.secure ? "https" : "http"} + " head " + std::to_string(c.head) + " total " + std::to_string(c.total));
      // The head request() writes, padded to the size wanted.
      const std::size_t body = c.total - c.head;
      const std::size_t fixed = std::string {"POST /size-probe HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: \r\nContent-Length: \r\n\r\n"}.size() +
                                std::to_string(body).size();
      ASSERT_GT(c.head, fixed);
      gamestream_connection_t connection {c.secure ? config.https_port() : config.http_port(), c.secure, c.secure ? &alice : nullptr};
      ASSERT_TRUE(connection.connected()) << connection.error();
      auto reply = connection.request("POST", "/size-probe", std::string(body, 'b'), {{"X-Pad", std::string(c.head - fixed, 'p')}});
      EXPECT_EQ(reply.status, c.status);
    }
  }

  // A client that stalls is cut at the 5-second deadline, not before and
  // not much after: idle plain and TLS connections, a head that never ends
  // and a TLS handshake that never ends.
  TEST_F(gamestream_server, stalled_clients_are_cut_at_the_deadline) {
    nvhttp_test::server_config_t config {"nvhttp-stall"};
    static const auto alice = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    nvhttp_test::install_clients({make_record(uuid_for(1), "alice", alice.cert_pem())});
    nvhttp_test::running_gamestream_t server {config};
    ASSERT_TRUE(server.ready());

    const auto started = std::chrono::steady_clock::now();
    std::vector<std::pair<std::string, std::unique_ptr<gamestream_connection_t>>> stalled;
    auto add = [&](std::string what, std::uint16_t port, bool tls, std::string_view sent) {
      auto connection = std::make_unique<gamestream_connection_t>(port, tls, tls ? &alice : nullptr);
      EXPECT_TRUE(connection->connected()) << what;
      if (!sent.empty()) {
        EXPECT_TRUE(connection->send_bytes(sent)) << what;
      }
      stalled.emplace_back(std::move(what), std::move(connection));
    };
    add("idle plain connection", config.http_port(), false, "");
    add("plain head that never ends", config.http_port(), false, "GET /serverinfo HTTP/1.1\r\nHost: h\r\n");
    add("idle paired TLS connection", config.https_port(), true, "");
    add("TLS handshake that never ends", config.https_port(), false, std::string_view {"\x16\x03\x01", 3});

    std::this_thread::sleep_until(started + 4300ms);
    for (auto &[what, connection] : stalled) {
      EXPECT_FALSE(connection->closed_by_peer(10ms)) << what << " cut before the deadline";
    }
    for (auto &[what, connection] : stalled) {
      EXPECT_TRUE(connection->closed_by_peer(std::chrono::duration_cast<std::chrono::milliseconds>(started + 9s - std::chrono::steady_clock::now())))
        << what << " still open 9 s after it stalled";
    }
  }

  TEST_F(gamestream_server, port_in_use_stops_the_program) {
    struct {
      const char *what;
      bool hold_http;
    } const cases[] {{"HTTP port taken", true}, {"HTTPS port taken", false}};
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      nvhttp_test::server_config_t config {"nvhttp-port"};
      test_support::port_holder_t holder {c.hold_http ? config.http_port() : config.https_port()};
      ASSERT_TRUE(holder.ok());
      test_support::log_capture_t logs {2, "nvhttp-port-log"};
      nvhttp_test::running_gamestream_t server {config, false};
      ASSERT_TRUE(server.wait_ended() || server.shutdown_raised());
      EXPECT_TRUE(server.shutdown_raised());
      server.stop();
      EXPECT_EQ(shutdown_exit_code.load(), 1);
      EXPECT_TRUE(logged(logs, "Fatal: Couldn't start http server on ports [" + std::to_string(config.https_port()) + ", " +
                                 std::to_string(config.http_port()) + "]: bind: Address already in use"));
    }
  }

  TEST_F(gamestream_server, missing_certificate_is_a_fatal_start_up_failure) {
    nvhttp_test::server_config_t config {"nvhttp-nocert"};
    std::filesystem::remove(config.cert_path);
    test_support::log_capture_t logs {2, "nvhttp-nocert-log"};
    nvhttp_test::running_gamestream_t server {config, false};
    ASSERT_TRUE(server.wait_ended() || server.shutdown_raised());
    server.stop();
    EXPECT_EQ(shutdown_exit_code.load(), 1);
    EXPECT_TRUE(logged(logs, "Fatal: Couldn't start http server on ports [" + std::to_string(config.https_port()) + ", " +
                               std::to_string(config.http_port()) + "]: use_certificate_chain_file: "));
  }

  TEST_F(gamestream_server, shutdown_before_start_ends_quietly) {
    nvhttp_test::server_config_t config {"nvhttp-early"};
    test_support::log_capture_t logs {2, "nvhttp-early-log"};
    auto event = nvhttp_test::shutdown_event();
    event->reset();
    shutdown_exit_code = 0;
    event->raise(true);
    std::thread thread {[] {
      nvhttp::start();
    }};
    thread.join();
    EXPECT_EQ(shutdown_exit_code.load(), 0);
    EXPECT_FALSE(logged(logs, "Fatal: "));
  }

  TEST_F(gamestream_server, pairing_state_decides_start_up) {
    nvhttp_test::server_config_t config {"nvhttp-state"};
    nvhttp_test::server_config_t::set_fresh(false);
    static const auto alice = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});

    {
      // No state file while the host identity existed before: refused.
      test_support::log_capture_t logs {2, "nvhttp-state-log"};
      http::new_identity_created = false;
      nvhttp_test::running_gamestream_t server {config, false};
      ASSERT_TRUE(server.wait_ended());
      EXPECT_TRUE(server.shutdown_raised());
      EXPECT_EQ(shutdown_exit_code.load(), 1);
      EXPECT_TRUE(logged(logs, "Fatal: HTTP interface is stopping because durable pairing state could not be loaded."));
    }
    {
      // A stored paired client is admitted over HTTPS.
      nlohmann::json doc = {{"root",
                             {{"uniqueid", "0123ABCD-4567-89AB-CDEF-0123456789AB"},
                              {"named_devices", {{{"name", "alice"}, {"uuid", uuid_for(9)}, {"cert", alice.cert_pem()}, {"perm", 0x071F1F00}}}}}}};
      std::ofstream {config::nvhttp.file_state} << doc.dump(4);
      nvhttp_test::running_gamestream_t server {config};
      ASSERT_TRUE(server.ready());
      auto reply = gamestream_get(config.https_port(), true, &alice, "/applist");
      auto parsed = test_support::parse_xml(reply.body);
      ASSERT_TRUE(parsed.ok) << parsed.error << reply.raw;
      EXPECT_NE(*parsed.root.attribute("status_code"), "401");
      server.stop();  // joins the start thread, which wrote the identity
      EXPECT_EQ(nvhttp::host_uniqueid, "0123ABCD-4567-89AB-CDEF-0123456789AB");
    }
    {
      // A corrupt state file without a backup: refused.
      test_support::log_capture_t logs {2, "nvhttp-state-corrupt"};
      std::filesystem::remove(config::nvhttp.file_state + ".bak");
      std::ofstream {config::nvhttp.file_state} << "{ not json";
      nvhttp_test::running_gamestream_t server {config, false};
      ASSERT_TRUE(server.wait_ended());
      EXPECT_EQ(shutdown_exit_code.load(), 1);
      EXPECT_TRUE(logged(logs, "Fatal: HTTP interface is stopping because durable pairing state could not be loaded."));
    }
  }

}  // namespace
