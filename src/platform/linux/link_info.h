// The local interface that reaches a peer, and its wired link speed.
#pragma once

#include <cstdint>
#include <string>

// Callers hold addresses and include Boost.Asio themselves.
namespace boost::asio::ip {
  class address;
}  // namespace boost::asio::ip

namespace platf {

  struct link_info_t {
    std::int32_t if_index = 0;  // 0 when no interface was found
    std::string if_name;  // empty when no interface was found
    std::uint64_t link_bps = 0;  // 0 when not reported
  };

  // Speed in bits per second of the up, running, non-loopback interface
  // whose address a socket bound to `local` uses towards `peer`, when it is
  // wired full-duplex Ethernet; 0 otherwise. IPv4-mapped addresses count as
  // IPv4. Sends nothing; `out` (when given) also gets the interface.
  std::uint64_t link_info_for_peer(const boost::asio::ip::address &local, const boost::asio::ip::address &peer, link_info_t *out = nullptr);

  namespace detail {
    // The speed a /sys/class/net/<interface> folder reports: it has a
    // "device" entry, neither "wireless" nor "phy80211", "type" 1, "duplex"
    // "full" and "speed" 1..400000 (Mbit/s); else 0.
    std::uint64_t link_speed_from_sysfs(const std::string &interface_dir);
  }  // namespace detail

}  // namespace platf
