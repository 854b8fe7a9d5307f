// A stand-in for the private capture helper: answers on descriptor 3 and
// leaves when the host closes its end.
//
// Without arguments an open-card request succeeds and every other kind gets
// an ENOSYS error reply.
//
// With "present <period_us> <width> <height> <crtc>" it plays a virtual
// driver that presents a new frame every period from its start: a wait
// answers the newest presentation (or waits for the next one within the
// request's timeout), an export hands out a memfd of width x height XRGB
// pixels whose bytes all hold the presented sequence's low byte.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

  std::int64_t now_ns() {
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t {ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
  }

  void sleep_until_ns(std::int64_t when) {
    timespec ts {static_cast<time_t>(when / 1'000'000'000), static_cast<long>(when % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
  }

  template<class T>
  void put(std::uint8_t *reply, std::size_t offset, T value) {
    std::memcpy(reply + offset, &value, sizeof(value));
  }

  template<class T>
  T get(const std::uint8_t *request, std::size_t offset) {
    T value;
    std::memcpy(&value, request + offset, sizeof(value));
    return value;
  }

  bool send_reply(const std::uint8_t *reply, int fd) {
    iovec iov {const_cast<std::uint8_t *>(reply), 216};
    msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] {};
    if (fd >= 0) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
      cmsghdr *c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    }
    return sendmsg(3, &msg, MSG_NOSIGNAL) == 216;
  }

  struct player_t {
    std::int64_t start = now_ns();
    std::int64_t period_ns = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t crtc = 0;

    // The newest presentation at `t`: sequence (from 1) and its time.
    std::uint64_t sequence_at(std::int64_t t) const { return static_cast<std::uint64_t>((t - start) / period_ns) + 1; }

    std::int64_t time_of(std::uint64_t sequence) const { return start + static_cast<std::int64_t>(sequence - 1) * period_ns; }

    bool answer(const std::uint8_t *request, std::uint8_t *reply) {
      const auto kind = get<std::uint16_t>(request, 6);
      if (kind == 1) {
        return send_reply(reply, -1);
      }
      if (kind == 3) {
        const auto timeout = get<std::uint32_t>(request, 28);
        const auto seen = get<std::uint64_t>(request, 32);
        const std::int64_t deadline = now_ns() + std::int64_t {timeout} * 1'000'000;
        std::uint64_t seq = sequence_at(now_ns());
        if (seq <= seen && time_of(seen + 1) <= deadline) {
          sleep_until_ns(time_of(seen + 1));
          seq = sequence_at(now_ns());
        }
        const bool newer = seq > seen;
        if (!newer && timeout) {
          sleep_until_ns(deadline);
        }
        put<std::uint32_t>(reply, 168, 1);
        put<std::uint32_t>(reply, 172, crtc);
        put<std::uint64_t>(reply, 176, newer ? seq : seen);
        put<std::int64_t>(reply, 184, newer ? time_of(seq) : 0);
        put<std::uint32_t>(reply, 192, timeout);
        put<std::uint32_t>(reply, 196, newer ? 1 : 2);
        return send_reply(reply, -1);
      }
      if (kind == 4) {
        const std::uint64_t seq = sequence_at(now_ns());
        const std::size_t size = std::size_t {width} * height * 4;
        const int fd = memfd_create("presented-frame", MFD_CLOEXEC);
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
          return false;
        }
        std::vector<std::uint8_t> pixels(size, static_cast<std::uint8_t>(seq));
        if (write(fd, pixels.data(), size) != static_cast<ssize_t>(size)) {
          return false;
        }
        put<std::uint32_t>(reply, 12, 1);
        put<std::uint32_t>(reply, 16, 1);
        put<std::uint32_t>(reply, 20, crtc);
        put<std::uint64_t>(reply, 24, seq);
        put<std::int64_t>(reply, 32, time_of(seq));
        put<std::uint32_t>(reply, 40, 1);
        put<std::uint32_t>(reply, 44, width);
        put<std::uint32_t>(reply, 48, height);
        put<std::uint32_t>(reply, 52, 0x34325258);  // XR24
        put<std::uint64_t>(reply, 56, 0);  // linear
        put<std::uint32_t>(reply, 64, 1);
        const std::int32_t indices[8] {0, -1, -1, -1, -1, -1, -1, -1};
        for (int i = 0; i < 4; ++i) {
          put<std::int32_t>(reply, 68 + 4 * i, indices[i]);
          put<std::int32_t>(reply, 116 + 4 * i, indices[4 + i]);
        }
        put<std::uint32_t>(reply, 84, width * 4);
        const bool sent = send_reply(reply, fd);
        close(fd);
        return sent;
      }
      put<std::uint32_t>(reply, 8, ENOSYS);
      return send_reply(reply, -1);
    }
  };

}  // namespace

int main(int argc, char **argv) {
  player_t player;
  const bool presenting = argc == 6 && std::string {argv[1]} == "present";
  if (presenting) {
    player.period_ns = std::atoll(argv[2]) * 1000;
    player.width = static_cast<std::uint32_t>(std::atoi(argv[3]));
    player.height = static_cast<std::uint32_t>(std::atoi(argv[4]));
    player.crtc = static_cast<std::uint32_t>(std::atoi(argv[5]));
  }
  for (;;) {
    std::uint8_t request[56];
    const ssize_t n = recv(3, request, sizeof(request), 0);
    if (n <= 0) {
      return 0;
    }
    std::uint8_t reply[216] {};
    std::memcpy(reply, request, 8);
    if (presenting) {
      if (!player.answer(request, reply)) {
        return 1;
      }
      continue;
    }
    const std::uint16_t kind = static_cast<std::uint16_t>(request[6] | request[7] << 8);
    const std::uint32_t status = kind == 1 ? 0 : ENOSYS;
    std::memcpy(reply + 8, &status, 4);
    if (send(3, reply, sizeof(reply), MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof(reply))) {
      return 1;
    }
  }
}
