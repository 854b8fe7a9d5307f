// The web console's address, for links the host shows to its user.
#pragma once

#include <string>
#include <string_view>

namespace http {

  // "https://<host>:<base port + 1>" followed by `path`: the configured bind
  // address, 127.0.0.1 when that is an any or loopback address, the local
  // host name when none is configured.
  std::string web_ui_url(std::string_view path);

}  // namespace http
