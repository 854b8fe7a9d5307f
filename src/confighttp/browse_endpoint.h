// The console's folder browser endpoint.
#pragma once

#include <nlohmann/json.hpp>

#include "confighttp/responses.h"

namespace confighttp {

  void BrowseDirectory(response_ptr response, request_ptr request);

  // Folders first, then names compared ASCII lower-cased.
  bool browse_entry_less(const nlohmann::json &a, const nlohmann::json &b);

}  // namespace confighttp
