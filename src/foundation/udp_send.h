// Socket QoS marking and the single-datagram UDP send of the stream
// transport (Linux sockets, by native descriptor; the caller owns the socket).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/utility.h"

// Callers hold Boost.Asio addresses already; this header stays light.
namespace boost::asio::ip {
  class address;
}  // namespace boost::asio::ip

namespace platf {

  enum class stream_traffic_e : int {
    audio = 0,
    video = 1,
  };

  // One socket option to put back: value, option name, option level.
  struct qos_restore_t {
    int value;
    int name;
    int level;
  };

  // Lifetime of one enable_socket_qos call. A socket's options are written
  // back when the last qos_t that marked that socket goes, so sessions that
  // share a socket keep the marking while any of them runs.
  class qos_t: public deinit_t {
  public:
    // `restore`: the options this call changed, in the order they were set.
    qos_t(int socket, const std::vector<qos_restore_t> &restore);
    qos_t(const qos_t &) = delete;
    qos_t &operator=(const qos_t &) = delete;
    ~qos_t() override;

  private:
    int socket_;  // not owned
  };

  // Marks the socket's traffic with SO_PRIORITY (6 audio, 5 video) and, when
  // `mark_traffic_class` is set, with IP_TOS or IPV6_TCLASS chosen by the
  // peer (0xC0 audio, 0xA0 video). Never returns null; failures are logged.
  std::unique_ptr<deinit_t> enable_socket_qos(int socket, const boost::asio::ip::address &peer, stream_traffic_e traffic, bool mark_traffic_class);

  // One datagram: optional header and the payload, sent in one sendmsg.
  struct udp_datagram_t {
    const std::uint8_t *header;  // may be null
    std::uint64_t header_size;
    const std::uint8_t *payload;
    std::uint64_t payload_size;
    int socket;
    const boost::asio::ip::address &target_address;
    std::uint16_t target_port;  // host byte order
    const boost::asio::ip::address &source_address;  // leaves from this local address
  };

  // How long send_udp waits in total for room in a full send buffer before it
  // drops the datagram.
  inline constexpr std::chrono::milliseconds send_udp_max_wait {100};

  // Sends the datagram from its source address. A full socket is waited on
  // for at most `max_wait`; every datagram that is not sent is logged and
  // counted (send_udp_dropped). Allocates nothing.
  void send_udp(const udp_datagram_t &datagram, std::chrono::milliseconds max_wait = send_udp_max_wait);

  // Datagrams send_udp dropped since the process started.
  std::uint64_t send_udp_dropped() noexcept;

}  // namespace platf
