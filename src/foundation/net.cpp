// Network helpers: address classification, port mapping, bind addresses and
// address texts.
#include "foundation/net.h"

#include <array>
#include <locale>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include "config/records/config.h"
#include "foundation/logging.h"

namespace net {

  namespace ip = boost::asio::ip;

  namespace {

    // 100.64.0.0/10 (shared address space) counts as the private network:
    // overlay VPNs hand out addresses there for the user's own devices.
    struct address_ranges_t {
      std::array<ip::network_v4, 1> v4_pc;
      std::array<ip::network_v4, 5> v4_lan;
      std::array<ip::network_v6, 1> v6_pc;
      std::array<ip::network_v6, 2> v6_lan;
    };

    address_ranges_t init_address_ranges() {
      return {
        {ip::make_network_v4("127.0.0.0/8")},
        {
          ip::make_network_v4("192.168.0.0/16"),
          ip::make_network_v4("172.16.0.0/12"),
          ip::make_network_v4("10.0.0.0/8"),
          ip::make_network_v4("100.64.0.0/10"),
          ip::make_network_v4("169.254.0.0/16"),
        },
        {ip::make_network_v6("::1/128")},
        {
          ip::make_network_v6("fc00::/7"),
          ip::make_network_v6("fe80::/64"),
        },
      };
    }

    // Built once, read only afterwards.
    const address_ranges_t &address_ranges() {
      static const address_ranges_t ranges = init_address_ranges();
      return ranges;
    }

    // Membership follows Boost.Asio's host range: for IPv4 the network and
    // broadcast addresses are not members (except in a /32).
    template<class Network, class Address, std::size_t N>
    bool in_any(const std::array<Network, N> &ranges, const Address &address) {
      for (const auto &range : ranges) {
        auto hosts = range.hosts();
        if (hosts.find(address) != hosts.end()) {
          return true;
        }
      }
      return false;
    }

    origin_scope_e classify_v4(const ip::address_v4 &address) {
      const auto &ranges = address_ranges();
      if (in_any(ranges.v4_pc, address)) {
        return origin_scope_e::pc;
      }
      if (in_any(ranges.v4_lan, address)) {
        return origin_scope_e::lan;
      }
      return origin_scope_e::wan;
    }

    origin_scope_e classify_v6(ip::address_v6 address) {
      // The zone names a link, not a place on the network.
      address.scope_id(0);
      const auto &ranges = address_ranges();
      if (in_any(ranges.v6_pc, address)) {
        return origin_scope_e::pc;
      }
      if (in_any(ranges.v6_lan, address)) {
        return origin_scope_e::lan;
      }
      return origin_scope_e::wan;
    }

    std::string trim_locale_space(std::string_view text) {
      const std::locale locale;
      auto is_space = [&](char c) {
        return std::isspace(c, locale);
      };
      std::size_t begin = 0;
      std::size_t end = text.size();
      while (begin < end && is_space(text[begin])) {
        ++begin;
      }
      while (end > begin && is_space(text[end - 1])) {
        --end;
      }
      return std::string {text.substr(begin, end - begin)};
    }

  }  // namespace

  origin_scope_e classify_address(const ip::address &address) {
    if (address.is_v6()) {
      const auto v6 = address.to_v6();
      if (!v6.is_v4_mapped()) {
        return classify_v6(v6);
      }
      return classify_v4(ip::make_address_v4(ip::v4_mapped, v6));
    }
    return classify_v4(address.to_v4());
  }

  origin_scope_e classify_address(std::string_view address) {
    return classify_address(ip::make_address(address));
  }

  std::uint16_t map_port(int offset) {
    // Wraps modulo 65536 on purpose: the result is checked, not clamped.
    const auto port = static_cast<std::uint16_t>(static_cast<unsigned>(config::marrowby.port) + static_cast<unsigned>(offset));
    if (port < 1024) {
      QM_LOG(warning) << "Port out of range: " << port;
    }
    return port;
  }

  af_e af_from_string(std::string_view text) {
    return text == "ipv4" ? af_e::ipv4 : af_e::both;
  }

  std::string normalize_bind_address(std::string_view address, af_e af) {
    auto trimmed = trim_locale_space(address);
    if (!trimmed.empty()) {
      return trimmed;
    }
    return af == af_e::both ? "::" : "0.0.0.0";
  }

  std::string get_bind_address(af_e af) {
    return normalize_bind_address(config::marrowby.bind_address, af);
  }

  int encryption_mode_for_address(const ip::address &address) {
    return classify_address(address) == origin_scope_e::wan ? config::stream.wan_encryption_mode : config::stream.lan_encryption_mode;
  }

  std::string addr_to_normalized_string(const ip::address &address) {
    if (address.is_v6()) {
      const auto v6 = address.to_v6();
      if (v6.is_v4_mapped()) {
        return ip::make_address_v4(ip::v4_mapped, v6).to_string();
      }
    }
    return address.to_string();
  }

  std::string addr_to_url_escaped_string(const ip::address &address) {
    if (address.is_v4()) {
      return address.to_v4().to_string();
    }
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) {
      return ip::make_address_v4(ip::v4_mapped, v6).to_string();
    }
    auto text = v6.to_string();
    if (const auto percent = text.find('%'); percent != std::string::npos) {
      text.replace(percent, 1, "%25");
    }
    return "[" + text + "]";
  }

}  // namespace net
