// The tray's Wayland relay: bytes and descriptors passed through unchanged
// in both directions, on a thread of its own, until the compositor goes.
#include "integration/wayland_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace system_tray {

  namespace {

    // Wayland sends at most 28 descriptors with one message; a read may
    // gather several messages.
    constexpr std::size_t max_fds = 252;
    constexpr auto accept_limit = std::chrono::seconds {10};

    std::string compositor_path() {
      const char *name = std::getenv("WAYLAND_DISPLAY");
      if (name == nullptr || *name == '\0') {
        return {};
      }
      if (*name == '/') {
        return name;
      }
      const char *runtime = std::getenv("XDG_RUNTIME_DIR");
      if (runtime == nullptr || *runtime == '\0') {
        return {};
      }
      return std::string {runtime} + "/" + name;
    }

    bool fill_address(sockaddr_un &addr, const std::string &path) {
      addr = {};
      addr.sun_family = AF_UNIX;
      if (path.size() >= sizeof(addr.sun_path)) {
        return false;
      }
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      return true;
    }

    int connect_to(const std::string &path) {
      sockaddr_un addr;
      if (!fill_address(addr, path)) {
        return -1;
      }
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
      }
      return fd;
    }

    // One read: its bytes and the descriptors that came with them.
    struct chunk_t {
      std::array<char, 16384> bytes;
      ssize_t size = 0;
      std::vector<int> fds;

      void close_fds() {
        for (int fd : fds) {
          ::close(fd);
        }
        fds.clear();
      }
    };

    // Bytes read (0 at the end of the stream, -1 on an error).
    ssize_t receive(int fd, chunk_t &chunk) {
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * max_fds)];
      iovec iov {chunk.bytes.data(), chunk.bytes.size()};
      msghdr msg {};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
      ssize_t n;
      do {
        n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
      } while (n < 0 && errno == EINTR);
      chunk.fds.clear();
      for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
          const auto count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
          const auto *data = reinterpret_cast<const int *>(CMSG_DATA(c));
          chunk.fds.insert(chunk.fds.end(), data, data + count);
        }
      }
      chunk.size = n;
      return n;
    }

    // All bytes, the descriptors with the first of them; false on an error.
    bool send_all(int fd, chunk_t &chunk) {
      std::size_t sent = 0;
      bool fds_pending = !chunk.fds.empty();
      while (sent < static_cast<std::size_t>(chunk.size)) {
        iovec iov {chunk.bytes.data() + sent, static_cast<std::size_t>(chunk.size) - sent};
        msghdr msg {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        std::vector<char> control;
        if (fds_pending) {
          control.resize(CMSG_SPACE(sizeof(int) * chunk.fds.size()));
          msg.msg_control = control.data();
          msg.msg_controllen = control.size();
          cmsghdr *c = CMSG_FIRSTHDR(&msg);
          c->cmsg_level = SOL_SOCKET;
          c->cmsg_type = SCM_RIGHTS;
          c->cmsg_len = CMSG_LEN(sizeof(int) * chunk.fds.size());
          std::memcpy(CMSG_DATA(c), chunk.fds.data(), sizeof(int) * chunk.fds.size());
        }
        const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR) {
            continue;
          }
          chunk.close_fds();
          return false;
        }
        fds_pending = false;
        sent += static_cast<std::size_t>(n);
      }
      chunk.close_fds();
      return true;
    }

  }  // namespace

  struct wayland_relay_t::state_t {
    std::string dir;
    std::string path;
    int listen_fd = -1;
    int client_fd = -1;
    int upstream_fd = -1;
    int stop_fds[2] {-1, -1};
    std::atomic<bool> lost {false};
    std::function<void()> on_lost;
    std::thread thread;

    ~state_t() {
      for (int fd : {listen_fd, client_fd, upstream_fd, stop_fds[0], stop_fds[1]}) {
        if (fd >= 0) {
          ::close(fd);
        }
      }
      forget_socket();
    }

    void forget_socket() {
      if (!path.empty()) {
        ::unlink(path.c_str());
        path.clear();
      }
      if (!dir.empty()) {
        ::rmdir(dir.c_str());
        dir.clear();
      }
    }

    void lose() {
      if (upstream_fd >= 0) {
        ::close(upstream_fd);
        upstream_fd = -1;
      }
      if (!lost.exchange(true) && on_lost) {
        on_lost();
      }
    }

    void run() {
      const auto accept_deadline = std::chrono::steady_clock::now() + accept_limit;
      chunk_t chunk;
      while (true) {
        std::vector<pollfd> fds {{stop_fds[0], POLLIN, 0}};
        const int watched = listen_fd >= 0 ? listen_fd : client_fd;
        fds.push_back({watched, POLLIN, 0});
        if (client_fd >= 0 && upstream_fd >= 0) {
          fds.push_back({upstream_fd, POLLIN, 0});
        }
        int timeout = -1;
        if (listen_fd >= 0) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(accept_deadline - std::chrono::steady_clock::now()).count();
          if (left <= 0) {
            return;  // the toolkit never came
          }
          timeout = static_cast<int>(left);
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
          if (errno == EINTR) {
            continue;
          }
          return;
        }
        if (fds[0].revents != 0) {
          return;
        }
        if (listen_fd >= 0) {
          if (fds[1].revents != 0) {
            client_fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            ::close(listen_fd);
            listen_fd = -1;
            forget_socket();
            if (client_fd < 0) {
              return;
            }
          }
          continue;
        }
        if (fds.size() > 2 && fds[2].revents != 0) {
          const ssize_t n = receive(upstream_fd, chunk);
          if (n <= 0) {
            chunk.close_fds();
            lose();
          } else if (!send_all(client_fd, chunk)) {
            return;  // the toolkit hung up
          }
        }
        if (fds[1].revents != 0) {
          const ssize_t n = receive(client_fd, chunk);
          if (n <= 0) {
            chunk.close_fds();
            return;  // the toolkit hung up
          }
          if (lost.load()) {
            chunk.close_fds();  // nobody to hear it
          } else if (!send_all(upstream_fd, chunk)) {
            lose();
          }
        }
      }
    }
  };

  wayland_relay_t::wayland_relay_t(std::unique_ptr<state_t> state): state_ {std::move(state)} {}

  std::unique_ptr<wayland_relay_t> wayland_relay_t::open(std::function<void()> on_lost) {
    const auto upstream = compositor_path();
    if (upstream.empty()) {
      return nullptr;
    }
    auto state = std::make_unique<state_t>();
    state->on_lost = std::move(on_lost);
    state->upstream_fd = connect_to(upstream);
    if (state->upstream_fd < 0) {
      return nullptr;
    }
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string pattern = std::string {runtime != nullptr && *runtime != '\0' && ::access(runtime, W_OK) == 0 ? runtime : "/tmp"} + "/quillmere-tray-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      return nullptr;
    }
    state->dir = pattern;
    const auto path = pattern + "/wayland";
    sockaddr_un addr;
    if (!fill_address(addr, path)) {
      return nullptr;
    }
    state->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (state->listen_fd < 0 || ::bind(state->listen_fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
      return nullptr;
    }
    state->path = path;
    if (::listen(state->listen_fd, 1) != 0 || ::pipe2(state->stop_fds, O_CLOEXEC) != 0) {
      return nullptr;
    }
    auto *raw = state.get();
    auto relay = std::unique_ptr<wayland_relay_t> {new wayland_relay_t {std::move(state)}};
    relay->socket_path_ = path;
    raw->thread = std::thread {[raw] {
      raw->run();
    }};
    return relay;
  }

  wayland_relay_t::~wayland_relay_t() {
    if (state_->thread.joinable()) {
      const char byte = 0;
      while (::write(state_->stop_fds[1], &byte, 1) < 0 && errno == EINTR) {
      }
      state_->thread.join();
    }
  }

  const std::string &wayland_relay_t::socket_path() const {
    return socket_path_;
  }

  bool wayland_relay_t::lost() const {
    return state_->lost.load();
  }

}  // namespace system_tray
