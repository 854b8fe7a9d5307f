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
#include <thread>

#include "support/gamestream_client.h"

namespace {
  using namespace std::chrono_literals;

  void note_signal(int) {}

  TEST(test_client_signals, a_reply_that_comes_while_signals_arrive_is_read) {
    struct sigaction action {};
    action.sa_handler = note_signal;
    action.sa_flags = SA_RESTART;
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &old), 0);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);

    // A server that answers only after a while, as a handler running a
    // child does.
    std::thread server {[listener] {
      const int connection = ::accept(listener, nullptr, nullptr);
      if (connection < 0) {
        return;
      }
      char request[512];
      (void) ::recv(connection, request, sizeof(request), 0);
      std::this_thread::sleep_for(400ms);
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      (void) ::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(connection);
    }};

    // Signals at the waiting thread throughout.
    std::atomic<bool> done {false};
    const pthread_t waiting = ::pthread_self();
    std::thread signaller {[&] {
      for (int i = 0; i < 500 && !done.load(); ++i) {
        ::pthread_kill(waiting, SIGUSR1);
        std::this_thread::sleep_for(5ms);
      }
    }};

    test_support::gamestream_connection_t connection {ntohs(address.sin_port), false};
    const bool connected = connection.connected();
    const auto reply = connected ? connection.request("GET", "/") : test_support::http_reply_t {};
    done = true;
    signaller.join();
    server.join();
    ::close(listener);
    ::sigaction(SIGUSR1, &old, nullptr);

    ASSERT_TRUE(connected);
    EXPECT_EQ(reply.status, 200) << reply.raw;
    EXPECT_EQ(reply.body, "ok");
  }
}  // namespace
