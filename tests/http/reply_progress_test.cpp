// How long a reply may take on the wire: as long as the peer needs while it
// takes it, and a few seconds once it stops; a stranger's pipelined requests
// are answered one at a time; the body clock's ticker runs only while a
// body is read.
#include <sys/syscall.h>

#include <future>

#include "support/proc_files.h"
#include "test_clients.h"

namespace reply_progress_test {

  using namespace http_test;
  using response_ptr = std::shared_ptr<hs::response_t>;
  using request_ptr = std::shared_ptr<hs::request_t>;

  // The deadline is on a write that does not move, not on the reply's
  // whole time: a reader that takes its 1 MB over seconds, many times the
  // deadline, gets all of it; one that takes nothing is cut off.
  TEST(replies, a_write_must_move_not_finish_within_the_deadline) {
    const std::size_t size = 1024 * 1024;
    hs::settings_t settings;
    settings.send_timeout = 500ms;
    running_server_t server {settings, [&](hs::server_t &s) {
                               s.add_route("GET", "^/big$", [size](response_ptr res, request_ptr) {
                                 res->close_connection_after_response(true);
                                 res->write(200, std::string(size, 'b'));
                               });
                             }};
    ASSERT_EQ(server.listen_error(), "");
    const struct {
      const char *name;
      bool reads_steadily;
      bool whole;
    } rows[] {
      {"takes nothing for 3 s", false, false},
      {"takes 16 kB every 50 ms", true, true},
    };
    for (const auto &row : rows) {
      tcp_client_t client {server.port()};
      ASSERT_TRUE(client.send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n")) << row.name;
      std::string out;
      const auto start = std::chrono::steady_clock::now();
      if (row.reads_steadily) {
        timeval limit {10, 0};
        ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char piece[16384];
        while (true) {
          const auto n = ::recv(client.fd(), piece, sizeof piece, 0);
          if (n <= 0) {
            break;
          }
          out.append(piece, static_cast<std::size_t>(n));
          std::this_thread::sleep_for(50ms);
        }
      } else {
        std::this_thread::sleep_for(3s);
        EXPECT_TRUE(client.read_to_eof(out)) << row.name;
      }
      const auto body = out.find("\r\n\r\n");
      ASSERT_NE(body, std::string::npos) << row.name;
      EXPECT_EQ(out.size() - body - 4 == size, row.whole) << row.name << ": " << out.size() - body - 4 << " bytes of the body";
      if (row.whole) {
        // Several times the deadline: the reply's whole time is not bounded.
        EXPECT_GT(std::chrono::steady_clock::now() - start, 4 * settings.send_timeout) << row.name;
      }
    }
  }

  // Pipelined requests from a peer with a small window: a stranger's
  // second request is not read while its first reply waits to leave; a
  // peer the credentials check knows gets them answered back to back. Each
  // gets all of them once it reads, also one that reads a little at a time
  // while each reply waits to leave for longer than the send timeout: the
  // wait ends on a reply that moves, not on one that takes long.
  TEST(replies, a_strangers_pipelined_requests_are_answered_one_at_a_time) {
    const struct {
      const char *name;
      std::string extra;
      bool one_at_a_time;
      int requests;
      std::size_t size;
      std::chrono::milliseconds send_timeout;
      bool trickles;  // takes 4 kB every 150 ms from the start
    } rows[] {
      {"nobody vouched for it", "", true, 5, 16 * 1024, 5s, false},
      {"known credentials", "Authorization: yes\r\n", false, 5, 16 * 1024, 5s, false},
      {"nobody vouched for it, 4 kB taken every 150 ms, 500 ms send timeout", "", true, 2, 32 * 1024, 500ms, true},
    };
    for (const auto &row : rows) {
      std::atomic<int> handled {0};
      hs::settings_t settings;
      settings.send_timeout = row.send_timeout;
      settings.trusted_head = [](const hs::request_t &head) {
        return head.headers.contains("authorization");
      };
      running_server_t server {settings, [&handled, size = row.size](hs::server_t &s) {
                                 s.add_route("GET", "^/k$", [&handled, size](response_ptr res, request_ptr) {
                                   ++handled;
                                   res->write(200, std::string(size, 'k'));
                                 });
                               }};
      ASSERT_EQ(server.listen_error(), "") << row.name;
      tcp_client_t client {server.port(), 4096};
      ASSERT_TRUE(client.connected()) << row.name;
      std::string requests;
      for (int i = 0; i < row.requests; ++i) {
        requests += "GET /k HTTP/1.1\r\nHost: h\r\n" + row.extra + "\r\n";
      }
      ASSERT_TRUE(client.send(requests)) << row.name;
      const auto reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(row.size) + "\r\n\r\n" + std::string(row.size, 'k');
      std::string expected;
      for (int i = 0; i < row.requests; ++i) {
        expected += reply;
      }
      std::string out;
      if (row.trickles) {
        const auto deadline = std::chrono::steady_clock::now() + wait_limit;
        while (out.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
          if (!client.read_at_least(out, out.size() + 1, 2s)) {
            break;
          }
          // One receive takes at most what the small receive buffer holds.
          std::this_thread::sleep_for(150ms);
        }
      } else {
        std::this_thread::sleep_for(500ms);
        if (row.one_at_a_time) {
          EXPECT_EQ(handled, 1) << row.name;
        } else {
          EXPECT_GT(handled, 1) << row.name;
        }
        EXPECT_TRUE(client.read_at_least(out, expected.size())) << row.name << ": " << out.size() << " bytes";
      }
      EXPECT_TRUE(out == expected) << row.name << ": " << out.size() << " bytes, not the " << row.requests << " replies";
      EXPECT_EQ(handled, row.requests) << row.name;
    }
  }

  // The thread's context switches so far (each wake-up of its loop is one).
  long switches_of(pid_t tid) {
    const auto path = "/proc/self/task/" + std::to_string(tid) + "/status";
    long total = 0;
    for (const auto *field : {"voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"}) {
      const auto value = test_support::proc_status_field(path, field);
      total += value ? std::stol(*value) : 0;
    }
    return total;
  }

  // While a body is read a ticker wakes the I/O loop every 50 ms to see how
  // late it runs; once no body is read the loop sleeps until something
  // comes.
  TEST(body_clock, its_ticker_stops_when_no_body_is_read) {
    hs::settings_t settings;
    running_server_t server {settings, [](hs::server_t &s) {
                               s.add_route("POST", "^/p$", [](response_ptr res, request_ptr req) {
                                 res->close_connection_after_response(true);
                                 res->write(200, std::to_string(req->body.size()));
                               });
                             }};
    ASSERT_EQ(server.listen_error(), "");
    std::promise<pid_t> io_thread;
    ASSERT_TRUE(server.server().post([&io_thread] {
      io_thread.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
    }));
    const pid_t tid = io_thread.get_future().get();

    tcp_client_t client {server.port()};
    ASSERT_TRUE(client.send("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 200\r\n\r\n" + std::string(100, 'b')));
    std::this_thread::sleep_for(100ms);
    const long reading = switches_of(tid);
    std::this_thread::sleep_for(500ms);
    const long while_reading = switches_of(tid) - reading;
    ASSERT_TRUE(client.send(std::string(100, 'b')));
    std::string out;
    EXPECT_TRUE(client.read_to_eof(out));
    EXPECT_EQ(out, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n200");

    std::this_thread::sleep_for(300ms);
    const long idle = switches_of(tid);
    std::this_thread::sleep_for(1s);
    const long while_idle = switches_of(tid) - idle;
    // The ticker ran while the body was read (about ten wake-ups in 0.5 s).
    EXPECT_GE(while_reading, 5);
    EXPECT_LT(while_idle, 5) << "the I/O loop woke " << while_idle << " times in a second with no body to read";
  }

}  // namespace reply_progress_test
