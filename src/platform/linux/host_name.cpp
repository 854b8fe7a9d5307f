// The host name through a replaceable provider, with a fixed fallback.
#include "platform/linux/services.h"

#include <boost/asio/ip/host_name.hpp>
#include <boost/system/system_error.hpp>

#include "foundation/logging.h"

namespace platf {

  std::string get_host_name() {
    services::function_host_name_provider_t provider {[]() -> std::optional<std::string> {
      try {
        return boost::asio::ip::host_name();
      } catch (const boost::system::system_error &err) {
        QM_LOG(error) << "Failed to get hostname: " << err.what();
        return std::nullopt;
      }
    }};

    std::optional<std::string> name;
    try {
      name = provider.get();
    } catch (...) {
      // Whatever escaped counts as no name.
      name.reset();
    }
    if (name && !name->empty()) {
      return *name;
    }
    return "Quillmere";
  }

}  // namespace platf
