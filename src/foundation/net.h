// Network helpers: how far a peer is, which port and local address a service
// uses, which stream encryption mode applies to a peer, and how addresses are
// written in logs and URLs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Callers that hold addresses include Boost.Asio themselves; this header stays
// light for the many files that only map ports or classify text.
namespace boost::asio::ip {
  class address;
}  // namespace boost::asio::ip

namespace net {

  // How far a peer is; the same scale expresses how far the web console may
  // be reached (`origin_web_ui_allowed`).
  enum class origin_scope_e : int {
    pc = 0,  // this machine
    lan = 1,  // private network
    wan = 2,  // public internet
  };

  // The `address_family` setting.
  enum class af_e : int {
    ipv4 = 0,  // IPv4 only
    both = 1,  // IPv4 and IPv6
  };

  // Port offsets from the base port (`port`), one per service.
  inline constexpr int port_https = -5;  // GameStream server, HTTPS
  inline constexpr int port_http = 0;  // GameStream server, HTTP
  inline constexpr int port_web_console = 1;
  inline constexpr int port_video = 9;
  inline constexpr int port_control = 10;
  inline constexpr int port_audio = 11;
  inline constexpr int port_rtsp = 21;

  // Classifies an IPv4 or IPv6 address text (optionally with a "%" zone);
  // IPv4-mapped IPv6 addresses are judged as IPv4. Throws
  // boost::system::system_error for text that is not an address.
  origin_scope_e classify_address(std::string_view address);
  origin_scope_e classify_address(const boost::asio::ip::address &address);

  // Base port plus offset, wrapped to 16 bits; a result below 1024 is logged
  // and still returned. Reads `config::marrowby.port`.
  std::uint16_t map_port(int offset);

  // "ipv4" -> ipv4; every other text -> both.
  af_e af_from_string(std::string_view text);

  // The `bind_address` setting trimmed, or the wildcard of the family when it
  // is blank. The text is not parsed here; a bad one fails at bind.
  std::string get_bind_address(af_e af);
  std::string normalize_bind_address(std::string_view address, af_e af);

  // `wan_encryption_mode` for a public peer, else `lan_encryption_mode`.
  int encryption_mode_for_address(const boost::asio::ip::address &address);

  // Text for logs and records: IPv4-mapped addresses in dotted-decimal form,
  // everything else in Boost.Asio's form (IPv6 with its zone).
  std::string addr_to_normalized_string(const boost::asio::ip::address &address);

  // Text for the host part of a URL: IPv6 in brackets with the zone's "%"
  // escaped as "%25".
  std::string addr_to_url_escaped_string(const boost::asio::ip::address &address);

}  // namespace net
