// The console's frame-limiter status endpoint.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "config/records/config.h"
#include "confighttp/responses.h"

namespace confighttp {

  void GetFrameLimiterStatus(response_ptr response, request_ptr request);

  // The first regular, executable "mangohud" along PATH; empty when none.
  std::string find_mangohud();

  // The reply for these settings and that MangoHUD path.
  nlohmann::json frame_limiter_status(const config::frame_limiter_t &settings, const std::string &mangohud);

}  // namespace confighttp
