// The lossy loopback UDP relay.
#include "support/udp_relay.h"

#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support {

  namespace {

    int bound_socket() {
      int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in address {};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) != 0) {
        throw std::runtime_error("relay socket");
      }
      // Room for a key frame's burst of video shards: the relay must not
      // lose datagrams of its own beyond those a test drops.
      const int big = 8 << 20;
      if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof(big)) != 0) {
        (void) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
      }
      return fd;
    }

  }  // namespace

  udp_relay_t::udp_relay_t(std::uint16_t server_port):
      server_port_ {server_port} {
    client_side_ = bound_socket();
    server_side_ = bound_socket();
    sockaddr_in address {};
    socklen_t length = sizeof(address);
    getsockname(client_side_, reinterpret_cast<sockaddr *>(&address), &length);
    port_ = ntohs(address.sin_port);
    sockaddr_in server {};
    server.sin_family = AF_INET;
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server.sin_port = htons(server_port_);
    if (::connect(server_side_, reinterpret_cast<sockaddr *>(&server), sizeof(server)) != 0) {
      throw std::runtime_error("relay connect");
    }
    thread_ = std::thread {[this] {
      run();
    }};
  }

  udp_relay_t::~udp_relay_t() {
    stop_ = true;
    thread_.join();
    close(client_side_);
    close(server_side_);
  }

  void udp_relay_t::drop_to_server(filter_t filter) {
    std::lock_guard lock {mutex_};
    to_server_ = std::move(filter);
  }

  void udp_relay_t::drop_to_client(filter_t filter) {
    std::lock_guard lock {mutex_};
    to_client_ = std::move(filter);
  }

  std::vector<udp_relay_t::seen_t> udp_relay_t::seen() {
    std::lock_guard lock {mutex_};
    return seen_;
  }

  void udp_relay_t::run() {
    sockaddr_in client {};
    bool have_client = false;
    int to_server_index = 0;
    int to_client_index = 0;
    std::vector<std::uint8_t> buffer(65536);
    while (!stop_) {
      pollfd fds[2] {{client_side_, POLLIN, 0}, {server_side_, POLLIN, 0}};
      if (poll(fds, 2, 20) <= 0) {
        continue;
      }
      if (fds[0].revents & POLLIN) {
        sockaddr_in from {};
        socklen_t length = sizeof(from);
        ssize_t n = recvfrom(client_side_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr *>(&from), &length);
        if (n >= 0) {
          client = from;
          have_client = true;
          std::vector<std::uint8_t> bytes(buffer.begin(), buffer.begin() + n);
          bool drop;
          {
            std::lock_guard lock {mutex_};
            drop = to_server_ && to_server_(bytes, to_server_index);
            seen_.push_back({true, drop, std::chrono::steady_clock::now(), bytes});
          }
          ++to_server_index;
          if (!drop) {
            (void) send(server_side_, bytes.data(), bytes.size(), 0);
          }
        }
      }
      if (fds[1].revents & POLLIN) {
        ssize_t n = recv(server_side_, buffer.data(), buffer.size(), 0);
        if (n >= 0 && have_client) {
          std::vector<std::uint8_t> bytes(buffer.begin(), buffer.begin() + n);
          bool drop;
          {
            std::lock_guard lock {mutex_};
            drop = to_client_ && to_client_(bytes, to_client_index);
            seen_.push_back({false, drop, std::chrono::steady_clock::now(), bytes});
          }
          ++to_client_index;
          if (!drop) {
            (void) sendto(client_side_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&client), sizeof(client));
          }
        }
      }
    }
  }

}  // namespace test_support
