// The bound on a capture display's waits for its X server, on a socket pair
// standing in for the connection: a wait that overruns shuts the socket
// down, so a read blocked on it returns; waits that end in time leave the
// connection as it was.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "platform/linux/capture/x11_deadline.h"

namespace {

  using namespace std::chrono_literals;

  struct socket_pair_t {
    int ends[2] {-1, -1};
    socket_pair_t() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0); }
    ~socket_pair_t() {
      for (const int fd : ends) {
        if (fd >= 0) {
          ::close(fd);
        }
      }
    }
  };

  // Reads one byte from `fd` under a wait of `deadline`: 1 when the byte
  // came, 0 when the connection was shut down.
  ssize_t read_one(platf::x11_deadline_t &deadline, int fd) {
    const platf::x11_deadline_t::wait_t waiting {deadline};
    char byte = 0;
    return ::recv(fd, &byte, 1, 0);
  }

  TEST(x11_deadline, a_server_that_never_answers_has_its_connection_shut_down_and_it_stays_so) {
    socket_pair_t pair;
    platf::x11_deadline_t deadline {100ms, ":test"};
    deadline.add_connection(pair.ends[0]);
    auto blocked = std::async(std::launch::async, [&] { return read_one(deadline, pair.ends[0]); });
    // Far above the bound: the read is ended by the deadline, not by this.
    ASSERT_EQ(blocked.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(blocked.get(), 0);
    EXPECT_TRUE(deadline.expired());
    // Never used again: a late byte is not read, and a connection added now
    // is shut down at once.
    char byte = 'x';
    EXPECT_EQ(::send(pair.ends[1], &byte, 1, MSG_NOSIGNAL), -1);
    socket_pair_t later;
    deadline.add_connection(later.ends[0]);
    EXPECT_EQ(read_one(deadline, later.ends[0]), 0);
  }

  TEST(x11_deadline, waits_answered_in_time_leave_the_connection_working) {
    socket_pair_t pair;
    platf::x11_deadline_t deadline {200ms, ":test"};
    deadline.add_connection(pair.ends[0]);
    // Waits for longer in all than the bound, each answered at once: the
    // bound is each wait's own.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; std::chrono::steady_clock::now() - start < 600ms; ++i) {
      char byte = static_cast<char>(i);
      ASSERT_EQ(::send(pair.ends[1], &byte, 1, MSG_NOSIGNAL), 1);
      ASSERT_EQ(read_one(deadline, pair.ends[0]), 1);
    }
    EXPECT_FALSE(deadline.expired());
  }

}  // namespace
