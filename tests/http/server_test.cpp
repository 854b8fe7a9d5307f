// Plain-HTTP behaviour of the server layer, checked by bytes on a real
// loopback socket: routing, requests, replies on the wire, keep-alive,
// limits, timeouts, hand-off to an executor and the orderly stop.
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <set>

#include "test_clients.h"
#include "support/skip.h"

using namespace http_test;

namespace {

  using response_ptr = std::shared_ptr<hs::response_t>;
  using request_ptr = std::shared_ptr<hs::request_t>;

  const std::string xml_404 = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root status_code=\"404\"/>";

  hs::handler_t tagged(std::string tag) {
    return [tag](response_ptr res, request_ptr req) {
      std::string body = tag;
      for (std::size_t i = 1; i < req->path_match.size(); ++i) {
        body += (i == 1 ? "|" : ",") + req->path_match[i];
      }
      res->write(200, body);
      res->close_connection_after_response(true);
    };
  }

  void not_found(response_ptr res, request_ptr) {
    res->write(404, xml_404);
    res->close_connection_after_response(true);
  }

  std::string get(std::string_view method, std::string_view target) {
    return std::string {method} + " " + std::string {target} + " HTTP/1.1\r\nHost: test\r\n\r\n";
  }

  std::string ok_closed(std::string_view body) {
    return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string {body};
  }

  // One worker thread standing in for a task pool.
  class worker_t {
  public:
    worker_t():
        thread_ {[this] {
          loop();
        }} {}

    ~worker_t() {
      {
        std::lock_guard lock {mutex_};
        done_ = true;
      }
      cv_.notify_all();
      thread_.join();
    }

    hs::executor_t executor() {
      return [this](std::function<void()> task) {
        {
          std::lock_guard lock {mutex_};
          tasks_.push_back(std::move(task));
        }
        cv_.notify_all();
      };
    }

    std::thread::id id() const { return thread_.get_id(); }

  private:
    void loop() {
      std::unique_lock lock {mutex_};
      while (true) {
        cv_.wait(lock, [this] {
          return done_ || !tasks_.empty();
        });
        if (tasks_.empty()) {
          return;
        }
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        task = nullptr;
        lock.lock();
      }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    bool done_ = false;
    std::thread thread_;
  };

  // ---- routing ----

  struct route_case_t {
    const char *method;
    const char *target;
    std::string expected;  // whole wire reply; empty: no reply, connection closed
  };

  class routing_test: public testing::TestWithParam<route_case_t> {
  protected:
    static void SetUpTestSuite() {
      server_ = new running_server_t({}, [](hs::server_t &s) {
        for (auto method : {"GET", "POST"}) {
          s.add_route(method, "^/pair/?$", tagged("pair"));
          s.set_default_route(method, not_found);
        }
        s.add_route("GET", "^/serverinfo$", tagged("serverinfo"));
        s.add_route("GET", "^/actions/clipboard$", tagged("clip-get"));
        s.add_route("POST", "^/actions/clipboard$", tagged("clip-post"));
        s.add_route("GET", "^/launch$", tagged("launch"));
        s.add_route("DELETE", "^/api/apps/([0-9]+)$", tagged("delete-number"));
        s.add_route("DELETE", "^/api/apps/([A-Fa-f0-9]{8}-[A-Fa-f0-9]{4}-[A-Fa-f0-9]{4}-[A-Fa-f0-9]{4}-[A-Fa-f0-9]{12})$", tagged("delete-uuid"));
        // Byte order of the pattern texts decides: "^/(" sorts before "^/i".
        s.add_route("GET", "^/images/logo\\.png$", tagged("logo"));
        s.add_route("GET", "^/(assets|images)/.+$", tagged("asset"));
        s.add_route("GET", "^/api/history/sessions/([A-Fa-f0-9-]+)$", tagged("session"));
        s.add_route("GET", "^/api/history/sessions/active$", tagged("active"));
      });
      ASSERT_EQ(server_->listen_error(), "");
    }

    static void TearDownTestSuite() {
      delete server_;
      server_ = nullptr;
    }

    static running_server_t *server_;
  };

  running_server_t *routing_test::server_ = nullptr;

  TEST_P(routing_test, method_and_whole_path_pick_the_handler) {
    const auto &c = GetParam();
    EXPECT_EQ(exchange(server_->port(), get(c.method, c.target)), c.expected) << c.method << ' ' << c.target;
  }

  const std::string reply_404 = "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: " + std::to_string(xml_404.size()) + "\r\n\r\n" + xml_404;

  INSTANTIATE_TEST_SUITE_P(
    table, routing_test,
    testing::Values(
      route_case_t {"GET", "/pair", ok_closed("pair")},
      route_case_t {"GET", "/pair/", ok_closed("pair")},
      route_case_t {"POST", "/pair?uniqueid=1&phrase=getservercert", ok_closed("pair")},
      route_case_t {"GET", "/serverinfo", ok_closed("serverinfo")},
      route_case_t {"GET", "/serverinfo/", reply_404},
      route_case_t {"GET", "/Serverinfo", reply_404},
      route_case_t {"GET", "/xserverinfo", reply_404},
      route_case_t {"GET", "/actions/clipboard?type=text", ok_closed("clip-get")},
      route_case_t {"POST", "/actions/clipboard", ok_closed("clip-post")},
      route_case_t {"POST", "/launch", reply_404},
      route_case_t {"DELETE", "/api/apps/12", ok_closed("delete-number|12")},
      route_case_t {"DELETE", "/api/apps/0123abcd-0000-4000-8000-00000000abcd", ok_closed("delete-uuid|0123abcd-0000-4000-8000-00000000abcd")},
      // No route and no DELETE/PUT default: no reply, the connection closes.
      route_case_t {"DELETE", "/api/apps/abc", ""},
      route_case_t {"PUT", "/pair", ""},
      route_case_t {"GET", "/images/logo.png", ok_closed("asset|images")},
      route_case_t {"GET", "/api/history/sessions/active", ok_closed("active")},
      route_case_t {"GET", "/api/history/sessions/ab-12", ok_closed("session|ab-12")}));

  TEST(routes, bad_pattern_is_refused) {
    hs::server_t server {{}};
    EXPECT_FALSE(server.add_route("GET", "^/(unclosed$", tagged("x")));
    EXPECT_TRUE(server.add_route("GET", "^/fine$", tagged("x")));
  }

  // ---- replies on the wire ----

  struct wire_case_t {
    const char *name;
    std::function<void(hs::response_t &)> reply;
    std::string expected;
  };

  class wire_test: public testing::TestWithParam<wire_case_t> {};

  TEST_P(wire_test, reply_bytes) {
    const auto &c = GetParam();
    running_server_t server {{}, [&](hs::server_t &s) {
                               s.add_route("GET", "^/r$", [&c](response_ptr res, request_ptr) {
                                 c.reply(*res);
                               });
                             }};
    ASSERT_EQ(server.listen_error(), "");
    EXPECT_EQ(exchange(server.port(), get("GET", "/r")), c.expected);
  }

  INSTANTIATE_TEST_SUITE_P(
    cases, wire_test,
    testing::Values(
      wire_case_t {"close_marked_after_write_keeps_length",
                   [](hs::response_t &r) {
                     r.write(200, "<root/>");
                     r.close_connection_after_response(true);
                   },
                   "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 7\r\n\r\n<root/>"},
      wire_case_t {"close_marked_before_write_has_no_length",
                   [](hs::response_t &r) {
                     r.close_connection_after_response(true);
                     r.write(200, "<root/>");
                   },
                   "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n<root/>"},
      wire_case_t {"no_body_has_length_zero",
                   [](hs::response_t &r) {
                     r.write(400, {{"X-A", "1"}});
                     r.close_connection_after_response(true);
                   },
                   "HTTP/1.1 400 Bad Request\r\nX-A: 1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
      wire_case_t {"given_length_is_not_repeated",
                   [](hs::response_t &r) {
                     r.write(200, "abc", {{"Content-Length", "3"}});
                     r.close_connection_after_response(true);
                   },
                   "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc"},
      wire_case_t {"event_stream_has_no_length_and_its_own_connection_field",
                   [](hs::response_t &r) {
                     r.close_connection_after_response(true);
                     r.write(200, ": hi\n\n", {{"Content-Type", "text/event-stream"}, {"Connection", "keep-alive"}});
                   },
                   "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Type: text/event-stream\r\n\r\n: hi\n\n"},
      wire_case_t {"fields_with_line_breaks_are_left_out",
                   [](hs::response_t &r) {
                     r.write(200, "ok", {{"X-Evil", "a\r\nSet-Cookie: x=1"}, {"X-Good", "b"}});
                     r.close_connection_after_response(true);
                   },
                   "HTTP/1.1 200 OK\r\nX-Good: b\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"},
      wire_case_t {"reason_phrases",
                   [](hs::response_t &r) {
                     r.write(429, "Probe rate limit reached");
                     r.close_connection_after_response(true);
                   },
                   "HTTP/1.1 429 Too Many Requests\r\nConnection: close\r\nContent-Length: 24\r\n\r\nProbe rate limit reached"},
      wire_case_t {"bytes_appended_after_the_head_are_not_counted",
                   [](hs::response_t &r) {
                     r.write(200, {{"Content-Length", "6"}});
                     r.write("abc");
                     r.write("def");
                     r.close_connection_after_response(true);
                   },
                   "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nabcdef"}),
    [](const testing::TestParamInfo<wire_case_t> &info) {
      return std::string {info.param.name};
    });

  // ---- requests ----

  TEST(requests, handler_sees_method_path_query_headers_body_and_endpoints) {
    std::promise<hs::request_t> seen;
    std::string thread_name;
    running_server_t server {{}, [&](hs::server_t &s) {
                               s.add_route("POST", "^/echo$", [&](response_ptr res, request_ptr req) {
                                 char name[16] = {};
                                 pthread_getname_np(pthread_self(), name, sizeof(name));
                                 thread_name = name;
                                 seen.set_value(*req);
                                 res->write(200, "ok");
                               });
                             }};
    ASSERT_EQ(server.listen_error(), "");
    tcp_client_t client {server.port()};
    ASSERT_TRUE(client.send("POST /echo?UniqueID=ab%20c&x=1&x=2 HTTP/1.1\r\nHost: h\r\nX-Custom: V\r\nContent-Length: 5\r\n\r\nhello"));
    EXPECT_EQ(client.read_reply(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    auto future = seen.get_future();
    ASSERT_EQ(future.wait_for(wait_limit), std::future_status::ready);
    auto req = future.get();
    sockaddr_in mine {};
    socklen_t len = sizeof(mine);
    ::getsockname(client.fd(), reinterpret_cast<sockaddr *>(&mine), &len);

    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/echo");
    EXPECT_EQ(req.query_string, "UniqueID=ab%20c&x=1&x=2");
    auto query = req.parse_query_string();
    ASSERT_EQ(query.count("uniqueid"), 1u);
    EXPECT_EQ(query.find("uniqueid")->second, "ab c");
    EXPECT_EQ(query.count("x"), 2u);
    ASSERT_EQ(req.headers.count("x-custom"), 1u);
    EXPECT_EQ(req.headers.find("X-CUSTOM")->second, "V");
    EXPECT_EQ(req.body, "hello");
    EXPECT_EQ(req.http_version, "1.1");
    EXPECT_FALSE(req.secure);
    EXPECT_EQ(req.remote.address, "127.0.0.1");
    EXPECT_EQ(req.remote.port, ntohs(mine.sin_port));
    EXPECT_EQ(req.local.port, server.port());
    EXPECT_FALSE(req.peer_certificate);
    // Handlers without an executor run on the thread that called run().
    EXPECT_EQ(thread_name, "http-test");
  }

  TEST(requests, dual_stack_listener_reports_mapped_addresses) {
    hs::settings_t settings;
    settings.address = "::";
    hs::server_t server {settings};
    std::promise<hs::endpoint_t> remote;
    server.add_route("GET", "^/r$", [&](response_ptr res, request_ptr req) {
      remote.set_value(req->remote);
      res->write(200, "r");
    });
    auto error = server.listen();
    if (!error.empty()) {
      QM_SKIP_MACHINE() << "no IPv6 on this machine: " << error;
    }
    std::thread runner {[&] {
      server.run();
    }};
    tcp_client_t client {server.port()};  // an IPv4 client
    EXPECT_TRUE(client.send(get("GET", "/r")));
    EXPECT_EQ(client.read_reply(), "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nr");
    auto f = remote.get_future();
    if (f.wait_for(wait_limit) == std::future_status::ready) {
      EXPECT_EQ(f.get().address, "::ffff:127.0.0.1");
    } else {
      ADD_FAILURE() << "no request seen";
    }
    server.stop();
    runner.join();
  }

  // ---- keep-alive ----

  TEST(keep_alive, replies_follow_the_request_and_the_close_mark) {
    std::atomic<int> connections_seen {0};
    std::set<std::uint64_t> ids;
    std::mutex ids_mutex;
    running_server_t server {{}, [&](hs::server_t &s) {
                               s.add_route("GET", "^/k$", [&](response_ptr res, request_ptr req) {
                                 {
                                   std::lock_guard lock {ids_mutex};
                                   ids.insert(req->connection_id);
                                 }
                                 ++connections_seen;
                                 res->write(200, "k");
                               });
                             }};
    ASSERT_EQ(server.listen_error(), "");
    const std::string kept = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nk";
    const std::string closing = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nk";
    {
      tcp_client_t client {server.port()};
      ASSERT_TRUE(client.send(get("GET", "/k")));
      EXPECT_EQ(client.read_reply(), kept);
      // Two pipelined requests, answered in order on the same connection.
      ASSERT_TRUE(client.send(get("GET", "/k") + get("GET", "/k")));
      std::string two;
      EXPECT_TRUE(client.read_at_least(two, 2 * kept.size()));
      EXPECT_EQ(two, kept + kept);
      ASSERT_TRUE(client.send("GET /k HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
      std::string last;
      EXPECT_TRUE(client.read_to_eof(last));
      EXPECT_EQ(last, closing);
    }
    // HTTP/1.0 without keep-alive closes; with keep-alive it stays open.
    EXPECT_EQ(exchange(server.port(), "GET /k HTTP/1.0\r\n\r\n"), closing);
    {
      tcp_client_t client {server.port()};
      ASSERT_TRUE(client.send("GET /k HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
      EXPECT_EQ(client.read_reply(), kept);
      ASSERT_TRUE(client.send(get("GET", "/k")));
      EXPECT_EQ(client.read_reply(), kept);
    }
    EXPECT_EQ(connections_seen.load(), 7);
    // One id per connection: three connections.
    EXPECT_EQ(ids.size(), 3u);
  }

  // ---- handler failures ----

  TEST(handlers, exception_sends_what_was_written_or_nothing) {
    running_server_t server {{}, [&](hs::server_t &s) {
                               s.add_route("GET", "^/empty$", [](response_ptr, request_ptr) {
                                 throw std::out_of_range("type");
                               });
                               s.add_route("GET", "^/guarded$", [](response_ptr res, request_ptr) {
                                 res->write(200, "<root status_code=\"400\"/>");
                                 res->close_connection_after_response(true);
                                 throw std::runtime_error("late");
                               });
                               s.add_route("GET", "^/k$", [](response_ptr res, request_ptr) {
                                 res->write(200, "k");
                               });
                             }};
    ASSERT_EQ(server.listen_error(), "");
    tcp_client_t client {server.port()};
    // Nothing written: no reply, and the next request on the connection is served.
    ASSERT_TRUE(client.send(get("GET", "/empty") + get("GET", "/k")));
    EXPECT_EQ(client.read_reply(), "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nk");
    EXPECT_EQ(exchange(server.port(), get("GET", "/guarded")), ok_closed("<root status_code=\"400\"/>"));
  }

  // ---- executor hand-off and partial sends ----

  TEST(executor, handler_runs_on_the_executor_and_replies_from_there) {
    worker_t worker;
    std::promise<std::thread::id> handler_thread;
    running_server_t server {{}, [&](hs::server_t &s) {
                               s.add_route(
                                 "GET", "^/pooled$",
                                 [&](response_ptr res, request_ptr) {
                                   handler_thread.set_value(std::this_thread::get_id());
                                   res->write(200, "pooled");
                                   res->close_connection_after_response(true);
                                 },
                                 worker.executor());
                             }};
    ASSERT_EQ(server.listen_error(), "");
    EXPECT_EQ(exchange(server.port(), get("GET", "/pooled")), ok_closed("pooled"));
    auto f = handler_thread.get_future();
    ASSERT_EQ(f.wait_for(wait_limit), std::future_status::ready);
    EXPECT_EQ(f.get(), worker.id());
  }

  // A body sent chunk by chunk, each send after the previous one completed.
  struct chunked_state_t {
    response_ptr response;
    int left;
    std::string chunk;
  };

  void send_next_chunk(const std::shared_ptr<chunked_state_t> &state) {
    state->response->write(state->chunk);
    if (--state->left == 0) {
      state->response.reset();  // the last chunk goes with the final release
      return;
    }
    state->response->send([state](const std::error_code &ec) {
      if (!ec) {
        send_next_chunk(state);
      }
    });
  }

  TEST(send, chunks_follow_each_completed_send) {
    constexpr int chunks = 16;
    constexpr std::size_t chunk_size = 256 * 1024;
    running_server_t server {{}, [&](hs::server_t &s) {
                               s.add_route("GET", "^/probe$", [&](response_ptr res, request_ptr) {
                                 res->write(200, {{"Content-Length", std::to_string(chunks * chunk_size)}, {"Content-Type", "application/octet-stream"}});
                                 res->close_connection_after_response(true);
                                 send_next_chunk(std::make_shared<chunked_state_t>(chunked_state_t {res, chunks, std::string(chunk_size, 'Z')}));
                               });
                             }};
    ASSERT_EQ(server.listen_error(), "");
    auto out = exchange(server.port(), get("GET", "/probe"));
    auto end = out.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(out.substr(0, end + 4), "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(chunks * chunk_size) + "\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n");
    auto body = out.substr(end + 4);
    EXPECT_EQ(body.size(), chunks * chunk_size);
    EXPECT_EQ(body.find_first_not_of('Z'), std::string::npos);
  }

  // ---- limits ----

  TEST(limits, oversized_requests_get_413_and_long_paths_414) {
    hs::settings_t settings;
    settings.max_head_bytes = 1024;
    settings.max_request_bytes = 4096;
    settings.max_path_bytes = 256;
    running_server_t server {settings, [&](hs::server_t &s) {
                               s.add_route("POST", "^/.*$", [](response_ptr res, request_ptr req) {
                                 res->write(200, std::to_string(req->body.size()));
                                 res->close_connection_after_response(true);
                               });
                             }};
    ASSERT_EQ(server.listen_error(), "");
    const std::string too_large = "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    auto post = [](std::string_view target, std::size_t body, std::string_view extra = "") {
      return "POST " + std::string {target} + " HTTP/1.1\r\nHost: h\r\n" + std::string {extra} + "Content-Length: " + std::to_string(body) + "\r\n\r\n" + std::string(body, 'b');
    };
    EXPECT_EQ(exchange(server.port(), post("/c", 3000)), ok_closed("3000"));
    // Declared too large: refused from the head, the body is read and dropped.
    EXPECT_EQ(exchange(server.port(), post("/c", 5000)), too_large);
    EXPECT_EQ(exchange(server.port(), post("/c", 100, "X-Pad: " + std::string(2000, 'p') + "\r\n")), too_large);
    // The whole head counts, start line included, to the byte.
    const auto padded_post = [&](std::size_t head) {
      const std::size_t fixed = post("/c", 10, "X-Pad: \r\n").size() - 10;
      return post("/c", 10, "X-Pad: " + std::string(head - fixed, 'p') + "\r\n");
    };
    EXPECT_EQ(exchange(server.port(), padded_post(1024)), ok_closed("10"));
    EXPECT_EQ(exchange(server.port(), padded_post(1025)), too_large);
    // Chunked bodies count as they arrive.
    std::string chunked = "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 5; ++i) {
      chunked += "400\r\n" + std::string(1024, 'c') + "\r\n";
    }
    chunked += "0\r\n\r\n";
    EXPECT_EQ(exchange(server.port(), chunked), too_large);
    EXPECT_EQ(exchange(server.port(), post("/" + std::string(300, 'p'), 1)), "HTTP/1.1 414 URI Too Long\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  }

  // What the parser refuses gets a status line, then the close; a client
  // that leaves mid-request gets nothing.
  TEST(limits, refused_requests_get_a_status_line) {
    running_server_t server {{}, [&](hs::server_t &s) {
                               s.add_route("POST", "^/.*$", [](response_ptr res, request_ptr) {
                                 res->write(200, "p");
                               });
                               s.add_route("GET", "^/.*$", [](response_ptr res, request_ptr) {
                                 res->write(200, "g");
                               });
                             }};
    ASSERT_EQ(server.listen_error(), "");
    const std::string bad_request = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    const std::string bad_version = "HTTP/1.1 505 HTTP Version Not Supported\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    struct {
      const char *what;
      std::string sent;
      std::string expected;
    } const cases[] {
      {"method that is not a token", "G(T / HTTP/1.1\r\nHost: h\r\n\r\n", bad_request},
      {"not HTTP at all", "NOT HTTP AT ALL\r\n\r\n", bad_request},
      {"Content-Length not a number", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1x\r\n\r\nx", bad_request},
      {"negative Content-Length", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", bad_request},
      {"two different Content-Lengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxx", bad_request},
      {"Content-Length with Transfer-Encoding",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", bad_request},
      {"bare LF line ends", "GET / HTTP/1.1\nHost: h\n\n", bad_request},
      {"bad chunk size", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", bad_request},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", bad_version},
      {"HTTP/1.2", "GET / HTTP/1.2\r\nHost: h\r\n\r\n", bad_version},
      {"HTTP/0.9 in form", "GET / HTTP/0.9\r\n\r\n", bad_version},
      {"version not in due form", "GET / HTTP/1.10\r\nHost: h\r\n\r\n", bad_request},
      {"no version", "GET /\r\n\r\n", bad_request},
      {"head cut short", "GET / HTTP/1.1\r\nHost:", ""},
      {"body cut short", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc", ""},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      tcp_client_t client {server.port()};
      ASSERT_TRUE(client.connected());
      ASSERT_TRUE(client.send(c.sent));
      if (c.expected.empty()) {
        // The peer half-closes: the request can never be completed.
        ::shutdown(client.fd(), SHUT_WR);
      }
      std::string out;
      EXPECT_TRUE(client.read_to_eof(out));
      EXPECT_EQ(out, c.expected);
    }
    // Both versions that are spoken still are.
    EXPECT_EQ(exchange(server.port(), "GET / HTTP/1.0\r\n\r\n"), "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\ng");
    EXPECT_EQ(exchange(server.port(), "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\ng");
  }

  TEST(limits, large_body_within_the_limit_is_read_whole) {
    hs::settings_t settings;
    settings.max_request_bytes = 2 * 1024 * 1024;
    running_server_t server {settings, [&](hs::server_t &s) {
                               s.add_route("POST", "^/clip$", [](response_ptr res, request_ptr req) {
                                 res->write(200, std::to_string(req->body.size()) + (req->body.find_first_not_of('q') == std::string::npos ? " q" : " ?"));
                                 res->close_connection_after_response(true);
                               });
                             }};
    ASSERT_EQ(server.listen_error(), "");
    const std::size_t size = 1536 * 1024;
    EXPECT_EQ(exchange(server.port(), "POST /clip HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + std::string(size, 'q')), ok_closed(std::to_string(size) + " q"));
  }

  // ---- timeouts ----

  TEST(timeouts, idle_and_slow_connections_are_closed_without_reply) {
    hs::settings_t settings;
    settings.request_timeout = 300ms;
    settings.content_timeout = 300ms;
    running_server_t server {settings, [&](hs::server_t &s) {
                               s.add_route("POST", "^/p$", [](response_ptr res, request_ptr) {
                                 res->write(200, "p");
                               });
                               s.add_route("GET", "^/g$", [](response_ptr res, request_ptr) {
                                 res->write(200, "g");
                               });
                             }};
    ASSERT_EQ(server.listen_error(), "");
    struct slow_case_t {
      const char *name;
      std::string sent;
    };
    for (const auto &c : {slow_case_t {"idle", ""}, slow_case_t {"slow head", "GET /g HT"}, slow_case_t {"slow body", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n0123456789"}}) {
      tcp_client_t client {server.port()};
      ASSERT_TRUE(client.send(c.sent));
      auto start = std::chrono::steady_clock::now();
      std::string out;
      EXPECT_TRUE(client.read_to_eof(out)) << c.name;
      EXPECT_EQ(out, "") << c.name;
      EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms) << c.name;
    }
    // A kept-alive connection that stays idle after its reply is closed too.
    tcp_client_t client {server.port()};
    ASSERT_TRUE(client.send(get("GET", "/g")));
    EXPECT_EQ(client.read_reply(), "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\ng");
    EXPECT_TRUE(client.closed_by_peer());
  }

  // ---- start and stop ----

  TEST(lifecycle, stop_cancels_an_in_flight_request_and_drops_its_late_reply) {
    worker_t worker;
    std::promise<void> started;
    std::promise<void> release;
    std::promise<std::error_code> send_result;
    auto release_future = release.get_future().share();
    running_server_t server {{}, [&](hs::server_t &s) {
                               s.add_route(
                                 "GET", "^/slow$",
                                 [&, release_future](response_ptr res, request_ptr) {
                                   started.set_value();
                                   release_future.wait_for(wait_limit);
                                   res->write(200, "late");
                                   res->send([&](const std::error_code &ec) {
                                     send_result.set_value(ec);
                                   });
                                 },
                                 worker.executor());
                             }};
    ASSERT_EQ(server.listen_error(), "");
    tcp_client_t client {server.port()};
    ASSERT_TRUE(client.send(get("GET", "/slow")));
    ASSERT_EQ(started.get_future().wait_for(wait_limit), std::future_status::ready);

    server.stop_and_join();
    EXPECT_TRUE(server.finished());
    EXPECT_EQ(server.run_result(), "");
    std::string out;
    EXPECT_TRUE(client.read_to_eof(out));
    EXPECT_EQ(out, "");

    release.set_value();
    auto result = send_result.get_future();
    ASSERT_EQ(result.wait_for(wait_limit), std::future_status::ready);
    EXPECT_TRUE(result.get());
  }

  TEST(lifecycle, stop_before_run_and_listen_after_stop) {
    hs::settings_t settings;
    settings.address = "127.0.0.1";
    {
      hs::server_t server {settings};
      ASSERT_EQ(server.listen(), "");
      EXPECT_NE(server.port(), 0);
      server.stop();
      EXPECT_EQ(server.run(), "");  // returns at once
    }
    {
      hs::server_t server {settings};
      server.stop();
      EXPECT_EQ(server.listen(), "server stopped");
      EXPECT_EQ(server.run(), "");
    }
  }

  TEST(lifecycle, port_in_use_fails_at_bind) {
    running_server_t first {{}};
    ASSERT_EQ(first.listen_error(), "");
    hs::settings_t settings;
    settings.address = "127.0.0.1";
    settings.port = first.port();
    hs::server_t second {settings};
    auto error = second.listen();
    EXPECT_EQ(error.rfind("bind: ", 0), 0u) << error;
    hs::settings_t bad;
    bad.address = "not an address at all";
    hs::server_t third {bad};
    EXPECT_EQ(third.listen().rfind("resolve: ", 0), 0u);
  }

}  // namespace
