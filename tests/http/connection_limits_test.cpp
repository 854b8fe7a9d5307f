// What a peer may hold of a server with connection caps, an address check
// and a large-body check: the oldest waiting connection gives way, a busy
// one never does, a small body nobody vouched for is no busier than a head,
// strangers give way before a client's kept-alive connection, a refused
// address reads nothing, a large body waits for the check and a refusal is
// a status line; a body's deadline does not count the server's own work; an
// answered connection that waits for its close, or whose reply the peer
// does not take, gives way.
#include <future>

#include "test_clients.h"

namespace connection_limits_test {

  using namespace http_test;
  using response_ptr = std::shared_ptr<hs::response_t>;
  using request_ptr = std::shared_ptr<hs::request_t>;

  // The reply of a handler that marks the close before it writes.
  std::string ok_body(std::string_view body) {
    return "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string {body};
  }

  // POST /p answers with the size of the body it read, then closes.
  void add_body_size_route(hs::server_t &server) {
    server.add_route("POST", "^/p$", [](response_ptr res, request_ptr req) {
      res->close_connection_after_response(true);
      res->write(200, std::to_string(req->body.size()));
    });
  }

  // GET /slow, answered from another thread once `released` is ready, and
  // GET /g, answered at once; both close.
  void add_slow_and_quick_routes(hs::server_t &server, std::shared_future<void> released) {
    server.add_route("GET", "^/slow$", [released](response_ptr res, request_ptr) {
      std::thread {[res, released] {
        released.wait();
        res->close_connection_after_response(true);
        res->write(200, "slow");
      }}.detach();
    });
    server.add_route("GET", "^/g$", [](response_ptr res, request_ptr) {
      res->close_connection_after_response(true);
      res->write(200, "g");
    });
  }

  // One request on a new connection and everything the server sends back
  // before it closes.
  struct exchange_case_t {
    const char *name;
    std::string sent;
    std::string reply;
  };

  template<std::size_t n>
  void expect_replies(std::uint16_t port, const exchange_case_t (&cases)[n]) {
    for (const auto &c : cases) {
      tcp_client_t client {port};
      ASSERT_TRUE(client.send(c.sent)) << c.name;
      std::string out;
      EXPECT_TRUE(client.read_to_eof(out)) << c.name;
      EXPECT_EQ(out, c.reply) << c.name;
    }
  }

  // Whether the server closed the connection within the limit (no bytes).
  bool closed_silently(tcp_client_t &client, std::chrono::milliseconds limit = 2s) {
    std::string out;
    return client.read_to_eof(out, limit) && out.empty();
  }

  TEST(connection_caps, the_oldest_waiting_connection_of_the_address_gives_way) {
    hs::settings_t settings;
    settings.max_connections_per_address = 2;
    std::promise<void> release;
    auto released = release.get_future().share();
    running_server_t server {settings, [&](hs::server_t &s) {
                               add_slow_and_quick_routes(s, released);
                             }};
    ASSERT_EQ(server.listen_error(), "");
    tcp_client_t busy {server.port(), "127.0.0.2"};
    ASSERT_TRUE(busy.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::this_thread::sleep_for(100ms);
    tcp_client_t idle {server.port(), "127.0.0.2"};
    std::this_thread::sleep_for(100ms);
    // Over the address's cap: the waiting one goes, the busy one stays.
    tcp_client_t third {server.port(), "127.0.0.2"};
    EXPECT_TRUE(closed_silently(idle));
    ASSERT_TRUE(third.send("GET /g HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::string out;
    EXPECT_TRUE(third.read_to_eof(out));
    EXPECT_EQ(out, ok_body("g"));
    // Another address has caps of its own.
    tcp_client_t other {server.port(), "127.0.0.3"};
    ASSERT_TRUE(other.send("GET /g HTTP/1.1\r\nHost: h\r\n\r\n"));
    out.clear();
    EXPECT_TRUE(other.read_to_eof(out));
    EXPECT_EQ(out, ok_body("g"));
    release.set_value();
    out.clear();
    EXPECT_TRUE(busy.read_to_eof(out));
    EXPECT_EQ(out, ok_body("slow"));
  }

  // A plain connection whose peer keeps its end open after the reply and
  // the server's half close (the server drains it for a while) holds no
  // place a newcomer needs, over its address's cap or on a full server.
  TEST(connection_caps, an_answered_connection_waiting_for_its_close_gives_way) {
    const struct {
      const char *name;
      std::size_t per_address;
      std::size_t in_all;
      const char *newcomer;
    } rows[] {
      {"over the address's cap", 2, 0, "127.0.0.2"},
      {"on a full server", 0, 2, "127.0.0.3"},
    };
    for (const auto &row : rows) {
      hs::settings_t settings;
      settings.max_connections_per_address = row.per_address;
      settings.max_connections = row.in_all;
      running_server_t server {settings, [&](hs::server_t &s) {
                                 s.add_route("GET", "^/g$", [](response_ptr res, request_ptr) {
                                   res->close_connection_after_response(true);
                                   res->write(200, "g");
                                 });
                               }};
      ASSERT_EQ(server.listen_error(), "");
      std::vector<std::unique_ptr<tcp_client_t>> answered;
      for (int i = 0; i < 2; ++i) {
        answered.push_back(std::make_unique<tcp_client_t>(server.port(), "127.0.0.2"));
        ASSERT_TRUE(answered.back()->send("GET /g HTTP/1.1\r\nHost: h\r\n\r\n")) << row.name;
        std::string out;
        EXPECT_TRUE(answered.back()->read_to_eof(out)) << row.name;
        EXPECT_EQ(out, ok_body("g")) << row.name;
      }
      tcp_client_t newcomer {server.port(), row.newcomer};
      ASSERT_TRUE(newcomer.send("GET /g HTTP/1.1\r\nHost: h\r\n\r\n")) << row.name;
      std::string out;
      EXPECT_TRUE(newcomer.read_to_eof(out)) << row.name;
      EXPECT_EQ(out, ok_body("g")) << row.name;
    }
  }

  // A reply the peer has taken nothing of for a second protects its
  // connection no more than a stranger's wait does; one the peer keeps
  // taking stays protected however long it runs.
  TEST(connection_caps, a_reply_the_peer_does_not_take_gives_way) {
    const std::size_t big = 16 * 1024 * 1024;
    const struct {
      const char *name;
      bool reads;
      bool pushed_out;
    } rows[] {
      {"takes nothing", false, true},
      {"takes it steadily", true, false},
    };
    for (const auto &row : rows) {
      hs::settings_t settings;
      settings.max_connections = 2;
      settings.send_timeout = 30s;
      std::promise<void> release;
      auto released = release.get_future().share();
      running_server_t server {settings, [&](hs::server_t &s) {
                                 s.add_route("GET", "^/big$", [big](response_ptr res, request_ptr) {
                                   res->close_connection_after_response(true);
                                   res->write(200, std::string(big, 'b'));
                                 });
                                 add_slow_and_quick_routes(s, released);
                               }};
      ASSERT_EQ(server.listen_error(), "");
      tcp_client_t writing {server.port(), "127.0.0.2"};
      ASSERT_TRUE(writing.send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n")) << row.name;
      std::atomic<bool> stop_reading {false};
      std::string taken;
      std::thread reader;
      if (row.reads) {
        reader = std::thread {[&] {
          while (!stop_reading && taken.size() < big) {
            if (!writing.read_at_least(taken, taken.size() + 1, 2s)) {
              return;
            }
            std::this_thread::sleep_for(20ms);
          }
        }};
      }
      tcp_client_t busy {server.port(), "127.0.0.3"};
      ASSERT_TRUE(busy.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n")) << row.name;
      std::this_thread::sleep_for(1500ms);
      tcp_client_t newcomer {server.port(), "127.0.0.4"};
      ASSERT_TRUE(newcomer.send("GET /g HTTP/1.1\r\nHost: h\r\n\r\n")) << row.name;
      std::string out;
      EXPECT_TRUE(newcomer.read_to_eof(out)) << row.name;
      EXPECT_EQ(out, row.pushed_out ? ok_body("g") : "") << row.name;
      stop_reading = true;
      if (reader.joinable()) {
        reader.join();
      }
      if (row.pushed_out) {
        EXPECT_TRUE(writing.read_to_eof(taken)) << row.name;
        EXPECT_LT(taken.size(), big) << row.name;
      }
      release.set_value();
      out.clear();
      EXPECT_TRUE(busy.read_to_eof(out)) << row.name;
      EXPECT_EQ(out, ok_body("slow")) << row.name;
    }
  }

  TEST(connection_caps, a_full_server_takes_a_newcomer_from_the_address_holding_most) {
    hs::settings_t settings;
    settings.max_connections = 3;
    running_server_t server {settings, [&](hs::server_t &s) {
                               s.add_route("GET", "^/g$", [](response_ptr res, request_ptr) {
                                 res->close_connection_after_response(true);
                                 res->write(200, "g");
                               });
                             }};
    ASSERT_EQ(server.listen_error(), "");
    tcp_client_t first {server.port(), "127.0.0.2"};
    std::this_thread::sleep_for(50ms);
    tcp_client_t second {server.port(), "127.0.0.2"};
    std::this_thread::sleep_for(50ms);
    tcp_client_t lone {server.port(), "127.0.0.4"};
    std::this_thread::sleep_for(50ms);
    // 127.0.0.2 holds most: its oldest goes for a new address.
    tcp_client_t newcomer {server.port(), "127.0.0.5"};
    EXPECT_TRUE(closed_silently(first));
    // Now every address holds one: a newcomer gets nothing.
    tcp_client_t more {server.port(), "127.0.0.2"};
    EXPECT_TRUE(closed_silently(more));
    for (auto *client : {&newcomer, &lone, &second}) {
      ASSERT_TRUE(client->send("GET /g HTTP/1.1\r\nHost: h\r\n\r\n"));
      std::string out;
      EXPECT_TRUE(client->read_to_eof(out));
      EXPECT_EQ(out, ok_body("g"));
    }
  }

  TEST(connection_caps, a_refused_address_is_closed_before_its_request) {
    hs::settings_t settings;
    std::atomic<int> handled {0};
    settings.admit_address = [](const std::string &address) {
      return address != "127.0.0.9";
    };
    running_server_t server {settings, [&](hs::server_t &s) {
                               s.add_route("GET", "^/g$", [&handled](response_ptr res, request_ptr) {
                                 ++handled;
                                 res->close_connection_after_response(true);
                                 res->write(200, "g");
                               });
                             }};
    ASSERT_EQ(server.listen_error(), "");
    tcp_client_t refused {server.port(), "127.0.0.9"};
    refused.send("GET /g HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(closed_silently(refused));
    tcp_client_t admitted {server.port(), "127.0.0.8"};
    ASSERT_TRUE(admitted.send("GET /g HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::string out;
    EXPECT_TRUE(admitted.read_to_eof(out));
    EXPECT_EQ(out, ok_body("g"));
    EXPECT_EQ(handled, 1);
  }

  TEST(large_bodies, wait_for_the_check_and_a_refusal_is_a_status_line) {
    hs::settings_t settings;
    settings.max_request_bytes = 1024 * 1024;
    settings.small_body_bytes = 100;
    // "Authorization: yes" is agreed later from another thread; anything
    // else is refused with 401.
    settings.admit_large_body = [](const hs::request_t &head, std::function<void(int)> done) {
      const auto it = head.headers.find("authorization");
      const bool yes = it != head.headers.end() && it->second == "yes";
      std::thread {[yes, done] {
        std::this_thread::sleep_for(50ms);
        done(yes ? 0 : 401);
      }}.detach();
    };
    running_server_t server {settings, add_body_size_route};
    ASSERT_EQ(server.listen_error(), "");
    const auto post = [](std::size_t size, std::string_view extra) {
      return "POST /p HTTP/1.1\r\nHost: h\r\n" + std::string {extra} + "Content-Length: " + std::to_string(size) + "\r\n\r\n" + std::string(size, 'b');
    };
    const exchange_case_t cases[] {
      {"small, no check", post(100, ""), ok_body("100")},
      {"large, agreed", post(5000, "Authorization: yes\r\n"), ok_body("5000")},
      {"large, refused", post(5000, ""), "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"chunked, refused", "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nbbbbb\r\n0\r\n\r\n",
       "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
    };
    expect_replies(server.port(), cases);
  }

  TEST(large_bodies, a_body_must_come_at_the_minimum_rate) {
    hs::settings_t settings;
    settings.request_timeout = 300ms;
    settings.min_body_rate = 1000;  // bytes per second
    running_server_t server {settings, add_body_size_route};
    ASSERT_EQ(server.listen_error(), "");
    // 500 bytes may take 0.3 s + 0.5 s; half of it then silence.
    tcp_client_t client {server.port()};
    ASSERT_TRUE(client.send("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 500\r\n\r\n" + std::string(250, 'b')));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(closed_silently(client, 5s));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 700ms);
    EXPECT_LT(took, 4s);
  }

  // A small body nobody vouched for counts as a waiting connection of its
  // address and gives way to a newcomer; one the credentials check knows
  // holds its place.
  TEST(connection_caps, a_small_body_nobody_vouched_for_gives_way) {
    hs::settings_t settings;
    settings.max_connections_per_address = 2;
    settings.trusted_head = [](const hs::request_t &head) {
      return head.headers.contains("authorization");
    };
    running_server_t server {settings, add_body_size_route};
    ASSERT_EQ(server.listen_error(), "");
    const struct {
      const char *name;
      const char *source;
      std::string extra;
      bool pushed_out;
    } cases[] {
      {"no credentials", "127.0.0.2", "", true},
      {"known credentials", "127.0.0.3", "Authorization: yes\r\n", false},
    };
    for (const auto &c : cases) {
      // 100 bytes announced, 10 sent; then the rest of the address's cap.
      tcp_client_t held {server.port(), c.source};
      ASSERT_TRUE(held.send("POST /p HTTP/1.1\r\nHost: h\r\n" + c.extra + "Content-Length: 100\r\n\r\n" + std::string(10, 'b'))) << c.name;
      std::this_thread::sleep_for(100ms);
      tcp_client_t idle {server.port(), c.source};
      std::this_thread::sleep_for(100ms);
      tcp_client_t newcomer {server.port(), c.source};
      EXPECT_TRUE(closed_silently(c.pushed_out ? held : idle)) << c.name;
      if (!c.pushed_out) {
        ASSERT_TRUE(held.send(std::string(90, 'b'))) << c.name;
        std::string out;
        EXPECT_TRUE(held.read_to_eof(out)) << c.name;
        EXPECT_EQ(out, ok_body("100")) << c.name;
      }
    }
  }

  // A full server with one client's kept-alive connection (its requests
  // carry credentials the server knows) and strangers from many addresses
  // (small bodies that never come): newcomers take the strangers' places,
  // the client's own newcomer gets in, and its kept-alive connection is
  // still served.
  TEST(connection_caps, strangers_give_way_before_a_kept_alive_client) {
    hs::settings_t settings;
    settings.max_connections = 6;
    settings.trusted_head = [](const hs::request_t &head) {
      return head.headers.contains("X-Known");
    };
    running_server_t server {settings, [&](hs::server_t &s) {
                               s.add_route("GET", "^/g$", [](response_ptr res, request_ptr) {
                                 res->write(200, "g");
                               });
                             }};
    ASSERT_EQ(server.listen_error(), "");
    const std::string get = "GET /g HTTP/1.1\r\nHost: h\r\nX-Known: 1\r\n\r\n";
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\ng";
    tcp_client_t kept {server.port(), "127.0.0.2"};
    ASSERT_TRUE(kept.send(get));
    ASSERT_EQ(kept.read_reply(), answer);
    std::vector<std::unique_ptr<tcp_client_t>> strangers;
    for (int i = 0; i < 12; ++i) {
      strangers.push_back(std::make_unique<tcp_client_t>(server.port(), ("127.0.0." + std::to_string(20 + i)).c_str()));
      ASSERT_TRUE(strangers.back()->send("POST /g HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n"));
      std::this_thread::sleep_for(20ms);
    }
    for (int round = 0; round < 3; ++round) {
      tcp_client_t fresh {server.port(), "127.0.0.2"};
      ASSERT_TRUE(fresh.send(get)) << round;
      EXPECT_EQ(fresh.read_reply(), answer) << round;
      ASSERT_TRUE(kept.send(get)) << round;
      EXPECT_EQ(kept.read_reply(), answer) << round;
    }
  }

  // A plain body over several reads, most of it sent while the server's
  // loop is busy with other work for longer than the body's deadline: the
  // time the loop was away is not the peer's, and the body is answered.
  TEST(large_bodies, the_body_deadline_does_not_count_the_servers_own_work) {
    hs::settings_t settings;
    settings.request_timeout = 600ms;
    settings.min_body_rate = 1024 * 1024;
    settings.max_request_bytes = 1024 * 1024;
    settings.small_body_bytes = 100;
    running_server_t server {settings, add_body_size_route};
    ASSERT_EQ(server.listen_error(), "");
    tcp_client_t client {server.port()};
    ASSERT_TRUE(client.send("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 90000\r\n\r\n" + std::string(10000, 'b')));
    std::this_thread::sleep_for(100ms);
    // The loop is away for 2 s, three times the body's budget of 0.69 s.
    std::promise<void> away;
    ASSERT_TRUE(server.server().post([&away] {
      away.set_value();
      std::this_thread::sleep_for(2s);
    }));
    away.get_future().wait();
    ASSERT_TRUE(client.send(std::string(80000, 'b')));
    std::string out;
    EXPECT_TRUE(client.read_to_eof(out));
    EXPECT_EQ(out, ok_body("90000"));
  }

  TEST(large_bodies, a_body_above_its_own_cap_is_refused) {
    hs::settings_t settings;
    settings.max_body_bytes = 100;
    running_server_t server {settings, add_body_size_route};
    ASSERT_EQ(server.listen_error(), "");
    const exchange_case_t cases[] {
      {"at the cap", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b'), ok_body("100")},
      {"above it", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 101\r\n\r\n" + std::string(101, 'b'),
       "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"chunked above it", "POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n65\r\n" + std::string(101, 'b') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
    };
    expect_replies(server.port(), cases);
  }

}  // namespace connection_limits_test
