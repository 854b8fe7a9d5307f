// The broker's receive of the request: one datagram, no control data.
#include "request_receive.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace session_broker {

  namespace {

    // Descriptors passed as control data are never kept.
    void close_passed_descriptors(msghdr &message) {
      for (cmsghdr *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(0)) {
          continue;
        }
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
          int fd;
          std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
          ::close(fd);
        }
      }
    }

  }  // namespace

  bool receive_request(int fd, int timeout_ms, std::uint8_t *buffer, session_frame::request_t &request) {
    pollfd waiting {fd, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&waiting, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    if (ready < 0) {
      return false;
    }
    if (!(waiting.revents & POLLIN)) {
      errno = ECONNRESET;
      return false;
    }
    alignas(cmsghdr) char control[32];
    iovec part {buffer, session_frame::max_request_size};
    msghdr message {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    do {
      got = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      return false;
    }
    if (message.msg_controllen > 0) {
      close_passed_descriptors(message);
      errno = EPROTO;
      return false;
    }
    if (got == 0 || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
      errno = EPROTO;
      return false;
    }
    if (!session_frame::parse_request(buffer, static_cast<std::size_t>(got), request)) {
      errno = EPROTO;
      return false;
    }
    return true;
  }

}  // namespace session_broker
