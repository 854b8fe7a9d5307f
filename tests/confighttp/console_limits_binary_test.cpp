// The console of the real program against peers without credentials: what
// many held connections with large bodies cost the host, a logged-in user's
// status and a real login while failed logins from many addresses run, the
// owner's login from a new address while a flood from 250 addresses or from
// one IPv6 /64 fills the password lane, new connections and a login while
// hundreds of peers read none of the replies they asked for, or (from one
// IPv6 /64) read them just fast enough to keep them moving or wait idle
// after one answer, and the
// smaller holes (the CSRF origin's port, tokens that mint wider tokens, the
// headers of the token page and of answers that carry a secret).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iostream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "confighttp/login_limiter.h"
#include "console_fixture.h"
#include "support/gamestream_client.h"
#include "support/host_process.h"
#include "support/loopback_socket.h"
#include "support/netns.h"
#include "support/skip.h"

namespace console_limits_test {

  using namespace console_test;
  using clock_type = std::chrono::steady_clock;

  // Writes to a socket the server closed fail with EPIPE instead of ending
  // the test program; the old disposition comes back at the end.
  class sigpipe_ignored_t {
  public:
    sigpipe_ignored_t() { before_ = std::signal(SIGPIPE, SIG_IGN); }
    ~sigpipe_ignored_t() { std::signal(SIGPIPE, before_); }

  private:
    void (*before_)(int) = SIG_DFL;
  };

  // A TLS client from a chosen loopback source address (to [::1] from an
  // IPv6 one), with blocking calls bounded by socket time limits.
  class tls_peer_t {
  public:
    tls_peer_t(const std::string &source, std::uint16_t port, int receive_buffer = 0) {
      fd_ = source.find(':') != std::string::npos ? test_support::connect_loopback6(port, source.c_str(), receive_buffer)
                                                  : test_support::connect_loopback(port, source.c_str());
      if (fd_ < 0) {
        return;
      }
      timeval limit {10, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      ctx_ = SSL_CTX_new(TLS_client_method());
      ssl_ = SSL_new(ctx_);
      SSL_set_fd(ssl_, fd_);
      connected_ = SSL_connect(ssl_) == 1;
    }

    ~tls_peer_t() {
      if (ssl_) {
        SSL_free(ssl_);
      }
      if (ctx_) {
        SSL_CTX_free(ctx_);
      }
      if (fd_ >= 0) {
        ::close(fd_);
      }
    }

    tls_peer_t(const tls_peer_t &) = delete;
    tls_peer_t &operator=(const tls_peer_t &) = delete;

    bool connected() const { return connected_; }

    bool send(std::string_view bytes) {
      while (!bytes.empty()) {
        const int n = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
        if (n <= 0) {
          ERR_clear_error();
          return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    }

    // Takes up to `bytes` of what has arrived, without waiting for more;
    // false once the server closed the connection.
    bool take(std::size_t bytes) {
      if (!nonblocking_) {
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        nonblocking_ = true;
      }
      char buffer[16384];
      while (bytes > 0) {
        const int n = SSL_read(ssl_, buffer, static_cast<int>(std::min(bytes, sizeof buffer)));
        if (n <= 0) {
          const int error = SSL_get_error(ssl_, n);
          ERR_clear_error();
          return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
        }
        bytes -= static_cast<std::size_t>(n);
      }
      return true;
    }

    // One whole reply with a Content-Length (blocking, within the socket's
    // time limit); false when the server closed first.
    bool read_reply() {
      std::string in;
      char buffer[4096];
      while (true) {
        const auto end = in.find("\r\n\r\n");
        if (end != std::string::npos) {
          const auto at = in.find("Content-Length: ");
          const auto length = at == std::string::npos || at > end ? 0 : std::strtoul(in.c_str() + at + 16, nullptr, 10);
          if (in.size() >= end + 4 + length) {
            return true;
          }
        }
        const int n = SSL_read(ssl_, buffer, sizeof buffer);
        if (n <= 0) {
          ERR_clear_error();
          return false;
        }
        in.append(buffer, static_cast<std::size_t>(n));
      }
    }

    // Everything until the server closes (or the time limit).
    std::string read_all() {
      std::string out;
      char buffer[4096];
      while (true) {
        const int n = SSL_read(ssl_, buffer, sizeof buffer);
        if (n <= 0) {
          ERR_clear_error();
          return out;
        }
        out.append(buffer, static_cast<std::size_t>(n));
      }
    }

  private:
    int fd_ = -1;
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    bool connected_ = false;
    bool nonblocking_ = false;
  };

  int status_of(const std::string &reply) {
    return reply.starts_with("HTTP/1.1 ") && reply.size() >= 12 ? std::atoi(reply.substr(9, 3).c_str()) : 0;
  }

  std::string source_address(int i) {
    return "127.0.0." + std::to_string(10 + i);
  }

  // The program in `dir` with its console at base + 1 on `bind` (127.0.0.1,
  // or ::1 with both address families); whether it listened within a
  // minute.
  bool start_console_host(std::unique_ptr<test_support::host_process_t> &host, const std::string &dir, std::uint16_t base, const std::string &bind,
                          const std::string &web_root = {}) {
    fs::create_directories(dir + "/quillmere");
    std::ofstream {dir + "/quillmere/apps.json"} << R"({"version": 2, "apps": []})";
    const bool v6 = bind.find(':') != std::string::npos;
    std::vector<std::string> args {"port=" + std::to_string(base), "bind_address=" + bind, std::string {"address_family="} + (v6 ? "both" : "ipv4"),
                                   "system_tray=false", "min_log_level=2", "update_api_url=https://127.0.0.1:9",
                                   "steam_store_asset_url=https://127.0.0.1:9"};
    host = std::make_unique<test_support::host_process_t>(test_support::quillmere_argv(args), dir,
                                                          test_support::host_process_options_t {
                                                            .env = web_root.empty() ? std::map<std::string, std::string> {{"HOME", dir + "/home"}}
                                                                                    : std::map<std::string, std::string> {{"HOME", dir + "/home"},
                                                                                                                          {"QUILLMERE_WEB_ROOT", web_root}},
                                                            .unset_env = {"XDG_DATA_HOME", "QUILLMERE_MACHINE_HOST"},
                                                          });
    const auto port = static_cast<std::uint16_t>(base + 1);
    const auto deadline = clock_type::now() + 60s;
    while (clock_type::now() < deadline && host->alive()) {
      if (v6) {
        const int fd = test_support::connect_loopback6(port);
        if (fd >= 0) {
          ::close(fd);
          return true;
        }
      } else if (test_support::tcp_port_listening(port)) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // One request with "Connection: close" from the source address; the
  // whole reply (empty: no answer).
  std::string reply_from(const std::string &source, std::uint16_t port, const std::string &method, const std::string &target, const std::string &body,
                         const std::string &extra_headers = {}) {
    tls_peer_t peer {source, port};
    if (!peer.connected()) {
      return {};
    }
    const auto request = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" + extra_headers +
                         (body.empty() ? "" : "Content-Type: application/json\r\n") + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                         body;
    return peer.send(request) ? peer.read_all() : std::string {};
  }

  // The same; the status (0: no answer).
  int status_from(const std::string &source, std::uint16_t port, const std::string &method, const std::string &target, const std::string &body,
                  const std::string &extra_headers = {}) {
    return status_of(reply_from(source, port, method, target, body, extra_headers));
  }

  // The value of the cookie a raw reply sets (empty: none).
  std::string cookie_set_by(const std::string &reply, const std::string &name) {
    const auto at = reply.find("\r\nSet-Cookie: " + name + "=");
    if (at == std::string::npos) {
      return {};
    }
    const auto begin = at + 15 + name.size();
    return reply.substr(begin, reply.find_first_of(";\r", begin) - begin);
  }

  // A password check with the password: the login, or GET /api/apps with
  // a Basic pair; its status.
  int password_check(bool login, const std::string &source, std::uint16_t port, const std::string &user, const std::string &password,
                     const std::string &extra_headers = {}) {
    if (login) {
      return status_from(source, port, "POST", "/api/auth/login", R"({"username":")" + user + R"(","password":")" + password + R"("})",
                         extra_headers);
    }
    return status_from(source, port, "GET", "/api/apps", {}, "Authorization: " + basic_authorization(user + ":" + password) + "\r\n" + extra_headers);
  }

  // "admin" in the k-th of its mixed cases (k < 31), never all lower case:
  // the name matches without case, and a pair the console verified lately
  // (the fixture's own login) needs no check in the lane, a new case does.
  std::string admin_in_case(int k) {
    std::string name = "admin";
    for (int i = 0; i < 5; ++i) {
      if ((k + 1) >> i & 1) {
        name[static_cast<std::size_t>(i)] = static_cast<char>(name[static_cast<std::size_t>(i)] - 'a' + 'A');
      }
    }
    return name;
  }

  struct owner_tries_t {
    int first = 0;  // tries in at their first attempt
    int in = 0;  // tries in within 10 s
    int tries = 0;
    std::string notes;  // per try: the statuses and the time
  };

  // Where a flood's next attempt comes from: one of a fixed set of
  // addresses (or of /64s) that has not been told its password was wrong
  // yet (an address with a failed login behind it ranks behind a new one),
  // round robin; once every one was told, any of them.
  class attack_sources_t {
  public:
    explicit attack_sources_t(std::vector<std::string> addresses): live_ {std::move(addresses)} {}

    // Set before the first next(): the sources are prefixes (IPv6 /64s),
    // each attempt comes from an address of its own within one.
    std::function<std::string(const std::string &prefix)> spread;

    std::string next() {
      std::string source;
      {
        std::lock_guard lock {mutex_};
        const auto &from = live_.empty() ? told_ : live_;
        source = from[turn_++ % from.size()];
      }
      return spread ? spread(source) : source;
    }

    void answered(const std::string &address, int status) {
      std::lock_guard lock {mutex_};
      if (status != 401) {
        return;
      }
      if (const auto found = std::find_if(live_.begin(), live_.end(), [&](const std::string &source) {
            return spread ? address.starts_with(source) : address == source;
          });
          found != live_.end()) {
        told_.push_back(*found);
        live_.erase(found);
      }
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> live_;  // guarded by mutex_
    std::vector<std::string> told_;  // guarded by mutex_
    std::size_t turn_ = 0;  // guarded by mutex_
  };

  // Forty threads send wrong passwords from the sources, with no pause,
  // failed logins and wrong Basic pairs in turn; meanwhile the owner tries
  // the right one from owner(k), an address never seen before, a login and
  // a Basic pair in turn, again a second after each refusal (its
  // Retry-After), for at most 10 s per try, with `owner_headers` (its
  // browser's cookies). Ten tries, fewer once two did not get in at their
  // first attempt.
  owner_tries_t owner_under_flood(std::uint16_t port, attack_sources_t &sources, const std::function<std::string(int)> &owner,
                                  const std::string &owner_headers = {}) {
    sigpipe_ignored_t sigpipe;
    std::atomic<bool> stop {false};
    std::atomic<int> next {0};
    std::atomic<int> refused {0};
    std::vector<std::thread> attackers;
    for (int t = 0; t < 40; ++t) {
      attackers.emplace_back([&] {
        while (!stop) {
          const int n = next++;
          const auto source = sources.next();
          const int status = password_check(n % 2 == 0, source, port, "admin", "wrong-" + std::to_string(n));
          sources.answered(source, status);
          refused += status == 429 || status == 503;
        }
      });
    }
    // The flood fills the lane first, and is refused a few times per
    // address: before that the owner's new address is one among equals.
    const auto began = clock_type::now();
    while (refused < 500 && clock_type::now() < began + 10s) {
      std::this_thread::sleep_for(20ms);
    }
    owner_tries_t result;
    const auto ms = [](clock_type::duration d) {
      return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
    };
    result.notes += "the flood filled the lane in " + ms(clock_type::now() - began) + "\n";
    for (int k = 0; k < 10 && result.tries - result.first < 2; ++k) {
      const auto start = clock_type::now();
      bool in = false;
      int attempts = 0;
      result.notes += owner(k) + (k % 2 == 0 ? " login:" : " Basic:");
      while (!in && clock_type::now() - start < 10s) {
        const int status = password_check(k % 2 == 0, owner(k), port, admin_in_case(k), "pw-12345", owner_headers);
        ++attempts;
        result.notes += " " + std::to_string(status);
        in = status == 200;
        if (!in) {
          std::this_thread::sleep_for(1s);
        }
      }
      const auto took = clock_type::now() - start;
      in = in && took <= 10s;
      result.notes += " in " + ms(took) + "\n";
      ++result.tries;
      result.in += in;
      result.first += in && attempts == 1;
    }
    stop = true;
    const auto stopping = clock_type::now();
    for (auto &thread : attackers) {
      thread.join();
    }
    result.notes += "attempts of the flood: " + std::to_string(next.load()) + ", refused for lack of room: " + std::to_string(refused.load()) +
                    "; its last ones ended in " + ms(clock_type::now() - stopping);
    return result;
  }

  class console_limits: public testing::Test {
  protected:
    void SetUp() override {
      dir_ = test_support::make_temp_dir("console-limits");
      base_ = test_support::free_base_port();
      ASSERT_TRUE(start_console_host(host_, dir_, base_, "127.0.0.1")) << host_->out() << host_->err();
      ASSERT_EQ(request(console(), "POST", "/api/password", R"({"newUsername":"admin","newPassword":"pw-12345","confirmNewPassword":"pw-12345"})").status,
                200);
      cookie_ = session_cookie(console(), "admin", "pw-12345");
      ASSERT_FALSE(cookie_.empty());
    }

    void TearDown() override {
      if (host_) {
        host_->stop();
      }
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }

    std::uint16_t console() const { return static_cast<std::uint16_t>(base_ + 1); }

    test_support::http_reply_t call(std::string_view method, std::string_view target, std::string_view body = {}, fields_t extra = {}) {
      auto headers = cookie_;
      headers.insert(headers.end(), extra.begin(), extra.end());
      return request(console(), method, target, body, headers);
    }

    std::string dir_;
    std::uint16_t base_ = 0;
    std::unique_ptr<test_support::host_process_t> host_;
    fields_t cookie_;
  };

  // A login session's CSRF token is bound to that session: a token the
  // owner's address got without credentials does not pass for the owner's
  // session, and the session's own token ends with it, so it does not pass
  // for the next login from the same address. Seen failing before: both
  // passed, the tokens being bound to the address.
  TEST_F(console_limits, a_sessions_csrf_token_is_bound_to_the_session) {
    const fields_t foreign {{"Origin", "https://elsewhere.example"}};
    const auto post_with = [&](const fields_t &cookie, const std::string &token) {
      auto headers = cookie;
      headers.insert(headers.end(), foreign.begin(), foreign.end());
      headers.emplace_back("X-CSRF-Token", token);
      return request(console(), "POST", "/api/apps/reorder", R"({"order":[]})", headers);
    };
    const auto token_of = [&](const fields_t &headers) {
      return json_of(request(console(), "GET", "/api/csrf-token", {}, headers)).value("csrf_token", "");
    };
    const auto anonymous = token_of({});
    const auto own = token_of(cookie_);
    ASSERT_FALSE(anonymous.empty());
    ASSERT_FALSE(own.empty());

    const auto refused_words = [](const test_support::http_reply_t &reply) {
      return reply.status == 400 ? json_of(reply).value("error", "") : "status " + std::to_string(reply.status) + ": " + reply.raw;
    };
    EXPECT_EQ(refused_words(post_with(cookie_, anonymous)), "Invalid CSRF token") << "a token fetched without credentials";
    EXPECT_EQ(post_with(cookie_, own).status, 200) << "the session's own token";

    ASSERT_EQ(request(console(), "POST", "/api/auth/logout", "{}", cookie_).status, 200);
    const auto next = session_cookie(console(), "admin", "pw-12345");
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(refused_words(post_with(next, own)), "Invalid CSRF token") << "the ended session's token";
    EXPECT_EQ(post_with(next, token_of(next)).status, 200) << "the new session's own token";
  }

  // 300 connections from ten addresses, each with a head that announces a
  // 4 MB upload and 2 MB of it sent, all held open: the host grows by far
  // less than 100 MB and still answers its user. Measured first without the
  // change: about 600 MB more, every body held whole in memory.
  TEST_F(console_limits, held_uploads_without_credentials_stay_small) {
    sigpipe_ignored_t sigpipe;
    // Settled after the log-in.
    std::this_thread::sleep_for(500ms);
    const auto idle = resident_kib(host_->pid());
    ASSERT_GT(idle, 0u);

    const std::string head = "POST /api/covers/upload HTTP/1.1\r\nHost: localhost\r\nContent-Type: image/png\r\nContent-Length: 4194304\r\n\r\n";
    const std::string chunk(2 * 1024 * 1024, 'x');
    std::vector<std::unique_ptr<tls_peer_t>> held;
    std::size_t peak = idle;
    for (int i = 0; i < 300; ++i) {
      auto peer = std::make_unique<tls_peer_t>(source_address(i % 10), console());
      if (peer->connected() && peer->send(head)) {
        peer->send(chunk);
      }
      held.push_back(std::move(peer));
      if (i % 50 == 49) {
        peak = std::max(peak, resident_kib(host_->pid()));
      }
    }
    peak = std::max(peak, resident_kib(host_->pid()));
    EXPECT_LT(peak - idle, 100u * 1024) << "idle " << idle << " kB, peak " << peak << " kB";

    // One of them is told why before its connection closes.
    tls_peer_t one {source_address(3), console()};
    ASSERT_TRUE(one.connected());
    ASSERT_TRUE(one.send(head));
    EXPECT_EQ(status_of(one.read_all()), 413);

    const auto status = call("GET", "/api/auth/status");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(json_of(status)["authenticated"], true);
    EXPECT_TRUE(host_->alive());
  }

  // 300 connections from 300 addresses, each with a login head that
  // announces an 8 kB body and sends none of it, held open beside the
  // owner's kept-alive connection: the owner's new connections and the
  // kept-alive one are served, the strangers giving way. Seen failing
  // without the change: such heads counted as reading a body and were never
  // pushed out, so the owner's new connections were closed at accept and a
  // newcomer pushed out the owner's kept-alive one.
  TEST_F(console_limits, small_bodies_without_credentials_hold_no_place_from_the_owner) {
    sigpipe_ignored_t sigpipe;
    test_support::gamestream_connection_t kept {console(), true};
    ASSERT_TRUE(kept.connected()) << kept.error();
    ASSERT_EQ(kept.request("GET", "/api/auth/status", {}, cookie_).status, 200);

    const std::string head = "POST /api/auth/login HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: 8000\r\n\r\n";
    std::vector<std::unique_ptr<tls_peer_t>> held;
    // The host ends a kept-alive connection idle for 5 s; 300 handshakes
    // can take longer than that on a loaded machine (sanitizers, two
    // cores), so the owner's connection is used now and then meanwhile and
    // stays idle among the newcomers all the same.
    auto last_used = std::chrono::steady_clock::now();
    for (int i = 0; i < 300; ++i) {
      auto peer = std::make_unique<tls_peer_t>("127.0." + std::to_string(1 + i / 200) + "." + std::to_string(10 + i % 200), console());
      if (peer->connected()) {
        peer->send(head);
      }
      held.push_back(std::move(peer));
      if (std::chrono::steady_clock::now() - last_used > 2s) {
        ASSERT_EQ(kept.request("GET", "/api/auth/status", {}, cookie_).status, 200) << "kept-alive connection, after " << i + 1 << " newcomers";
        last_used = std::chrono::steady_clock::now();
      }
    }

    for (int round = 0; round < 5; ++round) {
      const auto fresh = call("GET", "/api/auth/status");
      EXPECT_EQ(fresh.status, 200) << "new connection, round " << round << ": " << fresh.raw;
      const auto again = kept.request("GET", "/api/auth/status", {}, cookie_);
      EXPECT_EQ(again.status, 200) << "kept-alive connection, round " << round << ": " << again.raw;
    }
    EXPECT_TRUE(host_->alive());
  }

  // Failed logins from twelve addresses keep the password checks busy; a
  // logged-in user's status and a real login sent meanwhile are answered
  // while attempts sent before them still wait. Without the change the one
  // server thread hashed every attempt it had read first.
  TEST_F(console_limits, status_and_login_answer_while_failed_logins_run) {
    constexpr int addresses = 12;
    constexpr int attempts = 4;
    std::atomic<int> sent {0};
    std::atomic<int> answered {0};
    std::vector<std::thread> attackers;
    for (int a = 0; a < addresses; ++a) {
      attackers.emplace_back([&, a] {
        for (int i = 0; i < attempts; ++i) {
          tls_peer_t peer {source_address(a), console()};
          if (!peer.connected()) {
            continue;
          }
          const std::string body = R"({"username":"admin","password":"wrong-)" + std::to_string(i) + R"("})";
          const auto request = "POST /api/auth/login HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
          if (!peer.send(request)) {
            continue;
          }
          ++sent;
          const int status = status_of(peer.read_all());
          ++answered;
          if (status == 429 || status == 503) {
            std::this_thread::sleep_for(100ms);
          }
        }
      });
    }
    // Every address has a failure behind it before the user comes.
    const auto deadline = clock_type::now() + 30s;
    while (answered < addresses && clock_type::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }

    const int sent_before_status = sent;
    const auto status = call("GET", "/api/auth/status");
    const int answered_at_status = answered;
    const int sent_before_login = sent;
    const auto login = request(console(), "POST", "/api/auth/login", R"({"username":"admin","password":"pw-12345"})");
    const int answered_at_login = answered;
    for (auto &attacker : attackers) {
      attacker.join();
    }

    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(json_of(status)["authenticated"], true);
    EXPECT_LT(answered_at_status, sent_before_status) << "the status waited for every failed login sent before it";
    EXPECT_EQ(login.status, 200) << login.raw;
    EXPECT_LT(answered_at_login, sent_before_login) << "the login waited for every failed login sent before it";
  }

  // The CSRF check compares the whole origin: another port of this machine
  // is another site.
  TEST_F(console_limits, csrf_origin_must_name_the_console_port) {
    const auto own = "https://localhost:" + std::to_string(console());
    const struct {
      std::string origin;
      int status;
    } cases[] {
      {own, 200},
      {"https://127.0.0.1:" + std::to_string(console()), 200},
      {"https://LOCALHOST:" + std::to_string(console()), 200},
      {"https://127.0.0.1:9999", 400},
      {"https://localhost", 400},
      {"https://localhost:" + std::to_string(console()) + "0", 400},
      {"https://localhost.evil:" + std::to_string(console()), 400},
      {"http://localhost:" + std::to_string(console()), 400},
    };
    for (const auto &c : cases) {
      const auto reply = call("POST", "/api/apps/reorder", R"({"order":[]})", {{"Origin", c.origin}});
      if (c.status == 400) {
        EXPECT_EQ(reply.status, 400) << c.origin << ": " << reply.raw;
        EXPECT_EQ(json_of(reply)["error"], "Missing CSRF token") << c.origin;
      } else {
        EXPECT_NE(json_of(reply).value("error", ""), "Missing CSRF token") << c.origin << ": " << reply.raw;
      }
    }
  }

  // A token may mint only tokens within its own scopes, and a scope names
  // routes, not patterns of its own.
  TEST_F(console_limits, tokens_mint_no_wider_tokens) {
    const auto mint = [&](const fields_t &auth, const nlohmann::json &scopes) {
      return request(console(), "POST", "/api/token", nlohmann::json {{"scopes", scopes}}.dump(), auth);
    };
    const auto made = mint(cookie_, {{{"path", "/api/token"}, {"methods", {"POST"}}}, {{"path", "/api/apps"}, {"methods", {"GET"}}}});
    ASSERT_EQ(made.status, 200) << made.raw;
    const fields_t bearer {{"Authorization", "Bearer " + json_of(made)["token"].get<std::string>()}};
    const struct {
      const char *name;
      const fields_t *auth;
      nlohmann::json scopes;
      int status;
    } cases[] {
      {"a route of its own", &bearer, {{{"path", "/api/apps"}, {"methods", {"GET"}}}}, 200},
      {"another route", &bearer, {{{"path", "/api/config"}, {"methods", {"GET"}}}}, 403},
      {"another method", &bearer, {{{"path", "/api/apps"}, {"methods", {"POST"}}}}, 403},
      {"its own and more", &bearer, {{{"path", "/api/apps"}, {"methods", {"GET", "POST"}}}}, 403},
      {"a pattern for everything", &bearer, {{{"path", ".*"}, {"methods", {"GET"}}}}, 400},
      {"a pattern for everything, logged in", &cookie_, {{{"path", "^/api/.*"}, {"methods", {"GET"}}}}, 400},
      {"a route's own pattern, logged in", &cookie_, {{{"path", "/api/apps/([0-9]+)"}, {"methods", {"DELETE"}}}}, 200},
      {"a concrete path a route serves, logged in", &cookie_, {{{"path", "/api/apps/12"}, {"methods", {"DELETE"}}}}, 200},
    };
    for (const auto &c : cases) {
      const auto reply = mint(*c.auth, c.scopes);
      EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.raw;
    }
  }

  // The token page carries the pages' security headers; answers that carry
  // a secret may not be cached; the login answer names one origin.
  TEST_F(console_limits, headers_of_the_token_page_and_of_secrets) {
    const auto page = call("GET", "/api-tokens");
    const auto login = request(console(), "POST", "/api/auth/login", R"({"username":"admin","password":"pw-12345"})");
    const auto token = call("POST", "/api/token", R"({"scopes":[{"path":"/api/apps","methods":["GET"]}]})");
    const auto csrf = call("GET", "/api/csrf-token");
    const auto otp = call("POST", "/api/otp", R"({"passphrase":"abcd"})");
    const struct {
      const char *name;
      const test_support::http_reply_t *reply;
      const char *header;
      std::vector<std::string> values;
    } rows[] {
      {"page", &page, "X-Frame-Options", {"DENY"}},
      {"page", &page, "X-Content-Type-Options", {"nosniff"}},
      {"page", &page, "Referrer-Policy", {"no-referrer"}},
      {"login", &login, "Cache-Control", {"no-store"}},
      {"login", &login, "Access-Control-Allow-Origin", {"https://localhost:" + std::to_string(console())}},
      {"token", &token, "Cache-Control", {"no-store"}},
      {"csrf token", &csrf, "Cache-Control", {"no-store"}},
      {"otp", &otp, "Cache-Control", {"no-store"}},
    };
    for (const auto &row : rows) {
      EXPECT_EQ(header_values(*row.reply, row.header), row.values) << row.name << ' ' << row.header << ": " << row.reply->raw;
    }
    const auto policy = header_values(page, "Content-Security-Policy");
    ASSERT_EQ(policy.size(), 1u) << page.raw;
    EXPECT_NE(policy[0].find("frame-ancestors 'none'"), std::string::npos) << policy[0];
  }

  // New passwords have a minimum length, said in the refusal.
  TEST_F(console_limits, a_short_new_password_is_refused_in_words) {
    const auto reply = call("POST", "/api/password",
                            R"({"currentUsername":"admin","currentPassword":"pw-12345","newPassword":"ab","confirmNewPassword":"ab"})");
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(json_of(reply)["error"], "The password is too short: use at least 8 characters");
    EXPECT_EQ(call("GET", "/api/auth/status").status, 200);
  }

  // A client's parallel first requests with one Basic pair share its one
  // check: none is refused for the address's share of the password lane, a
  // wrong pair is refused as wrong to every one of them, and a right pair
  // lets every one through. Seen failing before: four of six refused 429.
  TEST_F(console_limits, parallel_requests_with_one_basic_pair_share_its_check) {
    const struct {
      const char *pair;
      int status;
    } rows[] {
      {"admin:not-the-password", 401},
      {"admin:pw-12345", 200},
    };
    for (const auto &row : rows) {
      std::vector<int> statuses(6, 0);
      std::vector<std::thread> clients;
      for (std::size_t i = 0; i < statuses.size(); ++i) {
        clients.emplace_back([&, i] {
          statuses[i] = request(console(), "GET", "/api/session/status", {}, {{"Authorization", basic_authorization(row.pair)}}).status;
        });
      }
      for (auto &client : clients) {
        client.join();
      }
      for (const int status : statuses) {
        EXPECT_EQ(status, row.status) << row.pair;
      }
    }
  }

  // The owner logs in from an address never seen before, at its first
  // attempt, while forty threads flood the password lane from 250
  // addresses, with failed logins and with wrong Basic pairs, each address
  // left once told its password was wrong: the others had no failures and
  // were refused without counting, so they kept ranking with the owner,
  // whom a tie refused. Seen failing before: the first try was refused 503
  // four times (in after 6 s), the second for all its 10 s.
  TEST_F(console_limits, a_new_address_logs_in_while_250_addresses_flood_the_lane) {
    std::vector<std::string> addresses;
    for (int i = 0; i < 250; ++i) {
      addresses.push_back("127.1." + std::to_string(i / 50) + "." + std::to_string(1 + i % 50));
    }
    attack_sources_t sources {std::move(addresses)};
    const auto tries = owner_under_flood(console(), sources, [](int k) {
      return "127.3.0." + std::to_string(k + 1);
    });
    EXPECT_GE(tries.first, 9) << tries.notes;
    std::cout << "[ figures  ] " << tries.first << " of " << tries.tries << " tries in at once, " << tries.in << " within 10 s\n" << tries.notes << "\n";
    EXPECT_TRUE(host_->alive());
  }


  // The owner's browser logged in before the host restarted and keeps its
  // device cookie; after the restart, while forty threads flood the
  // password lane each attempt from an address never seen before (the
  // flood's attempts all rank first among strangers), it logs in from its
  // own address at its first attempt: the cookie is its standing, nothing
  // the host kept. Seen failing before: in 0 of 2 (the loop's end), each
  // refused 503 for 10 s, as a stranger is (the host remembered only
  // logins with the cookie in its own run, in memory).
  TEST_F(console_limits, a_known_browser_logs_in_after_a_restart_while_fresh_addresses_flood_the_lane) {
    const auto first = reply_from("127.3.1.1", console(), "POST", "/api/auth/login", R"({"username":"admin","password":"pw-12345"})");
    ASSERT_EQ(status_of(first), 200) << first;
    const auto device = cookie_set_by(first, "__Host-veltra_device");
    ASSERT_FALSE(device.empty()) << first;
    host_->stop();
    ASSERT_TRUE(start_console_host(host_, dir_, base_, "127.0.0.1")) << host_->out() << host_->err();

    attack_sources_t sources {{"127.1."}};
    std::atomic<unsigned> made {0};
    sources.spread = [&made](const std::string &prefix) {
      const unsigned n = made++ % (250 * 250);
      return prefix + std::to_string(n / 250) + "." + std::to_string(1 + n % 250);
    };
    const auto tries = owner_under_flood(console(), sources, [](int) {
      return std::string {"127.3.1.1"};
    }, "Cookie: __Host-veltra_device=" + device + "\r\n");
    EXPECT_GE(tries.first, 9) << tries.notes;
    std::cout << "[ figures  ] " << tries.first << " of " << tries.tries << " tries in at once, " << tries.in << " within 10 s\n" << tries.notes << "\n";
    EXPECT_TRUE(host_->alive());
  }

  // The same over IPv6, to a host in a network namespace that routes the
  // attackers' prefixes and the owner's to its loopback, each attempt from
  // an address of its own: from any number of addresses of one /64, and
  // from 250 /64s of one /48, each left once told its password was wrong
  // (what keeps the owner ahead of those is that a refusal for lack of
  // room counts against its /64), the owner's tries each from a /64 of its
  // own. Seen failing before: every address of
  // the one /64 ranked and held places of its own; the owner's first try
  // was refused eight times (in after 10.6 s), the second for all its 10 s.
  // With refusals not counted, 250 /64s kept the owner out as 250
  // addresses do.
  TEST(console_floods, a_new_address_logs_in_while_ipv6_64s_flood_the_lane) {
    test_support::netns_t ns {"floods"};
    if (!ns.ok()) {
      QM_SKIP_MACHINE() << "the /64 needs a network namespace: " << ns.error();
    }
    const std::string attack_48 = "fd51:7e3a:1c2b:";
    // Each of the owner's tries from a /64 never seen before: one the
    // owner logged in from ranks ahead of any flood.
    const std::string owner_48 = "fd51:7e3a:1c2c:";
    for (const auto *prefix : {"fd51:7e3a:1c2b::/48", "fd51:7e3a:1c2c::/48"}) {
      if (const auto why = ns.add_local_route(prefix); !why.empty()) {
        QM_SKIP_MACHINE() << "cannot route a prefix to the namespace's loopback: " << why;
      }
    }
    const auto dir = test_support::make_temp_dir("console-floods");
    const auto base = test_support::free_base_port();
    const auto port = static_cast<std::uint16_t>(base + 1);
    std::unique_ptr<test_support::host_process_t> host;
    bool serving = false;
    int set_up = 0;
    std::mt19937_64 random {std::random_device {}()};
    std::mutex random_mutex;
    const auto in_64 = [&](const std::string &prefix) {
      std::uint64_t bits;
      {
        std::lock_guard lock {random_mutex};
        bits = random();
      }
      char tail[40];
      std::snprintf(tail, sizeof tail, "%x:%x:%x:%x", static_cast<unsigned>(bits >> 48), static_cast<unsigned>(bits >> 32 & 0xffff),
                    static_cast<unsigned>(bits >> 16 & 0xffff), static_cast<unsigned>(bits & 0xffff));
      return prefix + tail;
    };
    std::vector<std::string> many;
    for (int i = 0; i < 250; ++i) {
      char group[16];
      std::snprintf(group, sizeof group, "%x:", 0x100 + i);
      many.push_back(attack_48 + group);
    }
    const struct {
      const char *name;
      std::vector<std::string> prefixes;
    } rows[] {
      {"one /64", {attack_48 + "9d00:"}},
      {"250 /64s", many},
    };
    int row_index = 0;
    ASSERT_TRUE(ns.run([&] {
      // Started from the namespace, the host is in it.
      serving = start_console_host(host, dir, base, "::1");
      if (!serving) {
        return;
      }
      set_up = status_from("::1", port, "POST", "/api/password", R"({"newUsername":"admin","newPassword":"pw-12345","confirmNewPassword":"pw-12345"})");
      if (set_up != 200) {
        return;
      }
      for (const auto &row : rows) {
        // Addresses of a /64 stand for it: a /64 is left once told.
        attack_sources_t sources {row.prefixes};
        sources.spread = in_64;
        const auto tries = owner_under_flood(port, sources, [&](int k) {
          char tail[16];
          std::snprintf(tail, sizeof tail, "%x::1", 0x100 * row_index + k + 1);
          return owner_48 + tail;
        });
        EXPECT_GE(tries.first, 9) << row.name << ":\n" << tries.notes;
        std::cout << "[ figures  ] " << row.name << ": " << tries.first << " of " << tries.tries << " tries in at once, " << tries.in << " within 10 s\n"
                  << tries.notes << "\n";
        ++row_index;
      }
    }));
    ASSERT_TRUE(host);
    EXPECT_TRUE(serving) << host->out() << host->err();
    EXPECT_EQ(set_up, 200);
    EXPECT_TRUE(host->alive());
    host->stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // A neighbour on the owner's IPv6 /64 (every device of a LAN shares it)
  // fails logins from addresses of its own, and the owner then logs in
  // from another address of the /64. Failures under made-up names never
  // block the owner's name; guesses at the owner's name block it for
  // attempts without a device cookie (the guessing stays bounded) but not
  // for the browser that logged in before and holds one. Seen failing
  // before: 30 made-up names blocked the whole /64 (429, Retry-After) and
  // a device cookie changed nothing.
  TEST(console_floods, a_neighbour_on_the_owners_64_does_not_lock_the_owner_out) {
    test_support::netns_t ns {"neighbour"};
    if (!ns.ok()) {
      QM_SKIP_MACHINE() << "the /64 needs a network namespace: " << ns.error();
    }
    const std::string prefix = "fd51:7e3a:1c2b:9d00:";
    if (const auto why = ns.add_local_route(prefix + ":/64"); !why.empty()) {
      QM_SKIP_MACHINE() << "cannot route a /64 to the namespace's loopback: " << why;
    }
    const auto dir = test_support::make_temp_dir("console-neighbour");
    const auto base = test_support::free_base_port();
    const auto port = static_cast<std::uint16_t>(base + 1);
    std::unique_ptr<test_support::host_process_t> host;
    bool serving = false;
    ASSERT_TRUE(ns.run([&] {
      serving = start_console_host(host, dir, base, "::1");
      if (!serving) {
        return;
      }
      ASSERT_EQ(status_from("::1", port, "POST", "/api/password", R"({"newUsername":"admin","newPassword":"pw-12345","confirmNewPassword":"pw-12345"})"),
                200);
      const auto login = [&](const std::string &source, const std::string &user, const std::string &password, const std::string &device) {
        return reply_from(source, port, "POST", "/api/auth/login", R"({"username":")" + user + R"(","password":")" + password + R"("})",
                          device.empty() ? std::string {} : "Cookie: __Host-veltra_device=" + device + "\r\n");
      };
      // The owner's browser logged in before, from its own address.
      const auto first = login(prefix + ":a", "admin", "pw-12345", {});
      ASSERT_EQ(status_of(first), 200) << first;
      const auto device = cookie_set_by(first, "__Host-veltra_device");
      EXPECT_FALSE(device.empty()) << first;

      int next_address = 0x100;
      const auto neighbour_address = [&] {
        char tail[16];
        std::snprintf(tail, sizeof tail, ":%x", next_address++);
        return prefix + tail;
      };
      const struct {
        const char *after;
        std::vector<std::string> names;
        // Guesses until a refusal says to wait this long at least (0: a
        // fixed 30 guesses, each told it is wrong).
        int blocked_for;
        int without_device;
        int with_device;
      } rounds[] {
        {"30 made-up names", {"root", "user", "guest", "pi", "test", "owner"}, 0, 200, 200},
        {"guesses at the owner's name", {"admin"}, 4, 429, 200},
      };
      for (const auto &round : rounds) {
        if (round.blocked_for == 0) {
          int told = 0;
          for (int i = 0; i < 30; ++i) {
            told += status_of(login(neighbour_address(), round.names[static_cast<std::size_t>(i) % round.names.size()], "wrong", {})) == 401;
          }
          EXPECT_EQ(told, 30) << "each made-up name is told it is wrong";
        } else {
          // A refused guess counts nothing: the guesser waits each block
          // out, and the next failure doubles it.
          for (int i = 0; i < 40; ++i) {
            const auto reply = login(neighbour_address(), round.names.front(), "wrong-" + std::to_string(i), {});
            const auto at = reply.find("\r\nRetry-After: ");
            const int wait = at == std::string::npos ? 0 : std::atoi(reply.c_str() + at + 15);
            if (wait >= round.blocked_for) {
              break;
            }
            std::this_thread::sleep_for(std::chrono::seconds {wait});
          }
        }
        const auto without = login(neighbour_address(), "admin", "pw-12345", {});
        EXPECT_EQ(status_of(without), round.without_device) << "after " << round.after << ", without the device cookie: "
                                                            << without.substr(0, without.find("\r\n\r\n"));
        const auto with = login(neighbour_address(), "admin", "pw-12345", device);
        EXPECT_EQ(status_of(with), round.with_device) << "after " << round.after << ", with the device cookie: " << with.substr(0, with.find("\r\n\r\n"));
      }
    }));
    ASSERT_TRUE(host);
    EXPECT_TRUE(serving) << host->out() << host->err();
    EXPECT_TRUE(host->alive());
    host->stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // The pages the flood tests serve: an index and its 105 kB script, in
  // dir/web; the folder.
  const std::string flood_page = "<!doctype html><script src=/assets/index.js></script>";
  constexpr std::size_t flood_script_bytes = 105 * 1024;

  std::string write_flood_pages(const std::string &dir) {
    const auto web_root = dir + "/web";
    fs::create_directories(web_root + "/assets");
    std::ofstream {web_root + "/index.html"} << flood_page;
    std::ofstream {web_root + "/assets/index.js"} << std::string(flood_script_bytes, 'j');
    return web_root;
  }

  // One try of the owner's or a newcomer's beside a flood: its status (200:
  // in) and its time.
  struct flood_try_t {
    std::string what;
    int status;
    clock_type::duration took;
  };

  // Every try answered 200 within the bound, or all but `may_miss` of them;
  // prints the figures.
  void expect_every_try_in(const std::vector<flood_try_t> &tries, const std::string &during, std::size_t may_miss = 0) {
#ifdef QUILLMERE_SANITIZE_ADDRESS
    // The sanitizer build's host checks the login's password and shakes
    // hands several times slower, beside nine threads of handshakes on the
    // same cores (a login took 5.3 s on two cores); there the bound tells a
    // place given at once from one the old 300 s write limit gave back.
    constexpr auto bound = 10s;
#else
    // A place given at once is answered in well under a second; beside a
    // second test program on two loaded cores a login took up to 3.2 s.
    constexpr auto bound = 8s;
#endif
    int in = 0;
    std::string notes;
    for (const auto &t : tries) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.took).count();
      notes += t.what + ": " + std::to_string(t.status) + " in " + std::to_string(ms) + " ms\n";
      if (may_miss == 0) {
        EXPECT_EQ(t.status, 200) << t.what;
      }
      if (t.status == 200) {
        EXPECT_LT(t.took, bound) << t.what;
      }
      in += t.status == 200;
    }
    EXPECT_GE(static_cast<std::size_t>(in) + may_miss, tries.size()) << notes;
    std::cout << "[ figures  ] " << in << " of " << tries.size() << " answered while " << during << "\n" << notes;
  }

  // TLS connections from nine addresses (32 each at once, the address's
  // cap, 288 in all for the console's 256 places, then a new one per
  // address every 100 ms), each pipelining eight requests for a 105 kB
  // script served without login and reading nothing, to a host in a
  // network namespace whose loopback has a LAN's MTU (so the kernel queues
  // what a LAN would). New connections and a login from another address
  // are answered meanwhile, each within the bound. Seen failing without the
  // change: the unread replies held their places for the 300 s write
  // timeout and were never pushed out; new connections and the login were
  // closed at once.
  TEST(console_floods, new_connections_and_a_login_answer_while_288_peers_take_no_replies) {
    test_support::netns_t ns {"unread"};
    if (!ns.ok()) {
      QM_SKIP_MACHINE() << "the flood needs a network namespace: " << ns.error();
    }
    if (const auto why = ns.set_loopback_mtu(1500); !why.empty()) {
      QM_SKIP_MACHINE() << "cannot set the namespace's loopback MTU: " << why;
    }
    sigpipe_ignored_t sigpipe;
    const auto dir = test_support::make_temp_dir("console-unread");
    const auto web_root = write_flood_pages(dir);
    const auto base = test_support::free_base_port();
    const auto port = static_cast<std::uint16_t>(base + 1);
    std::unique_ptr<test_support::host_process_t> host;
    bool serving = false;
    int set_up = 0;
    int opened = 0;
    std::vector<flood_try_t> tries;
    ASSERT_TRUE(ns.run([&] {
      serving = start_console_host(host, dir, base, "127.0.0.1", web_root);
      if (!serving) {
        return;
      }
      set_up = status_from("127.0.0.1", port, "POST", "/api/password", R"({"newUsername":"admin","newPassword":"pw-12345","confirmNewPassword":"pw-12345"})");
      if (set_up != 200) {
        return;
      }
      std::string pipelined;
      for (int i = 0; i < 8; ++i) {
        pipelined += "GET /assets/index.js HTTP/1.1\r\nHost: localhost\r\n\r\n";
      }
      std::atomic<bool> stop {false};
      std::atomic<int> made {0};
      std::vector<std::thread> attackers;
      for (int a = 0; a < 9; ++a) {
        attackers.emplace_back([&, a] {
          // Entered explicitly: the peers must come from the namespace's
          // loopback, whatever namespace a new thread starts in.
          ns.run([&] {
            // This end closes none of them while the test runs: only the
            // host lets them go.
            std::deque<std::pair<clock_type::time_point, std::unique_ptr<tls_peer_t>>> held;
            for (int made_here = 0; !stop;) {
              auto peer = std::make_unique<tls_peer_t>(source_address(a), port);
              if (peer->connected() && peer->send(pipelined)) {
                ++made;
                ++made_here;
              }
              const auto now = clock_type::now();
              held.emplace_back(now, std::move(peer));
              while (now - held.front().first > 60s) {
                held.pop_front();
              }
              if (made_here >= 32) {
                std::this_thread::sleep_for(100ms);
              }
            }
          });
        });
      }
      // Every address at its cap and the first replies stalled.
      const auto began = clock_type::now();
      while (made < 288 && clock_type::now() - began < 30s) {
        std::this_thread::sleep_for(50ms);
      }
      std::this_thread::sleep_for(3s);
      opened = made;
      for (int i = 0; i < 20; ++i) {
        const auto start = clock_type::now();
        const int status = status_from("127.0.0.200", port, "GET", "/api/auth/status", {});
        tries.push_back({"new connection", status, clock_type::now() - start});
        if (i % 5 == 4) {
          const auto login_start = clock_type::now();
          const int login = status_from("127.0.0.201", port, "POST", "/api/auth/login", R"({"username":"admin","password":"pw-12345"})");
          tries.push_back({"login", login, clock_type::now() - login_start});
        }
        std::this_thread::sleep_for(200ms);
      }
      stop = true;
      for (auto &thread : attackers) {
        thread.join();
      }
    }));
    ASSERT_TRUE(host);
    EXPECT_TRUE(serving) << host->out() << host->err();
    EXPECT_EQ(set_up, 200);
    EXPECT_GE(opened, 288);
    expect_every_try_in(tries, std::to_string(opened) + " unread connections were opened");
    EXPECT_TRUE(host->alive());
    host->stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Two floods from one IPv6 /64, one after the other on one host, each
  // from addresses of their own and opening again from new addresses what
  // the host closes: 256 TLS connections that pipeline eight requests for
  // the pages' 105 kB script and take what has arrived every half second
  // through a 16 kB receive buffer, so every reply keeps moving and holds
  // the place it is written on; then 304 that ask GET /api/auth/status
  // once, read the answer and wait idle for the host to end them. Under
  // each, for a few seconds, the owner's logged-in kept-alive tab asks for
  // its status, a fresh browser with no cookie loads the page and its
  // script, a new address logs in and new addresses connect, each from a
  // /64 of its own (under the idle flood, of the tab's /64): each is
  // answered within the bound. Seen failing with a moving reply always
  // protected: the reading flood held its places and the owner's
  // newcomers were closed at once (11 of 26 in); with the reading flood's
  // whole replies fitting in the socket buffers (no small receive buffer)
  // the flood held no place and the old rule passed.
  TEST(console_floods, the_owner_and_fresh_browsers_get_in_while_a_64_reads_just_enough) {
    test_support::netns_t ns {"trickle"};
    if (!ns.ok()) {
      QM_SKIP_MACHINE() << "the flood needs a network namespace: " << ns.error();
    }
    if (const auto why = ns.set_loopback_mtu(1500); !why.empty()) {
      QM_SKIP_MACHINE() << "cannot set the namespace's loopback MTU: " << why;
    }
    const std::string attack_64 = "fd51:7e3a:1c2b:9d00:";
    const std::string owner_48 = "fd51:7e3a:1c2c:";
    for (const auto *prefix : {"fd51:7e3a:1c2b::/48", "fd51:7e3a:1c2c::/48"}) {
      if (const auto why = ns.add_local_route(prefix); !why.empty()) {
        QM_SKIP_MACHINE() << "cannot route a prefix to the namespace's loopback: " << why;
      }
    }
    const auto in_owner_64 = [&](int n) {
      char tail[16];
      std::snprintf(tail, sizeof tail, "%x::1", n);
      return owner_48 + tail;
    };
    sigpipe_ignored_t sigpipe;
    const auto dir = test_support::make_temp_dir("console-trickle");
    const auto web_root = write_flood_pages(dir);
    const auto base = test_support::free_base_port();
    const auto port = static_cast<std::uint16_t>(base + 1);
    std::unique_ptr<test_support::host_process_t> host;
    bool serving = false;
    int set_up = 0;
    std::map<std::string, int> opened;
    std::map<std::string, std::vector<flood_try_t>> tries;
    ASSERT_TRUE(ns.run([&] {
      serving = start_console_host(host, dir, base, "::1", web_root);
      if (!serving) {
        return;
      }
      set_up = status_from("::1", port, "POST", "/api/password", R"({"newUsername":"admin","newPassword":"pw-12345","confirmNewPassword":"pw-12345"})");
      if (set_up != 200) {
        return;
      }
      const auto login = reply_from(in_owner_64(1), port, "POST", "/api/auth/login", R"({"username":"admin","password":"pw-12345"})");
      const fields_t cookie {{"Cookie", "__Host-veltra_session=" + cookie_set_by(login, "__Host-veltra_session")}};
      test_support::gamestream_connection_t tab {port, true, nullptr, "::1", in_owner_64(1)};
      if (status_of(login) != 200 || !tab.connected() || tab.request("GET", "/api/auth/status", {}, cookie).status != 200) {
        set_up = 0;
        return;
      }
      std::string pipelined;
      for (int i = 0; i < 8; ++i) {
        pipelined += "GET /assets/index.js HTTP/1.1\r\nHost: localhost\r\n\r\n";
      }
      // Idle, the flood keeps more connections than places, so its
      // newcomers keep coming as the owner's do; the owner's tries come
      // from the tab's own /64 (a home LAN's).
      const struct {
        const char *name;
        bool idle;
        int per_thread;  // connections of each of the 8 threads
        std::chrono::milliseconds round;
      } rows[] {
        {"reading just enough", false, 32, 500ms},
        {"waiting idle", true, 38, 500ms},
      };
      unsigned next = 0;  // the flood's addresses, one each
      std::mutex next_mutex;
      for (const auto &row : rows) {
        std::atomic<bool> stop {false};
        std::atomic<int> made {0};
        std::vector<std::thread> attackers;
        for (int a = 0; a < 8; ++a) {
          attackers.emplace_back([&, a] {
            ns.run([&] {
              std::vector<std::unique_ptr<tls_peer_t>> peers(static_cast<std::size_t>(row.per_thread));
              while (!stop) {
                const auto round = clock_type::now();
                for (auto &peer : peers) {
                  if (stop) {
                    break;
                  }
                  // An idle one is closed when a byte can be read.
                  if (!peer || !peer->take(row.idle ? 1 : 64 * 1024)) {
                    char tail[32];
                    {
                      std::lock_guard lock {next_mutex};
                      std::snprintf(tail, sizeof tail, "%x:%x:0:1", a + 1, ++next);
                    }
                    peer = std::make_unique<tls_peer_t>(attack_64 + tail, port, row.idle ? 0 : 16 * 1024);
                    const bool asked = peer->connected() && peer->send(row.idle ? "GET /api/auth/status HTTP/1.1\r\nHost: localhost\r\n\r\n" : pipelined);
                    if (asked && (!row.idle || peer->read_reply())) {
                      ++made;
                    }
                  }
                }
                std::this_thread::sleep_until(round + row.round);
              }
            });
          });
        }
        // The tab is used every second meanwhile, as an open page polls (the
        // host ends a connection idle for 5 s).
        const auto began = clock_type::now();
        auto used = began;
        while (made < 256 && clock_type::now() - began < 20s) {
          std::this_thread::sleep_for(50ms);
          if (clock_type::now() - used > 1s) {
            tab.request("GET", "/api/auth/status", {}, cookie);
            used = clock_type::now();
          }
        }
        opened[row.name] = made;
        const auto timed = [&](const std::string &what, const std::function<bool()> &attempt) {
          const auto start = clock_type::now();
          const bool in = attempt();
          tries[row.name].push_back({what, in ? 200 : 0, clock_type::now() - start});
        };
        const int at = 0x400 * static_cast<int>(&row - rows);
        const auto owner_at = [&](int n) {
          char tail[16];
          std::snprintf(tail, sizeof tail, "1::%x", n);
          return row.idle ? owner_48 + tail : in_owner_64(n);
        };
        for (int i = 0; i < 8; ++i) {
          timed("the owner's tab", [&] {
            return tab.request("GET", "/api/auth/status", {}, cookie).status == 200;
          });
          timed("a fresh page load", [&] {
            test_support::gamestream_connection_t browser {port, true, nullptr, "::1", owner_at(at + 0x100 + i)};
            if (!browser.connected()) {
              return false;
            }
            const auto index = browser.get("/");
            const auto script = browser.get("/assets/index.js");
            return index.status == 200 && index.body == flood_page && script.status == 200 && script.body.size() == flood_script_bytes;
          });
          timed("a new connection", [&] {
            return status_from(owner_at(at + 0x200 + i), port, "GET", "/api/auth/status", {}) == 200;
          });
          if (i % 4 == 3) {
            timed("a login", [&] {
              return status_from(owner_at(at + 0x300 + i), port, "POST", "/api/auth/login", R"({"username":"admin","password":"pw-12345"})") == 200;
            });
          }
          std::this_thread::sleep_for(200ms);
        }
        stop = true;
        for (auto &thread : attackers) {
          thread.join();
        }
      }
    }));
    ASSERT_TRUE(host);
    EXPECT_TRUE(serving) << host->out() << host->err();
    EXPECT_EQ(set_up, 200);
    for (const auto &[name, made] : opened) {
      EXPECT_GE(made, 256) << name;
      // The owner's tries are strangers' too while the /64 floods; the goal
      // is 48 of 52 (the old rule let 11 of 26 in): a loaded machine may
      // lose one or two of the 26 to the flood's churn.
      expect_every_try_in(tries[name], std::to_string(made) + " connections from one /64 " + name + " were opened", 2);
    }
    EXPECT_TRUE(host->alive());
    host->stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

}  // namespace console_limits_test
