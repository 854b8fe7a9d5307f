// Batched sending of video datagrams.
#include "stream/udp_batch.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <netinet/udp.h>
#include <poll.h>
#include <sys/uio.h>

#include "foundation/logging.h"
#include "foundation/udp_send.h"

#ifndef UDP_SEGMENT
  #define UDP_SEGMENT 103
#endif

namespace stream {

  namespace {
    // 65536 / 1500: what one segmented call may carry.
    constexpr std::size_t max_segments = 43;
    constexpr std::size_t control_space = CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(std::uint16_t));

    bool wait_writable(int socket) {
      pollfd descriptor {socket, POLLOUT, 0};
      return poll(&descriptor, 1, -1) == 1 && (descriptor.revents & POLLOUT);
    }
  }  // namespace

  udp_shard_sink_t::udp_shard_sink_t(int socket, batch_method_e first):
      socket_ {socket},
      first_ {first} {}

  bool udp_shard_sink_t::set_route(const boost::asio::ip::address &peer, std::uint16_t port, const boost::asio::ip::address &given_local) {
    routed_ = false;
    // A dual-stack socket sees IPv4 clients as mapped IPv6 addresses while
    // the local address may be plain IPv4, or the other way round: the
    // source follows the peer's family.
    boost::asio::ip::address local = given_local;
    if (peer.is_v6() && local.is_v4()) {
      local = boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, local.to_v4());
    } else if (peer.is_v4() && local.is_v6() && local.to_v6().is_v4_mapped()) {
      local = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, local.to_v6());
    }
    if (peer.is_v6() != local.is_v6()) {
      return false;
    }
    v6_ = peer.is_v6();
    peer_ = {};
    if (v6_) {
      auto &sa = reinterpret_cast<sockaddr_in6 &>(peer_);
      const auto address = peer.to_v6();
      const auto bytes = address.to_bytes();
      sa.sin6_family = AF_INET6;
      sa.sin6_port = htons(port);
      sa.sin6_flowinfo = 0;
      std::memcpy(&sa.sin6_addr, bytes.data(), bytes.size());
      sa.sin6_scope_id = address.scope_id();
      peer_size_ = sizeof(sockaddr_in6);
      const auto local_bytes = local.to_v6().to_bytes();
      std::memcpy(local_, local_bytes.data(), local_bytes.size());
    } else {
      auto &sa = reinterpret_cast<sockaddr_in &>(peer_);
      const auto bytes = peer.to_v4().to_bytes();
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      std::memcpy(&sa.sin_addr, bytes.data(), bytes.size());
      peer_size_ = sizeof(sockaddr_in);
      const auto local_bytes = local.to_v4().to_bytes();
      std::memcpy(local_, local_bytes.data(), local_bytes.size());
    }
    port_ = port;
    peer_address_ = peer;
    local_address_ = local;
    routed_ = true;
    return true;
  }

  void udp_shard_sink_t::fill_control(msghdr &message, char *buffer, bool segment, std::uint16_t segment_size) const {
    std::memset(buffer, 0, control_space);
    message.msg_control = buffer;
    message.msg_controllen = v6_ ? CMSG_SPACE(sizeof(in6_pktinfo)) : CMSG_SPACE(sizeof(in_pktinfo));
    if (segment) {
      message.msg_controllen += CMSG_SPACE(sizeof(std::uint16_t));
    }
    cmsghdr *header = CMSG_FIRSTHDR(&message);
    if (v6_) {
      in6_pktinfo info {};
      std::memcpy(&info.ipi6_addr, local_, 16);
      header->cmsg_level = IPPROTO_IPV6;
      header->cmsg_type = IPV6_PKTINFO;
      header->cmsg_len = CMSG_LEN(sizeof(info));
      std::memcpy(CMSG_DATA(header), &info, sizeof(info));
    } else {
      in_pktinfo info {};
      std::memcpy(&info.ipi_spec_dst, local_, 4);
      header->cmsg_level = IPPROTO_IP;
      header->cmsg_type = IP_PKTINFO;
      header->cmsg_len = CMSG_LEN(sizeof(info));
      std::memcpy(CMSG_DATA(header), &info, sizeof(info));
    }
    if (segment) {
      header = CMSG_NXTHDR(&message, header);
      header->cmsg_level = SOL_UDP;
      header->cmsg_type = UDP_SEGMENT;
      header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      std::memcpy(CMSG_DATA(header), &segment_size, sizeof(segment_size));
    }
  }

  std::size_t udp_shard_sink_t::send_segmented(const shard_batch_t &batch) {
    const std::size_t datagram = batch.prefix_size + batch.shard_size;
    iovec gather[2 * max_segments];
    alignas(cmsghdr) char control[control_space];
    std::size_t sent = 0;
    while (sent < batch.count) {
      const std::size_t count = std::min(max_segments, batch.count - sent);
      std::size_t entries = 0;
      for (std::size_t i = sent; i < sent + count; ++i) {
        if (batch.prefixes) {
          gather[entries++] = {const_cast<std::uint8_t *>(batch.prefixes[i]), batch.prefix_size};
        }
        gather[entries++] = {batch.shards[i], batch.shard_size};
      }
      msghdr message {};
      message.msg_name = &peer_;
      message.msg_namelen = peer_size_;
      message.msg_iov = gather;
      message.msg_iovlen = entries;
      fill_control(message, control, count > 1, static_cast<std::uint16_t>(datagram));

      const ssize_t bytes = sendmsg(socket_, &message, 0);
      if (bytes >= 0) {
        sent += static_cast<std::size_t>(bytes) / datagram;
        continue;
      }
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        if (wait_writable(socket_)) {
          continue;
        }
        QM_LOG(warning) << "poll() failed: " << errno;
        break;
      }
      QM_LOG(verbose) << "sendmsg() failed: " << error;
      break;
    }
    return sent;
  }

  bool udp_shard_sink_t::send_multi(const shard_batch_t &batch) {
    mmsghdr messages[max_batch_shards];
    iovec gather[2 * max_batch_shards];
    alignas(cmsghdr) char control[max_batch_shards][control_space];
    const std::size_t count = std::min(batch.count, max_batch_shards);
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t entries = 0;
      iovec *iov = gather + 2 * i;
      if (batch.prefixes) {
        iov[entries++] = {const_cast<std::uint8_t *>(batch.prefixes[i]), batch.prefix_size};
      }
      iov[entries++] = {batch.shards[i], batch.shard_size};
      messages[i] = {};
      auto &message = messages[i].msg_hdr;
      message.msg_name = &peer_;
      message.msg_namelen = peer_size_;
      message.msg_iov = iov;
      message.msg_iovlen = entries;
      fill_control(message, control[i], false, 0);
    }

    std::size_t sent = 0;
    while (sent < count) {
      const int done = sendmmsg(socket_, messages + sent, static_cast<unsigned>(count - sent), 0);
      if (done > 0) {
        sent += static_cast<std::size_t>(done);
        continue;
      }
      const int error = errno;
      if (done < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
        if (wait_writable(socket_)) {
          continue;
        }
        // Not ready is not sent: the fallback still gets its chance.
        QM_LOG(warning) << "poll() failed: " << errno;
        return false;
      }
      QM_LOG(warning) << "sendmmsg() failed: " << error;
      return false;
    }
    return count == batch.count;
  }

  void udp_shard_sink_t::send_single(const shard_batch_t &batch) {
    for (std::size_t i = 0; i < batch.count; ++i) {
      const platf::udp_datagram_t datagram {
        batch.prefixes ? batch.prefixes[i] : nullptr,
        batch.prefixes ? batch.prefix_size : 0,
        batch.shards[i],
        batch.shard_size,
        socket_,
        peer_address_,
        port_,
        local_address_,
      };
      platf::send_udp(datagram);
    }
  }

  bool udp_shard_sink_t::send(const shard_batch_t &batch) {
    if (!routed_ || batch.count == 0) {
      return false;
    }
    std::size_t sent = 0;
    if (first_ == batch_method_e::segmented) {
      sent = send_segmented(batch);
      if (sent >= batch.count) {
        return false;
      }
    }
    if (sent == 0 && first_ != batch_method_e::single) {
      if (send_multi(batch)) {
        return false;
      }
    }
    if (first_ != batch_method_e::single) {
      QM_LOG(verbose) << "Falling back to unbatched send";
    }
    send_single(batch);
    return first_ != batch_method_e::single;
  }

}  // namespace stream
