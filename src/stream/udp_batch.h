// Sends batches of equally sized video datagrams from one local address to
// one peer: UDP_SEGMENT first, then sendmmsg, then one datagram at a time.
#pragma once

#include <cstdint>

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>

#include "stream/video_shards.h"

namespace stream {

  // The first method a batch tries; later ones are the fallbacks. Tests and
  // benchmarks start further down to measure each alone.
  enum class batch_method_e {
    segmented,
    multi_message,
    single,
  };

  class udp_shard_sink_t final: public shard_sink_t {
  public:
    explicit udp_shard_sink_t(int socket, batch_method_e first = batch_method_e::segmented);

    // Destination and source address of the following batches; a source of
    // the other family is mapped when it can be. False (and nothing is sent)
    // when it cannot: an IPv6 source for an IPv4 peer.
    bool set_route(const boost::asio::ip::address &peer, std::uint16_t port, const boost::asio::ip::address &local);

    bool send(const shard_batch_t &batch) override;

  private:
    // Datagrams sent with UDP_SEGMENT, from the first on.
    std::size_t send_segmented(const shard_batch_t &batch);
    // True when every datagram went out.
    bool send_multi(const shard_batch_t &batch);
    void send_single(const shard_batch_t &batch);
    void fill_control(msghdr &message, char *buffer, bool segment, std::uint16_t segment_size) const;

    int socket_;
    batch_method_e first_;
    bool routed_ = false;
    bool v6_ = false;
    sockaddr_storage peer_ {};
    socklen_t peer_size_ = 0;
    std::uint8_t local_[16] {};
    std::uint16_t port_ = 0;
    boost::asio::ip::address peer_address_;
    boost::asio::ip::address local_address_;
  };

}  // namespace stream
