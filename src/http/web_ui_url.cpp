// The web console's address.
#include "http/web_ui_url.h"

#include <mutex>
#include <shared_mutex>

#include <boost/asio/ip/address.hpp>

#include "config/records/config.h"
#include "foundation/net.h"

namespace http {

  std::string web_ui_url(std::string_view path) {
    std::string bind;
    net::af_e family;
    std::uint16_t port;
    {
      std::shared_lock lock {config::config_lock};
      family = net::af_from_string(config::marrowby.address_family);
      bind = net::get_bind_address(family);
      port = net::map_port(net::port_web_console);
    }
    const std::string loopback = family == net::af_e::both ? "localhost" : "127.0.0.1";
    std::string host;
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(bind, ec);
    if (ec) {
      host = loopback;
    } else if (address.is_v6() && address.is_unspecified()) {
      host = "localhost";
    } else if (address.is_v4() && address.is_unspecified()) {
      host = "127.0.0.1";
    } else {
      host = net::addr_to_url_escaped_string(address);
    }
    return "https://" + host + ':' + std::to_string(port) + std::string {path};
  }

}  // namespace http
