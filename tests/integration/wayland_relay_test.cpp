// The tray's Wayland relay between a toolkit and a compositor of the test's
// own (a plain listening socket): bytes and descriptors both ways, and what
// the toolkit's end sees once the compositor is gone: nothing at all.
#include "integration/wayland_relay.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "support/process.h"

namespace {

  int listen_at(const std::string &path) {
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(fd, 1), 0);
    return fd;
  }

  int connect_to(const std::string &path) {
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    return fd;
  }

  // Sends `text` with `fd` (-1: none) in one message.
  void send_with(int socket, const std::string &text, int fd) {
    iovec iov {const_cast<char *>(text.data()), text.size()};
    msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (fd >= 0) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
      cmsghdr *c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    }
    ASSERT_EQ(::sendmsg(socket, &msg, MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }

  // What arrives within a second: its bytes and the descriptor with them.
  std::pair<std::string, int> receive(int socket) {
    pollfd p {socket, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) {
      return {"<nothing>", -1};
    }
    char bytes[256];
    iovec iov {bytes, sizeof(bytes)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
    msghdr msg {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    const ssize_t n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
    int fd = -1;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
    }
    return {n <= 0 ? "<end>" : std::string(bytes, static_cast<std::size_t>(n)), fd};
  }

  // The text a descriptor's file holds.
  std::string text_of(int fd) {
    char buffer[64] {};
    const ssize_t n = ::pread(fd, buffer, sizeof(buffer), 0);
    ::close(fd);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
  }

  TEST(wayland_relay, passes_bytes_and_descriptors_and_keeps_quiet_when_the_compositor_goes) {
    test_support::temp_dir_t dir {"relay"};
    const char *old = std::getenv("WAYLAND_DISPLAY");
    const std::optional<std::string> saved = old ? std::optional<std::string> {old} : std::nullopt;
    const auto compositor_path = dir.path + "/wayland-test";
    const int listening = listen_at(compositor_path);
    ::setenv("WAYLAND_DISPLAY", compositor_path.c_str(), 1);  // an absolute path, as libwayland takes it
    std::atomic<int> losses {0};
    auto relay = system_tray::wayland_relay_t::open([&] { ++losses; });
    if (saved) {
      ::setenv("WAYLAND_DISPLAY", saved->c_str(), 1);
    } else {
      ::unsetenv("WAYLAND_DISPLAY");
    }
    ASSERT_NE(relay, nullptr);
    const int compositor = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(compositor, 0);
    const int toolkit = connect_to(relay->socket_path());
    // The private socket is gone once the toolkit is in.
    for (int i = 0; i < 100 && ::access(relay->socket_path().c_str(), F_OK) == 0; ++i) {
      ::usleep(10000);
    }
    EXPECT_NE(::access(relay->socket_path().c_str(), F_OK), 0);

    const auto file_with = [&](const char *text) {
      const auto path = dir.path + "/" + text;
      std::ofstream {path} << text;
      return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    };
    send_with(toolkit, "request", file_with("pool"));
    auto [up, up_fd] = receive(compositor);
    EXPECT_EQ(up, "request");
    ASSERT_GE(up_fd, 0);
    EXPECT_EQ(text_of(up_fd), "pool");
    send_with(compositor, "event", file_with("keymap"));
    auto [down, down_fd] = receive(toolkit);
    EXPECT_EQ(down, "event");
    ASSERT_GE(down_fd, 0);
    EXPECT_EQ(text_of(down_fd), "keymap");
    EXPECT_FALSE(relay->lost());

    // The compositor goes: told once; the toolkit's end stays open, what it
    // sends is dropped, and it hears nothing (no hang-up, no error).
    ::close(compositor);
    for (int i = 0; i < 200 && losses.load() == 0; ++i) {
      ::usleep(10000);
    }
    EXPECT_EQ(losses.load(), 1);
    EXPECT_TRUE(relay->lost());
    send_with(toolkit, "after", -1);
    send_with(toolkit, "again", file_with("late"));
    pollfd p {toolkit, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 300), 0) << "revents " << p.revents;
    EXPECT_EQ(losses.load(), 1);

    relay.reset();
    ::close(toolkit);
    ::close(listening);
  }

}  // namespace
