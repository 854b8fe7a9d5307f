// The broker's receive of a request, in this process: a descriptor passed
// with the request is closed at once, not merely dropped when the broker
// exits (which would close it anyway and hide a leak in a longer-lived
// receiver).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "broker/request_receive.h"
#include "common/frame.h"
#include "support/session_fixture.h"

namespace {

  TEST(receive_request, a_passed_descriptor_is_refused_and_closed_at_once) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    // The write end of a pipe travels with the request: once every copy of
    // it is closed, the read end sees end of file.
    int probe[2];
    ASSERT_EQ(::pipe2(probe, O_CLOEXEC), 0);
    const std::vector<std::string_view> words {"display-query"};
    const auto bytes = session_frame::build_request(1, words);
    ASSERT_TRUE(test_support::session_fixture_t::send_with_descriptor(pair[0], bytes.data(), bytes.size(), probe[1]));
    ::close(probe[1]);

    std::vector<std::uint8_t> buffer(session_frame::max_request_size);
    session_frame::request_t request;
    errno = 0;
    EXPECT_FALSE(session_broker::receive_request(pair[1], 1000, buffer.data(), request));
    EXPECT_EQ(errno, EPROTO);

    // This process is the receiver and still runs: only the receive's own
    // close can have ended the last copy.
    pollfd p {probe[0], POLLIN, 0};
    if (::poll(&p, 1, 0) == 1) {
      char byte;
      EXPECT_EQ(::read(probe[0], &byte, 1), 0);
    } else {
      ADD_FAILURE() << "the passed descriptor is still open in the receiver";
    }
    ::close(probe[0]);
    ::close(pair[0]);
    ::close(pair[1]);
  }

}  // namespace
