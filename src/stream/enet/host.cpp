// The ENet host: its dual-stack socket with per-datagram local addresses,
// the service loop, the bandwidth throttle, flush and destruction.
#include "stream/enet/detail/protocol.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

namespace enet {

  using namespace detail;

  std::uint32_t enet_time_monotonic() {
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(now.tv_sec) * 1000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000000);
  }

  bool enet_address_from_string(ENetAddress &address, const char *ip, std::uint16_t port) {
    address = {};
    auto *v4 = reinterpret_cast<sockaddr_in *>(&address.address);
    if (inet_pton(AF_INET, ip, &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      address.addressLength = sizeof(sockaddr_in);
      return true;
    }
    address = {};
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address.address);
    if (inet_pton(AF_INET6, ip, &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      address.addressLength = sizeof(sockaddr_in6);
      return true;
    }
    address = {};
    return false;
  }

  bool enet_address_equal(const ENetAddress &a, const ENetAddress &b) {
    if (a.address.ss_family != b.address.ss_family) {
      return false;
    }
    if (a.address.ss_family == AF_INET) {
      const auto &x = reinterpret_cast<const sockaddr_in &>(a.address);
      const auto &y = reinterpret_cast<const sockaddr_in &>(b.address);
      return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    if (a.address.ss_family == AF_INET6) {
      const auto &x = reinterpret_cast<const sockaddr_in6 &>(a.address);
      const auto &y = reinterpret_cast<const sockaddr_in6 &>(b.address);
      return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof(in6_addr)) == 0;
    }
    return false;
  }

  namespace {

    bool is_wildcard(const ENetAddress &address) {
      if (address.address.ss_family == AF_INET) {
        return reinterpret_cast<const sockaddr_in &>(address.address).sin_addr.s_addr == htonl(INADDR_ANY);
      }
      if (address.address.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(address.address);
        return IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr);
      }
      return false;
    }

    void set_int_option(int socket, int level, int name, int value) {
      // Failures are ignored: the host works without any of these options.
      (void) setsockopt(socket, level, name, &value, sizeof(value));
    }

    // Reads the destination address of a received datagram from its packet
    // information; false when the chain holds none.
    bool read_local_address(msghdr &message, ENetAddress &local) {
      for (cmsghdr *cmsg = CMSG_FIRSTHDR(&message); cmsg != nullptr; cmsg = CMSG_NXTHDR(&message, cmsg)) {
        if (cmsg->cmsg_level == IPPROTO_IP && cmsg->cmsg_type == IP_PKTINFO && cmsg->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
          in_pktinfo info;
          std::memcpy(&info, CMSG_DATA(cmsg), sizeof(info));
          local = {};
          auto *v4 = reinterpret_cast<sockaddr_in *>(&local.address);
          v4->sin_family = AF_INET;
          v4->sin_addr = info.ipi_addr;
          local.addressLength = sizeof(sockaddr_in);
          return true;
        }
        if (cmsg->cmsg_level == IPPROTO_IPV6 && cmsg->cmsg_type == IPV6_PKTINFO && cmsg->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
          in6_pktinfo info;
          std::memcpy(&info, CMSG_DATA(cmsg), sizeof(info));
          local = {};
          auto *v6 = reinterpret_cast<sockaddr_in6 *>(&local.address);
          v6->sin6_family = AF_INET6;
          v6->sin6_addr = info.ipi6_addr;
          local.addressLength = sizeof(sockaddr_in6);
          return true;
        }
      }
      return false;
    }

    // 1 when a datagram produced an event, 0 when the pass ended, -1 on a
    // receive failure.
    int receive_pass(ENetHost *host, ENetEvent *event) {
      for (int count = 0; count < ENET_HOST_DATAGRAMS_PER_PASS; ++count) {
        sockaddr_storage name {};
        iovec vector {host->packetData.data(), host->packetData.size()};
        alignas(cmsghdr) std::array<std::uint8_t, 1024> control {};
        msghdr message {};
        message.msg_name = &name;
        message.msg_namelen = sizeof(name);
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();

        ssize_t received = recvmsg(host->socket, &message, MSG_NOSIGNAL);
        if (received < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
          }
          if (errno == EINTR) {
            continue;
          }
          return -1;
        }
        if (message.msg_flags & MSG_TRUNC) {
          continue;
        }
        read_local_address(message, host->receivedLocalAddress);
        host->receivedAddress = {};
        std::memcpy(&host->receivedAddress.address, &name, std::min<std::size_t>(message.msg_namelen, sizeof(name)));
        host->receivedAddress.addressLength = static_cast<std::int32_t>(message.msg_namelen);
        if (received == 0) {
          return 0;
        }
        host->receivedData = host->packetData.data();
        host->receivedDataLength = static_cast<std::size_t>(received);
        host->totalReceivedData += static_cast<std::uint32_t>(received);
        ++host->totalReceivedPackets;

        switch (enet_protocol_handle_incoming_commands(host, event)) {
          case 1:
            return 1;
          case -1:
            return -1;
          default:
            break;
        }
      }
      return 0;
    }

  }  // namespace

  namespace detail {

    void set_qos_marking(ENetHost *host, bool on) {
      host->qosMarking = on;
      const int tos = on ? 185 : 0;
      set_int_option(host->socket, IPPROTO_IP, IP_TOS, tos);
      if (host->address.address.ss_family == AF_INET6) {
        set_int_option(host->socket, IPPROTO_IPV6, IPV6_TCLASS, tos);
      }
      set_int_option(host->socket, SOL_SOCKET, SO_PRIORITY, on ? 6 : 0);
    }

    int enet_protocol_receive_incoming_commands(ENetHost *host, ENetEvent *event) {
      return receive_pass(host, event);
    }

    void enet_host_bandwidth_throttle(ENetHost *host) {
      const std::uint32_t now = host->clock();
      const std::uint32_t elapsed = now - host->bandwidthThrottleEpoch;
      if (elapsed < ENET_HOST_BANDWIDTH_THROTTLE_INTERVAL) {
        return;
      }
      host->bandwidthThrottleEpoch = now;
      if (host->connectedPeers == 0) {
        return;
      }

      auto connected = [](const ENetPeer &peer) {
        return peer.state == ENET_PEER_STATE_CONNECTED || peer.state == ENET_PEER_STATE_DISCONNECT_LATER;
      };

      std::vector<bool> throttled(host->peers.size(), false);
      if (host->bandwidthLimitedPeers > 0) {
        bool needs_adjustment = true;
        while (needs_adjustment) {
          needs_adjustment = false;
          for (std::size_t i = 0; i < host->peers.size(); ++i) {
            auto &peer = host->peers[i];
            if (!connected(peer) || peer.incomingBandwidth == 0 || throttled[i]) {
              continue;
            }
            const std::uint64_t allowed = static_cast<std::uint64_t>(elapsed) * peer.incomingBandwidth / 1000;
            if (peer.outgoingDataTotal == 0 || allowed >= peer.outgoingDataTotal) {
              continue;
            }
            peer.packetThrottleLimit = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, allowed * ENET_PEER_PACKET_THROTTLE_SCALE / peer.outgoingDataTotal));
            peer.packetThrottle = std::min(peer.packetThrottle, peer.packetThrottleLimit);
            peer.incomingDataTotal = 0;
            peer.outgoingDataTotal = 0;
            throttled[i] = true;
            needs_adjustment = true;
          }
        }
      }
      for (std::size_t i = 0; i < host->peers.size(); ++i) {
        auto &peer = host->peers[i];
        if (!connected(peer) || throttled[i]) {
          continue;
        }
        peer.packetThrottleLimit = ENET_PEER_PACKET_THROTTLE_SCALE;
        peer.packetThrottle = std::min(peer.packetThrottle, peer.packetThrottleLimit);
        peer.incomingDataTotal = 0;
        peer.outgoingDataTotal = 0;
      }

      if (host->recalculateBandwidthLimits) {
        host->recalculateBandwidthLimits = false;
        for (auto &peer : host->peers) {
          if (!connected(peer)) {
            continue;
          }
          ENetProtocolCommand command;
          command.command = ENET_PROTOCOL_COMMAND_BANDWIDTH_LIMIT | ENET_PROTOCOL_COMMAND_FLAG_ACKNOWLEDGE;
          command.channelID = 0xFF;
          command.incomingBandwidth = 0;
          command.outgoingBandwidth = host->outgoingBandwidth;
          enet_peer_queue_outgoing_command(&peer, command, nullptr, 0, 0);
        }
      }
    }

  }  // namespace detail

  int enet_socket_send(int socket, const ENetAddress &peer, const ENetAddress *local, const iovec *buffers, std::size_t count) {
    msghdr message {};
    message.msg_name = const_cast<sockaddr_storage *>(&peer.address);
    message.msg_namelen = static_cast<socklen_t>(peer.addressLength);
    message.msg_iov = const_cast<iovec *>(buffers);
    message.msg_iovlen = count;

    alignas(cmsghdr) std::array<std::uint8_t, 64> control {};
    if (local != nullptr && local->address.ss_family == AF_INET) {
      message.msg_control = control.data();
      message.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
      cmsghdr *cmsg = CMSG_FIRSTHDR(&message);
      cmsg->cmsg_level = IPPROTO_IP;
      cmsg->cmsg_type = IP_PKTINFO;
      cmsg->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info {};
      info.ipi_spec_dst = reinterpret_cast<const sockaddr_in &>(local->address).sin_addr;
      std::memcpy(CMSG_DATA(cmsg), &info, sizeof(info));
    } else if (local != nullptr && local->address.ss_family == AF_INET6) {
      message.msg_control = control.data();
      message.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
      cmsghdr *cmsg = CMSG_FIRSTHDR(&message);
      cmsg->cmsg_level = IPPROTO_IPV6;
      cmsg->cmsg_type = IPV6_PKTINFO;
      cmsg->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
      in6_pktinfo info {};
      info.ipi6_addr = reinterpret_cast<const sockaddr_in6 &>(local->address).sin6_addr;
      std::memcpy(CMSG_DATA(cmsg), &info, sizeof(info));
    }

    ssize_t sent = sendmsg(socket, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      switch (errno) {
        // Passing conditions: the datagram is lost and retransmission
        // covers it.
        case EAGAIN:
        case EADDRNOTAVAIL:
        case ENETDOWN:
        case ENETUNREACH:
        case EHOSTDOWN:
        case EHOSTUNREACH:
          return 0;
        default:
          return -1;
      }
    }
    return static_cast<int>(sent);
  }

  ENetHost *enet_host_create(const ENetAddress &bind_address) {
    const int family = bind_address.address.ss_family;
    if (family != AF_INET && family != AF_INET6) {
      return nullptr;
    }
    int socket = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket < 0) {
      return nullptr;
    }
    if (family == AF_INET) {
      set_int_option(socket, IPPROTO_IP, IP_PKTINFO, 1);
    } else {
      set_int_option(socket, IPPROTO_IPV6, IPV6_V6ONLY, 0);
      set_int_option(socket, IPPROTO_IP, IP_PKTINFO, 1);
      set_int_option(socket, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1);
    }
    if (bind(socket, reinterpret_cast<const sockaddr *>(&bind_address.address), static_cast<socklen_t>(bind_address.addressLength)) != 0) {
      close(socket);
      return nullptr;
    }

    auto host = std::make_unique<ENetHost>();
    host->socket = socket;
    host->usePeerLocalAddress = is_wildcard(bind_address);
    (void) fcntl(socket, F_SETFL, fcntl(socket, F_GETFL) | O_NONBLOCK);
    set_int_option(socket, SOL_SOCKET, SO_RCVBUF, ENET_HOST_SOCKET_BUFFER_SIZE);
    set_int_option(socket, SOL_SOCKET, SO_SNDBUF, ENET_HOST_SOCKET_BUFFER_SIZE);

    host->address = bind_address;
    socklen_t length = sizeof(host->address.address);
    if (getsockname(socket, reinterpret_cast<sockaddr *>(&host->address.address), &length) == 0) {
      host->address.addressLength = static_cast<std::int32_t>(length);
    } else {
      host->address = bind_address;
    }

    host->peerCount = ENET_HOST_PEER_COUNT;
    host->peers.resize(ENET_HOST_PEER_COUNT);
    for (std::size_t i = 0; i < host->peers.size(); ++i) {
      auto &peer = host->peers[i];
      peer.host = host.get();
      peer.incomingPeerID = static_cast<std::uint16_t>(i);
      peer.outgoingSessionID = 0xFF;
      peer.incomingSessionID = 0xFF;
      peer.data = nullptr;
      enet_peer_reset(&peer);
    }
    set_qos_marking(host.get(), true);
    return host.release();
  }

  void enet_host_destroy(ENetHost *host) {
    if (host == nullptr) {
      return;
    }
    for (auto &peer : host->peers) {
      if (peer.state == ENET_PEER_STATE_DISCONNECTED) {
        continue;
      }
      if (peer.state != ENET_PEER_STATE_DISCONNECTING && peer.state != ENET_PEER_STATE_ZOMBIE) {
        enet_peer_reset_queues(&peer);
        ENetProtocolCommand command;
        command.command = ENET_PROTOCOL_COMMAND_DISCONNECT | ENET_PROTOCOL_COMMAND_FLAG_UNSEQUENCED;
        command.channelID = 0xFF;
        command.data = 0;
        enet_peer_queue_outgoing_command(&peer, command, nullptr, 0, 0);
        enet_host_flush(host);
      }
      enet_peer_reset(&peer);
    }
    if (host->socket >= 0) {
      close(host->socket);
      host->socket = -1;
    }
    for (auto &peer : host->peers) {
      enet_peer_reset(&peer);
    }
    delete host;
  }

  void enet_host_flush(ENetHost *host) {
    host->serviceTime = host->clock();
    enet_protocol_send_outgoing_commands(host, nullptr, false);
  }

  namespace {

    // Milliseconds until the earliest retransmission or keep-alive falls due,
    // at most `left`; 0 means go on at once.
    std::uint32_t service_wait(const ENetHost *host, std::uint32_t left) {
      std::uint32_t wait = left;
      for (const auto &peer : host->peers) {
        if (!peer.sentReliableCommands.empty() && !ENET_TIME_LESS(peer.nextTimeout, host->serviceTime)) {
          wait = std::min(wait, peer.nextTimeout - host->serviceTime + 1);
        }
        if (peer.lastReceiveTime == 0 || peer.lastSendTime == 0) {
          wait = std::min(wait, peer.pingInterval);
        } else {
          const std::uint32_t latest = ENET_TIME_LESS(peer.lastSendTime, peer.lastReceiveTime) ? peer.lastReceiveTime : peer.lastSendTime;
          const std::uint32_t since = ENET_TIME_DIFFERENCE(host->serviceTime, latest);
          if (since >= peer.pingInterval) {
            return 0;
          }
          wait = std::min(wait, peer.pingInterval - since);
        }
      }
      return wait;
    }

  }  // namespace

  std::uint32_t enet_host_service_wait(ENetHost *host, std::uint32_t timeout) {
    if (!host->dispatchQueue.empty()) {
      return 0;
    }
    host->serviceTime = host->clock();
    return service_wait(host, timeout);
  }

  int enet_host_service(ENetHost *host, ENetEvent *event, std::uint32_t timeout) {
    if (event != nullptr) {
      *event = {};
      if (enet_protocol_dispatch_incoming_commands(host, event) == 1) {
        return 1;
      }
    }

    host->serviceTime = host->clock();
    const std::uint32_t deadline = host->serviceTime + timeout;

    for (;;) {
      if (ENET_TIME_DIFFERENCE(host->serviceTime, host->bandwidthThrottleEpoch) >= ENET_HOST_BANDWIDTH_THROTTLE_INTERVAL) {
        enet_host_bandwidth_throttle(host);
      }

      switch (enet_protocol_send_outgoing_commands(host, event, true)) {
        case 1:
          return 1;
        case -1:
          return -1;
        default:
          break;
      }

      switch (enet_protocol_receive_incoming_commands(host, event)) {
        case 1:
          return 1;
        case -1:
          return -1;
        default:
          break;
      }

      switch (enet_protocol_send_outgoing_commands(host, event, true)) {
        case 1:
          return 1;
        case -1:
          return -1;
        default:
          break;
      }

      if (event != nullptr && enet_protocol_dispatch_incoming_commands(host, event) == 1) {
        return 1;
      }

      if (ENET_TIME_GREATER_EQUAL(host->serviceTime, deadline)) {
        return 0;
      }

      for (;;) {
        host->serviceTime = host->clock();
        if (ENET_TIME_GREATER_EQUAL(host->serviceTime, deadline)) {
          return 0;
        }
        const std::uint32_t wait = service_wait(host, ENET_TIME_DIFFERENCE(deadline, host->serviceTime));
        if (wait == 0) {
          break;
        }
        pollfd descriptor {host->socket, POLLIN, 0};
        int result = poll(&descriptor, 1, static_cast<int>(wait));
        if (result < 0) {
          if (errno == EINTR) {
            continue;
          }
          return 0;
        }
        break;
      }
      host->serviceTime = host->clock();
    }
  }

}  // namespace enet
