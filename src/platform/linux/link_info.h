// The link speed of the local interface that reaches a peer.
#pragma once

#include <cstdint>
#include <string>

namespace platf {

  struct link_info_t {
    std::string interface_name;  // empty when no interface was found
    std::uint64_t speed_bps = 0;
  };

  // Speed in bits per second of the wired, full-duplex Ethernet interface
  // that holds the address a socket bound to `local_address` uses towards
  // `peer_address`; 0 when there is none or it reports no usable speed.
  std::uint64_t link_info_for_peer(const std::string &local_address, const std::string &peer_address, link_info_t *out = nullptr);

  namespace detail {
    // The speed a /sys/class/net/<interface> folder reports: it has a
    // "device" entry, neither "wireless" nor "phy80211", "type" 1, "duplex"
    // "full" and "speed" 1..400000 (Mbit/s); else 0.
    std::uint64_t link_speed_from_sysfs(const std::string &interface_dir);
  }  // namespace detail

}  // namespace platf
