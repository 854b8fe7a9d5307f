// The web console's address.
#include "confighttp/web_ui_url.h"

#include <mutex>
#include <shared_mutex>

#include <boost/asio/ip/address.hpp>

#include "config/records/config.h"
#include "foundation/net.h"
#include "platform/linux/services.h"

namespace http {

  std::string web_ui_url(std::string_view path) {
    std::string bind;
    std::uint16_t port;
    {
      std::shared_lock lock {config::config_lock};
      bind = config::marrowby.bind_address;
      port = net::map_port(net::port_web_console);
    }
    std::string host;
    if (bind.empty()) {
      host = platf::get_host_name();
    } else {
      boost::system::error_code ec;
      auto address = boost::asio::ip::make_address(bind, ec);
      if (ec || address.is_unspecified() || address.is_loopback()) {
        host = "127.0.0.1";
      } else {
        host = net::addr_to_url_escaped_string(address);
      }
    }
    if (host.empty()) {
      host = "127.0.0.1";
    }
    return "https://" + host + ':' + std::to_string(port) + std::string {path};
  }

}  // namespace http
