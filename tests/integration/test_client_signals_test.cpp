// The tests' GameStream/console client under signals: a test program whose
// in-process server runs children gets SIGCHLD on any of its threads, and a
// socket call with a time-out set is then interrupted even with SA_RESTART.
// The client must go on waiting rather than report "no reply".
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>
#include <thread>

#include "support/gamestream_client.h"
#include "support/rtsp_client.h"

namespace {
  using namespace std::chrono_literals;

  void note_signal(int) {}

  // A server on loopback that answers one request only after a while, as a
  // handler running a child does, while a thread sends signals at the
  // waiting (calling) thread throughout.
  class slow_reply_under_signals_t {
  public:
    explicit slow_reply_under_signals_t(std::string reply) {
      struct sigaction action {};
      action.sa_handler = note_signal;
      action.sa_flags = SA_RESTART;
      installed_ = ::sigaction(SIGUSR1, &action, &old_) == 0;
      listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address {};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t length = sizeof(address);
      if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0 ||
          ::listen(listener_, 1) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        return;
      }
      port_ = ntohs(address.sin_port);
      server_ = std::thread {[this, reply = std::move(reply)] {
        const int connection = ::accept(listener_, nullptr, nullptr);
        if (connection < 0) {
          return;
        }
        char request[512];
        (void) ::recv(connection, request, sizeof(request), 0);
        std::this_thread::sleep_for(400ms);
        (void) ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(connection);
      }};
      const pthread_t waiting = ::pthread_self();
      signaller_ = std::thread {[this, waiting] {
        for (int i = 0; i < 500 && !done_.load(); ++i) {
          ::pthread_kill(waiting, SIGUSR1);
          std::this_thread::sleep_for(5ms);
        }
      }};
    }

    ~slow_reply_under_signals_t() {
      done_ = true;
      if (signaller_.joinable()) {
        signaller_.join();
      }
      if (listener_ >= 0) {
        ::shutdown(listener_, SHUT_RDWR);
      }
      if (server_.joinable()) {
        server_.join();
      }
      if (listener_ >= 0) {
        ::close(listener_);
      }
      if (installed_) {
        ::sigaction(SIGUSR1, &old_, nullptr);
      }
    }

    bool ready() const {
      return installed_ && port_ != 0;
    }

    std::uint16_t port() const {
      return port_;
    }

  private:
    bool installed_ = false;
    struct sigaction old_ {};
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> done_ {false};
    std::thread server_;
    std::thread signaller_;
  };

  TEST(test_client_signals, a_reply_that_comes_while_signals_arrive_is_read) {
    slow_reply_under_signals_t server {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
    ASSERT_TRUE(server.ready());
    test_support::gamestream_connection_t connection {server.port(), false};
    const bool connected = connection.connected();
    const auto reply = connected ? connection.request("GET", "/") : test_support::http_reply_t {};

    ASSERT_TRUE(connected);
    EXPECT_EQ(reply.status, 200) << reply.raw;
    EXPECT_EQ(reply.body, "ok");
  }

  TEST(test_client_signals, an_rtsp_reply_that_comes_while_signals_arrive_is_read) {
    const std::string answer = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n";
    slow_reply_under_signals_t server {answer};
    ASSERT_TRUE(server.ready());
    const auto received = test_support::rtsp_exchange(server.port(), {"OPTIONS rtsp://127.0.0.1 RTSP/1.0\r\nCSeq: 1\r\n\r\n"}, 2s);
    EXPECT_EQ(received, answer);
  }
}  // namespace
