// The web console's address, for links the host shows to its user.
#pragma once

#include <string>
#include <string_view>

namespace http {

  // "https://<host>:<base port + 1>" followed by `path` unchanged: the host
  // is the bind address as a URL host, "localhost" for "::" (or an
  // unparsable address while both families are on), "127.0.0.1" for
  // "0.0.0.0" (or an unparsable one with IPv4 only).
  std::string web_ui_url(std::string_view path);

}  // namespace http
