// Socket QoS marking and the single-datagram UDP send (Linux).
#include "foundation/udp_send.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/ip/address.hpp>

#include "foundation/logging.h"

namespace platf {

  namespace {

    // What is marked on one socket: how many qos_t objects hold it and the
    // options to write back when the last of them goes.
    struct socket_marks_t {
      int live = 0;
      std::vector<qos_restore_t> restore;
    };

    struct qos_registry_t {
      std::mutex mutex;
      std::unordered_map<int, socket_marks_t> sockets;  // guarded by mutex
    };

    qos_registry_t &qos_registry() {
      static qos_registry_t registry;
      return registry;
    }

    std::atomic<std::uint64_t> udp_dropped {0};

    bool set_int_option(int socket, int level, int name, int value) {
      return setsockopt(socket, level, name, &value, sizeof(value)) == 0;
    }

    bool is_plain_v6(const boost::asio::ip::address &address) {
      return address.is_v6() && !address.to_v6().is_v4_mapped();
    }

  }  // namespace

  qos_t::qos_t(int socket, const std::vector<qos_restore_t> &restore):
      socket_ {socket} {
    auto &registry = qos_registry();
    std::lock_guard lock {registry.mutex};
    auto &marks = registry.sockets[socket_];
    ++marks.live;
    for (const auto &record : restore) {
      const bool known = std::any_of(marks.restore.begin(), marks.restore.end(), [&](const qos_restore_t &r) {
        return r.level == record.level && r.name == record.name;
      });
      if (!known) {
        marks.restore.push_back(record);
      }
    }
  }

  qos_t::~qos_t() {
    auto &registry = qos_registry();
    // Restoring under the lock keeps a new marking of the same socket from
    // being undone by this one's write-back.
    std::lock_guard lock {registry.mutex};
    auto it = registry.sockets.find(socket_);
    if (it == registry.sockets.end() || --it->second.live > 0) {
      return;
    }
    for (const auto &record : it->second.restore) {
      if (!set_int_option(socket_, record.level, record.name, record.value)) {
        const int error = errno;
        QM_LOG(warning) << "Failed to reset option: " << error;
      }
    }
    registry.sockets.erase(it);
  }

  std::unique_ptr<deinit_t> enable_socket_qos(int socket, const boost::asio::ip::address &peer, stream_traffic_e traffic, bool mark_traffic_class) {
    std::vector<qos_restore_t> restore;
    restore.reserve(2);

    if (mark_traffic_class) {
      // The option follows the packets' IP version: IPv4-mapped peers get
      // IPv4 headers even on an IPv6 socket.
      const bool v6 = is_plain_v6(peer);
      const int level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
      const int name = v6 ? IPV6_TCLASS : IP_TOS;
      const int value = traffic == stream_traffic_e::video ? 0xA0 : 0xC0;
      if (!set_int_option(socket, level, name, value)) {
        const int error = errno;
        QM_LOG(error) << "Failed to set TOS/TCLASS: " << error;
      }
      else {
        // IPV6_TCLASS takes -1 for the kernel default; IP_TOS has no such
        // value (-1 would mean 0xFF), its default is 0.
        restore.push_back({v6 ? -1 : 0, name, level});
      }
    }

    const int priority = 6 - static_cast<int>(traffic);
    if (!set_int_option(socket, SOL_SOCKET, SO_PRIORITY, priority)) {
      const int error = errno;
      QM_LOG(error) << "Failed to set SO_PRIORITY: " << error;
    }
    else {
      restore.push_back({0, SO_PRIORITY, SOL_SOCKET});
    }

    return std::make_unique<qos_t>(socket, restore);
  }

  void send_udp(const udp_datagram_t &datagram, std::chrono::milliseconds max_wait) {
    union {
      sockaddr_in v4;
      sockaddr_in6 v6;
    } target {};

    socklen_t target_size;
    if (datagram.target_address.is_v6()) {
      const auto address = datagram.target_address.to_v6();
      const auto bytes = address.to_bytes();
      target.v6.sin6_family = AF_INET6;
      target.v6.sin6_port = htons(datagram.target_port);
      target.v6.sin6_flowinfo = 0;
      std::memcpy(&target.v6.sin6_addr, bytes.data(), bytes.size());
      target.v6.sin6_scope_id = address.scope_id();
      target_size = sizeof(sockaddr_in6);
    }
    else {
      const auto bytes = datagram.target_address.to_v4().to_bytes();
      target.v4.sin_family = AF_INET;
      target.v4.sin_port = htons(datagram.target_port);
      std::memcpy(&target.v4.sin_addr, bytes.data(), bytes.size());
      target_size = sizeof(sockaddr_in);
    }

    // One control message picks the source address; room for the larger kind.
    union {
      char buffer[CMSG_SPACE(sizeof(in6_pktinfo))];
      cmsghdr align;
    } control {};

    msghdr message {};
    message.msg_name = &target;
    message.msg_namelen = target_size;
    message.msg_control = control.buffer;

    if (datagram.source_address.is_v6()) {
      in6_pktinfo info {};
      const auto bytes = datagram.source_address.to_v6().to_bytes();
      std::memcpy(&info.ipi6_addr, bytes.data(), bytes.size());
      info.ipi6_ifindex = 0;

      message.msg_controllen = CMSG_SPACE(sizeof(info));
      auto *header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = IPPROTO_IPV6;
      header->cmsg_type = IPV6_PKTINFO;
      header->cmsg_len = CMSG_LEN(sizeof(info));
      std::memcpy(CMSG_DATA(header), &info, sizeof(info));
    }
    else {
      in_pktinfo info {};
      const auto bytes = datagram.source_address.to_v4().to_bytes();
      info.ipi_ifindex = 0;
      std::memcpy(&info.ipi_spec_dst, bytes.data(), bytes.size());

      message.msg_controllen = CMSG_SPACE(sizeof(info));
      auto *header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = IPPROTO_IP;
      header->cmsg_type = IP_PKTINFO;
      header->cmsg_len = CMSG_LEN(sizeof(info));
      std::memcpy(CMSG_DATA(header), &info, sizeof(info));
    }

    iovec gather[2];
    std::size_t entries = 0;
    if (datagram.header) {
      gather[entries++] = {const_cast<std::uint8_t *>(datagram.header), datagram.header_size};
    }
    gather[entries++] = {const_cast<std::uint8_t *>(datagram.payload), datagram.payload_size};
    message.msg_iov = gather;
    message.msg_iovlen = entries;

    // The wait for room is bounded in total, so a socket that never drains
    // cannot hold a broadcast thread for ever.
    std::chrono::steady_clock::time_point deadline {};  // set at the first EAGAIN
    int error = 0;
    while (true) {
      if (sendmsg(datagram.socket, &message, 0) >= 0) {
        return;
      }
      error = errno;
      if (error == EINTR) {
        continue;
      }
      if (error != EAGAIN) {
        break;
      }
      if (deadline == std::chrono::steady_clock::time_point {}) {
        deadline = std::chrono::steady_clock::now() + max_wait;
      }

      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      int ready = 0;
      if (left.count() > 0) {
        pollfd descriptor {datagram.socket, POLLOUT, 0};
        ready = poll(&descriptor, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1 << 30)));
      }
      if (ready == 1) {
        continue;
      }
      if (ready < 0 && errno == EINTR) {
        // A signal ended the wait early: try again within what is left.
        continue;
      }
      if (ready == 0) {
        udp_dropped.fetch_add(1, std::memory_order_relaxed);
        QM_LOG(warning) << "sendmsg() timed out waiting for buffer space, datagram dropped";
        return;
      }
      error = errno;
      QM_LOG(warning) << "poll() failed: " << error;
      break;
    }

    udp_dropped.fetch_add(1, std::memory_order_relaxed);
    QM_LOG(warning) << "sendmsg() failed: " << error;
  }

  std::uint64_t send_udp_dropped() noexcept {
    return udp_dropped.load(std::memory_order_relaxed);
  }

}  // namespace platf
